// The record journal under real faults: PostgreSQL stopped, a batch's commit cut off, the
// server process killed, the journal's disk full or its folder closed, a table renamed away.
// Whatever happens, a record that the listener took is stored exactly once or, where the disk
// refused it, counted as not journaled; the listener never stops taking and logging records.
#include "DataModuleDataBase.h"
#include "DataModuleTCPServer.h"
#include "JournalFaultSupport.h"
#include "TestDatabase.h"
#include "ThrowawayCluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <thread>

namespace ferrow::test {
namespace {

std::optional<ServerAddress> sharedServer() {
    return ServerAddress::fromEnvironment();
}

// The listener handing its records to a store with a journal, as the server wires them: a
// record's connection closes normally once the journal has it durable.
struct JournaledIntake {
    TDataModuleBase store;
    Received received; // the log lines
    std::atomic<std::size_t> submitted{0};
    TdmTCPServer listener{received.logSink(), [this] { return store.journals(); },
                          [this](RecordValues values, Receipt receipt) {
                              store.submitRecord(std::move(values), std::move(receipt));
                              ++submitted;
                          }};

    JournaledIntake(const fs::path& folder, const ServerAddress& server, const std::string& database,
                    const JournalOptions& options = {}) {
        store.openJournal(folder.string(), options);
        store.ConnectDataBase(database, server.host, server.port, server.user, server.password);
        listener.AddIPAndPort("127.0.0.1", "0");
    }
    std::uint16_t port() const { return listener.listeningPorts()[1]; }
    // Every connection has ended and every logged record has been handed to the store.
    bool settled() { return listener.openConnections() == 0 && submitted == received.lineCount(); }
};

// Waits until the store holds `expected` value rows, then checks that each SendData is there
// once and that nothing was set aside or went past the journal.
void expectStoredOnce(JournaledIntake& intake, TestDatabase& database, std::size_t expected,
                      std::chrono::milliseconds deadline = 90s) {
    EXPECT_TRUE(eventually([&] { return database.count("value") >= static_cast<int>(expected); }, deadline))
        << database.count("value") << " of " << expected
        << " records stored; the store says: " << intake.store.status().lastError;
    intake.store.waitIdle();
    EXPECT_EQ(database.count("value"), static_cast<int>(expected));
    EXPECT_EQ(database.column("SELECT count(DISTINCT senddata) FROM value"),
              std::vector<std::string>{std::to_string(expected)});
    EXPECT_EQ(database.column("SELECT senddata FROM value GROUP BY senddata HAVING count(*) > 1 LIMIT 5"),
              std::vector<std::string>{})
        << "stored twice";
    EXPECT_EQ(database.count("users"), 1); // the run's first record, once
    const StoreStatus status = intake.store.status();
    EXPECT_EQ(status.setAside, 0u) << status.lastError;
    EXPECT_EQ(status.notJournaled, 0u);
    EXPECT_EQ(status.waiting, 0u);
}

// For tests about outages and cuts under a stream of senders: on a starved machine the journal's
// writer can fall more than the default 10,000 records behind, and the overload valve's refusals
// would then be counted against a fault they have nothing to do with.
JournalOptions roomForAStarvedWriter() {
    JournalOptions options;
    options.memoryLimit = 1'000'000;
    return options;
}

// --- PostgreSQL away ------------------------------------------------------------------------

TEST(ReliabilityJournal, ServerStoppedForHalfAMinuteUnderSixtyFourSendersLosesNoRecord) {
    if (!ThrowawayCluster::available())
        GTEST_SKIP() << "PostgreSQL server programs not installed";
    ThrowawayCluster cluster; // of this test's own: it is stopped below
    const ServerAddress address = cluster.address();
    auto database = std::make_unique<TestDatabase>(address);
    ScratchFolder folder;
    JournaledIntake intake(folder.path, address, database->name(), roomForAStarvedWriter());

    Stream stream(intake.port(), 64, 20);
    ASSERT_TRUE(eventually([&] { return database->count("value") >= 200; }));

    cluster.stop();
    const auto stopped = Clock::now();
    ASSERT_TRUE(eventually([&] { return intake.store.status().state == StoreStatus::Waiting; }));
    const std::size_t loggedAtStop = intake.received.lineCount();
    ASSERT_TRUE(finishesWithin([&] { intake.store.waitIdle(); }))
        << "waitIdle hangs while the server is away";
    // The outage lasts its half minute; records keep coming and wait in the journal.
    EXPECT_FALSE(
        eventually([&] { return intake.store.status().state != StoreStatus::Waiting; },
                   std::chrono::duration_cast<std::chrono::milliseconds>(stopped + 30s - Clock::now())))
        << "the store left its waiting state while the server was down";
    EXPECT_GT(intake.received.lineCount(), loggedAtStop + 1000)
        << "the listener did not go on taking records";
    EXPECT_GT(intake.store.status().waiting, 1000u);

    cluster.start();
    database->reopen();
    const std::size_t loggedAtStart = intake.received.lineCount();
    ASSERT_TRUE(eventually([&] { return intake.received.lineCount() >= loggedAtStart + 500; }));
    stream.stop();
    ASSERT_TRUE(eventually([&] { return intake.settled(); }));
    // A client that gave up waiting may still have had its record taken; none is taken unsent.
    EXPECT_LE(stream.delivered(), intake.received.lineCount());
    // Nobody connects again by hand: the store finds its server by itself.
    expectStoredOnce(intake, *database, intake.submitted);
    EXPECT_EQ(intake.store.status().state, StoreStatus::Connected);
}

// --- a batch's commit cut off ---------------------------------------------------------------

// A relay between the store and PostgreSQL that cuts the store's connection right after it has
// passed a COMMIT on to the server, as often as asked. The server still gets the whole COMMIT
// and an orderly end of its input, so it commits; only its answer is lost.
class CommitCutter {
public:
    explicit CommitCutter(std::uint16_t serverPort) : m_serverPort(serverPort) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_listen, 16) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("the relay cannot listen");
        m_port = ntohs(address.sin_port);
        m_accepting = std::thread([this] { acceptLoop(); });
    }
    ~CommitCutter() {
        m_quit = true;
        m_accepting.join();
        std::lock_guard lock(m_mutex);
        for (std::thread& relay : m_relays)
            relay.join();
        ::close(m_listen);
    }

