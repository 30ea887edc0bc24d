#pragma once

#include "PgConnection.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferrow::test {

// Where a PostgreSQL server listens and how to log in.
struct ServerAddress {
    std::string host;
    std::string port;
    std::string user;
    std::string password;

    // PGHOST, PGPORT, PGUSER, PGPASSWORD; nothing when PGHOST is unset.
    static std::optional<ServerAddress> fromEnvironment();
};

// A database of its own for one test, with the store's two tables; dropped at the end.
class TestDatabase {
public:
    static const char* const kLowerCaseTables; // the usual script: unquoted names, DateBirth a date

    TestDatabase(const ServerAddress& server, const std::string& schemaSql = kLowerCaseTables);
    ~TestDatabase();

    // A new helper connection, after the server has been restarted under the old one.
    void reopen();

    const std::string& name() const { return m_name; }
    PgConnection& sql() { return *m_connection; }
    // The first column of every row of a query, in the query's order.
    std::vector<std::string> column(const std::string& query);
    int count(const std::string& table);

private:
    ServerAddress m_server;
    std::string m_name;
    std::unique_ptr<PgConnection> m_connection;
};

std::unique_ptr<PgConnection> connectTo(const ServerAddress& server, const std::string& database);

} // namespace ferrow::test
