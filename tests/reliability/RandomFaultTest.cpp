// Faults of every kind one after another, in an order and with lengths drawn from a seed, while
// sixteen senders keep sending: PostgreSQL shut down or crashed, the store's backends
// terminated, the server process killed and started again in its folder, the journal's disk
// filled and freed. The seed is printed first and each fault as it comes, so that a failing run
// can be replayed with FERROW_FAULT_SEED (and its length, FERROW_FAULT_SECONDS, default 60).
//
// The promise is the one a client gets: every record whose connection the server closed
// normally must be in `value` exactly once after a clean stop and a drain, with no allowance for
// a kill, a full disk or anything else. The harness also lists every record whose segment flush
// succeeded (DurableWitness); those must be stored once too, whatever their clients saw.
#include "JournalFaultSupport.h"
#include "JournalFrame.h"
#include "TestDatabase.h"
#include "ThrowawayCluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>

namespace ferrow::test {
namespace {

enum class Fault { PostgresShutDown, PostgresCrashed, BackendsTerminated, ServerKilled, DiskFull };
constexpr std::array kFaults{Fault::PostgresShutDown, Fault::PostgresCrashed, Fault::BackendsTerminated,
                             Fault::ServerKilled, Fault::DiskFull};

const char* nameOf(Fault fault) {
    switch (fault) {
    case Fault::PostgresShutDown:
        return "PostgreSQL shut down";
    case Fault::PostgresCrashed:
        return "PostgreSQL crashed";
    case Fault::BackendsTerminated:
        return "store's backends terminated";
    case Fault::ServerKilled:
        return "server SIGKILLed";
    case Fault::DiskFull:
        return "journal's disk full";
    }
    return "?";
}

std::uint64_t environmentNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtoull(text, nullptr, 10) : fallback;
}

// Everything random in the run comes from here, drawn in the same order whatever the system
// does, so that a seed gives the same faults with the same lengths again.
class FaultSchedule {
public:
    FaultSchedule(std::uint64_t seed, std::vector<Fault> kinds) : m_random(seed), m_kinds(std::move(kinds)) {}

    // Every kind once in each round, in a shuffled order: a short run still meets them all.
    Fault next() {
        if (m_bag.empty()) {
            m_bag = m_kinds;
            std::shuffle(m_bag.begin(), m_bag.end(), m_random);
        }
        const Fault fault = m_bag.back();
        m_bag.pop_back();
        return fault;
    }
    std::chrono::milliseconds between(int fromMs, int toMs) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(fromMs, toMs)(m_random));
    }

private:
    std::mt19937_64 m_random;
    std::vector<Fault> m_kinds;
    std::vector<Fault> m_bag;
};

void pause(std::chrono::milliseconds length) {
    const auto until = Clock::now() + length;
    while (Clock::now() < until)
        ::poll(nullptr, 0, 20);
}

// The store's sessions as PostgreSQL sees them, through connections of the test's own.
class StoreBackends {
public:
    StoreBackends(const ServerAddress& address, TestDatabase& database)
        : m_connection(connectTo(address, "postgres")), m_parameters{
                                                            database.name(),
                                                            database.column("SELECT pg_backend_pid()")[0]} {}

    // Waits until one of them runs a batch's COMMIT (each takes 50 ms); false when none did.
    bool catchCommit(std::chrono::milliseconds deadline) {
        return eventually(
            [&] {
                return m_connection
                           ->execParams("SELECT pid FROM pg_stat_activity WHERE " + kStore +
                                            " AND state = 'active' AND query = 'COMMIT'",
                                        m_parameters)
                           .rows() > 0;
            },
            deadline, 5);
    }
    int terminate() {
        return m_connection
            ->execParams("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE " + kStore,
                         m_parameters)
            .rows();
    }

private:
    inline static const std::string kStore = "datname = $1 AND pid <> $2 AND backend_type = 'client backend'";
    std::unique_ptr<PgConnection> m_connection;
    std::vector<std::string> m_parameters;
};

struct Kill {
    Clock::time_point signalled;
    Clock::time_point reaped; // its sockets are all closed: a later connection reaches the next run
};

// The harness serving in the journal's folder, started again after each kill on the same port.
class ServingHarness {
public:
    struct Status {
        bool answered = false; // false: the process has ended by itself
        std::uint64_t notJournaled = 0;
        int problem = -1;
    };

    ServingHarness(std::vector<std::string> where, fs::path witnessFolder)
        : m_where(std::move(where)), m_witnessFolder(std::move(witnessFolder)) {}