    std::uint16_t port() const { return m_port; }
    void cutNextCommits(std::size_t count) { m_toCut += count; }
    // The next COMMIT never reaches the server, and the server's side stays open without a word:
    // a network cut that leaves the store's backend waiting in its transaction.
    void swallowNextCommit() {
        m_swallow = true;
        m_toCut += 1;
    }
    std::size_t cut() const { return m_cut; }

private:
    static std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
        return std::uint32_t(std::uint8_t(bytes[at])) << 24 |
               std::uint32_t(std::uint8_t(bytes[at + 1])) << 16 |
               std::uint32_t(std::uint8_t(bytes[at + 2])) << 8 | std::uint32_t(std::uint8_t(bytes[at + 3]));
    }
    static bool sendAll(int fd, const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        return true;
    }

    void acceptLoop() {
        while (!m_quit) {
            pollfd p{m_listen, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            RawSocket server;
            if (!server.connect(m_serverPort)) {
                ::close(client);
                continue;
            }
            const int serverFd = ::dup(server.fd());
            std::lock_guard lock(m_mutex);
            m_relays.emplace_back([this, client, serverFd] { relay(client, serverFd); });
        }
    }

    // Passes the client's bytes on message by message, so that a COMMIT is seen whole.
    void relay(int client, int server) {
        std::string pending;
        bool startup = true; // the first messages carry no type byte
        bool cutOff = false;
        char buffer[65536];
        while (!m_quit) {
            pollfd fds[2] = {{cutOff ? -1 : client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(fds, 2, 100) <= 0)
                continue;
            if (fds[1].revents) {
                const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break; // after a cut: the server has answered, read our end of input and left
                if (!cutOff && !sendAll(client, buffer, static_cast<std::size_t>(n)))
                    break;
            }
            if (cutOff || !fds[0].revents)
                continue;
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            pending.append(buffer, static_cast<std::size_t>(n));
            for (;;) {
                std::size_t size = 0;
                bool commit = false;
                if (startup) {
                    if (pending.size() < 8 || pending.size() < bigEndian(pending, 0))
                        break;
                    size = bigEndian(pending, 0);
                    const std::uint32_t code = bigEndian(pending, 4);
                    startup = code == 80877103 || code == 80877104; // SSL or GSS request: more follows
                } else {
                    if (pending.size() < 5 || pending.size() < 1 + std::size_t(bigEndian(pending, 1)))
                        break;
                    size = 1 + bigEndian(pending, 1);
                    commit = pending.compare(0, size,
                                             std::string("Q\0\0\0\x0b"
                                                         "COMMIT\0",
                                                         12)) == 0;
                }
                const bool cutHere = commit && takeCut();
                if (cutHere && m_swallow) {
                    ::close(client);
                    client = -1;
                    cutOff = true;
                    ++m_cut;
                    break;
                }
                if (!sendAll(server, pending.data(), size)) {
                    cutOff = true;
                    break;
                }
                pending.erase(0, size);
                if (cutHere) {
                    ::shutdown(server, SHUT_WR);
                    ::close(client);
                    client = -1;
                    cutOff = true;
                    ++m_cut;
                    break;
                }
            }
        }
        if (client >= 0)
            ::close(client);
        ::close(server);
    }

    bool takeCut() {
        std::size_t left = m_toCut;
        while (left > 0 && !m_toCut.compare_exchange_weak(left, left - 1)) {
        }
        return left > 0;
    }

    std::uint16_t m_serverPort;
    std::uint16_t m_port = 0;
    int m_listen = -1;
    std::atomic<bool> m_quit{false};
    std::atomic<std::size_t> m_toCut{0};
    std::atomic<bool> m_swallow{false};
    std::atomic<std::size_t> m_cut{0};
    std::mutex m_mutex;
    std::vector<std::thread> m_relays;
    std::thread m_accepting; // last: it uses the members above
};

struct CommitCut {
    const char* name;
    bool answerLost; // the server commits and its answer is lost; otherwise the backend dies first
};

void PrintTo(const CommitCut& c, std::ostream* os) {
    *os << c.name;
}

class ReliabilityJournalCommitCut : public testing::TestWithParam<CommitCut> {};

TEST_P(ReliabilityJournalCommitCut, NoRowMissingAndNoneTwiceAfterTheReconnect) {
    const auto server = sharedServer();
    if (!server)
        GTEST_SKIP() << "PGHOST not set: no PostgreSQL server";
    TestDatabase database(*server, std::string(TestDatabase::kLowerCaseTables) + kSlowCommit);
    database.sql().exec("SET lock_timeout = '20s'");
    const std::string helperPid = database.column("SELECT pg_backend_pid()")[0];
    CommitCutter relay(static_cast<std::uint16_t>(std::stoi(server->port)));
    ServerAddress throughRelay = *server;
    if (GetParam().answerLost) {
        throughRelay.host = "127.0.0.1";
        throughRelay.port = std::to_string(relay.port());
    }
    ScratchFolder folder;
    JournaledIntake intake(folder.path, throughRelay, database.name(), roomForAStarvedWriter());
    Stream stream(intake.port(), 8, 250);
    ASSERT_TRUE(eventually([&] { return database.count("value") >= 100; }));

    constexpr std::size_t kCuts = 4;
    std::size_t cuts = 0;
    auto killer = connectTo(*server, "postgres");
    for (std::size_t round = 0; round < kCuts; ++round) {
        if (GetParam().answerLost) {
            relay.cutNextCommits(1);
            ASSERT_TRUE(eventually([&] { return relay.cut() > round; }, 30s));
        } else {
            // Terminates the store's backend while it runs a batch's COMMIT.
            ASSERT_TRUE(eventually(
                [&] {
                    return killer
                               ->execParams("SELECT pg_terminate_backend(pid) FROM pg_stat_activity"
                                            " WHERE datname = $1 AND pid <> $2 AND state = 'active'"
                                            " AND query = 'COMMIT'",
                                            {database.name(), helperPid})
                               .rows() > 0;
                },
                30s, 5))
                << "the store's COMMIT was never caught";
        }
        ++cuts;
        // The store reconnects by itself and stores more than the batch that was cut (at most
        // 500 records, settled after the reconnect) before the next cut.
        const std::uint64_t before = intake.store.status().stored;
        ASSERT_TRUE(eventually([&] {
            const StoreStatus status = intake.store.status();
            return status.stored > before + 500 && status.state == StoreStatus::Connected;
        })) << "storing did not resume after cut "
            << round + 1 << ": " << intake.store.status().lastError;
    }
    stream.stop();
    ASSERT_TRUE(eventually([&] { return intake.settled(); }));
    EXPECT_EQ(cuts, kCuts);
    expectStoredOnce(intake, database, intake.submitted);
}

// The store's connection vanishes before its COMMIT arrives: the server keeps that backend in its
// transaction until its own keepalive gives up, two hours at the defaults. The store settles the
// batch after its reconnect without waiting for that.
TEST(ReliabilityJournal, BatchLeftOpenByAVanishedConnectionHoldsStoringForLessThanAMinute) {
    const auto server = sharedServer();
    if (!server)
        GTEST_SKIP() << "PGHOST not set: no PostgreSQL server";
    TestDatabase database(*server);
    CommitCutter relay(static_cast<std::uint16_t>(std::stoi(server->port)));
    ServerAddress throughRelay = *server;
    throughRelay.host = "127.0.0.1";
    throughRelay.port = std::to_string(relay.port());
    ScratchFolder folder;
    JournaledIntake intake(folder.path, throughRelay, database.name());
    std::size_t sent = 0;
    auto sendSome = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i, ++sent)
            ASSERT_TRUE(sendRecord(intake.port(), person(kGuid, "vanished " + std::to_string(sent))));
    };
    sendSome(20);
    ASSERT_TRUE(eventually([&] { return database.count("value") == 20; }));

    relay.swallowNextCommit();
    sendSome(20);
    ASSERT_TRUE(eventually([&] { return relay.cut() == 1; }, 30s));
    sendSome(20);
    ASSERT_TRUE(eventually([&] { return intake.settled(); }));
    expectStoredOnce(intake, database, sent, 60s);
    EXPECT_EQ(intake.store.status().state, StoreStatus::Connected);
}

