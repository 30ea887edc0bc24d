/*
 * Gives each test a database of its own on a PostgreSQL server and helper queries against it. The
 * constructor creates the database through a connection to "postgres", then runs the schema script
 * on its own connection. The destructor drops the database with FORCE after closing that
 * connection. Every connection comes from connectTo, which shares one loaded client library.
 */
#include "TestDatabase.h"

#include <atomic>
#include <cstdlib>
#include <random>
#include <unistd.h>

namespace ferrow::test {

// The names are unquoted, so PostgreSQL stores them in lower case.
const char* const TestDatabase::kLowerCaseTables =
    "CREATE TABLE users (id serial PRIMARY KEY, firstname text, lastname text, middlename text, datebirth "
    "date,"
    " cardgender text, telephone text, email text, guid text);"
    "CREATE TABLE value (id serial PRIMARY KEY, guid text, senddata text);";

// PGHOST alone decides whether a server is configured. The rest default to port 5432, user
// postgres and an empty password.
std::optional<ServerAddress> ServerAddress::fromEnvironment() {
    const auto env = [](const char* name, const char* fallback) {
        const char* value = std::getenv(name);
        return std::string(value ? value : fallback);
    };
    if (!std::getenv("PGHOST"))
        return std::nullopt;
    return ServerAddress{env("PGHOST", ""), env("PGPORT", "5432"), env("PGUSER", "postgres"),
                         env("PGPASSWORD", "")};
}

// A helper goes to the server it names, standby or not, whatever PGTARGETSESSIONATTRS says.
std::unique_ptr<PgConnection> connectTo(const ServerAddress& server, const std::string& database) {
    // The library is loaded once, on the first call, and shared by every connection made
    // afterwards.
    static const auto library = PgLibrary::load(PgLibrary::defaultName());
    return std::make_unique<PgConnection>(library, PgConnection::Parameters{{"host", server.host},
                                                                            {"port", server.port},
                                                                            {"user", server.user},
                                                                            {"password", server.password},
                                                                            {"dbname", database},
                                                                            {"client_encoding", "UTF8"},
                                                                            {"target_session_attrs", "any"}});
}

TestDatabase::TestDatabase(const ServerAddress& server, const std::string& schemaSql) : m_server(server) {
    static std::atomic<int> counter{0};
    std::random_device random;
    // Example: "store_4242_0_31337". The pid separates test processes, the counter separates
    // databases within one process, and the random part varies across runs. Only lowercase
    // letters, digits and underscores appear, so the unquoted name is valid SQL.
    m_name = "store_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
             std::to_string(random() % 100000);
    connectTo(server, "postgres")->exec("CREATE DATABASE " + m_name);
    m_connection = connectTo(server, m_name);
    m_connection->exec(schemaSql);
}

void TestDatabase::reopen() {
    // The old connection is closed before the new one opens.
    m_connection.reset();
    m_connection = connectTo(m_server, m_name);
}

TestDatabase::~TestDatabase() {
    // The helper connection closes first; WITH (FORCE) then ends any other sessions still using
    // the database.
    m_connection.reset();
    try {
        connectTo(m_server, "postgres")->exec("DROP DATABASE IF EXISTS " + m_name + " WITH (FORCE)");
    } catch (const std::exception&) {
        // a server that a test has stopped takes its databases with it
    }
}

std::vector<std::string> TestDatabase::column(const std::string& query) {
    const PgResult result = m_connection->exec(query);
    std::vector<std::string> values;
    for (int row = 0; row < result.rows(); ++row)
        values.push_back(result.isNull(row, 0) ? "<null>" : result.value(row, 0));
    return values;
}

int TestDatabase::count(const std::string& table) {
    // The table name goes into the SQL unquoted, and the single count cell is read with std::stoi.
    return std::stoi(m_connection->exec("SELECT count(*) FROM " + table).value(0, 0));
}

} // namespace ferrow::test