    // False with the reason in `why` when it did not come up.
    bool start(std::string& why) {
        std::vector<std::string> arguments{"serve"};
        arguments.insert(arguments.end(), m_where.begin(), m_where.end());
        // Small segments, so that rotation and removal happen many times in a short run.
        arguments.insert(arguments.end(), {"--segment-bytes", "262144", "--witness",
                                           witnessFile(m_runs).string(), "--listen", std::to_string(m_port)});
        m_process = std::make_unique<HarnessProcess>(arguments);
        ++m_runs;
        const std::string ready = m_process->readLine();
        if (ready.rfind("ready ", 0) != 0) {
            why = "the harness did not start: '" + ready + "'";
            return false;
        }
        const int port = std::stoi(ready.substr(6));
        if (m_port != 0 && port != m_port) {
            why = "the harness came back on port " + std::to_string(port) + ", not " + std::to_string(m_port);
            return false;
        }
        m_port = port;
        return true;
    }
    // The run's counters are read before the kill: they die with the process. Nothing when the
    // process had already ended by itself.
    std::optional<Kill> kill() {
        const Status last = status();
        m_refusedBefore += last.notJournaled;
        Kill kill{Clock::now(), {}};
        m_process->kill();
        m_process->wait();
        kill.reaped = Clock::now();
        m_process.reset();
        return last.answered ? std::optional(kill) : std::nullopt;
    }
    // Ends its input, as the program ends at "Выход"; its exit status.
    int stop() {
        m_lastRunRefused = status().notJournaled;
        m_refusedBefore += m_lastRunRefused;
        m_process->closeInput();
        const int exit = m_process->wait();
        m_process.reset();
        return exit;
    }
    Status status() {
        Status status;
        if (!m_process->sendLine(""))
            return status;
        std::istringstream line(m_process->readLine(10s));
        std::string word;
        std::uint64_t ignored;
        line >> word >> ignored >> ignored >> ignored >> status.notJournaled >> status.problem;
        status.answered = word == "status" && !line.fail();
        return status;
    }
    // Records the journal refused over all runs so far, the running one included.
    std::uint64_t refused() { return m_refusedBefore + (m_process ? status().notJournaled : 0); }
    // Those refused by the run that stop() ended.
    std::uint64_t lastRunRefused() const { return m_lastRunRefused; }

    std::uint16_t port() const { return static_cast<std::uint16_t>(m_port); }
    int runs() const { return m_runs; }
    fs::path witnessFile(int run) const {
        return m_witnessFolder / ("durable-" + std::to_string(run) + ".txt");
    }

private:
    std::vector<std::string> m_where;
    fs::path m_witnessFolder;
    std::unique_ptr<HarnessProcess> m_process;
    int m_port = 0;
    int m_runs = 0;
    std::uint64_t m_refusedBefore = 0;
    std::uint64_t m_lastRunRefused = 0;
};

// What the witness lists of all runs hold: SendData and the rows decided for it.
std::map<std::string, int> durableRecords(const ServingHarness& harness) {
    std::map<std::string, int> durable;
    for (int run = 0; run < harness.runs(); ++run) {
        const std::map<std::string, int> listed = witnessedRecords(harness.witnessFile(run));
        durable.insert(listed.begin(), listed.end());
    }
    return durable;
}

class Timeline {
public:
    Timeline() : m_start(Clock::now()) {}
    std::chrono::milliseconds elapsed() const { return since(Clock::now()); }
    std::chrono::milliseconds since(Clock::time_point t) const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t - m_start);
    }
    // One line of the schedule, flushed at once so that a hang still shows how far it got.
    void say(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
        std::printf("[%7.1f s] ", elapsed().count() / 1000.0);
        va_list arguments;
        va_start(arguments, format);
        std::vprintf(format, arguments);
        va_end(arguments);
        std::printf("\n");
        std::fflush(stdout);
    }

private:
    Clock::time_point m_start;
};

class ReliabilityRandomFaults : public testing::Test {
protected:
    void SetUp() override {
        std::printf("random faults: seed %" PRIu64 ", %" PRIu64 " s; replay with FERROW_FAULT_SEED=%" PRIu64
                    " FERROW_FAULT_SECONDS=%" PRIu64 "\n",
                    m_seed, m_seconds, m_seed, m_seconds);
        std::fflush(stdout);
        if (!ThrowawayCluster::available())
            GTEST_SKIP() << "PostgreSQL server programs not installed";
        if (!m_disk.mounted()) {
            std::printf("random faults: no full disk in this run: cannot mount a tmpfs (%s); needs root\n",
                        m_disk.why().c_str());
            std::erase(m_kinds, Fault::DiskFull);
        }
        m_cluster = std::make_unique<ThrowawayCluster>(); // of this test's own: shut down and crashed
        m_address = m_cluster->address();
        m_database = std::make_unique<TestDatabase>(m_address, std::string(TestDatabase::kLowerCaseTables) +
                                                                   kSlowCommit);
        m_harness = std::make_unique<ServingHarness>(journalWhere(), m_scratch.path);
        std::string why;
        ASSERT_TRUE(m_harness->start(why)) << why;
    }

