/*
 * Tests TDataModuleBase against real PostgreSQL databases, each test on a database of its own.
 * Most tests submit records through submitRecord followed by waitIdle, then read the users and
 * value tables back through TestDatabase. Parameterised suites cover the first-record rule over
 * streams of records, two users table layouts, failed connects and broken tables. The rest cover
 * reconnects, the query that the database dialog reopens, concurrent submission, shutdown with
 * queued records, and servers that are killed, frozen or stopped. OwnServerTest runs a cluster of
 * its own so that it can restart, stop or freeze the server; tests that lack PGHOST, the server
 * programs or signals are skipped.
 */
#include "DataModuleDataBase.h"
#include "DatabaseError.h"
#include "FinishesWithin.h"
#include "TestDatabase.h"
#include "ThrowawayCluster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#ifndef _WIN32
#include <signal.h>
#endif

namespace ferrow {
namespace {

using test::ServerAddress;
using test::TestDatabase;
using Rows = std::vector<std::string>;

// A fixed lower-case GUID; kUpper below is the same text in upper case, used to show that matching
// is case-sensitive.
const std::string kGuid = "3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c";

// Nine values in the order AddValuesDataBase takes them: three names, birth date, gender,
// telephone, e-mail, GUID and send data; only the GUID, the send data and the date vary between
// tests.
RecordValues record(const std::string& guid, const std::string& sendData,
                    const std::string& dateBirth = "01.02.1990") {
    return {"Иван", "Петров", "Сергеевич", dateBirth, "Мужской", "+7 900 000-00-00", "ivan@example.org",
            guid,   sendData};
}

// Calls the store directly, so a failing step throws to the test; submit below goes on past a
// failing record, which the broken-table tests rely on.
void addValues(TDataModuleBase& store, const RecordValues& v) {
    store.AddValuesDataBase(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
}

// A store connected to a database of the test's own on the server the test command started.
class StoreTest : public testing::Test {
protected:
    // Skips without PGHOST; otherwise creates a fresh database using schema(), which the layout
    // suite overrides to build other tables.
    void SetUp() override {
        const auto server = ServerAddress::fromEnvironment();
        if (!server)
            GTEST_SKIP() << "PGHOST is not set";
        m_server = *server;
        m_db = std::make_unique<TestDatabase>(m_server, schema());
    }
    void TearDown() override {
        m_store.reset(); // before the database is dropped
        m_db.reset();
    }
    virtual std::string schema() const { return TestDatabase::kLowerCaseTables; }

    // Created on first use; after m_store.reset() the next call builds a new store with no
    // remembered GUID, which AFreshStoreWritesUsersAgain relies on.
    TDataModuleBase& store() {
        if (!m_store)
            m_store = std::make_unique<TDataModuleBase>();
        return *m_store;
    }
    // An empty name means the test's own database; host, port, user and password always come from
    // the environment's server.
    void connect(const std::string& database = {}) {
        store().ConnectDataBase(database.empty() ? m_db->name() : database, m_server.host, m_server.port,
                                m_server.user, m_server.password);
    }
    // waitIdle lets the record's writes, or its failure, finish before the test reads the tables.
    void submit(const RecordValues& values) {
        store().submitRecord(values);
        store().waitIdle();
    }
    // Both helpers read in id order, so expectations list rows in the order they were written;
    // values joins guid and senddata with '|', so an empty guid shows as "|1".
    Rows users() { return m_db->column("SELECT guid FROM users ORDER BY id"); }
    Rows values() { return m_db->column("SELECT guid || '|' || senddata FROM value ORDER BY id"); }

    ServerAddress m_server;
    std::unique_ptr<TestDatabase> m_db;
    std::unique_ptr<TDataModuleBase> m_store;
};

TEST_F(StoreTest, NothingIsStoredWithoutConnect) {
    submit(record(kGuid, "1"));
    submit(record(kGuid, "2"));
    EXPECT_FALSE(store().Connected());
    EXPECT_EQ(m_db->count("users"), 0);
    EXPECT_EQ(m_db->count("value"), 0);
    EXPECT_EQ(store().guid(), ""); // a record that was not stored is not a first record either
}

// ----- the first-record rule over a stream of records -----

struct Sent {
    std::string guid;
    std::string sendData;
    // Defaults to a valid date, so only the bad-date case has to give one.
    std::string dateBirth = "01.02.1990";
};

// One stream of records and what it must leave behind: users rows by guid, value rows as
// guid|senddata, and the GUID the store remembers afterwards.
struct RuleCase {
    const char* name;
    std::vector<Sent> records;
    Rows users;  // guids, in order
    Rows values; // "guid|senddata", in order
    std::string remembered;
};

// Lets gtest name a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const RuleCase& c, std::ostream* os) {
    *os << c.name;
}

class FirstRecordRule : public StoreTest, public testing::WithParamInterface<RuleCase> {};

// Every record goes through submit, so a record that fails does not stop the later ones in the
// stream.
TEST_P(FirstRecordRule, WritesTheExpectedRows) {
    const RuleCase& c = GetParam();
    connect();
    for (const Sent& s : c.records)
        submit(record(s.guid, s.sendData, s.dateBirth));
    EXPECT_EQ(users(), c.users);
    EXPECT_EQ(values(), c.values);
    EXPECT_EQ(store().guid(), c.remembered);
}

const std::string kUpper = "3F2A9C1E-7B4D-4E8A-9C0F-1D2E3F4A5B6C";

// Together the cases give the rule. The first record's GUID is remembered and writes the users
// row, and later records write only value rows, and only when their GUID matches exactly (kUpper
// does not). Send data that is empty or a single blank writes no value row, while two blanks or a
// tab do. A first record whose date is invalid writes no users row but still fixes the GUID. An
// empty GUID writes its rows yet leaves the next record to be first.
const RuleCase kRuleCases[] = {
    {"FirstRecordWritesUsersAndValue", {{kGuid, "42"}}, {kGuid}, {kGuid + "|42"}, kGuid},
    {"SameGuidAddsValueRowsOnly",
     {{kGuid, "1"}, {kGuid, "2"}, {kGuid, "3"}},
     {kGuid},
     {kGuid + "|1", kGuid + "|2", kGuid + "|3"},
     kGuid},
    {"OtherGuidWritesNothingEvenIfOnlyCaseDiffers",
     {{kGuid, "1"}, {kUpper, "2"}, {"another", "3"}, {"", "4"}},
     {kGuid},
     {kGuid + "|1"},
     kGuid},
    {"EmptySendDataWritesNoValue", {{kGuid, ""}}, {kGuid}, {}, kGuid},
    {"OneBlankWritesNoValue", {{kGuid, " "}}, {kGuid}, {}, kGuid},
    {"TwoBlanksAreStored", {{kGuid, "  "}}, {kGuid}, {kGuid + "|  "}, kGuid},
    {"TabIsStored", {{kGuid, "\t"}}, {kGuid}, {kGuid + "|\t"}, kGuid},
    {"BadDateWritesNothingYetGuidIsRemembered",
     {{kGuid, "1", "31.02.1990"}, {kGuid, "2"}},
     {},
     {kGuid + "|2"},
     kGuid},
    {"EmptyGuidLeavesTheNextRecordFirst",
     {{"", "1"}, {kGuid, "2"}, {kGuid, "3"}},
     {"", kGuid},
     {"|1", kGuid + "|2", kGuid + "|3"},
     kGuid},
};

// Each generated test name ends with the case's name field.
INSTANTIATE_TEST_SUITE_P(Streams, FirstRecordRule, testing::ValuesIn(kRuleCases),
                         [](const testing::TestParamInfo<RuleCase>& info) {
                             return std::string(info.param.name);
                         });

// ----- what a users row holds, under two table layouts -----

struct Layout {
    // One table layout: a schema, a query that joins every written users column into one text, and
    // the text that query must return.
    const char* name;
    const char* schema;
    const char* readBack; // all written columns as one text
    const char* expected;
};

void PrintTo(const Layout& c, std::ostream* os) {
    *os << c.name;
}

class UsersRowLayout : public StoreTest, public testing::WithParamInterface<Layout> {
protected:
    // Each layout builds its own tables in place of the lower-case default.
    std::string schema() const override { return GetParam().schema; }
};

// The first name carries quotes and SQL, and the middle name a backslash and $1; both must come
// back byte for byte. The date "7.3.1985", read day first, must come back as 7 March 1985 with no
// time part, or midnight in a timestamp column.
TEST_P(UsersRowLayout, HoldsTheTextsVerbatimAndTheDateWithoutTime) {
    connect();
    RecordValues v = record(kGuid, "x", "7.3.1985");
    v[0] = "O'Brien\"); DROP TABLE users; --";
    v[2] = "back\\slash $1";
    // An empty telephone shows as "//" in the expected text; concat_ws would drop a NULL entirely,
    // so this checks that an empty string is written.
    v[5] = "";
    addValues(store(), v);
    EXPECT_EQ(m_db->column(GetParam().readBack), Rows{GetParam().expected});
    EXPECT_EQ(m_db->count("users"), 1);
}

// The second layout uses quoted mixed-case names, a different column order, a timestamp birth date
// and extra columns; "note IS NULL" adds a trailing "t", showing that the store leaves unknown
// columns untouched.
const Layout kLayouts[] = {
    {"LowerCaseNamesDateColumn", TestDatabase::kLowerCaseTables,
     "SELECT concat_ws('/', firstname, lastname, middlename, datebirth, cardgender, telephone, email, guid) "
     "FROM users",
     "O'Brien\"); DROP TABLE users; --/Петров/back\\slash $1/1985-03-07/Мужской//ivan@example.org/"
     "3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c"},
    {"MixedCaseNamesTimestampColumnAndExtraColumns",
     "CREATE TABLE users (\"GUID\" varchar(64), \"EMail\" text, \"Telephone\" text, \"CardGender\" text,"
     " \"DateBirth\" timestamp, \"MiddleName\" text, \"LastName\" text, \"FirstName\" text,"
     " created timestamptz NOT NULL DEFAULT now(), note text);"
     "CREATE TABLE value (\"GUID\" text, \"SendData\" text, id serial);",
     "SELECT concat_ws('/', \"FirstName\", \"LastName\", \"MiddleName\", \"DateBirth\", \"CardGender\", "
     "\"Telephone\","
     " \"EMail\", \"GUID\", note IS NULL) FROM users",
     "O'Brien\"); DROP TABLE users; --/Петров/back\\slash $1/1985-03-07 00:00:00/Мужской//ivan@example.org/"
     "3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c/t"},
};

INSTANTIATE_TEST_SUITE_P(Layouts, UsersRowLayout, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(StoreTest, DateFollowsTheConfiguredShortFormat) {
    // Under M/d/yy, "2/1/90" reads as month 2, day 1, year 90, and is stored as 1990-02-01; a
    // format with a month name is rejected with invalid_argument.
    store().setShortDateFormat("M/d/yy");
    connect();
    addValues(store(), record(kGuid, "", "2/1/90"));
    EXPECT_EQ(m_db->column("SELECT datebirth::text FROM users"), Rows{"1990-02-01"});
    EXPECT_THROW(store().setShortDateFormat("MMMM yyyy"), std::invalid_argument);
}

// ----- connecting -----

TEST_F(StoreTest, ParameterListHoldsTheNineEntriesAsGiven) {
    // The nine entries are compared in order, each value exactly as it was passed in.
    connect();
    EXPECT_TRUE(store().Connected());
    EXPECT_EQ(store().parameters(),
              (Rows{"DriverID=PG", "Database=" + m_db->name(), "Server=" + m_server.host,
                    "Port=" + m_server.port, "User_Name=" + m_server.user, "Password=" + m_server.password,
                    "CharacterSet=utf8", "ExtendedMetadata=False", "MetaDefSchema=public"}));
    // Untrimmed and unvalidated, and in place after the connect that they make fail.
    EXPECT_THROW(store().ConnectDataBase(" db ", m_server.host, "54x", "", "p w"), DatabaseError);
    EXPECT_EQ(store().parameters(), (Rows{"DriverID=PG", "Database= db ", "Server=" + m_server.host,
                                          "Port=54x", "User_Name=", "Password=p w", "CharacterSet=utf8",
                                          "ExtendedMetadata=False", "MetaDefSchema=public"}));
}

// A connect that must fail. Empty database, port and user fall back to the good values, a
// non-empty library replaces the client library name, and message must appear somewhere in the
// error text.
struct BadConnect {
    const char* name;
    std::string database;
    std::string port; // empty: the right one
    std::string user; // empty: the right one
    std::string library;
    std::string message; // a part of the error's text
};

void PrintTo(const BadConnect& c, std::ostream* os) {
    *os << c.name;
}

class FailedConnect : public StoreTest, public testing::WithParamInterface<BadConnect> {};

// The test starts connected, to show that a failed connect also drops the good connection; a
// record submitted afterwards reaches neither table.
TEST_P(FailedConnect, ClosesTheOpenConnectionAndStoresNothing) {
    const BadConnect& c = GetParam();
    connect();
    ASSERT_TRUE(store().Connected());
    if (!c.library.empty())
        store().setClientLibraryName(c.library);
    try {
        store().ConnectDataBase(c.database.empty() ? m_db->name() : c.database, m_server.host,
                                c.port.empty() ? m_server.port : c.port,
                                c.user.empty() ? m_server.user : c.user, m_server.password);
        FAIL() << "connected";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
    EXPECT_FALSE(store().Connected());
    submit(record(kGuid, "1"));
    EXPECT_EQ(m_db->count("users"), 0);
    EXPECT_EQ(m_db->count("value"), 0);
}

// PortNotANumber expects the bad port itself in the error, and ClientLibraryMissing expects the
// store's own message about loading the library.
const BadConnect kBadConnects[] = {
    {"DatabaseMissing", "no_such_database_here", "", "", "", "does not exist"},
    {"UserMissing", "", "", "no_such_role_here", "", "does not exist"},
    {"PortNotANumber", "", "54x", "", "", "54x"},
    {"ClientLibraryMissing", "", "", "", "libpq-not-installed.so.5",
     "PostgreSQL client library could not be loaded"},
};

INSTANTIATE_TEST_SUITE_P(Texts, FailedConnect, testing::ValuesIn(kBadConnects),
                         [](const testing::TestParamInfo<BadConnect>& info) {
                             return std::string(info.param.name);
                         });

// The remembered GUID survives reconnectAndOpen: in the other database the second record writes a
// value row but no users row, and the first database keeps only its own record.
TEST_F(StoreTest, ReconnectToAnotherDatabaseKeepsTheGuid) {
    connect();
    submit(record(kGuid, "1"));
    TestDatabase other(m_server);
    store().reconnectAndOpen(other.name(), m_server.host, m_server.port, m_server.user, m_server.password);
    submit(record(kGuid, "2"));
    EXPECT_EQ(other.column("SELECT guid FROM users"), Rows{});
    EXPECT_EQ(other.column("SELECT senddata FROM value"), Rows{"2"});
    EXPECT_EQ(values(), Rows{kGuid + "|1"});
}

// Resetting m_store forgets the GUID, so the new store treats kGuid as a first record again and
// writes a second users row.
TEST_F(StoreTest, AFreshStoreWritesUsersAgain) {
    connect();
    submit(record(kGuid, "1"));
    m_store.reset();
    connect();
    submit(record(kGuid, "2"));
    EXPECT_EQ(users(), (Rows{kGuid, kGuid}));
    EXPECT_EQ(values(), (Rows{kGuid + "|1", kGuid + "|2"}));
}

// ----- failing steps -----

TEST_F(StoreTest, FailingValueStepKeepsTheUsersRow) {
    // senddata is limited to three characters, so "too long" fails the value step after the users
    // row has already been written.
    m_db->sql().exec("ALTER TABLE value ALTER COLUMN senddata TYPE varchar(3)");
    connect();
    try {
        addValues(store(), record(kGuid, "too long"));
        FAIL() << "stored";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.sqlState(), "22001"); // the server's own code travels with the error
    }
    EXPECT_EQ(users(), Rows{kGuid});
    EXPECT_EQ(m_db->count("value"), 0);
    submit(record(kGuid, "ok")); // the next record proceeds
    EXPECT_EQ(values(), Rows{kGuid + "|ok"});
    // The users row is not written again, because the GUID stayed remembered through the failure.
    EXPECT_EQ(users(), Rows{kGuid});
}

// A damaged table. sql breaks it, and the expected error is either a DatabaseError carrying the
// server's SQL state, or, when sqlState is empty, the store's own error about a field it cannot
// find or a date it cannot read.
struct BrokenTable {
    const char* name;
    const char* sql;
    std::string dateBirth;
    std::string message;  // the whole text, or empty when only the code is fixed
    std::string sqlState; // empty for the store's own errors
    int users;            // rows after the failing record; -1: no such table
};

void PrintTo(const BrokenTable& c, std::ostream* os) {
    *os << c.name;
}

class BrokenTables : public StoreTest, public testing::WithParamInterface<BrokenTable> {};

// Whatever the failure, the store keeps the GUID, stays connected and leaves no query open. A
// store-raised error may arrive as a DatabaseError with an empty SQL state or as a plain
// runtime_error, whose text must then match in full.
TEST_P(BrokenTables, FailTheStepWithTheirError) {
    const BrokenTable& c = GetParam();
    m_db->sql().exec(c.sql);
    connect();
    try {
        addValues(store(), record(kGuid, "1", c.dateBirth));
        FAIL() << "stored";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.sqlState(), c.sqlState);
        if (!c.message.empty()) {
            EXPECT_EQ(error.what(), c.message);
        }
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(c.sqlState, "");
        EXPECT_EQ(error.what(), c.message);
    }
    if (c.users >= 0) {
        EXPECT_EQ(m_db->count("users"), c.users);
    }
    EXPECT_EQ(store().guid(), kGuid);
    EXPECT_TRUE(store().Connected());
    EXPECT_FALSE(store().queryActive());
}

// ValueTableMissing leaves one users row, because the users step runs before the value step fails;
// the missing-column cases leave none. In the last two cases the columns are set in order, so the
// bad date and the missing LastName are each reported before whatever comes after them.
const BrokenTable kBrokenTables[] = {
    {"UsersTableMissing", "DROP TABLE users", "01.02.1990", "relation \"users\" does not exist", "42P01", -1},
    {"ValueTableMissing", "DROP TABLE value", "01.02.1990", "relation \"value\" does not exist", "42P01", 1},
    {"UsersColumnMissing", "ALTER TABLE users DROP COLUMN firstname", "01.02.1990",
     "FDQuery: Field 'FirstName' not found", "", 0},
    {"ValueColumnMissing", "ALTER TABLE value DROP COLUMN senddata", "01.02.1990",
     "FDQuery: Field 'SendData' not found", "", 1},
    // Columns are set in order, and DateBirth comes before Telephone.
    {"BadDateBeforeMissingColumn", "ALTER TABLE users DROP COLUMN telephone", "1990-02-01",
     "'1990-02-01' is not a valid date", "", 0},
    {"MissingColumnBeforeBadDate", "ALTER TABLE users DROP COLUMN lastname", "1990-02-01",
     "FDQuery: Field 'LastName' not found", "", 0},
};

INSTANTIATE_TEST_SUITE_P(Tables, BrokenTables, testing::ValuesIn(kBrokenTables),
                         [](const testing::TestParamInfo<BrokenTable>& info) {
                             return std::string(info.param.name);
                         });

// Record 1 writes the users row and fails at value. Record 2 lands in the repaired table, which is
// then dropped. Record 3 lands in a new table with a different column order and a NOT NULL
// senddata, so only "3" remains, and users keeps its single row.
TEST_F(StoreTest, TablesRepairedOrChangedWhileConnectedAreUsed) {
    m_db->sql().exec("ALTER TABLE value DROP COLUMN senddata");
    connect();
    submit(record(kGuid, "1")); // fails on the missing column
    m_db->sql().exec("ALTER TABLE value ADD COLUMN senddata text");
    submit(record(kGuid, "2"));
    m_db->sql().exec(
        "DROP TABLE value; CREATE TABLE value (note text, senddata text NOT NULL, guid text, id serial)");
    submit(record(kGuid, "3"));
    EXPECT_EQ(values(), (Rows{kGuid + "|3"}));
    EXPECT_EQ(m_db->count("users"), 1);
}

// ----- the query that the database dialog closes and reopens -----

TEST_F(StoreTest, QueryTextFollowsTheLastStepAndOpeningNeedsItsTable) {
    // Before any connect the query holds a two-line select on users. After each record it holds
    // the last statement the store ran: users when the send data was empty, value otherwise. It is
    // no longer open after a record.
    EXPECT_EQ(store().queryText(), "select *\nfrom users");
    store().reconnectAndOpen(m_db->name(), m_server.host, m_server.port, m_server.user, m_server.password);
    EXPECT_TRUE(store().queryActive());
    submit(record(kGuid, ""));
    EXPECT_EQ(store().queryText(), "select * from users");
    EXPECT_FALSE(store().queryActive());
    submit(record(kGuid, "1"));
    EXPECT_EQ(store().queryText(), "select * from value");

    // The query text still names value, so the reopen connects but fails when it opens the query.
    m_db->sql().exec("DROP TABLE value");
    try {
        store().reconnectAndOpen(m_db->name(), m_server.host, m_server.port, m_server.user,
                                 m_server.password);
        FAIL() << "opened";
    } catch (const DatabaseError& error) {
        EXPECT_EQ(error.sqlState(), "42P01");
    }
    EXPECT_TRUE(store().Connected()); // the connect itself succeeded
    EXPECT_FALSE(store().queryActive());
    m_db->sql().exec("CREATE TABLE value (guid text, senddata text)");
    // openQuery succeeds again once the table is back, without reconnecting.
    store().openQuery();
    EXPECT_TRUE(store().queryActive());
    store().closeConnection(); // takes its query with it
    EXPECT_FALSE(store().Connected());
    EXPECT_FALSE(store().queryActive());
    // With the connection closed, openQuery throws instead of reconnecting.
    EXPECT_THROW(store().openQuery(), DatabaseError);
}

// ----- serialisation -----

TEST_F(StoreTest, ConcurrentRecordsEachReachTheStoreWhole) {
    // Eight threads submit forty records each while the main thread reconnects five times. All 320
    // must be stored, with a single users row, because the GUID is kept across the reconnects.
    connect();
    constexpr int kThreads = 8;
    constexpr int kPerThread = 40;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i)
                store().submitRecord(record(kGuid, std::to_string(t) + "-" + std::to_string(i)));
        });
    // The operator applies the dialog meanwhile: no record may fall between close and open.
    for (int i = 0; i < 5; ++i)
        store().reconnectAndOpen(m_db->name(), m_server.host, m_server.port, m_server.user,
                                 m_server.password);
    for (auto& sender : senders)
        sender.join();
    store().waitIdle();
    EXPECT_EQ(users(), Rows{kGuid});
    EXPECT_EQ(m_db->count("value"), kThreads * kPerThread);
    // A distinct count of 320 equal to the row count means no record was stored twice or merged
    // into another.
    EXPECT_EQ(m_db->column("SELECT count(DISTINCT senddata) FROM value WHERE guid = '" + kGuid + "'")[0],
              std::to_string(kThreads * kPerThread));
}

