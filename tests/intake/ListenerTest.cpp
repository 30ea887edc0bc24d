#include "DataModuleTCPServer.h"
#include "IpWatch.h"
#include "MachineAddresses.h"
#include "Platform.h"
#include "TestClient.h"
#include "TestRecords.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ferrow::RecordValues;
using ferrow::TdmTCPServer;
using ferrow::test::kPerson;
using ferrow::test::machineAddresses;
using ferrow::test::PortHold;
using ferrow::test::recordBytes;
using ferrow::test::TestClient;

constexpr auto kDeadline = 10s;

// What the listener hands on, collected for the test to wait on.
struct Received {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> lines;
    std::vector<RecordValues> records;

    bool waitFor(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, condition);
    }
    std::size_t lineCount() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kDeadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1)); // leaves the CPU to the code under test
    }
    return true;
}

class IntakeListener : public ::testing::Test {
protected:
    void SetUp() override {
        server = makeServer();
        server->AddIPAndPort("127.0.0.1", "0");
        const auto ports = server->listeningPorts();
        ASSERT_EQ(ports.size(), 2u);
        port = ports[1];
    }

    std::unique_ptr<TdmTCPServer> makeServer() {
        auto sink = received;
        return std::make_unique<TdmTCPServer>(
            [sink](std::string line) {
                std::lock_guard lock(sink->mutex);
                sink->lines.push_back(std::move(line));
                sink->changed.notify_all();
            },
            [sink](RecordValues values) {
                std::lock_guard lock(sink->mutex);
                sink->records.push_back(std::move(values));
                sink->changed.notify_all();
            });
    }

    // Switches the server off on another thread, so that a hang fails the test instead of
    // blocking it.
    bool stopsWithinDeadline() {
        auto done = std::async(std::launch::async, [this] { server->setActive(false); });
        return done.wait_for(kDeadline) == std::future_status::ready;
    }

    bool handlersEnded(std::size_t remaining = 0) {
        return waitUntil([&] { return server->openConnections() == remaining; });
    }

    std::shared_ptr<Received> received = std::make_shared<Received>();
    std::unique_ptr<TdmTCPServer> server;
    std::uint16_t port = 0;
};

TEST_F(IntakeListener, RecordIsLoggedAndStoredAfterTheClose) {
    TestClient client(port);
    client.send(recordBytes(kPerson, "\r\n"));
    EXPECT_TRUE(client.closedWithin()); // and never a byte sent back
    ASSERT_TRUE(received->waitFor([&] { return received->records.size() == 1; }));
    EXPECT_EQ(received->records[0], kPerson);
    ASSERT_EQ(received->lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(
        received->lines[0], std::regex(R"(\d\d\.\d\d\.\d{4} в базу данных пришла запись в \d\d:\d\d:\d\d )")))
        << received->lines[0];
}

TEST(IntakeListenerOrder, ConnectionIsClosedBeforeTheLogLine) {
    // The log hand-off waits here (a test may) until the client has seen its connection closed:
    // had the server logged before closing, the client would see nothing until the deadline.
    std::promise<void> clientSawClose;
    auto seen = clientSawClose.get_future().share();
    std::promise<bool> closedFirst;
    TdmTCPServer server(
        [&, seen](std::string) {
            closedFirst.set_value(seen.wait_for(kDeadline) == std::future_status::ready);
        },
        {});
    server.AddIPAndPort("127.0.0.1", "0");
    TestClient client(server.listeningPorts()[1]);
    client.send(recordBytes());
    EXPECT_TRUE(client.closedWithin());
    clientSawClose.set_value();
    auto result = closedFirst.get_future();
    ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(result.get());
}

