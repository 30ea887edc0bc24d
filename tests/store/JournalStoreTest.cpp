#include "BatchWriter.h"
#include "DataModuleDataBase.h"
#include "RecordJournal.h"
#include "SetAsideFile.h"
#include "SetAsideRetry.h"
#include "TestDatabase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

namespace ferrow {
namespace {

namespace fs = std::filesystem;
using test::ServerAddress;
using test::TestDatabase;
using Rows = std::vector<std::string>;

RecordValues record(const std::string& guid, const std::string& sendData,
                    const std::string& dateBirth = "01.02.1990") {
    return {"Иван", "Петров", "Сергеевич", dateBirth, "Мужской", "+7 900", "ivan@example.org", guid, sendData};
}

// Waits for a condition with a deadline; the test's assertion is on the condition, not the time.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A store that journals into a folder of the test's own, over a database of the test's own.
class JournalStoreTest : public testing::Test {
protected:
    void SetUp() override {
        const auto server = ServerAddress::fromEnvironment();
        if (!server)
            GTEST_SKIP() << "PGHOST is not set";
        m_server = *server;
        m_db = std::make_unique<TestDatabase>(m_server);
        std::random_device random;
        m_folder = fs::temp_directory_path() / ("ferrow-journal-store-" + std::to_string(random()));
        fs::remove_all(m_folder);
    }
    void TearDown() override {
        m_store.reset();
        m_db.reset();
        fs::remove_all(m_folder);
    }

