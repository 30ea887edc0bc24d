// A primary with a streaming standby, and the store following a failover by itself: the server
// field holds both hosts, PGTARGETSESSIONATTRS=read-write makes libpq pass over the standby until
// it is promoted. The primary crashes while records stream in; every record whose connection the
// server closed normally must then be stored exactly once on the new primary when the standby
// was synchronous, also when a batch was in doubt at the crash. Asynchronous mode is run as well
// and what it lost is printed, not judged: it may lose commits the standby never received.
#include "DataModuleDataBase.h"
#include "DataModuleTCPServer.h"
#include "JournalFaultSupport.h"
#include "ReplicatedCluster.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <ostream>

namespace ferrow::test {
namespace {

// Each batch's COMMIT sleeps a second in a deferred trigger, so that the crash can find one there.
const char* const kSecondLongCommit =
    "CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " IF current_setting('ferrow.slept', true) IS DISTINCT FROM 'yes' THEN"
    "  PERFORM set_config('ferrow.slept', 'yes', true); PERFORM pg_sleep(1);"
    " END IF; RETURN NULL; END $$;"
    "CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT ON value DEFERRABLE INITIALLY DEFERRED"
    " FOR EACH ROW EXECUTE FUNCTION slow_commit();";

struct FailoverCase {
    const char* name;
    ReplicatedCluster::Mode mode;
    // Where the crash finds the store's batch.
    enum Moment { InTheStream, CommitHeldAfterTheStandbyHasIt, CommitInItsTrigger } moment;
};

void PrintTo(const FailoverCase& c, std::ostream* os) {
    *os << c.name;
}

// libpq reads it at every connect; the test's own process is the server here.
class TargetReadWrite {
public:
    TargetReadWrite() { ::setenv("PGTARGETSESSIONATTRS", "read-write", 1); }
    ~TargetReadWrite() { ::unsetenv("PGTARGETSESSIONATTRS"); }
};

class ReliabilityFailover : public testing::TestWithParam<FailoverCase> {};

TEST_P(ReliabilityFailover, EveryNormallyClosedRecordIsOnTheNewPrimaryOnce) {
    const FailoverCase& c = GetParam();
    if (!ReplicatedCluster::available())
        GTEST_SKIP() << "PostgreSQL server programs not installed";
    ReplicatedCluster cluster(c.mode);
    connectTo(cluster.primary(), "postgres")
        ->exec(std::string(TestDatabase::kLowerCaseTables) +
               (c.moment == FailoverCase::CommitInItsTrigger ? kSecondLongCommit : ""));
    const TargetReadWrite target;

    ScratchFolder folder;
    JournalOptions options;
    options.memoryLimit = 1'000'000; // a starved writer must not refuse records for this test's sake
    TDataModuleBase store;
    std::atomic<std::size_t> logged{0};
    std::atomic<std::size_t> submitted{0};
    TdmTCPServer listener([&logged](std::string) { ++logged; }, [&store] { return store.journals(); },
                          [&](RecordValues values, Receipt receipt) {
                              store.submitRecord(std::move(values), std::move(receipt));
                              ++submitted;
                          });
    store.openJournal(folder.path.string(), options);
    const ServerAddress both = cluster.both();
    store.ConnectDataBase("postgres", both.host, both.port, both.user, both.password);
    listener.AddIPAndPort("127.0.0.1", "0");

    auto onPrimary = connectTo(cluster.primary(), "postgres");
    const auto count = [](PgConnection& sql) {
        return std::stoi(sql.exec("SELECT count(*) FROM value").value(0, 0));
    };
    Stream stream(listener.listeningPorts()[1], 16, 20);
    ASSERT_TRUE(eventually([&] { return count(*onPrimary) >= 300; })) << store.status().lastError;

    if (c.moment == FailoverCase::CommitHeldAfterTheStandbyHasIt) {
        cluster.holdCommitsAfterTheStandbyHasThem();
        // Every synchronous COMMIT waits a moment for the standby; the held one is the store's
        // COMMIT (an autovacuum worker's ANALYZE waits as well) seen waiting with the same
        // transaction twice, a few looks apart, once the new setting has reached the server.
        std::string seen;
        ASSERT_TRUE(eventually(
            [&] {
                const PgResult waiting = onPrimary->exec(
                    "SELECT backend_xid::text FROM pg_stat_activity WHERE wait_event = 'SyncRep'"
                    " AND state = 'active' AND query = 'COMMIT'");
                const std::string xid = waiting.rows() == 1 ? waiting.value(0, 0) : std::string();
                const bool held = !xid.empty() && xid == seen;
                seen = xid;
                return held;
            },
            30s, 500))
            << "no COMMIT waited for the second standby";
        const std::string flushed = onPrimary->exec("SELECT pg_current_wal_flush_lsn()::text").value(0, 0);
        auto onStandby = connectTo(cluster.standby(), "postgres");
        ASSERT_TRUE(eventually(
            [&] {
                return onStandby->execParams("SELECT pg_last_wal_receive_lsn() >= $1::pg_lsn", {flushed})
                           .value(0, 0) == "t";
            },
            30s))
            << "the standby did not receive the held COMMIT";
        // The store's connection ends without the COMMIT's answer (the backend is told to end;
        // its commit, local and on the standby, stays), and the crash follows well before the
        // store's first reconnect (1 s): the batch is in doubt until the new primary is asked.
        ASSERT_EQ(onPrimary
                      ->exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                             " WHERE wait_event = 'SyncRep' AND state = 'active' AND query = 'COMMIT'")
                      .rows(),
                  1);
    } else if (c.moment == FailoverCase::CommitInItsTrigger) {
        ASSERT_TRUE(eventually(
            [&] {
                return onPrimary
                           ->exec("SELECT 1 FROM pg_stat_activity WHERE state = 'active' AND query = 'COMMIT'"
                                  " AND wait_event = 'PgSleep'")
                           .rows() > 0;
            },
            30s, 5))
            << "no COMMIT was caught in its trigger";
    }
    onPrimary.reset();
    const std::size_t closedAtTheCrash = stream.delivered();
    cluster.crashPrimary();
    cluster.promoteStandby();