TEST_F(IntakeListener, TwoClientsAtOnceGiveTwoWholeRecords) {
    RecordValues other = kPerson;
    other[0] = "Мария";
    other[7] = "{11111111-2222-3333-4444-555555555555}";
    const std::string first = recordBytes(kPerson), second = recordBytes(other);
    TestClient a(port), b(port);
    a.send(first.substr(0, first.size() / 2 + 3)); // stops in the middle of a line
    b.send(second.substr(0, second.size() / 3));
    a.send(first.substr(first.size() / 2 + 3));
    b.send(second.substr(second.size() / 3));
    EXPECT_TRUE(a.closedWithin());
    EXPECT_TRUE(b.closedWithin());
    ASSERT_TRUE(received->waitFor([&] { return received->records.size() == 2; }));
    EXPECT_EQ(received->lines.size(), 2u);
    EXPECT_TRUE((received->records[0] == kPerson && received->records[1] == other) ||
                (received->records[0] == other && received->records[1] == kPerson));
}

TEST_F(IntakeListener, MalformedRecordsEndOnlyTheirOwnConnection) {
    TestClient idle(port);
    const std::string good = recordBytes();
    struct Bad {
        std::string bytes;
        bool clientCloses; // otherwise the server must close
    };
    const std::vector<Bad> bad = {
        {"{\"firstname\":\"Иван\"}\n", false},   // key in another case
        {"{\"FirstName\":\"Иван\"} x\n", false}, // something after the object
        {"not json\n", false},                   // no JSON at all
        {std::string(20000, 'x'), false},        // a line over the bound
        {"{\"FirstName\":\"\xFF\"}\n", false},   // not UTF-8
        {good.substr(0, good.rfind('{')), true}, // eight lines, then the client closes
    };
    for (const auto& [bytes, clientCloses] : bad) {
        TestClient client(port);
        client.send(bytes);
        if (clientCloses)
            client.close();
        else
            EXPECT_TRUE(client.closedWithin()) << bytes.substr(0, 40);
    }
    ASSERT_TRUE(handlersEnded(1)); // only the idle one is left
    EXPECT_EQ(received->lineCount(), 0u);
    EXPECT_TRUE(idle.stillOpen());

    TestClient client(port);
    client.send(good);
    EXPECT_TRUE(client.closedWithin());
    EXPECT_TRUE(received->waitFor([&] { return received->records.size() == 1; }));
}

TEST_F(IntakeListener, TenthLineIsNeverRead) {
    TestClient client(port);
    client.send(recordBytes() + "{\"FirstName\":\"second\"}\n");
    EXPECT_TRUE(client.closedWithin());
    ASSERT_TRUE(handlersEnded());
    EXPECT_EQ(received->lineCount(), 1u);
}

TEST_F(IntakeListener, SilentClientStaysOpenUntilTheServerStops) {
    TestClient silent(port);
    TestClient other(port);
    other.send(recordBytes());
    EXPECT_TRUE(other.closedWithin());
    ASSERT_TRUE(received->waitFor([&] { return received->lines.size() == 1; }));
    ASSERT_TRUE(handlersEnded(1));
    EXPECT_TRUE(silent.stillOpen());

    ASSERT_TRUE(stopsWithinDeadline());
    EXPECT_TRUE(silent.closedWithin());
    EXPECT_EQ(server->openConnections(), 0u);
    EXPECT_EQ(received->lineCount(), 1u); // the stop logs nothing for the silent client
    EXPECT_FALSE(server->active());
    EXPECT_TRUE(server->listeningPorts().empty());
}