INSTANTIATE_TEST_SUITE_P(Cuts, ReliabilityJournalCommitCut,
                         testing::Values(CommitCut{"BackendTerminatedDuringCommit", false},
                                         CommitCut{"ConnectionCutAfterCommitWasSent", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- the server process killed --------------------------------------------------------------

TEST(ReliabilityJournal, ServerKilledMidStreamStoresEveryNormallyClosedRecordOnceAtTheNextStart) {
    const auto server = sharedServer();
    if (!server)
        GTEST_SKIP() << "PGHOST not set: no PostgreSQL server";
    // Slow commits, so that the kill finds a batch on its way and more records behind it.
    TestDatabase database(*server, std::string(TestDatabase::kLowerCaseTables) + kSlowCommit);
    ScratchFolder folder;
    ScratchFolder lists; // apart from the journal's folder, which the server reads at its start
    const fs::path durableList = lists.path / "durable";
    const std::vector<std::string> where{folder.path.string(), database.name(), server->host, server->port,
                                         server->user};
    auto arguments = [&](const char* mode) {
        std::vector<std::string> all{mode};
        all.insert(all.end(), where.begin(), where.end());
        return all;
    };

    std::vector<Stream::Sent> closedNormally;
    std::size_t reset = 0;
    {
        auto serve = arguments("serve");
        serve.insert(serve.end(), {"--witness", durableList.string()});
        HarnessProcess first(serve);
        const std::string ready = first.readLine();
        ASSERT_EQ(ready.rfind("ready ", 0), 0u) << "the harness did not start: '" << ready << "'";
        Stream stream(static_cast<std::uint16_t>(std::stoi(ready.substr(6))), 8, 250);
        // Killed once the journal holds more than 2000 records and more than the database does.
        ASSERT_TRUE(eventually([&] {
            const std::size_t durable = witnessedRecords(durableList).size();
            return durable > 2000 && database.count("value") >= 500 &&
                   static_cast<int>(durable) > database.count("value") + 100;
        }));
        first.kill();
        EXPECT_EQ(first.wait(), -1);
        stream.stop();
        closedNormally = stream.sent();
        reset = stream.reset();
    }
    // The promise to keep: every record whose client saw a normal close, before the kill or from
    // the kernel after it, and every record the journal had made durable.
    std::map<std::string, int> durable = witnessedRecords(durableList);
    std::size_t notOnTheList = 0;
    for (const Stream::Sent& record : closedNormally)
        notOnTheList += durable.emplace(record.sendData, 0).second;
    EXPECT_EQ(notOnTheList, 0u) << "normal closes for records the journal never flushed";
    std::printf("killed server: %zu records closed normally, %zu reset or refused\n", closedNormally.size(), reset);
    const int storedBeforeRestart = database.count("value");

    HarnessProcess second(arguments("drain"));
    const std::string drained = second.readLine(150s);
    EXPECT_EQ(second.wait(), 0) << drained;
    EXPECT_EQ(drained.rfind("drained ", 0), 0u) << drained;

    std::map<std::string, int> stored;
    for (const std::string& sendData : database.column("SELECT senddata FROM value"))
        ++stored[sendData];
    std::size_t missing = 0, twice = 0;
    std::string firstMissing;
    for (const auto& [sendData, rows] : durable)
        if (!stored.count(sendData) && missing++ == 0)
            firstMissing = sendData;
    for (const auto& [sendData, times] : stored)
        twice += times > 1;
    EXPECT_GT(durable.size(), 2000u);
    EXPECT_EQ(missing, 0u) << "of " << durable.size() << " records the journal had made durable, e.g. "
                           << firstMissing;
    EXPECT_EQ(twice, 0u);
    EXPECT_GT(stored.size(), static_cast<std::size_t>(storedBeforeRestart))
        << "the second run stored nothing";
    EXPECT_EQ(database.count("users"), 1);
    EXPECT_FALSE(fs::exists(folder.path / "set-aside.jsonl"));
}

// A record that has arrived whole but is not durable yet: its client hears nothing, and when the
// process dies the kernel resets the connection. Without SO_LINGER 0 the kernel would end it with
// the same FIN that is a record's receipt.
TEST(ReliabilityJournal, ServerKilledBeforeTheFlushResetsTheWaitingClient) {
    const auto server = sharedServer();
    if (!server)
        GTEST_SKIP() << "PGHOST not set: no PostgreSQL server";
    TestDatabase database(*server);
    ScratchFolder folder;
    ScratchFolder lists;
    const fs::path hold = lists.path / "hold";
    std::ofstream(hold).put('x');
    HarnessProcess harness({"serve", folder.path.string(), database.name(), server->host, server->port,
                            server->user, "--hold-flushes", hold.string(), "--witness",
                            (lists.path / "durable").string()});
    const std::string ready = harness.readLine();
    ASSERT_EQ(ready.rfind("ready ", 0), 0u) << "the harness did not start: '" << ready << "'";
    const auto port = static_cast<std::uint16_t>(std::stoi(ready.substr(6)));
    std::string status;
    auto logged = [&] {
        harness.sendLine("");
        status = harness.readLine(10s);
        return std::stoul(status.substr(status.rfind(' ') + 1));
    };

    RawSocket first(port);
    ASSERT_TRUE(first.sendAll(wireRecord(person(kGuid, "held, then flushed"))));
    ASSERT_TRUE(eventually([&] { return logged() == 1; }, 10s));
    EXPECT_EQ(first.endingWithin(300ms), RawSocket::Ending::StillOpen) << "a receipt before the flush";
    fs::remove(hold);
    EXPECT_EQ(first.endingWithin(), RawSocket::Ending::Normal);
    EXPECT_TRUE(eventually([&] { return database.count("value") == 1; }, 30s))
        << "the flushed record was not stored; the harness says: " << (logged(), status);

    std::ofstream(hold).put('x');
    RawSocket second(port);
    ASSERT_TRUE(second.sendAll(wireRecord(person(kGuid, "held, then killed"))));
    ASSERT_TRUE(eventually([&] { return logged() == 2; }, 10s));
    harness.kill();
    EXPECT_EQ(harness.wait(), -1);
    EXPECT_EQ(second.endingWithin(), RawSocket::Ending::Reset);
    EXPECT_EQ(database.count("value"), 1);
}

// --- the journal's own disk -----------------------------------------------------------------

TEST(ReliabilityJournal, FullDiskKeepsTheServerLoggingAndStoringResumesWhenSpaceIsBack) {
    const auto server = sharedServer();
    if (!server)
        GTEST_SKIP() << "PGHOST not set: no PostgreSQL server";
    ScratchFolder scratch;
    SmallDisk disk(scratch.path / "disk");
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs of the test's own (" << disk.why() << "); needs root";
    TestDatabase database(*server);
    JournaledIntake intake(scratch.path / "disk" / "journal", *server, database.name());
    std::size_t sent = 0;
    std::vector<std::string> closedNormally;
    std::size_t reset = 0;
    auto sendOne = [&] {
        const std::string sendData = "disk " + std::to_string(sent++);
        const RawSocket::Ending ending = sendRecordFor(intake.port(), person(kGuid, sendData));
        ASSERT_TRUE(ending == RawSocket::Ending::Normal || ending == RawSocket::Ending::Reset);
        if (ending == RawSocket::Ending::Normal)
            closedNormally.push_back(sendData);
        else
            ++reset;
    };
    for (int i = 0; i < 20; ++i)
        sendOne();
    ASSERT_TRUE(eventually([&] { return database.count("value") == 20; }));

    disk.fill();
    // The journal's last page may still hold a few records: send until the disk refuses one.
    StoreStatus status;
    ASSERT_TRUE(eventually([&] {
        sendOne();
        status = intake.store.status();
        return status.notJournaled > 0;
    }));
    EXPECT_EQ(status.journal.problem, JournalState::DiskFull) << status.journal.problemText;
    EXPECT_NE(status.journal.problemText.find("No space left"), std::string::npos)
        << status.journal.problemText;
    for (int i = 0; i < 20; ++i)
        sendOne();
    ASSERT_TRUE(eventually([&] { return intake.received.lineCount() == sent; }))
        << "the listener stopped logging";
    EXPECT_GE(intake.store.status().notJournaled, 20u);

    disk.release();
    // Records refused a moment after a failed write; then the journal takes them again.
    ASSERT_TRUE(eventually([&] {
        sendOne();
        return intake.store.status().journal.problem == JournalState::None;
    }));
    for (int i = 0; i < 20; ++i)
        sendOne();
    ASSERT_TRUE(eventually([&] { return intake.settled(); }));
    const std::size_t notJournaled = intake.store.status().notJournaled;
    EXPECT_TRUE(eventually([&] { return database.count("value") == static_cast<int>(sent - notJournaled); }))
        << database.count("value") << " stored of " << sent - notJournaled << " journaled; the store says "
        << intake.store.status().lastError;
    EXPECT_EQ(database.column("SELECT count(DISTINCT senddata) FROM value"),
              std::vector<std::string>{std::to_string(sent - notJournaled)});
    status = intake.store.status();
    EXPECT_EQ(status.setAside, 0u);
    EXPECT_EQ(status.state, StoreStatus::Connected) << status.lastError;
    // What the clients saw: a reset for each record the journal did not take, a normal close for
    // exactly the records that are stored.
    EXPECT_EQ(reset, notJournaled);
    std::vector<std::string> stored = database.column("SELECT senddata FROM value");
    std::sort(stored.begin(), stored.end());
    std::sort(closedNormally.begin(), closedNormally.end());
    EXPECT_EQ(stored, closedNormally);
}

// A folder the server may not write into: made immutable as root (who ignores permission bits),
// read-only otherwise. Opened again at the end so that it can be removed.
class ClosedFolder {
public:
    explicit ClosedFolder(const fs::path& path) : m_path(path) {
        fs::create_directories(path);
        if (::geteuid() == 0) {
            m_immutable = true;
            m_closed = std::system(("chattr +i '" + path.string() + "' 2>/dev/null").c_str()) == 0;
        } else {
            fs::permissions(path, fs::perms(0555));
            m_closed = true;
        }
    }
    ~ClosedFolder() {
        if (m_immutable)
            std::system(("chattr -i '" + m_path.string() + "' 2>/dev/null").c_str());
        else
            fs::permissions(m_path, fs::perms(0755));
    }
    bool closed() const { return m_closed; }

private:
    fs::path m_path;
    bool m_immutable = false;
    bool m_closed = false;
};

TEST(ReliabilityJournal, FolderNotWritableKeepsTheServerLoggingAndCountsTheRecords) {
    const auto server = sharedServer();
    if (!server)
        GTEST_SKIP() << "PGHOST not set: no PostgreSQL server";
    ScratchFolder scratch;
    ClosedFolder folder(scratch.path / "journal");
    if (!folder.closed())
        GTEST_SKIP() << "chattr +i is not possible on " << scratch.path << "'s file system";
    TestDatabase database(*server);
    JournaledIntake intake(scratch.path / "journal", *server, database.name());
    constexpr std::size_t kRecords = 30;
    for (std::size_t i = 0; i < kRecords; ++i)
        ASSERT_TRUE(sendRecord(intake.port(), person(kGuid, "closed " + std::to_string(i))));
    ASSERT_TRUE(eventually([&] { return intake.settled() && intake.received.lineCount() == kRecords; }));
    intake.store.waitIdle();
    const StoreStatus status = intake.store.status();
    EXPECT_EQ(status.journal.problem, JournalState::NoAccess) << status.journal.problemText;
    EXPECT_FALSE(status.journal.problemText.empty());
    EXPECT_EQ(status.notJournaled, kRecords);
    EXPECT_EQ(status.waiting, 0u);
    EXPECT_EQ(status.state, StoreStatus::Connected) << status.lastError;
    EXPECT_EQ(database.count("value"), 0);
}

// --- the table renamed away -----------------------------------------------------------------

TEST(ReliabilityJournal, ValueTableRenamedAwayHoldsTheRecordsUntilItIsBack) {
    const auto server = sharedServer();
    if (!server)
        GTEST_SKIP() << "PGHOST not set: no PostgreSQL server";
    TestDatabase database(*server);
    database.sql().exec("SET lock_timeout = '20s'");
    ScratchFolder folder;
    JournaledIntake intake(folder.path, *server, database.name());
    Stream stream(intake.port(), 8, 100);
    ASSERT_TRUE(eventually([&] { return database.count("value") >= 100; }));

    database.sql().exec("ALTER TABLE value RENAME TO value_away");
    ASSERT_TRUE(eventually([&] { return intake.store.status().state == StoreStatus::Waiting; }));
    const std::size_t loggedAtHold = intake.received.lineCount();
    ASSERT_TRUE(eventually([&] { return intake.received.lineCount() >= loggedAtHold + 300; }));
    const StoreStatus held = intake.store.status();
    EXPECT_FALSE(held.lastError.empty());
    EXPECT_GT(held.waiting, 0u);
    database.sql().exec("ALTER TABLE value_away RENAME TO value");

    stream.stop();
    ASSERT_TRUE(eventually([&] { return intake.settled(); }));
    expectStoredOnce(intake, database, intake.submitted);
    EXPECT_FALSE(fs::exists(folder.path / "set-aside.jsonl"));
    EXPECT_EQ(intake.store.status().state, StoreStatus::Connected);
}

} // namespace
} // namespace ferrow::test