    std::vector<std::string> journalWhere() const {
        return {(m_scratch.path / "disk" / "journal").string(), m_database->name(), m_address.host,
                m_address.port, m_address.user};
    }
    StoreBackends backends() { return StoreBackends(m_address, *m_database); }

    void inject(Fault fault, std::chrono::milliseconds length, bool aimAtCommit);
    // After a clean stop: a drain, then the records in `value` against what the journal made
    // durable, and a summary.
    void drainAndCheck(const std::vector<Stream::Sent>& sent, std::size_t resets);

    const std::uint64_t m_seed = environmentNumber("FERROW_FAULT_SEED", std::random_device{}());
    const std::uint64_t m_seconds = environmentNumber("FERROW_FAULT_SECONDS", 60);
    ScratchFolder m_scratch;
    SmallDisk m_disk{m_scratch.path / "disk", "16m"};
    std::vector<Fault> m_kinds{kFaults.begin(), kFaults.end()};
    std::unique_ptr<ThrowawayCluster> m_cluster;
    ServerAddress m_address;
    std::unique_ptr<TestDatabase> m_database;
    std::unique_ptr<ServingHarness> m_harness;
    Timeline m_timeline;
    std::vector<Kill> m_kills;
    std::map<Fault, int> m_injected;
    std::uint64_t m_refusedWhileFull = 0;
};

void ReliabilityRandomFaults::inject(Fault fault, std::chrono::milliseconds length, bool aimAtCommit) {
    ++m_injected[fault];
    switch (fault) {
    case Fault::PostgresShutDown:
    case Fault::PostgresCrashed: {
        const bool crash = fault == Fault::PostgresCrashed;
        const bool inCommit = aimAtCommit && crash && backends().catchCommit(3s);
        crash ? m_cluster->stop() : m_cluster->shutDown();
        m_timeline.say("%s%s for %.1f s", nameOf(fault), inCommit ? " during a COMMIT" : "",
                       length.count() / 1000.0);
        pause(length);
        m_cluster->start();
        m_database->reopen();
        return;
    }
    case Fault::BackendsTerminated: {
        StoreBackends store = backends();
        const bool inCommit = aimAtCommit && store.catchCommit(3s);
        // After an outage the store may still be waiting to reconnect: catch it once it has.
        int terminated = 0;
        eventually([&] { return (terminated = store.terminate()) > 0; }, 15s, 50);
        m_timeline.say("%s: %d%s", nameOf(fault), terminated, inCommit ? ", one during a COMMIT" : "");
        return;
    }
    case Fault::ServerKilled: {
        // During a COMMIT, the batch is in doubt at the next start.
        const bool inCommit = aimAtCommit && backends().catchCommit(3s);
        const auto down = length / 4;
        const std::optional<Kill> kill = m_harness->kill();
        ASSERT_TRUE(kill) << "the harness had ended by itself (seed " << m_seed << ")";
        m_kills.push_back(*kill);
        m_timeline.say("%s%s, started again after %.1f s", nameOf(fault), inCommit ? " during a COMMIT" : "",
                       down.count() / 1000.0);
        pause(down);
        std::string why;
        ASSERT_TRUE(m_harness->start(why)) << why;
        return;
    }
    case Fault::DiskFull: {
        m_timeline.say("%s for %.1f s", nameOf(fault), length.count() / 1000.0);
        const std::uint64_t refusedBefore = m_harness->refused();
        m_disk.fill();
        pause(length);
        m_disk.release();
        // Refused a moment after a failed write, then taken again once a write succeeds.
        ASSERT_TRUE(eventually([&] { return m_harness->status().problem == 0; }, 30s, 100))
            << "the journal did not take records again after the disk was freed (seed " << m_seed << ")";
        const std::uint64_t refused = m_harness->refused() - refusedBefore;
        m_refusedWhileFull += refused;
        m_timeline.say("  journal writing again; %" PRIu64 " records refused meanwhile", refused);
        return;
    }
    }
}