    // Nobody connects again by hand: the store finds the new primary, settles the batch that was
    // in doubt and goes on storing.
    auto onNewPrimary = connectTo(cluster.standby(), "postgres");
    ASSERT_TRUE(eventually([&] { return stream.delivered() > closedAtTheCrash + 300; }));
    ASSERT_TRUE(eventually([&] { return store.status().state == StoreStatus::Connected; }, 90s))
        << store.status().lastError;
    stream.stop();
    ASSERT_TRUE(eventually([&] { return listener.openConnections() == 0 && submitted == logged; }));
    ASSERT_TRUE(eventually([&] { return store.status().waiting == 0; }, 90s)) << store.status().lastError;
    store.waitIdle();

    std::map<std::string, int> stored;
    const PgResult rows = onNewPrimary->exec("SELECT senddata, count(*) FROM value GROUP BY senddata");
    for (int r = 0; r < rows.rows(); ++r)
        stored[rows.value(r, 0)] = std::stoi(rows.value(r, 1));
    std::size_t lost = 0;
    std::size_t twice = 0;
    std::string examples;
    for (const Stream::Sent& sent : stream.sent()) {
        const auto found = stored.find(sent.sendData);
        const int times = found == stored.end() ? 0 : found->second;
        lost += times == 0;
        twice += times > 1;
        if (times != 1 && examples.size() < 200)
            examples += " " + sent.sendData + "×" + std::to_string(times);
    }
    std::printf("failover, %s: closed normally %zu (%zu by the crash), value rows on the new primary %d "
                "(%zu distinct), lost %zu, stored twice %zu, reset %zu\n",
                c.name, stream.sent().size(), closedAtTheCrash, count(*onNewPrimary), stored.size(), lost,
                twice, stream.reset());
    std::fflush(stdout);
    if (c.mode == ReplicatedCluster::Mode::Synchronous) {
        EXPECT_EQ(lost, 0u) << examples;
        EXPECT_EQ(twice, 0u) << examples;
        EXPECT_EQ(store.status().setAside, 0u) << store.status().lastError;
        EXPECT_EQ(store.status().notJournaled, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ReliabilityFailover,
    testing::Values(FailoverCase{"SynchronousCommitHeldAfterTheStandbyHasIt",
                                 ReplicatedCluster::Mode::Synchronous,
                                 FailoverCase::CommitHeldAfterTheStandbyHasIt},
                    FailoverCase{"SynchronousCommitInItsTrigger", ReplicatedCluster::Mode::Synchronous,
                                 FailoverCase::CommitInItsTrigger},
                    FailoverCase{"AsynchronousInTheStream", ReplicatedCluster::Mode::Asynchronous,
                                 FailoverCase::InTheStream}),
    [](const testing::TestParamInfo<FailoverCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace ferrow::test