TEST_F(StoreTest, DestroyingTheStoreStoresWhatIsQueued) {
    // No waitIdle comes before the reset, so all fifty rows are present only if the destructor
    // stores the queue before it returns.
    connect();
    for (int i = 0; i < 50; ++i)
        store().submitRecord(record(kGuid, std::to_string(i)));
    m_store.reset();
    EXPECT_EQ(m_db->count("value"), 50);
}

// ----- a connection that breaks -----

TEST_F(StoreTest, ConnectionKilledByTheServerIsReopenedForTheNextRecord) {
    connect();
    submit(record(kGuid, "1"));
    // Ends every client connection to this database except the test's own, so the store's
    // connection is killed; the next record reopens it and is stored without a second users row.
    m_db->sql().exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database()"
        " AND pid <> pg_backend_pid() AND backend_type = 'client backend'");
    submit(record(kGuid, "2"));
    EXPECT_TRUE(store().Connected());
    EXPECT_EQ(users(), Rows{kGuid});
    EXPECT_EQ(values(), (Rows{kGuid + "|1", kGuid + "|2"}));
}

// A server process that stops answering (a frozen host, a cut cable) must not hold up the end of
// the program: the store gives queued records a few seconds, then cuts the socket.
TEST_F(StoreTest, ShutdownDoesNotHangOnAServerThatStoppedAnswering) {
#ifdef _WIN32
    GTEST_SKIP() << "freezes the server's process with SIGSTOP, which Windows does not have";
#else
    connect();
    submit(record(kGuid, "1"));
    const Rows backends = m_db->column("SELECT pid FROM pg_stat_activity WHERE datname = current_database()"
                                       " AND pid <> pg_backend_pid() AND backend_type = 'client backend'");
    ASSERT_EQ(backends.size(), 1u); // the store's own, not an autovacuum worker's
    const pid_t backend = std::stoi(backends[0]);
    if (::kill(backend, SIGSTOP) != 0)
        GTEST_SKIP() << "cannot signal the server's processes";
    // Resumes the frozen process on every way out of the test, including a failed assertion, so
    // the server is not left stopped.
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{backend};
    store().submitRecord(record(kGuid, "2")); // waits for an answer that never comes
    store().submitRecord(record(kGuid, "3"));
    // Three seconds of grace for what is queued, then the cut: well within eight.
    TDataModuleBase* closing = m_store.release(); // left to the call's thread should it hang
    ASSERT_TRUE(test::finishesWithin([closing] { delete closing; }, std::chrono::seconds(8)))
        << "the store's end waited on the frozen server";
    ::kill(backend, SIGCONT);
    // "2" was already on the wire and may still be stored when the process wakes; "3" never went.
    EXPECT_EQ(m_db->column("SELECT senddata FROM value WHERE senddata <> '2' ORDER BY id"), Rows{"1"});
#endif
}