void ReliabilityRandomFaults::drainAndCheck(const std::vector<Stream::Sent>& sent, std::size_t resets) {
    std::vector<std::string> arguments{"drain"};
    for (std::string& argument : journalWhere())
        arguments.push_back(std::move(argument));
    HarnessProcess drain(arguments);
    const std::string drained = drain.readLine(150s);
    EXPECT_EQ(drain.wait(), 0) << drained;
    m_timeline.say("%s", drained.c_str());
    EXPECT_FALSE(fs::exists(m_scratch.path / "disk" / "journal" / "set-aside.jsonl"));

    std::map<std::string, int> stored;
    for (const std::string& sendData : m_database->column("SELECT senddata FROM value"))
        ++stored[sendData];
    const std::map<std::string, int> durable = durableRecords(*m_harness);

    std::size_t lost = 0, twice = 0, usersDecided = 0;
    std::string firstLost, firstTwice;
    for (const auto& [sendData, rows] : durable) {
        usersDecided += (rows & UsersRow) != 0;
        if (!stored.count(sendData) && lost++ == 0)
            firstLost = sendData;
    }
    for (const auto& [sendData, times] : stored)
        if (times > 1 && twice++ == 0)
            firstTwice = sendData;

    // The client's promise: a normal close, whenever it came.
    std::size_t closedMissing = 0;
    std::string closedExamples;
    const auto seconds = [&](Clock::time_point t) {
        char text[32];
        std::snprintf(text, sizeof text, "%.3f s", m_timeline.since(t).count() / 1000.0);
        return std::string(text);
    };
    for (const Stream::Sent& record : sent) {
        if (stored.count(record.sendData))
            continue;
        if (closedMissing++ < 5) {
            const auto kill = std::find_if(m_kills.begin(), m_kills.end(),
                                           [&](const Kill& k) { return k.reaped > record.opened; });
            closedExamples +=
                "  not stored: " + record.sendData + ", closed at " + seconds(record.closed) +
                (kill == m_kills.end() ? " after the last kill" : ", killed at " + seconds(kill->signalled)) +
                "\n";
        }
    }

    std::string faults;
    int faultCount = 0;
    for (const auto& [fault, count] : m_injected) {
        faults += (faults.empty() ? "" : ", ") + std::string(nameOf(fault)) + " " + std::to_string(count);
        faultCount += count;
    }
    std::printf("random faults: seed %" PRIu64 ", %.0f s, %d faults (%s)\n"
                "  %zu records closed normally, %zu reset or refused, %zu durable per the journal, %zu stored,"
                " %zu stored twice\n"
                "  %" PRIu64 " refused by the journal, %" PRIu64 " of them while the disk was full\n"
                "  %zu closed normally and missing from value\n",
                m_seed, m_timeline.elapsed().count() / 1000.0, faultCount, faults.c_str(), sent.size(), resets,
                durable.size(), stored.size(), twice, m_harness->refused(), m_refusedWhileFull, closedMissing);
    std::printf("%s", closedExamples.c_str());
    std::fflush(stdout);

    EXPECT_EQ(closedMissing, 0u) << "records whose clients saw a normal close are not stored (seed " << m_seed
                                 << ")";
    EXPECT_EQ(lost, 0u) << "durable records missing from value, e.g. " << firstLost << " (seed " << m_seed
                        << ")";
    EXPECT_EQ(twice, 0u) << "records stored twice, e.g. " << firstTwice << " (seed " << m_seed << ")";
    // A witness that saw nothing would promise nothing.
    EXPECT_GT(durable.size(), sent.size() / 2);
    // The first durable record of each run wrote the person's row; no run wrote two.
    const int users = m_database->count("users");
    EXPECT_GE(users, static_cast<int>(usersDecided));
    EXPECT_LE(users, m_harness->runs());
}

TEST_F(ReliabilityRandomFaults, EveryNormallyClosedRecordIsStoredOnceThroughFaultsInRandomOrder) {
    FaultSchedule schedule(m_seed, m_kinds);
    Stream stream(m_harness->port(), 16, 40, "q");
    // Every kind at least once, however short the run.
    while (m_timeline.elapsed() < std::chrono::seconds(m_seconds) || m_injected.size() < m_kinds.size()) {
        pause(schedule.between(1000, 3000));
        const Fault fault = schedule.next();
        const auto length = schedule.between(500, 5000);
        const bool aimAtCommit = schedule.between(0, 1).count() == 1;
        ASSERT_NO_FATAL_FAILURE(inject(fault, length, aimAtCommit));
    }
    stream.stop();
    m_timeline.say("senders stopped: %zu records closed normally", stream.delivered());
    // A clean stop flushes what is still pending.
    EXPECT_EQ(m_harness->stop(), 0);
    drainAndCheck(stream.sent(), stream.reset());
}

} // namespace
} // namespace ferrow::test