TEST_F(IntakeListener, StopWithManyWaitingHandlersThenRestartOnTheSamePort) {
    // Traffic first, so that the port holds TIME_WAIT entries when it is bound again.
    {
        TestClient client(port);
        client.send(recordBytes());
        ASSERT_TRUE(client.closedWithin());
    }
    ASSERT_TRUE(received->waitFor([&] { return received->lines.size() == 1; }));

    const std::string bytes = recordBytes();
    std::list<TestClient> waiting;
    for (std::size_t i = 0; i < 200; ++i) {
        waiting.emplace_back(port);
        waiting.back().send(bytes.substr(0, i % 5 == 0 ? 0 : i * 7 % (bytes.size() - 1)));
        // In steps of ten, so that the case does not depend on how long a listen queue the
        // system allows.
        if (i % 10 == 9) {
            ASSERT_TRUE(waitUntil([&] { return server->openConnections() == waiting.size(); }));
        }
    }
    ASSERT_TRUE(waitUntil([&] { return server->openConnections() == waiting.size(); }));

    ASSERT_TRUE(stopsWithinDeadline());
    PortHold hold(port); // while the server is off, no other test's listener may take its port
    EXPECT_EQ(server->openConnections(), 0u);
    // A half record cut by the switch-off must not look like a receipt to its client.
    for (auto& client : waiting)
        EXPECT_EQ(client.endingWithin(), TestClient::Ending::Reset);
    EXPECT_EQ(received->lineCount(), 1u); // no phantom records from the closed connections
    EXPECT_FALSE(server->IdIPWatch().Active());

    hold.release();
    server->AddIPAndPort("127.0.0.1", std::to_string(port));
    EXPECT_TRUE(server->active());
    EXPECT_TRUE(server->IdIPWatch().Active());
    TestClient client(port);
    client.send(bytes);
    EXPECT_TRUE(client.closedWithin());
    EXPECT_TRUE(received->waitFor([&] { return received->lines.size() == 2; }));
}

TEST_F(IntakeListener, StopWhileClientsKeepSendingEndsEveryHandler) {
    std::atomic<bool> quit{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&] {
            while (!quit) {
                try {
                    TestClient client(port);
                    client.send(recordBytes());
                    client.closedWithin(2s);
                } catch (const std::exception&) {
                    // refused once the server is off
                }
            }
        });
    ASSERT_TRUE(received->waitFor([&] { return received->lines.size() >= 20; }));
    EXPECT_TRUE(stopsWithinDeadline());
    EXPECT_EQ(server->openConnections(), 0u);
    const std::size_t logged = received->lineCount();
    quit = true;
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(received->lineCount(), logged); // nothing after the stop returned
    std::lock_guard lock(received->mutex);
    EXPECT_EQ(received->records.size(), received->lines.size());
}

// The listener wired to a store that journals: each record's receipt is kept for the test to
// settle, as the journal's writer would after its flush.
class IntakeReceipts : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<TdmTCPServer>(
            [this](std::string) { ++logged; }, [this] { return journals.load(); },
            [this](RecordValues, ferrow::Receipt receipt) {
                std::lock_guard lock(mutex);
                withReceipt += receipt ? 1 : 0;
                receipts.push_back(std::move(receipt));
            });
        server->AddIPAndPort("127.0.0.1", "0");
        port = server->listeningPorts()[1];
    }
    // The receipt of the n-th record the store was handed, once it has come.
    ferrow::Receipt take(std::size_t n) {
        EXPECT_TRUE(waitUntil([&] {
            std::lock_guard lock(mutex);
            return receipts.size() > n;
        }));
        std::lock_guard lock(mutex);
        return receipts.size() > n ? std::move(receipts[n]) : ferrow::Receipt();
    }

    std::atomic<bool> journals{true};
    std::atomic<int> logged{0};
    std::mutex mutex;
    std::vector<ferrow::Receipt> receipts;
    int withReceipt = 0;
    std::unique_ptr<TdmTCPServer> server;
    std::uint16_t port = 0;
};

TEST_F(IntakeReceipts, NormalCloseComesOnlyOnceTheRecordIsDurable) {
    TestClient client(port);
    client.send(recordBytes());
    ferrow::Receipt receipt = take(0);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(logged, 1); // the log line does not wait for the receipt
    EXPECT_EQ(client.endingWithin(300ms), TestClient::Ending::StillOpen);
    receipt.durable();
    EXPECT_EQ(client.endingWithin(), TestClient::Ending::Normal);
    EXPECT_TRUE(waitUntil([&] { return server->openConnections() == 0; }));
}