// A cluster of the test's own, which the test may restart or stop.
class OwnServerTest : public testing::Test {
protected:
    // A throwaway cluster that uses password() as its password; PGHOST is still required, as for
    // every test in this file.
    void SetUp() override {
        if (!ServerAddress::fromEnvironment())
            GTEST_SKIP() << "PGHOST is not set";
        if (!test::ThrowawayCluster::available())
            GTEST_SKIP() << "PostgreSQL server programs are not installed";
        m_cluster = std::make_unique<test::ThrowawayCluster>(password());
        m_db = std::make_unique<TestDatabase>(m_cluster->address());
    }
    void TearDown() override {
        m_store.reset();
        m_db.reset();
        m_cluster.reset();
    }
    // Empty by default; PasswordServerTest overrides it so the cluster demands a password.
    virtual std::string password() const { return {}; }
    void connect(const std::string& password) {
        const ServerAddress a = m_cluster->address();
        m_store->ConnectDataBase(m_db->name(), a.host, a.port, a.user, password);
    }
    void submit(const RecordValues& values) {
        m_store->submitRecord(values);
        m_store->waitIdle();
    }

    std::unique_ptr<test::ThrowawayCluster> m_cluster;
    std::unique_ptr<TestDatabase> m_db;
    // Built before SetUp runs, and reset first in TearDown, before the database and the cluster
    // go.
    std::unique_ptr<TDataModuleBase> m_store = std::make_unique<TDataModuleBase>();
};

