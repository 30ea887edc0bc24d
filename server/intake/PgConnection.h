#pragma once

#include "PgLibrary.h"
#include "PgResult.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ferrow {

// One open libpq connection. Every failure is thrown as DatabaseError with the server's or the
// library's text; connectionBroken() on it tells whether the connection itself has gone.
// Used from one thread at a time.
class PgConnection {
public:
    using Parameters = std::vector<std::pair<std::string, std::string>>; // libpq keyword, value

    // Opens the connection with exactly these keywords (no connection string expansion). The
    // attempt waits on its socket in short steps, so that `cancel` turning true ends it at once
    // (with an error) instead of after the connect timeout; "connect_timeout" bounds it as a whole.
    PgConnection(std::shared_ptr<const PgLibrary> library, const Parameters& parameters,
                 const std::atomic<bool>* cancel = nullptr);
    ~PgConnection();
    PgConnection(const PgConnection&) = delete;
    PgConnection& operator=(const PgConnection&) = delete;

    bool isOk() const;
    // The socket's descriptor, or -1: lets another thread cut a call that waits on a dead network.
    long long socketDescriptor() const;

    PgResult exec(const std::string& sql);
    PgResult execParams(const std::string& sql, const std::vector<std::string>& values);
    void prepare(const std::string& name, const std::string& sql, int parameterCount);
    PgResult execPrepared(const std::string& name, const std::vector<std::string>& values);

    // A double-quoted SQL identifier, quotes inside doubled.
    static std::string quoteIdentifier(const std::string& name);

private:
    void connect(const Parameters& parameters, const std::atomic<bool>* cancel);
    PgResult checked(PGresult* result);
    static std::vector<const char*> pointers(const std::vector<std::string>& values);

    struct Finish {
        const PgLibrary* library;
        void operator()(PGconn* connection) const { library->finish(connection); }
    };
    std::shared_ptr<const PgLibrary> m_library;
    std::unique_ptr<PGconn, Finish> m_connection;
};

} // namespace ferrow