TEST_F(IntakeReceipts, EveryOtherEndingOfTheReceiptIsAReset) {
    const std::vector<std::pair<const char*, std::function<void(ferrow::Receipt&)>>> endings = {
        {"refused", [](ferrow::Receipt& r) { r.refuse(); }},
        {"dropped unsettled", [](ferrow::Receipt& r) { r = ferrow::Receipt(); }},
    };
    for (std::size_t n = 0; n < endings.size(); ++n) {
        TestClient client(port);
        client.send(recordBytes());
        ferrow::Receipt receipt = take(n);
        endings[n].second(receipt);
        EXPECT_EQ(client.endingWithin(), TestClient::Ending::Reset) << endings[n].first;
    }
    EXPECT_TRUE(waitUntil([&] { return server->openConnections() == 0; }));
}

TEST_F(IntakeReceipts, WithoutTheJournalTheCloseComesFirstAsAlways) {
    journals = false;
    TestClient client(port);
    client.send(recordBytes());
    EXPECT_EQ(client.endingWithin(), TestClient::Ending::Normal);
    take(0);
    std::lock_guard lock(mutex);
    EXPECT_EQ(withReceipt, 0);
}

TEST_F(IntakeReceipts, SwitchOffResetsHalfRecordsAndWaitsForTheReceiptsOfWholeOnes) {
    const std::string bytes = recordBytes();
    TestClient whole(port), half(port);
    whole.send(bytes);
    half.send(bytes.substr(0, bytes.rfind('{')));
    ferrow::Receipt receipt = take(0);
    ASSERT_TRUE(waitUntil([&] { return server->openConnections() == 2; }));

    auto stopped = std::async(std::launch::async, [this] { server->setActive(false); });
    EXPECT_EQ(half.endingWithin(), TestClient::Ending::Reset);
    EXPECT_EQ(stopped.wait_for(300ms), std::future_status::timeout) << "the switch-off dropped a receipt";
    EXPECT_EQ(whole.endingWithin(0ms), TestClient::Ending::StillOpen);
    receipt.durable();
    ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(whole.endingWithin(), TestClient::Ending::Normal);
    EXPECT_EQ(logged, 1);
}