TEST_F(OwnServerTest, StoringResumesAfterAServerRestart) {
    connect("");
    for (int i = 0; i < 5; ++i)
        m_store->submitRecord(record(kGuid, std::to_string(i)));
    m_store->waitIdle();
    // Only the test's own connection is renewed by m_db->reopen(); the store has to find the
    // restarted server by itself for records 5 to 9.
    m_cluster->restart();
    m_db->reopen();
    for (int i = 5; i < 10; ++i)
        m_store->submitRecord(record(kGuid, std::to_string(i)));
    m_store->waitIdle();
    EXPECT_TRUE(m_store->Connected());
    EXPECT_EQ(m_db->column("SELECT string_agg(senddata, ',' ORDER BY id) FROM value"),
              Rows{"0,1,2,3,4,5,6,7,8,9"});
    EXPECT_EQ(m_db->count("users"), 1);
}

TEST_F(OwnServerTest, StoppedServerClosesTheConnectionUntilItIsBack) {
    connect("");
    submit(record(kGuid, "1"));
    m_cluster->stop();
    submit(record(kGuid, "2")); // fails, and so does the one reconnect
    EXPECT_FALSE(m_store->Connected());
    for (int i = 0; i < 20; ++i)
        m_store->submitRecord(record(kGuid, "lost")); // nothing waits on the dead server
    m_store->waitIdle();
    m_cluster->start();
    m_db->reopen();
    EXPECT_EQ(m_db->column("SELECT senddata FROM value"), Rows{"1"});
    // Later records find the server again by themselves, trying once a second at most.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each pass submits one "back" and waits; the loop stops at the first one that is stored,
    // which is why exactly one "back" is expected below.
    while (m_db->count("value") < 2 && std::chrono::steady_clock::now() < deadline) {
        submit(record(kGuid, "back"));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(m_store->Connected());
    // The operator's connect works as well, and the GUID outlives both reconnects.
    const ServerAddress a = m_cluster->address();
    m_store->reconnectAndOpen(m_db->name(), a.host, a.port, a.user, a.password);
    submit(record(kGuid, "3"));
    EXPECT_EQ(m_db->column("SELECT senddata FROM value ORDER BY id"), (Rows{"1", "back", "3"}));
    EXPECT_EQ(m_db->count("users"), 1);
}

#ifndef _WIN32
// Connections waiting in the accept queue of a loopback listening socket: ones the kernel took
// for a server that has not accepted them yet.
int waitingToBeAccepted(const std::string& port) {
    // Each row of /proc/net/tcp gives slot, local address:port in hex, remote address, state and
    // tx:rx queues; for a listening socket the rx part is the accept backlog. The port is matched
    // as ":" plus four upper-case hex digits, so 5432 becomes ":1538". The first matching row
    // decides, and 0 means none.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", std::stoi(port));
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        if (state == "0A" && local.size() > 5 && local.substr(local.size() - 5) == wanted)
            return std::stoi(queues.substr(queues.find(':') + 1), nullptr, 16);
    }
    return 0;
}

