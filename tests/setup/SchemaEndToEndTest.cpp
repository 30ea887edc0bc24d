// End to end: the script Basewright writes, run for real by the shell with the real psql against
// the test PostgreSQL, creates the two tables; FerrowServer's store then writes into them.
#include "BatchScript.h"

#ifdef HAVE_FERROW_STORE
#include "DataModuleDataBase.h"
#endif

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using ferrow::BatchScript;

namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using Result = std::unique_ptr<PGresult, decltype(&PQclear)>;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// The directory of the psql that an operator would find first on the PATH.
std::string psqlDirectory() {
    const std::string path = env("PATH");
    std::size_t start = 0;
    // The loop runs while start is at most the length, so an entry after a trailing colon is still
    // visited; for "/a::/b" the entries are "/a", "" and "/b". Empty entries are skipped rather
    // than taken as the current directory. When no colon is left, find returns npos, min clamps
    // end to the length, and start becomes length + 1, which ends the loop.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find(':', start), path.size());
        const fs::path dir = path.substr(start, end - start);
        if (!dir.empty() && ::access((dir / "psql").c_str(), X_OK) == 0)
            return dir.string();
        start = end + 1;
    }
    return {};
}

Connection connectTo(const std::string& database) {
    // The test's own connections keep the server's notices ("does not exist, skipping") quiet.
    const char* keys[] = {"dbname", "connect_timeout", "options", nullptr};
    // An empty name passes a null value, which libpq treats as unset, so it falls back to its
    // defaults from the environment.
    const char* values[] = {database.empty() ? nullptr : database.c_str(), "10",
                            "-c client_min_messages=warning", nullptr};
    // The connection is freed by PQfinish even on the throw below, because the unique_ptr owns it
    // from here.
    Connection c(PQconnectdbParams(keys, values, 1), &PQfinish);
    if (PQstatus(c.get()) != CONNECTION_OK)
        throw std::runtime_error(PQerrorMessage(c.get()));
    return c;
}

