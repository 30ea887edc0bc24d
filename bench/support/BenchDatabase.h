#pragma once
// The PostgreSQL server the benchmarks measure against, reached the way the store reaches it.

#include "BenchSupport.h"
#include "PgConnection.h"
#include "PgLibrary.h"

#include <memory>
#include <string>

namespace ferrow::bench {

struct Server {
    std::string host, port, user, password;
};

inline std::unique_ptr<PgConnection> connectTo(const Server& s, const std::string& db) {
    static const auto library = PgLibrary::load(PgLibrary::defaultName());
    return std::make_unique<PgConnection>(library, PgConnection::Parameters{{"host", s.host},
                                                                            {"port", s.port},
                                                                            {"user", s.user},
                                                                            {"password", s.password},
                                                                            {"dbname", db},
                                                                            {"client_encoding", "UTF8"}});
}

} // namespace ferrow::bench
