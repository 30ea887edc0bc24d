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

// The server the PG* variables name, as the test command and bench/run.sh export them.
inline Server serverFromEnvironment() {
    return {env("PGHOST", ""), env("PGPORT", "5432"), env("PGUSER", "postgres"), env("PGPASSWORD", "")};
}

// The two tables as the setup scripts create them (lower-case names, an identity key each).
inline constexpr const char* kRecordTables =
    "CREATE TABLE users (id serial PRIMARY KEY, firstname text, lastname text, middlename text,"
    " datebirth date, cardgender text, telephone text, email text, guid text);"
    "CREATE TABLE value (id serial PRIMARY KEY, guid text, senddata text);";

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