// Any status other than command-ok or tuples-ok throws, with the SQL text in the message; the
// Result still frees the PGresult.
Result exec(PGconn* c, const std::string& sql) {
    Result r(PQexec(c, sql.c_str()), &PQclear);
    const auto status = PQresultStatus(r.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        throw std::runtime_error(sql + ": " + PQerrorMessage(c));
    return r;
}

// "name type" pairs of a table's columns, in order.
std::vector<std::string> columnsOf(PGconn* c, const std::string& table) {
    // The table name is spliced into the literal unescaped; it is only called here with the fixed
    // names "users" and "value". Each row reads like "id bigint".
    auto r = exec(c, "SELECT column_name || ' ' || data_type FROM information_schema.columns "
                     "WHERE table_schema = 'public' AND table_name = '" +
                         table + "' ORDER BY ordinal_position");
    std::vector<std::string> columns;
    for (int i = 0; i < PQntuples(r.get()); ++i)
        columns.emplace_back(PQgetvalue(r.get(), i, 0));
    return columns;
}

class SchemaEndToEnd : public testing::Test {
protected:
    // A missing PGHOST or psql skips rather than fails, and GTEST_SKIP in SetUp keeps the test
    // body from running.
    void SetUp() override {
        if (env("PGHOST").empty())
            GTEST_SKIP() << "PGHOST is not set: no test PostgreSQL";
        m_psqlDir = psqlDirectory();
        if (m_psqlDir.empty())
            GTEST_SKIP() << "psql is not on the PATH";

        // A database of its own, so that earlier runs and other tests cannot interfere.
        m_database = "basewright_e2e_" + std::to_string(::getpid());
        // The admin connection goes to the default database, since a database cannot be dropped or
        // created from a session connected to it.
        auto admin = connectTo("");
        exec(admin.get(), "DROP DATABASE IF EXISTS " + m_database + " WITH (FORCE)");
        exec(admin.get(), "CREATE DATABASE " + m_database);

        // The old working directory is saved before changing it, so TearDown can restore it.
        m_previous = fs::current_path();
        char pattern[] = "/tmp/basewright-e2e.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        // runScript looks for the script in m_dir, which is the working directory when the tests
        // call BatchScript::write; the two SQL files are copied beside it.
        for (const char* sql : {"Users.sql", "Values.sql"})
            fs::copy_file(fs::path(BASEWRIGHT_SQL_DIR) / sql, m_dir / sql);
        fs::current_path(m_dir);
    }

    // TearDown also runs after a skip or a failed assertion in SetUp, so each step checks that its
    // member was set.
    void TearDown() override {
        if (!m_previous.empty())
            fs::current_path(m_previous);
        std::error_code ec;
        if (!m_dir.empty())
            fs::remove_all(m_dir, ec);
        if (!m_database.empty()) {
            // Errors while dropping the database are swallowed, so a cleanup problem cannot hide
            // the test's own result.
            try {
                auto admin = connectTo("");
                exec(admin.get(), "DROP DATABASE IF EXISTS " + m_database + " WITH (FORCE)");
            } catch (const std::exception&) {
            }
        }
    }

    // Runs Base.sh the way a terminal would, with psql's standard variables pointing at the
    // fresh database; returns the shell's exit status. `timeout` ends a psql that hangs.
    int runScript() {
        const std::string scriptPath =
            (m_dir / BatchScript::fileName(BatchScript::Flavour::PosixShell)).string();
        std::vector<std::string> envText;
        // rfind with position 0 is a starts-with test: every PGDATABASE entry is dropped and the
        // test's own is appended. PGHOST, PGUSER and the rest pass through unchanged.
        for (char** e = environ; *e; ++e)
            if (std::string(*e).rfind("PGDATABASE=", 0) != 0)
                envText.emplace_back(*e);
        envText.push_back("PGDATABASE=" + m_database);
        std::vector<char*> envp;
        for (auto& e : envText)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        // If timeout ends a hung script, it exits non-zero, so the caller's comparison with 0
        // fails.
        const char* argv[] = {"timeout", "120", "/bin/sh", scriptPath.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Standard input is /dev/null, so a psql prompt reads end of input instead of waiting on
        // the test's terminal.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = 0;
        const int rc =
            posix_spawnp(&pid, "timeout", &actions, nullptr, const_cast<char* const*>(argv), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        // A failed spawn, or a child killed by a signal, yields -1, which no exit status (0 to
        // 255) can equal.
        if (rc != 0)
            return -1;
        int status = 0;
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
            return -1;
        return WEXITSTATUS(status);
    }

    // An unset or empty PGUSER falls back to "postgres".
    std::string user() const { return env("PGUSER").empty() ? "postgres" : env("PGUSER"); }

    std::string m_psqlDir;
    std::string m_database;
    fs::path m_previous;
    fs::path m_dir;
};

// The second run must leave the row inserted below in place, so the script may create the tables
// but must not drop or empty them.
TEST_F(SchemaEndToEnd, ScriptCreatesBothTablesAndASecondRunDoesNoHarm) {
    BatchScript::write(BatchScript::Flavour::PosixShell, m_psqlDir, user());
    ASSERT_EQ(runScript(), 0);

    auto db = connectTo(m_database);
    // The order follows ordinal_position; unquoted names fold to lower case.
    const std::vector<std::string> users = {"id bigint",       "firstname text", "lastname text",
                                            "middlename text", "datebirth date", "cardgender text",
                                            "telephone text",  "email text",     "guid text"};
    EXPECT_EQ(columnsOf(db.get(), "users"), users);
    EXPECT_EQ(columnsOf(db.get(), "value"),
              (std::vector<std::string>{"id bigint", "guid text", "senddata text"}));

    // The insert leaves id out, relying on the column's default.
    exec(db.get(), "INSERT INTO value (guid, senddata) VALUES ('g', 'kept')");
    ASSERT_EQ(runScript(), 0);
    auto r = exec(db.get(), "SELECT senddata FROM value");
    ASSERT_EQ(PQntuples(r.get()), 1);
    EXPECT_STREQ(PQgetvalue(r.get(), 0, 0), "kept");
}

// The record as the store writes it, read back from both tables.
void expectTheRecord(PGconn* db) {
    // UTF8 client encoding makes the Cyrillic values compare equal to the UTF-8 literals below.
    exec(db, "SET client_encoding TO 'UTF8'");
    // The text cast of datebirth and the boolean for id IS NOT NULL come back as text, such as
    // "1990-02-01" and "t".
    auto users = exec(db, "SELECT firstname, lastname, middlename, datebirth::text, cardgender, telephone, "
                          "email, guid, id IS NOT NULL FROM users");
    ASSERT_EQ(PQntuples(users.get()), 1);
    const std::vector<std::string> expected = {"Иван", "Петров",           "Сергеевич",        "1990-02-01",
                                               "М",    "+7 900 000-00-00", "ivan@example.org", "guid-1",
                                               "t"};
    for (int i = 0; i < int(expected.size()); ++i)
        EXPECT_EQ(PQgetvalue(users.get(), 0, i), expected[i]) << "column " << i;

    auto values = exec(db, "SELECT guid, senddata, id IS NOT NULL FROM value");
    ASSERT_EQ(PQntuples(values.get()), 1);
    EXPECT_STREQ(PQgetvalue(values.get(), 0, 0), "guid-1");
    EXPECT_STREQ(PQgetvalue(values.get(), 0, 1), "данные");
    EXPECT_STREQ(PQgetvalue(values.get(), 0, 2), "t");
}

TEST_F(SchemaEndToEnd, StoreWritesARecordIntoTheCreatedTables) {
#ifndef HAVE_FERROW_STORE
    GTEST_SKIP() << "the store is not part of this build; SchemaAcceptsTheRowsTheStoreWrites stands in";
#else
    BatchScript::write(BatchScript::Flavour::PosixShell, m_psqlDir, user());
    ASSERT_EQ(runScript(), 0);

    ferrow::TDataModuleBase store;
    // PGPORT falls back to 5432 when it is unset or empty.
    store.ConnectDataBase(m_database, env("PGHOST"), env("PGPORT").empty() ? "5432" : env("PGPORT"), user(),
                          env("PGPASSWORD"));
    // The date is given as "01.02.1990" and expected back as 1990-02-01, so it is read as day 01,
    // month 02.
    store.AddValuesDataBase("Иван", "Петров", "Сергеевич", "01.02.1990", "М", "+7 900 000-00-00",
                            "ivan@example.org", "guid-1", "данные");

    auto db = connectTo(m_database);
    expectTheRecord(db.get());
#endif
}

#ifndef HAVE_FERROW_STORE
// Without the store in the build, only the schema's half can be shown: the rows the store writes,
// inserted here by hand, fit the tables the script made.
TEST_F(SchemaEndToEnd, SchemaAcceptsTheRowsTheStoreWrites) {
    BatchScript::write(BatchScript::Flavour::PosixShell, m_psqlDir, user());
    ASSERT_EQ(runScript(), 0);

    auto writer = connectTo(m_database);
    // The mixed-case column names are unquoted, so they fold to the lower-case columns the script
    // made.
    exec(writer.get(),
         "INSERT INTO users (FirstName, LastName, MiddleName, DateBirth, CardGender, Telephone, EMail, "
         "GUID) VALUES ('Иван', 'Петров', 'Сергеевич', '1990-02-01', 'М', '+7 900 000-00-00', "
         "'ivan@example.org', 'guid-1')");
    exec(writer.get(), "INSERT INTO value (GUID, SendData) VALUES ('guid-1', 'данные')");

    // Reading back goes through a fresh connection, the same way the store test checks its rows.
    auto db = connectTo(m_database);
    expectTheRecord(db.get());
}
#endif

} // namespace