// 256 clients that connect in the same instant, as many Ferrow clients do after a network outage.
// When the listen queue is short, the system drops the attempts beyond it and each of those
// clients sends its connection request again a second later. The kernel counts that resend on the
// client's socket, so the check reads the count instead of timing the burst.
TEST_F(IntakeListener, BurstOfClientsNeedsNoResentConnectionAttempt) {
#ifdef _WIN32
    GTEST_SKIP()
        << "counts the kernel's resent connection attempts through TCP_INFO, which Windows does not give";
#else
    constexpr std::size_t kBurst = 256;
    if (ferrow::Platform::listenQueueLimit() < int(kBurst))
        GTEST_SKIP() << "this system allows a listen queue of only " << ferrow::Platform::listenQueueLimit();
    struct Socket {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        Socket() = default;
        Socket(const Socket&) = delete;
        ~Socket() {
            if (fd >= 0)
                ::close(fd);
        }
    };
    std::list<Socket> clients(kBurst); // all made before the first connects, so the burst is tight
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (auto& client : clients) {
        ASSERT_GE(client.fd, 0);
        const int rc = ::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ASSERT_TRUE(rc == 0 || errno == EINPROGRESS) << std::strerror(errno);
    }

    // Each sends its record once connected and is done when the server closes on it.
    const std::string bytes = recordBytes();
    std::vector<pollfd> waiting;
    for (auto& client : clients)
        waiting.push_back({client.fd, POLLOUT, 0});
    std::size_t closed = 0;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (closed < kBurst && std::chrono::steady_clock::now() < until) {
        ASSERT_GE(::poll(waiting.data(), waiting.size(), 100), 0);
        for (pollfd& p : waiting) {
            if (p.fd < 0 || p.revents == 0)
                continue;
            if (p.events == POLLOUT) {
                ASSERT_EQ(::send(p.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
                p.events = POLLIN;
            } else {
                char byte;
                ASSERT_LE(::recv(p.fd, &byte, 1, 0), 0); // the server never sends
                p.fd = -1;                               // kept open: its counters are read below
                ++closed;
            }
        }
    }
    ASSERT_EQ(closed, kBurst);
    EXPECT_TRUE(received->waitFor([&] { return received->lines.size() == kBurst; }));

    std::size_t resent = 0;
    for (auto& client : clients) {
        tcp_info info{};
        socklen_t size = sizeof info;
        ASSERT_EQ(::getsockopt(client.fd, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
        if (info.tcpi_total_retrans > 0)
            ++resent;
    }
    EXPECT_EQ(resent, 0u) << "clients whose connection attempt or record had to be sent again";
#endif
}

// Started with an address and a port text, the server takes a record on the binding the case
// names (0 is binding 1 on a port of the system's choice, 1 is binding 2) and closes on it.
struct BindCase {
    const char* name;
    const char* address;
    const char* portText;
    std::size_t binding;
    std::uint16_t expectedPort; // 0: the system's choice
};

void PrintTo(const BindCase& c, std::ostream* os) {
    *os << c.name;
}

class IntakeListenerBinding : public IntakeListener, public ::testing::WithParamInterface<BindCase> {};

TEST_P(IntakeListenerBinding, TakesARecordAndClosesOnIt) {
    const BindCase& c = GetParam();
    server->setActive(false);
    try {
        server->AddIPAndPort(c.address, c.portText);
    } catch (const std::runtime_error& e) {
        if (c.expectedPort == 0 || std::string(e.what()).find("already in use") == std::string::npos)
            throw;
        GTEST_SKIP() << "port " << c.expectedPort << " is taken on this machine: " << e.what();
    }
    const auto ports = server->listeningPorts();
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_NE(ports[0], 0);
    if (c.expectedPort != 0) {
        EXPECT_EQ(ports[c.binding], c.expectedPort);
    }
    TestClient client(ports[c.binding]);
    client.send(recordBytes());
    EXPECT_TRUE(client.closedWithin());
    ASSERT_TRUE(received->waitFor([&] { return received->records.size() == 1; }));
    EXPECT_EQ(received->lineCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Bindings, IntakeListenerBinding,
                         ::testing::Values(BindCase{"BindingOneIsServedLikeBindingTwo", "127.0.0.1", "0", 0,
                                                    0},
                                           BindCase{"EmptyAddressListensEverywhere", "", "0", 0, 0},
                                           // 70000 & 0xFFFF
                                           BindCase{"PortTextUsesItsLowSixteenBits", "", "70000", 1, 4464}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(IntakeListener, PortZeroLetsTheSystemChooseBoth) {
    const auto ports = server->listeningPorts();
    EXPECT_NE(ports[0], 0);
    EXPECT_NE(ports[1], 0);
    EXPECT_NE(ports[0], ports[1]);
}

TEST_F(IntakeListener, BadPortTextLeavesTheServerStopped) {
    server->setActive(false);
    for (const std::string text : {"12a", "", " 80", "0x10", "2147483648", "1.0"}) {
        try {
            server->AddIPAndPort("127.0.0.1", text);
            ADD_FAILURE() << "accepted '" << text << "'";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "'" + text + "' is not a valid integer value for Integer type");
        }
        EXPECT_FALSE(server->active());
    }
    server->AddIPAndPort("127.0.0.1", "-65536"); // low 16 bits are 0
    EXPECT_TRUE(server->active());
}

TEST_F(IntakeListener, AddressNotOfThisMachineFailsAndLeavesEverythingOff) {
    server->setActive(false);
    for (const std::string address : {"192.0.2.1", "localhost", "127.0.0.256"}) {
        EXPECT_THROW(server->AddIPAndPort(address, "0"), std::runtime_error) << address;
        EXPECT_FALSE(server->active());
        EXPECT_TRUE(server->listeningPorts().empty());
        EXPECT_FALSE(server->IdIPWatch().Active());
    }
}

TEST_F(IntakeListener, PortInUseFailsWithoutKeepingTheOtherBinding) {
    // Another program listens on a port; starting on it must fail and release binding 1 again.
    PortHold holder(0, true);
    const auto taken = holder.port();
    server->setActive(false);
    try {
        server->AddIPAndPort("127.0.0.1", std::to_string(taken));
        FAIL() << "started on a port in use";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("already in use"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(server->active());
    EXPECT_TRUE(server->listeningPorts().empty());
    holder.release();
    server->AddIPAndPort("127.0.0.1", std::to_string(taken));
    EXPECT_TRUE(server->active());
}

TEST_F(IntakeListener, AcceptingResumesAfterRunningOutOfDescriptors) {
#ifdef _WIN32
    GTEST_SKIP() << "runs the process out of POSIX file descriptors with setrlimit; Windows has no such limit on sockets";
#else
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    // Fill every free descriptor below the highest open one, then allow three more: the clients
    // take those, so the server's accept fails with EMFILE.
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit tight = saved;
    tight.rlim_cur = highest + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    std::vector<int> fillers;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY)) >= 0;)
        fillers.push_back(fd);
    tight.rlim_cur = highest + 1 + 3;
    setrlimit(RLIMIT_NOFILE, &tight);
    std::list<TestClient> clients;
    try {
        for (int i = 0; i < 3; ++i)
            clients.emplace_back(port);
    } catch (const std::runtime_error&) {
        // a descriptor was taken by someone else: fewer clients still show the point
    }
    const bool paused = waitUntil([&] { return server->acceptFailures() > 0; });
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_TRUE(paused);
    for (int fd : fillers)
        ::close(fd);
    ASSERT_FALSE(clients.empty());
    for (auto& client : clients)
        client.send(recordBytes());
    for (auto& client : clients)
        EXPECT_TRUE(client.closedWithin());
    EXPECT_TRUE(received->waitFor([&] { return received->lines.size() == clients.size(); }));
#endif
}

// The address is one of this machine's by the system's own list, or empty on a machine that has
// only loopback.
void expectOwnAddress(const std::string& address) {
    const std::set<std::string> own = machineAddresses();
    if (own.empty())
        EXPECT_EQ(address, "") << "a machine with only loopback has no address to show";
    else
        EXPECT_EQ(own.count(address), 1u) << "'" << address << "' is not among this machine's addresses";
}

TEST_F(IntakeListener, StartUpGivesTheStatusTextOnlyWhenTheListenerStarts) {
    server->setActive(false);
    EXPECT_THROW(server->DataModuleCreate("192.0.2.1", "0"), std::runtime_error);
    EXPECT_FALSE(server->active());
    const std::string status = server->DataModuleCreate("", "0");
    const std::string prefix = "Ip адрес сервера: ";
    ASSERT_EQ(status.substr(0, prefix.size()), prefix) << status;
    expectOwnAddress(status.substr(prefix.size()));
    EXPECT_TRUE(server->active());
    EXPECT_TRUE(server->IdIPWatch().Active());
}

TEST(IntakeWatcher, FindsTheMachinesAddressWhileActive) {
    const std::set<std::string> own = machineAddresses();
    if (own.empty())
        GTEST_SKIP() << "this machine has only loopback, so a watcher that found nothing would look right; "
                        "FollowsAnAddressGivenToAnInterface shows the watcher on an address of its own";
    ferrow::IpWatch watch;
    EXPECT_FALSE(watch.Active());
    EXPECT_EQ(watch.CurrentIP(), "");
    watch.setActive(true);
    EXPECT_TRUE(waitUntil([&] { return own.count(watch.CurrentIP()) == 1; }))
        << "'" << watch.CurrentIP() << "' is not among this machine's addresses";
    const std::string found = watch.CurrentIP();
    watch.setActive(false);
    EXPECT_FALSE(watch.Active());
    EXPECT_EQ(watch.CurrentIP(), found); // keeps its last value
}

#ifdef __linux__
// Gives the interface `label` ("lo:1") the address, or a new one in place of its old.
bool setAddress(const char* label, const char* address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    ifreq request{};
    std::strncpy(request.ifr_name, label, IFNAMSIZ - 1);
    auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    in->sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &in->sin_addr);
    const bool done = ::ioctl(fd, SIOCSIFADDR, &request) == 0;
    ::close(fd);
    return done;
}

// Runs `body` in a child process with a network of its own (new user and network namespaces),
// where the test may give interfaces the addresses it likes without touching the machine's.
// Returns the child's failure text, empty when it passed, or nothing when the system allows the
// test no namespace of its own.
std::optional<std::string> inOwnNetwork(const std::function<std::string()>& body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            ::_exit(77);
        const std::string failure = body();
        if (!failure.empty() && ::write(report[1], failure.data(), failure.size()) < 0)
            ::_exit(2);
        ::_exit(failure.empty() ? 0 : 1);
    }
    ::close(report[1]);
    std::string failure;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        failure.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child)
        return "the child process could not be started or waited for";
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        return std::nullopt;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != (failure.empty() ? 0 : 1))
        return failure + " (the child ended abnormally, status " + std::to_string(status) + ")";
    return failure;
}
#endif

// The watcher on an address the test gives an interface: it finds it, follows a change while
// active, and keeps the last one it found while off.
TEST(IntakeWatcher, FollowsAnAddressGivenToAnInterface) {
#ifndef __linux__
    GTEST_SKIP() << "gives an interface addresses in a Linux network namespace of the test's own";
#else
    const auto failure = inOwnNetwork([]() -> std::string {
        if (!setAddress("lo:1", "198.51.100.7"))
            return std::string("cannot give lo:1 an address: ") + std::strerror(errno);
        ferrow::IpWatch watch;
        if (watch.CurrentIP() != "")
            return "an address before the first check: " + watch.CurrentIP();
        watch.setActive(true);
        if (!waitUntil([&] { return watch.CurrentIP() == "198.51.100.7"; }))
            return "found '" + watch.CurrentIP() + "', not the given 198.51.100.7";
        if (!setAddress("lo:1", "203.0.113.9"))
            return std::string("cannot change lo:1's address: ") + std::strerror(errno);
        if (!waitUntil([&] { return watch.CurrentIP() == "203.0.113.9"; }))
            return "kept '" + watch.CurrentIP() + "' after the address changed to 203.0.113.9";
        watch.setActive(false);
        if (!setAddress("lo:1", "192.0.2.77"))
            return std::string("cannot change lo:1's address: ") + std::strerror(errno);
        // Four rounds of checks, had the watcher gone on.
        if (waitUntil([&] { return watch.CurrentIP() != "203.0.113.9"; },
                      std::chrono::milliseconds(4 * ferrow::IpWatch::IntervalMs)))
            return "switched off, it still took the new address " + watch.CurrentIP();
        return "";
    });
    if (!failure)
        GTEST_SKIP() << "this system allows no user and network namespace of the test's own";
    EXPECT_EQ(*failure, "");
#endif
}

TEST(IntakeTexts, LogLineAndStatusText) {
    EXPECT_TRUE(
        std::regex_match(TdmTCPServer::logLine('.'),
                         std::regex(R"(\d\d\.\d\d\.\d{4} в базу данных пришла запись в \d\d\.\d\d\.\d\d )")));
    EXPECT_EQ(TdmTCPServer::statusText("10.0.0.5"), "Ip адрес сервера: 10.0.0.5");
    EXPECT_EQ(TdmTCPServer::statusText(""), "Ip адрес сервера: ");
    expectOwnAddress(TdmTCPServer::LocalIP());
}

} // namespace