// The parent of a server process: the postmaster.
pid_t parentOf(pid_t pid) {
    // After the command name in parentheses, the stat fields are the state and then the parent
    // pid; starting after the last ")" copes with a name that contains spaces or parentheses.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    char state;
    pid_t parent = 0;
    rest >> state >> parent;
    return parent;
}
#endif

// "Выход" while the store reopens its connection to a server that took the TCP connection and
// never answers: the reopen is cut, not waited out for its whole connect timeout.
TEST_F(OwnServerTest, ExitDoesNotWaitForAReopenThatTheServerNeverAnswers) {
#ifdef _WIN32
    GTEST_SKIP() << "freezes the server with SIGSTOP, which Windows does not have";
#else
    // A journal folder named after the test's database, removed however the test ends.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("ferrow-exit-" + m_db->name());
    struct RemoveFolder {
        std::filesystem::path path;
        ~RemoveFolder() { std::filesystem::remove_all(path); }
    } removeFolder{folder};
    m_store->openJournal(folder.string());
    connect("");
    submit(record(kGuid, "1"));
    ASSERT_EQ(m_db->count("value"), 1);

    // pg_backend_pid is the server process serving the test's own connection; its parent is the
    // postmaster, which accepts new connections.
    const pid_t postmaster = parentOf(std::stoi(m_db->column("SELECT pg_backend_pid()")[0]));
    // Killing the store's connection forces record 2 to reopen it; with the postmaster frozen, the
    // new TCP connection waits in the kernel's accept queue and is never answered.
    m_db->sql().exec(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database()"
        " AND pid <> pg_backend_pid() AND backend_type = 'client backend'");
    if (postmaster <= 1 || ::kill(postmaster, SIGSTOP) != 0)
        GTEST_SKIP() << "cannot signal the server's processes";
    struct Resume {
        pid_t pid;
        ~Resume() { ::kill(pid, SIGCONT); }
    } resume{postmaster};
    m_store->submitRecord(record(kGuid, "2")); // finds its connection gone and reopens it
    const std::string port = m_cluster->address().port;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Polls for up to twenty seconds for that queued connection, the sign that the reopen has
    // started.
    while (waitingToBeAccepted(port) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(waitingToBeAccepted(port), 0) << "the store never tried to reopen its connection";

    // The store's promise is 200 ms for the running step; a second leaves room for a busy machine
    // and is still far below the five seconds of the reopen's connect timeout.
    TDataModuleBase* store = m_store.release();
    EXPECT_TRUE(test::finishesWithin([store] { delete store; }, std::chrono::seconds(1)));
#endif
}

class PasswordServerTest : public OwnServerTest {
protected:
    std::string password() const override { return "s3cret word"; }
};

// With the wrong password the connect fails and the open connection is dropped. The error names
// the failure but never contains any part of the password, and a record submitted afterwards is
// not stored.
TEST_F(PasswordServerTest, WrongPasswordClosesTheOpenConnection) {
    connect("s3cret word");
    ASSERT_TRUE(m_store->Connected());
    try {
        connect("s3cret");
        FAIL() << "connected";
    } catch (const DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("password authentication failed"), std::string::npos)
            << error.what();
        EXPECT_EQ(std::string(error.what()).find("s3cret"), std::string::npos); // never shown
    }
    EXPECT_FALSE(m_store->Connected());
    submit(record(kGuid, "1"));
    EXPECT_EQ(m_db->count("users"), 0);
}

} // namespace
} // namespace ferrow