    TDataModuleBase& newStore() {
        m_store.reset();
        m_store = std::make_unique<TDataModuleBase>();
        m_store->openJournal(m_folder.string());
        return *m_store;
    }
    TDataModuleBase& store() { return m_store ? *m_store : newStore(); }
    void connect() { store().ConnectDataBase(m_db->name(), m_server.host, m_server.port, m_server.user, m_server.password); }
    bool nothingWaits() {
        return eventually([&] {
            const StoreStatus s = store().status();
            return s.waiting == 0 && s.state == StoreStatus::Connected;
        });
    }
    Rows users() { return m_db->column("SELECT guid FROM users ORDER BY id"); }
    Rows values() { return m_db->column("SELECT guid || '|' || senddata FROM value ORDER BY id"); }
    std::string setAsideText() {
        std::ifstream in(m_folder / SetAsideFile::fileName());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    ServerAddress m_server;
    std::unique_ptr<TestDatabase> m_db;
    std::unique_ptr<TDataModuleBase> m_store;
    fs::path m_folder;
};

TEST_F(JournalStoreTest, StreamFollowsTheFirstRecordRuleAndSetsABadDateAside) {
    connect();
    // The run's first record carries a date that does not convert: it is set aside, yet its GUID
    // is the run's, so the records after it still write value rows.
    store().submitRecord(record("G", "1", "31.02.1990"));
    store().submitRecord(record("G", "2"));
    store().submitRecord(record("other", "3"));
    store().submitRecord(record("G", " "));
    store().submitRecord(record("G", "4"));
    store().waitIdle();
    EXPECT_EQ(users(), Rows{});
    EXPECT_EQ(values(), (Rows{"G|2", "G|4"}));
    const StoreStatus status = store().status();
    EXPECT_EQ(status.state, StoreStatus::Connected);
    EXPECT_EQ(status.stored, 2u);
    EXPECT_EQ(status.setAside, 1u);
    EXPECT_EQ(status.waiting, 0u);
    EXPECT_EQ(status.lastError, "'31.02.1990' is not a valid date");
    EXPECT_NE(setAsideText().find("\"error\":\"'31.02.1990' is not a valid date\""), std::string::npos);
    EXPECT_NE(setAsideText().find("\"SendData\":\"1\""), std::string::npos);
}

TEST_F(JournalStoreTest, RecordsBeforeTheConnectOrAfterTheCloseStayLogOnly) {
    store().submitRecord(record("G", "before"));
    connect();
    store().submitRecord(record("G", "during"));
    store().waitIdle();
    store().closeConnection();
    store().submitRecord(record("G", "after"));
    store().waitIdle();
    EXPECT_EQ(values(), Rows{"G|during"});
    EXPECT_EQ(users(), Rows{"G"}); // the first record that reached the store, not the first sent
    EXPECT_EQ(store().status().state, StoreStatus::NotConnected);
    EXPECT_EQ(store().status().waiting, 0u);
    EXPECT_EQ(store().status().notJournaled, 0u) << "not connected is not a loss";
}

// The database dialog's "Применить" closes and reopens the connection while records keep coming:
// a record the store drops in that moment is counted, so every record is either stored or shown.
TEST_F(JournalStoreTest, RecordsDroppedWhileTheOperatorReconnectsAreCounted) {
    connect();
    std::atomic<bool> quit{false};
    std::atomic<std::uint64_t> submitted{0};
    std::thread sender([&] {
        while (!quit) {
            store().submitRecord(record("G", std::to_string(submitted)));
            ++submitted;
            std::this_thread::yield();
        }
    });
    for (int i = 0; i < 5; ++i)
        store().reconnectAndOpen(m_db->name(), m_server.host, m_server.port, m_server.user,
                                 m_server.password);
    quit = true;
    sender.join();
    ASSERT_TRUE(nothingWaits()) << store().status().lastError;
    const StoreStatus status = store().status();
    EXPECT_GT(status.notJournaled, 0u) << "no record arrived during a reconnect";
    EXPECT_EQ(status.stored + status.notJournaled, submitted.load());
    EXPECT_EQ(status.stored, static_cast<std::uint64_t>(m_db->count("value")));
}

// The field shows why storing holds, and stops showing it once a batch commits again.
TEST_F(JournalStoreTest, TheErrorGoesOnceStoringHasRecovered) {
    connect();
    m_db->sql().exec("ALTER TABLE value RENAME TO value_away");
    store().submitRecord(record("G", "1"));
    ASSERT_TRUE(eventually([&] { return store().status().state == StoreStatus::Waiting; }));
    EXPECT_NE(store().status().lastError.find("value"), std::string::npos) << store().status().lastError;

    m_db->sql().exec("ALTER TABLE value_away RENAME TO value");
    ASSERT_TRUE(nothingWaits());
    EXPECT_EQ(store().status().lastError, "");
    EXPECT_EQ(values(), Rows{"G|1"});
}

TEST_F(JournalStoreTest, AMissingTableHoldsTheBatchAndARefusedRowAloneIsSetAside) {
    m_db->sql().exec("ALTER TABLE value ADD CONSTRAINT no_bad CHECK (senddata <> 'bad')");
    m_db->sql().exec("ALTER TABLE value RENAME TO value_away");
    connect();
    for (const char* data : {"1", "2", "bad", "4", "5"})
        store().submitRecord(record("G", data));
    // The database's problem, not the records': they wait, and the field says why.
    ASSERT_TRUE(eventually([&] { return store().status().state == StoreStatus::Waiting; }));
    EXPECT_NE(store().status().lastError.find("value"), std::string::npos) << store().status().lastError;
    EXPECT_EQ(store().status().waiting, 5u);
    EXPECT_EQ(store().status().setAside, 0u);
    EXPECT_EQ(m_db->count("users"), 0);

    m_db->sql().exec("ALTER TABLE value_away RENAME TO value");
    ASSERT_TRUE(nothingWaits());
    EXPECT_EQ(users(), Rows{"G"});
    EXPECT_EQ(values(), (Rows{"G|1", "G|2", "G|4", "G|5"}));
    EXPECT_EQ(store().status().setAside, 1u);
    EXPECT_NE(setAsideText().find("no_bad"), std::string::npos);
    EXPECT_NE(setAsideText().find("\"SendData\":\"bad\""), std::string::npos);
}

TEST_F(JournalStoreTest, WhatARunLeftIsStoredFirstAtTheNextConnectWithItsOwnDecisions) {
    m_db->sql().exec("ALTER TABLE value RENAME TO value_away");
    connect();
    store().submitRecord(record("A", "1"));
    store().submitRecord(record("A", "2"));
    store().submitRecord(record("B", "ignored")); // not the run's GUID
    ASSERT_TRUE(eventually([&] { return store().status().state == StoreStatus::Waiting; }));
    m_store.reset(); // "Выход": nothing is waited for, nothing discarded
    m_db->sql().exec("ALTER TABLE value_away RENAME TO value");

    newStore();
    EXPECT_EQ(store().status().waiting, 3u);
    store().submitRecord(record("C", "not connected yet"));
    connect();
    ASSERT_TRUE(nothingWaits());
    store().submitRecord(record("B", "3")); // the new run's first record
    store().waitIdle();
    EXPECT_EQ(users(), (Rows{"A", "B"}));
    EXPECT_EQ(values(), (Rows{"A|1", "A|2", "B|3"}));
}

// Records set aside under a short date format that is not Russian, as a locale can give, and
// retried once the format is mended: each is stored once and leaves the file. One that the database
// refuses again comes back, once, from that retry; retrying again stores nothing twice.
TEST_F(JournalStoreTest, SetAsideRecordsRetriedOnceTheCauseIsMendedAreStoredOnce) {
    // Only a run's first record writes the users row, the one with a date: a run a record.
    for (const RecordValues& values :
         {record("A", "1", "14.02.1985"), record("B", "2", "01.12.2000"), record("C", "3", "31.02.1990")}) {
        newStore().setShortDateFormat("M/d/yy");
        connect();
        store().submitRecord(values);
        store().waitIdle();
    }
    ASSERT_EQ(store().status().setAside, 1u);
    EXPECT_EQ(users(), Rows{});
    EXPECT_EQ(values(), Rows{}) << "a users row refused takes its value row with it";
    EXPECT_EQ(SetAsideRetry::records(setAsideText()).size(), 3u);

    newStore().setShortDateFormat("dd.MM.yyyy");
    EXPECT_EQ(store().status().setAsideListed, 3u);
    EXPECT_EQ(store().retrySetAside(), 3u);
    connect();
    ASSERT_TRUE(nothingWaits());
    store().waitIdle();
    EXPECT_EQ(m_db->column("SELECT guid || ' ' || datebirth FROM users ORDER BY guid"),
              (Rows{"A 1985-02-14", "B 2000-12-01"}));
    EXPECT_EQ(values(), (Rows{"A|1", "B|2"}));
    StoreStatus status = store().status();
    EXPECT_EQ(status.retried, 3u);
    EXPECT_EQ(status.retriedStored, 2u);
    EXPECT_EQ(status.setAside, 1u);
    EXPECT_EQ(status.setAsideListed, 1u);
    const auto left = SetAsideRetry::records(setAsideText());
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].entry.values[7], "C");
    EXPECT_NE(left[0].entry.retry, 0u) << "the line of the retry's refusal, not the first one";
    EXPECT_EQ(left[0].error, "'31.02.1990' is not a valid date");
    std::istringstream lines(setAsideText());
    int lineCount = 0;
    for (std::string line; std::getline(lines, line);)
        lineCount += !line.empty();
    EXPECT_EQ(lineCount, 1) << setAsideText();

    EXPECT_EQ(store().retrySetAside(), 1u);
    store().waitIdle();
    status = store().status();
    EXPECT_EQ(status.retried, 4u);
    EXPECT_EQ(status.retriedStored, 2u);
    EXPECT_EQ(status.setAsideListed, 1u);
    EXPECT_EQ(m_db->count("users"), 2);
    EXPECT_EQ(m_db->count("value"), 2);
}

// A value no index can hold: btree entries end at about 2.7 kB, and random text does not
// compress below that.
std::string tooLongForAnIndex() {
    std::mt19937 random(7);
    const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text;
    for (int i = 0; i < 8000; ++i)
        text += alphabet[random() % alphabet.size()];
    return text;
}

// A record the database refuses for its own content, though not with class 22 or 23 before the
// commit; it must not hold the records around it.
struct RefusalCase {
    const char* name;
    const char* schema; // run on the test's database before the store connects
    std::string bad;    // the refused record's SendData
    const char* error;  // part of the server's text, kept with the set-aside record
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

class RecordRefusedByTheDatabase : public JournalStoreTest,
                                   public testing::WithParamInterface<RefusalCase> {};

TEST_P(RecordRefusedByTheDatabase, IsSetAsideAloneAndTheOthersAreStored) {
    const RefusalCase& c = GetParam();
    m_db->sql().exec(c.schema);
    connect();
    for (const std::string& data :
         {std::string("1"), std::string("2"), c.bad, std::string("4"), std::string("5")})
        store().submitRecord(record("G", data));
    ASSERT_TRUE(eventually([&] {
        const StoreStatus s = store().status();
        return s.waiting == 0 && s.setAside == 1;
    })) << store().status().lastError;
    EXPECT_EQ(users(), Rows{"G"});
    EXPECT_EQ(m_db->column("SELECT senddata FROM value WHERE guid = 'G' ORDER BY id"),
              (Rows{"1", "2", "4", "5"}));
    EXPECT_EQ(store().status().stored, 4u);
    EXPECT_NE(setAsideText().find(c.error), std::string::npos) << setAsideText();
    EXPECT_NE(setAsideText().find("\"SendData\":\"" + c.bad.substr(0, 20)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordRefusedByTheDatabase,
    testing::Values(
        RefusalCase{
            "DeferredUniqueAtCommit",
            "ALTER TABLE value ADD CONSTRAINT one_each UNIQUE (senddata) DEFERRABLE INITIALLY DEFERRED;"
            "INSERT INTO value (guid, senddata) VALUES ('earlier', 'taken')",
            "taken", "one_each"},
        RefusalCase{"ValueTooLongForItsIndex", "CREATE INDEX value_senddata ON value (senddata)",
                    tooLongForAnIndex(), "index row"},
        RefusalCase{
            "RaisedByAValidationTrigger",
            "CREATE FUNCTION no_bad() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
            " IF NEW.senddata = 'bad' THEN RAISE EXCEPTION 'bad is not welcome'; END IF; RETURN NEW; END $$;"
            "CREATE TRIGGER no_bad BEFORE INSERT ON value FOR EACH ROW EXECUTE FUNCTION no_bad()",
            "bad", "bad is not welcome"}),
    [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

// A column the store does not fill, added NOT NULL: the table is at fault, also where the batch
// has a single row for it (the run's first record is the only one with a users row). Nothing is
// set aside, and the repair stores every record.
class ColumnTheStoreDoesNotFill : public JournalStoreTest, public testing::WithParamInterface<const char*> {};

TEST_P(ColumnTheStoreDoesNotFill, HoldsEveryRecordUntilRepaired) {
    const std::string table = GetParam();
    m_db->sql().exec("ALTER TABLE " + table + " ADD COLUMN region text NOT NULL");
    connect();
    for (const char* data : {"1", "2", "3"})
        store().submitRecord(record("G", data));
    ASSERT_TRUE(eventually([&] { return store().status().state == StoreStatus::Waiting; }));
    EXPECT_NE(store().status().lastError.find("region"), std::string::npos) << store().status().lastError;
    EXPECT_EQ(store().status().setAside, 0u);
    EXPECT_EQ(store().status().waiting, 3u);

    m_db->sql().exec("ALTER TABLE " + table + " ALTER COLUMN region SET DEFAULT 'north'");
    ASSERT_TRUE(nothingWaits()) << store().status().lastError;
    EXPECT_EQ(users(), Rows{"G"});
    EXPECT_EQ(values(), (Rows{"G|1", "G|2", "G|3"}));
    EXPECT_EQ(store().status().setAside, 0u);
    EXPECT_FALSE(fs::exists(m_folder / SetAsideFile::fileName()));
}

INSTANTIATE_TEST_SUITE_P(Tables, ColumnTheStoreDoesNotFill, testing::Values("value", "users"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

// One refused record on its own cannot tell its fault from the table's: it waits, and the next
// record that the table takes shows the fault was its own.
TEST_F(JournalStoreTest, ALoneRefusedRecordWaitsForARecordToCompareWith) {
    m_db->sql().exec("ALTER TABLE value ADD CONSTRAINT no_bad CHECK (senddata <> 'bad')");
    connect();
    store().submitRecord(record("G", "1"));
    ASSERT_TRUE(nothingWaits());
    store().submitRecord(record("G", "bad"));
    ASSERT_TRUE(eventually([&] { return store().status().state == StoreStatus::Waiting; }));
    EXPECT_EQ(store().status().setAside, 0u);
    EXPECT_EQ(store().status().waiting, 1u);

    store().submitRecord(record("G", "3"));
    ASSERT_TRUE(nothingWaits()) << store().status().lastError;
    EXPECT_EQ(values(), (Rows{"G|1", "G|3"}));
    EXPECT_EQ(store().status().setAside, 1u);
    EXPECT_NE(setAsideText().find("no_bad"), std::string::npos);
}

// How the transaction named in the ledger ended, and which server the ledger says it ran on.
struct DoubtCase {
    const char* name;
    enum End { Commit, Rollback, LeftOpen } end;
    bool ranTheBatch; // its rows are the batch's; otherwise it committed something else
    enum Server { Same, OtherSystem, OtherTimeline, Unknown } server;
};

void PrintTo(const DoubtCase& c, std::ostream* os) {
    *os << c.name;
}

// The server a helper connection is on, as the ledger keeps it.
BatchServer serverOf(PgConnection& connection) {
    const PgResult row = connection.exec("SELECT system_identifier::text, ('x' || "
                                         "substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::int,"
                                         " pg_backend_pid() FROM pg_control_system()");
    return {row.value(0, 0), static_cast<std::uint32_t>(std::stoul(row.value(0, 1))),
            static_cast<std::uint32_t>(std::stoul(row.value(0, 2)))};
}

class BatchInDoubt : public JournalStoreTest, public testing::WithParamInterface<DoubtCase> {};

// The program stopped after sending a batch's COMMIT and before hearing the answer: the ledger
// holds the batch's transaction id, and the server says what became of it, if it is the server
// that gave the id out. A transaction left open by a connection that vanished is ended by the
// store, not waited for.
TEST_P(BatchInDoubt, IsStoredExactlyOnce) {
    const DoubtCase& c = GetParam();
    auto batchConnection = test::connectTo(m_server, m_db->name());
    {
        RecordJournal journal(m_folder.string());
        journal.append(UsersRow | ValueRow, record("G", "1"));
        journal.append(ValueRow, record("G", "2"));
        journal.flush();
        auto& sql = *batchConnection;
        sql.exec("BEGIN");
        if (c.ranTheBatch) {
            sql.exec("INSERT INTO users (firstname, lastname, middlename, datebirth, cardgender, telephone, "
                     "email, guid)"
                     " VALUES ('Иван', 'Петров', 'Сергеевич', '1990-02-01', 'Мужской', '+7 900', "
                     "'ivan@example.org', 'G')");
            sql.exec("INSERT INTO value (guid, senddata) VALUES ('G', '1'), ('G', '2')");
        } else {
            sql.exec("CREATE TABLE something_else (id int)");
        }
        const std::string transaction = sql.exec("SELECT pg_current_xact_id()::text").value(0, 0);
        BatchServer server = serverOf(sql);
        if (c.server == DoubtCase::OtherSystem)
            server.systemId = server.systemId == "1" ? "2" : "1";
        if (c.server == DoubtCase::OtherTimeline)
            ++server.timeline;
        if (c.server == DoubtCase::Unknown)
            server = {};
        journal.beginBatch(2, transaction, server);
        if (c.end != DoubtCase::LeftOpen)
            sql.exec(c.end == DoubtCase::Commit ? "COMMIT" : "ROLLBACK");
    }
    connect();
    // The orphan holds storing until the store ends it; a minute is the promise.
    ASSERT_TRUE(eventually(
        [&] {
            const StoreStatus s = store().status();
            return s.waiting == 0 && s.state == StoreStatus::Connected;
        },
        std::chrono::seconds(60)))
        << store().status().lastError;
    EXPECT_EQ(users(), Rows{"G"});
    EXPECT_EQ(values(), (Rows{"G|1", "G|2"}));
    EXPECT_EQ(store().status().stored, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatchInDoubt,
    testing::Values(DoubtCase{"Committed", DoubtCase::Commit, true, DoubtCase::Same},
                    DoubtCase{"RolledBack", DoubtCase::Rollback, true, DoubtCase::Same},
                    DoubtCase{"IdCommittedAsSomethingElseOnAnotherSystem", DoubtCase::Commit, false,
                              DoubtCase::OtherSystem},
                    DoubtCase{"IdCommittedAsSomethingElseOnAnotherTimeline", DoubtCase::Commit, false,
                              DoubtCase::OtherTimeline},
                    // Written before servers were kept: which server it ran on cannot be known.
                    DoubtCase{"IdCommittedAsSomethingElseServerUnknown", DoubtCase::Commit, false,
                              DoubtCase::Unknown},
                    DoubtCase{"LeftOpenByAVanishedConnection", DoubtCase::LeftOpen, true, DoubtCase::Same}),
    [](const testing::TestParamInfo<DoubtCase>& info) { return std::string(info.param.name); });

// Where a promoted server's timeline history left the batch's timeline: the line that names it
// as the parent. A history that does not name it is another branch.
TEST(TimelineHistory, SwitchPointIsWhereTheHistoryLeftTheBatchsTimeline) {
    const std::string twoPromotions = "1\t0/3046978\tno recovery target specified\n"
                                      "\n"
                                      "2\t1/A0000028\tno recovery target specified\n";
    struct Case {
        const char* name;
        std::string history;
        std::uint32_t timeline;
        std::optional<std::uint64_t> point;
    } cases[] = {
        {"one promotion", "1\t0/3046978\tno recovery target specified\n", 1, 0x3046978},
        {"the first of two promotions", twoPromotions, 1, 0x3046978},
        {"the second of two promotions, high part", twoPromotions, 2, (1ull << 32) | 0xA0000028},
        {"a timeline the history never left", twoPromotions, 3, std::nullopt},
        {"another branch", "1\t0/3046978\treason\n", 2, std::nullopt},
        {"a comment is no switch point", "# 1\t0/5000000\n1\t0/3046978\treason\n", 1, 0x3046978},
        {"a line without a switch point", "1\tsomewhere\n", 1, std::nullopt},
        {"empty", "", 1, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BatchWriter::switchPointOf(c.history, c.timeline), c.point) << c.name;
}

// A store role that may not ask what became of a transaction: the batch may have committed, so
// it is neither marked stored nor sent again; storing holds, says why, and settles once allowed.
TEST_F(JournalStoreTest, ABatchInDoubtThatCannotBeAskedAboutHoldsUntilItCanBe) {
    const std::string role = m_db->name() + "_store";
    auto admin = test::connectTo(m_server, "postgres");
    admin->exec("CREATE ROLE " + role + " LOGIN");
    // Roles belong to the whole cluster, which other tests share.
    struct DropRole {
        test::ServerAddress server;
        std::string database;
        std::string role;
        ~DropRole() {
            try {
                test::connectTo(server, database)->exec("DROP OWNED BY " + role);
                test::connectTo(server, "postgres")->exec("DROP ROLE " + role);
            } catch (const std::exception&) {
            }
        }
    } dropRole{m_server, m_db->name(), role};
    m_db->sql().exec("GRANT ALL ON users, value, users_id_seq, value_id_seq TO " + role);
    m_db->sql().exec("REVOKE EXECUTE ON FUNCTION pg_xact_status(xid8) FROM PUBLIC");
    {
        RecordJournal journal(m_folder.string());
        journal.append(ValueRow, record("G", "1"));
        journal.flush();
        auto& sql = m_db->sql();
        sql.exec("BEGIN");
        sql.exec("INSERT INTO value (guid, senddata) VALUES ('G', '1')");
        const std::string transaction = sql.exec("SELECT pg_current_xact_id()::text").value(0, 0);
        journal.beginBatch(1, transaction, serverOf(sql));
        sql.exec("COMMIT");
    }
    store().ConnectDataBase(m_db->name(), m_server.host, m_server.port, role, m_server.password);
    ASSERT_TRUE(eventually([&] { return store().status().state == StoreStatus::Waiting; }));
    EXPECT_NE(store().status().lastError.find("permission denied"), std::string::npos)
        << store().status().lastError;
    EXPECT_EQ(store().status().waiting, 1u);
    EXPECT_EQ(values(), Rows{"G|1"});

    m_db->sql().exec("GRANT EXECUTE ON FUNCTION pg_xact_status(xid8) TO PUBLIC");
    ASSERT_TRUE(nothingWaits()) << store().status().lastError;
    EXPECT_EQ(values(), Rows{"G|1"});
    m_store.reset(); // its session ends before the role goes
}

} // namespace
} // namespace ferrow
