// The metrics endpoint as a monitoring system and a hostile network see it.
#include "DaemonProcess.h"
#include "MetricsEndpoint.h"
#include "ScratchFolder.h"
#include "StartOptions.h"
#include "TestClient.h"
#include "TestDatabase.h"
#include "TestRecords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <dlfcn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace ferrow;
using namespace ferrow::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A loopback connection from `source` (any of 127/8 reaches the endpoint on 127.0.0.1); -1 when
// it is refused.
int connectFrom(const char* source, unsigned port) {
    // Creates the socket with close-on-exec so the daemons and promtool started by this process do
    // not inherit it; `from` keeps port zero, so only the local address is chosen and the kernel
    // picks the port.
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::bind(s, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// Sends the bytes, says it is done sending, and reads the whole answer.
std::string exchange(unsigned port, const std::string& request, const char* source = "127.0.0.1") {
    // A refused connection leaves `got` empty, which is also the result when the endpoint closes
    // without a word. The cut_short case expects exactly that empty status line.
    const int s = connectFrom(source, port);
    std::string got;
    if (s >= 0) {
        ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
        ::shutdown(s, SHUT_WR);
        char chunk[4096];
        for (;;) {
            pollfd p{s, POLLIN, 0};
            // The answer is whatever arrived before the peer closed (recv returns 0), an error, or
            // ten seconds with nothing to read. The endpoint is not required to close, but each
            // silence costs at most ten seconds.
            if (::poll(&p, 1, 10000) <= 0)
                break;
            const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
            if (n <= 0)
                break;
            got.append(chunk, static_cast<std::size_t>(n));
        }
        ::close(s);
    }
    return got;
}

// Keeps the text before the first CRLF. With no CRLF, find returns npos and substr keeps the whole
// reply; an empty reply gives "".
std::string statusLine(const std::string& reply) {
    return reply.substr(0, reply.find("\r\n"));
}

// Sends the bytes and leaves without reading: a broken or impatient client.
void rawExchange(unsigned port, const std::string& bytes) {
    // Any exception from TestClient is dropped, so a refused or reset connection counts as just
    // another broken client. The flood test relies on that.
    try {
        TestClient client(static_cast<std::uint16_t>(port));
        client.send(bytes);
    } catch (const std::exception&) {
    }
}

// promtool's verdict on an exposition: empty when it accepts it, its complaint otherwise.
std::string promtoolCheck(const std::string& text) {
    // mkstemp creates a file with a unique name; its descriptor is closed and the file is written
    // again by name. promtool reads the exposition on standard input, and 2>&1 puts its error
    // stream into the captured complaint.
    char path[] = "/tmp/ferrow-metrics.XXXXXX";
    const int fd = ::mkstemp(path);
    ::close(fd);
    std::ofstream(path) << text;
    const std::string command = std::string("promtool check metrics < ") + path + " 2>&1";
    std::string complaint;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, pipe))
            complaint += buffer;
        // An exit status of zero means the exposition was accepted, and any warnings it printed
        // are discarded. A failure that printed nothing still returns a non-empty text, so a
        // rejection can never compare equal to "".
        if (::pclose(pipe) == 0)
            complaint.clear();
        else if (complaint.empty())
            complaint = "promtool failed";
    }
    fs::remove(path);
    return complaint;
}

// True only when the connection was made, the bytes went out, and the server closed within ten
// seconds. Any exception thrown on the way becomes false.
bool send(unsigned port, const std::string& bytes) {
    try {
        TestClient client(static_cast<std::uint16_t>(port));
        client.send(bytes);
        return client.closedWithin(10s);
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace

// --- the endpoint's answers to what reaches it ---

struct Exchange {
    // `request` holds raw bytes, so deliberately broken HTTP can be sent. `healthy` chooses what
    // the health callback reports. `statusLine` is the expected first reply line, and "" means no
    // answer at all.
    const char* name;
    std::string request;
    bool healthy;
    const char* statusLine;
    friend void PrintTo(const Exchange& e, std::ostream* os) { *os << e.name; }
};

class MetricsEndpointAnswers : public testing::TestWithParam<Exchange> {};

TEST_P(MetricsEndpointAnswers, WithTheRightStatus) {
    const Exchange& e = GetParam();
    // The endpoint listens on a system-chosen loopback port. The second callback gives the scrape
    // text. The third reports health: an empty string means healthy, and any other text is the
    // reason, which health_down expects to turn into a 503.
    MetricsEndpoint endpoint(
        {"127.0.0.1", 0}, [] { return std::string("ferrow_test 1\n"); }, [&] { return e.healthy ? std::string() : std::string("listener down"); });
    const std::string reply = exchange(endpoint.port(), e.request);
    // Compares the same first line that statusLine() extracts. A case with no reply yields "",
    // which matches cut_short.
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), e.statusLine) << reply;
    // Whatever came before, the endpoint still answers the next scrape.
    const std::string next = httpGet(endpoint.port(), "/metrics");
    EXPECT_NE(next.find("ferrow_test 1"), std::string::npos) << next;
}

// endless_header sends 20000 bytes of one header and never a blank line, and expects 431 rather
// than unbounded buffering. absolute_form names a full URL whose port is not the endpoint's; only
// the path must count for it to be answered.
INSTANTIATE_TEST_SUITE_P(
    Metrics, MetricsEndpointAnswers,
    testing::Values(
        Exchange{"metrics", "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", true, "HTTP/1.1 200 OK"},
        Exchange{"metrics_with_query", "GET /metrics?x=1 HTTP/1.0\r\n\r\n", true, "HTTP/1.1 200 OK"},
        Exchange{"health_up", "GET /health HTTP/1.1\r\n\r\n", true, "HTTP/1.1 200 OK"},
        Exchange{"health_down", "GET /health HTTP/1.1\r\n\r\n", false, "HTTP/1.1 503 Service Unavailable"},
        Exchange{"unknown_path", "GET /debug HTTP/1.1\r\n\r\n", true, "HTTP/1.1 404 Not Found"},
        Exchange{"post", "POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true,
                 "HTTP/1.1 405 Method Not Allowed"},
        Exchange{"garbage", "\x16\x03\x01 not http at all\r\n\r\n", true, "HTTP/1.1 400 Bad Request"},
        Exchange{"endless_header", "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a'), true,
                 "HTTP/1.1 431 Request Header Fields Too Large"},
        Exchange{"cut_short", "GET /metr", true, ""},
        Exchange{"bare_line_feeds", "GET /metrics HTTP/1.1\nHost: x\n\n", true, "HTTP/1.1 200 OK"},
        Exchange{"absolute_form", "GET http://127.0.0.1:9187/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true,
                 "HTTP/1.1 200 OK"},
        Exchange{"future_version", "GET /metrics HTTP/9.9\r\n\r\n", true,
                 "HTTP/1.1 505 HTTP Version Not Supported"}),
    [](const testing::TestParamInfo<Exchange>& info) { return info.param.name; });

// --- the endpoint under pressure ---

namespace {

// Atomic because the endpoint calls accept on its own thread while the test reads the count. It
// counts only failures with EMFILE or ENFILE.
std::atomic<long> g_acceptsOutOfDescriptors{0};

// dlsym with RTLD_NEXT finds the next definition after this executable, that is the C library's,
// so the wrapper can still call the real function. The function-local static is resolved once per
// instantiation, so accept and accept4 each keep their own pointer.
template <typename Accept, typename... Args>
int countedAccept(const char* name, Args... args) {
    static const auto real = reinterpret_cast<Accept>(::dlsym(RTLD_NEXT, name));
    const int socket = real(args...);
    // errno is read straight after the real call, before anything else can change it, and it is
    // left untouched for the caller.
    if (socket < 0 && (errno == EMFILE || errno == ENFILE))
        ++g_acceptsOutOfDescriptors;
    return socket;
}

} // namespace

// Every accept of this process passes here, so that a test can see how often the endpoint tries
// while the process has no descriptor left.
extern "C" int accept(int fd, sockaddr* address, socklen_t* length) {
    // A definition with C linkage in the executable takes precedence over the library's, so the
    // endpoint's accepts in this process run through countedAccept.
    return countedAccept<int (*)(int, sockaddr*, socklen_t*)>("accept", fd, address, length);
}
extern "C" int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    return countedAccept<int (*)(int, sockaddr*, socklen_t*, int)>("accept4", fd, address, length, flags);
}

// A scrape whose text takes longer to make than a request may last, while another client hangs up
// during that stall: the endpoint comes through both. Under AddressSanitizer this is where a
// request's deadline that outlives the request shows.
TEST(MetricsEndpointLimits, ClientLeavesDuringAStalledScrape) {
    std::atomic<bool> stalled{false};
    MetricsEndpoint endpoint(
        {"127.0.0.1", 0},
        [&] {
            // exchange(true) returns the previous value, so only the first scrape sleeps six
            // seconds. The final scrape in this test is answered at once.
            if (!stalled.exchange(true))
                std::this_thread::sleep_for(6s);
            return std::string("ferrow_test 1\n");
        },
        [] { return std::string(); });
    // This connection gets its health answer but stays open, so that its close can happen in the
    // middle of the stall.
    const int early = connectFrom("127.0.0.1", endpoint.port());
    ASSERT_GE(early, 0);
    const std::string health = "GET /health HTTP/1.1\r\n\r\n";
    ::send(early, health.data(), health.size(), MSG_NOSIGNAL);
    char chunk[1024];
    pollfd p{early, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10000), 0);
    ASSERT_GT(::recv(early, chunk, sizeof chunk, 0), 0); // answered; the connection stays open
    // The scrape runs on its own thread because it blocks for the length of the stall. The test
    // first waits until the callback has actually started, then closes the early connection half a
    // second into the sleep.
    std::thread slow([&] { exchange(endpoint.port(), "GET /metrics HTTP/1.1\r\n\r\n"); });
    ASSERT_TRUE(eventually([&] { return stalled.load(); }));
    std::this_thread::sleep_for(500ms); // the stall has begun; leave in the middle of it
    ::close(early);
    // join returns whether the stalled scrape was answered or closed. Either way, the endpoint
    // must then serve a fresh scrape.
    slow.join();
    const std::string next = httpGet(endpoint.port(), "/metrics");
    EXPECT_NE(next.find("ferrow_test 1"), std::string::npos) << next;
}

// Out of descriptors, the endpoint waits for one instead of retrying at full speed, and the
// connection that waited is served once descriptors are back.
TEST(MetricsEndpointLimits, WaitsWhileDescriptorsRunOut) {
    MetricsEndpoint endpoint(
        {"127.0.0.1", 0}, [] { return std::string("ferrow_test 1\n"); }, [] { return std::string(); });
    // The client socket is made before the limit drops, because afterwards no new descriptor can
    // be created in this process, including this one.
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    rlimit none = limit;
    // A soft limit of zero makes every new descriptor fail with EMFILE, including the endpoint's
    // accept. The hard limit stays unchanged, so the old soft limit can be put back.
    none.rlim_cur = 0; // no new descriptor for anyone in this process
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port());
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    // On loopback the kernel completes the handshake into the listener's backlog without any
    // accept. `connected` is therefore true while the endpoint's accepts are failing.
    const bool connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const std::string request = "GET /health HTTP/1.1\r\n\r\n";
    ::send(client, request.data(), request.size(), MSG_NOSIGNAL);
    const long before = g_acceptsOutOfDescriptors;
    std::this_thread::sleep_for(1s);
    // Counts the accepts that failed during one second without descriptors. Under 50 means the
    // endpoint waits between tries instead of spinning on the same failing call.
    const long failed = g_acceptsOutOfDescriptors - before;
    // The limit is restored before any result is checked. This lets the waiting connection be
    // accepted and answered, and the read loop below expects that answer within ten seconds.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_TRUE(connected);
    EXPECT_LT(failed, 50) << "accepts tried in one second without a free descriptor";
    std::string reply;
    char chunk[1024];
    for (;;) {
        pollfd p{client, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            break;
        const ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        reply.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(client);
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << reply;
}

// Slow or idle connections from one address cannot take every place: a monitoring system on
// another address is still answered.
TEST(MetricsEndpointLimits, SlowClientsOfOneAddressLeaveRoomForOthers) {
    MetricsEndpoint endpoint(
        {"127.0.0.1", 0}, [] { return std::string("ferrow_test 1\n"); }, [] { return std::string(); });
    std::vector<int> slow;
    for (int i = 0; i < 100; ++i) {
        const int s = connectFrom("127.0.0.1", endpoint.port());
        if (s < 0)
            continue;
        const std::string start = "GET /metrics HTTP/1.1\r\n"; // and never the rest
        ::send(s, start.data(), start.size(), MSG_NOSIGNAL);
        slow.push_back(s);
    }
    const std::string reply = exchange(endpoint.port(), "GET /health HTTP/1.1\r\n\r\n", "127.0.0.2");
    EXPECT_EQ(statusLine(reply), "HTTP/1.1 200 OK") << reply;
    for (const int s : slow)
        ::close(s);
}

// "[::]" means every IPv6 address and nothing else: IPv4 clients are not let in unannounced.
TEST(MetricsEndpointLimits, AnyIpv6AddressIsIpv6Only) {
    // The endpoint is held in a pointer so that a failure to bind "::" can skip the test instead
    // of failing it.
    std::unique_ptr<MetricsEndpoint> endpoint;
    try {
        endpoint = std::make_unique<MetricsEndpoint>(
            ListenAddress{"::", 0}, [] { return std::string("ferrow_test 1\n"); }, [] { return std::string(); });
    } catch (const std::exception& error) {
        GTEST_SKIP() << "no IPv6 here: " << error.what();
    }
    const int s = connectFrom("127.0.0.1", endpoint->port());
    EXPECT_LT(s, 0) << "an IPv4 client reached [::]:" << endpoint->port();
    if (s >= 0)
        ::close(s);
}

// --- the counters of a running ferrowd, read by Prometheus's own parser ---

// ferrowd in `folder` on a port of the system's choice, storing into `db`, with its metrics on a
// loopback port of the system's choice.
DaemonProcess::Setup withMetrics(const std::string& folder, const TestDatabase& db,
                                 const ServerAddress& address) {
    std::ofstream(folder + "/Settings.ini")
        << "[TCP_IP]\nIP=127.0.0.1\n[TCP_PORT]\nPort=0\n[BASE]\nNameDataBase=" << db.name()
        << "\nAddressBase=" << address.host << "\nPortBase=" << address.port << "\n";
    DaemonProcess::Setup setup;
    setup.argv = {FERROWD, "--metrics", "127.0.0.1:0"};
    setup.folder = folder;
    // Only these two variables are removed from the daemon's environment. The login therefore
    // comes from whatever the test's own environment gives for PostgreSQL.
    setup.unsetEnv = {"PGPASSWORD", "NOTIFY_SOCKET"};
    return setup;
}

TEST(Metrics, CountersFollowRecordsThroughTheStore) {
    const auto address = ServerAddress::fromEnvironment();
    if (!address)
        GTEST_SKIP() << "no PostgreSQL (PGHOST unset)";
    TestDatabase db(*address);
    const ScratchFolder scratch("ferrowd-metrics");
    const DaemonProcess::Setup setup = withMetrics(scratch.path, db, *address);
    {
        DaemonProcess daemon(setup);
        const auto line = daemon.waitForLine("Ip адрес сервера");
        ASSERT_TRUE(line) << daemon.errors();
        const unsigned port = portFromStartLine(*line);
        const unsigned metricsPort = metricsPortFromStartLine(*line);
        ASSERT_TRUE(daemon.waitForLine("База данных: подключена"));

        const std::string before = httpGet(metricsPort, "/metrics");
        // The exposition body starts after the blank line that ends the HTTP headers; the offset
        // of four skips the CRLF CRLF itself.
        const std::string body = before.substr(before.find("\r\n\r\n") + 4);
        EXPECT_EQ(promtoolCheck(body), "");
        EXPECT_EQ(sample(body, "ferrow_listener_up"), 1);
        EXPECT_EQ(sample(body, "ferrow_records_received_total"), 0);

        RecordValues good = kPerson;
        RecordValues badDate = kPerson;
        badDate[3] = "31.02.1990"; // the run's first record, whose users row the date breaks: set aside
        ASSERT_TRUE(send(port, recordBytes(badDate)));
        // The server closes a connection before it hands the record on: the next record must not
        // overtake this one and become the run's first.
        ASSERT_TRUE(eventually(
            [&] { return sample(httpGet(metricsPort, "/metrics"), "ferrow_records_set_aside_total") == 1; }));
        ASSERT_TRUE(send(port, recordBytes(good)));
        ASSERT_TRUE(send(port, recordBytes(good)));
        // A single connection carrying one record-like line and one that is not JSON. This is
        // counted as one bad_line and no received record.
        ASSERT_TRUE(send(port, "{\"FirstName\":\"Иван\"}\n{not json}\n")); // a bad line
        // The client leaves before the server closes. The expected count is one closed_early and
        // no received record.
        rawExchange(port, "{\"FirstName\":\"Иван\"}\n");                   // the client leaves early

        std::string after;
        // The scrape is repeated until the three full records have reached a final outcome and the
        // early close has been counted. Only then are the exact counters compared: 3 received, 2
        // stored, 1 set aside.
        ASSERT_TRUE(eventually([&] {
            after = httpGet(metricsPort, "/metrics");
            return sample(after, "ferrow_records_stored_total") +
                           sample(after, "ferrow_records_set_aside_total") ==
                       3 &&
                   sample(after, "ferrow_connections_malformed_total{kind=\"closed_early\"}") == 1;
        })) << after;
        after = after.substr(after.find("\r\n\r\n") + 4);
        EXPECT_EQ(promtoolCheck(after), "");
        EXPECT_EQ(sample(after, "ferrow_records_received_total"), 3);
        EXPECT_EQ(sample(after, "ferrow_records_logged_total"), 3);
        EXPECT_EQ(sample(after, "ferrow_records_journaled_total"), 3);
        EXPECT_EQ(sample(after, "ferrow_records_set_aside_total"), 1);
        EXPECT_EQ(sample(after, "ferrow_records_stored_total"), 2);
        EXPECT_EQ(sample(after, "ferrow_records_waiting"), 0);
        EXPECT_EQ(sample(after, "ferrow_connections_malformed_total{kind=\"bad_line\"}"), 1);
        EXPECT_EQ(sample(after, "ferrow_connections_malformed_total{kind=\"closed_early\"}"), 1);
        EXPECT_GT(sample(after, "ferrow_journal_bytes"), 0);
        EXPECT_EQ(sample(after, "ferrow_store_state{state=\"connected\"}"), 1);

        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.waitExit(), 0);
    }
}

// Every record received ends in exactly one outcome or still waits, so the outcomes add up.
TEST(Metrics, OutcomesAddUpToTheRecordsReceived) {
    const auto address = ServerAddress::fromEnvironment();
    if (!address)
        GTEST_SKIP() << "no PostgreSQL (PGHOST unset)";
    TestDatabase db(*address);
    const ScratchFolder scratch("ferrowd-metrics");
    DaemonProcess daemon(withMetrics(scratch.path, db, *address));
    const auto line = daemon.waitForLine("Ip адрес сервера");
    ASSERT_TRUE(line) << daemon.errors();
    const unsigned port = portFromStartLine(*line);
    const unsigned metricsPort = metricsPortFromStartLine(*line);
    ASSERT_TRUE(daemon.waitForLine("База данных: подключена"));

    // Field 7 carries the GUID and field 8 the SendData. A GUID other than the run's first, or a
    // SendData of a single space, gives a record that the rule does not store.
    RecordValues otherGuid = kPerson;
    otherGuid[7] = "{00000000-0000-4000-8000-000000000001}";
    RecordValues noSendData = kPerson;
    noSendData[8] = " ";
    // The first fixes the run's GUID; the rule gives the next two no row; the last is stored.
    for (const RecordValues& values : {kPerson, otherGuid, noSendData, kPerson})
        ASSERT_TRUE(send(port, recordBytes(values)));

    std::string text;
    ASSERT_TRUE(eventually([&] {
        text = httpGet(metricsPort, "/metrics");
        // Waiting for ferrow_records_waiting to reach 0 as well ensures all four records have
        // reached an outcome before the sums are compared.
        return sample(text, "ferrow_records_received_total") == 4 && sample(text, "ferrow_records_waiting") == 0;
    })) << text;
    EXPECT_EQ(sample(text, "ferrow_records_stored_total"), 2);
    EXPECT_EQ(sample(text, "ferrow_records_not_stored_by_rule_total"), 2);
    const char* const outcomes[] = {"ferrow_records_stored_total", "ferrow_records_set_aside_total",
                                    "ferrow_records_not_stored_by_rule_total", "ferrow_records_not_journaled_total",
                                    "ferrow_records_logged_only_total", "ferrow_records_waiting"};
    double sum = 0;
    for (const char* series : outcomes)
        sum += sample(text, series);
    // With these four records the sum is 2 stored + 2 not stored by rule = 4, which equals 4
    // received + 0 from earlier runs. Any record counted twice or not at all would break the
    // equality.
    EXPECT_EQ(sum, sample(text, "ferrow_records_received_total") + sample(text, "ferrow_records_from_earlier_runs"))
        << text;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitExit(), 0);
}

// A database that stays away: /health turns 503 once storing has waited longer than the
// operator allows.
TEST(Metrics, HealthFailsOnceStoringIsHeldPastTheLimit) {
    const ScratchFolder scratch("ferrowd-metrics");
    // PortBase=1 gives a database that is never reachable, and --health-max-hold 1 sets a limit of
    // one unit. Storing stays held, so /health must turn to 503 with a "storing held" reason.
    std::ofstream(scratch.path / "Settings.ini") << "[TCP_IP]\nIP=127.0.0.1\n[TCP_PORT]\nPort=0\n[BASE]\n"
                                                      "NameDataBase=nowhere\nAddressBase=127.0.0.1\nPortBase=1\n";
    DaemonProcess::Setup setup;
    setup.argv = {FERROWD, "--metrics", "127.0.0.1:0", "--health-max-hold", "1"};
    setup.folder = scratch.path;
    setup.unsetEnv = {"PGPASSWORD", "NOTIFY_SOCKET"};
    DaemonProcess daemon(setup);
    const auto line = daemon.waitForLine("Ip адрес сервера");
    ASSERT_TRUE(line) << daemon.errors();
    const unsigned metricsPort = metricsPortFromStartLine(*line);
    std::string health;
    EXPECT_TRUE(eventually([&] {
        health = httpGet(metricsPort, "/health");
        return statusLine(health) == "HTTP/1.1 503 Service Unavailable";
    })) << health;
    EXPECT_NE(health.find("storing held"), std::string::npos) << health;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitExit(), 0);
}

// The journal's disk full: /health says so while records are refused, and is well again once a
// record is journaled.
TEST(Metrics, HealthFailsWhileTheJournalRefusesRecords) {
    const auto address = ServerAddress::fromEnvironment();
    if (!address)
        GTEST_SKIP() << "no PostgreSQL (PGHOST unset)";
    TestDatabase db(*address);
    const ScratchFolder scratch("ferrowd-metrics");
    const std::string disk = (scratch.path / "disk").string();
    fs::create_directories(disk);
    // A 256 KiB tmpfs of the test's own is filled in moments, without touching the real disk.
    // Mounting needs root, and the test is skipped without it.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=256k,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs of the test's own: " << std::strerror(errno) << "; needs root";
    struct Unmount {
        std::string at;
        // The destructor runs on every way out of the test, including failed ASSERTs. MNT_DETACH
        // unmounts even while the daemon still holds files there.
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    // The folder passed here is the tmpfs itself, so Settings.ini and the daemon's journal both
    // live on the small disk.
    DaemonProcess daemon(withMetrics(disk, db, *address));
    const auto line = daemon.waitForLine("Ip адрес сервера");
    ASSERT_TRUE(line) << daemon.errors();
    const unsigned port = portFromStartLine(*line);
    const unsigned metricsPort = metricsPortFromStartLine(*line);
    ASSERT_TRUE(daemon.waitForLine("База данных: подключена"));
    EXPECT_EQ(statusLine(httpGet(metricsPort, "/health")), "HTTP/1.1 200 OK");

    {
        std::ofstream filler(disk + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        // Writes 4096-byte blocks, flushing each one, until a write or flush fails, which means
        // the disk is full. The closing brace closes the file and keeps the space it took.
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    std::string health;
    ASSERT_TRUE(eventually([&] {
        // Each try sends a record so the journal actually attempts a write. The result is ignored,
        // since a refused record need not close normally.
        send(port, recordBytes());
        health = httpGet(metricsPort, "/health");
        return statusLine(health) == "HTTP/1.1 503 Service Unavailable";
    })) << health;
    EXPECT_NE(health.find("journal refuses records"), std::string::npos) << health;
    EXPECT_GT(sample(httpGet(metricsPort, "/metrics"), "ferrow_records_not_journaled_total"), 0);

    // Deleting the filler frees the space. The next journaled record must bring /health back to
    // 200.
    fs::remove(disk + "/filler");
    EXPECT_TRUE(eventually([&] {
        send(port, recordBytes());
        health = httpGet(metricsPort, "/health");
        return statusLine(health) == "HTTP/1.1 200 OK";
    })) << health;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitExit(), 0);
}

// Scrapes and broken HTTP by the hundred while records arrive: every record is still stored and
// the endpoint still answers.
TEST(Metrics, FloodOfRequestsLeavesIntakeAlone) {
    const auto address = ServerAddress::fromEnvironment();
    if (!address)
        GTEST_SKIP() << "no PostgreSQL (PGHOST unset)";
    TestDatabase db(*address);
    const ScratchFolder scratch("ferrowd-metrics");
    const DaemonProcess::Setup setup = withMetrics(scratch.path, db, *address);
    {
        DaemonProcess daemon(setup);
        const auto line = daemon.waitForLine("Ip адрес сервера");
        ASSERT_TRUE(line) << daemon.errors();
        const unsigned port = portFromStartLine(*line);
        const unsigned metricsPort = metricsPortFromStartLine(*line);
        ASSERT_TRUE(daemon.waitForLine("База данных: подключена"));

        std::atomic<bool> done{false};
        std::vector<std::thread> flood;
        // Four threads hammer the metrics port until `done`. Adding t to the counter staggers
        // them, so at any moment they are sending different kinds of request.
        for (int t = 0; t < 4; ++t)
            flood.emplace_back([&, t] {
                const std::string junk[] = {"GET /metrics HTTP/1.1\r\n\r\n", "\r\n\r\n", "GET",
                                            std::string(9000, 'x'), "GET /health HTTP/1.1\r\n\r\n"};
                for (int i = 0; !done; ++i) {
                    // One iteration in five is a real scrape; the rest send junk[1] to junk[4] and
                    // leave without reading.
                    if ((i + t) % 5 == 0)
                        httpGet(metricsPort, "/metrics");
                    else
                        rawExchange(metricsPort, junk[(i + t) % 5]);
                }
            });
        int sent = 0;
        for (int n = 0; n < 200; ++n) {
            RecordValues values = kPerson;
            values[8] = "flood " + std::to_string(n);
            // Each record has its own SendData, "flood 0" to "flood 199". All 200 rows in `value`
            // therefore means no record was lost or merged.
            sent += send(port, recordBytes(values)) ? 1 : 0;
        }
        // Set only after the last record is sent, so the flood lasts for the whole intake. The
        // threads are joined before anything is checked.
        done = true;
        for (auto& t : flood)
            t.join();
        EXPECT_EQ(sent, 200);
        EXPECT_TRUE(eventually([&] { return db.count("value") == 200; })) << daemon.output();
        const std::string health = httpGet(metricsPort, "/health");
        EXPECT_EQ(health.substr(0, health.find("\r\n")), "HTTP/1.1 200 OK");
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.waitExit(), 0) << "ferrowd did not survive the flood";
    }
}

// --- the command line ---

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    bool valid;
    // An empty host means the case expects no metrics option at all; `metricsPort` is then not
    // compared.
    std::string metricsHost;
    unsigned metricsPort;
    friend void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }
};

class StartOptionsParse : public testing::TestWithParam<OptionCase> {};

TEST_P(StartOptionsParse, AcceptsOrNames) {
    const OptionCase& c = GetParam();
    // Every rejected command line must surface as std::invalid_argument, not as any other
    // exception or a silent default.
    if (!c.valid) {
        EXPECT_THROW(StartOptions::parse(c.args), std::invalid_argument);
        return;
    }
    const StartOptions options = StartOptions::parse(c.args);
    if (c.metricsHost.empty()) {
        EXPECT_FALSE(options.metrics);
    } else {
        ASSERT_TRUE(options.metrics);
        EXPECT_EQ(options.metrics->host, c.metricsHost);
        EXPECT_EQ(options.metrics->port, c.metricsPort);
    }
}

// IPv6 hosts need brackets, and the brackets are stripped from the parsed host: "[::1]:9187" gives
// "::1". Both "--metrics value" and "--metrics=value" are accepted, and port 65536 is out of
// range.
INSTANTIATE_TEST_SUITE_P(
    Metrics, StartOptionsParse,
    testing::Values(
        OptionCase{"none", {}, true, "", 0},
        OptionCase{
            "connect_and_metrics", {"--connect", "--metrics", "127.0.0.1:9187"}, true, "127.0.0.1", 9187},
        OptionCase{"metrics_with_equals", {"--metrics=0.0.0.0:80"}, true, "0.0.0.0", 80},
        OptionCase{"ipv6_in_brackets", {"--metrics", "[::1]:9187"}, true, "::1", 9187},
        OptionCase{"ipv6_without_brackets", {"--metrics", "::1:9187"}, false, "", 0},
        OptionCase{"no_port", {"--metrics", "127.0.0.1"}, false, "", 0},
        OptionCase{"port_too_big", {"--metrics", "127.0.0.1:65536"}, false, "", 0},
        OptionCase{"port_not_a_number", {"--metrics", "127.0.0.1:http"}, false, "", 0},
        OptionCase{"metrics_without_value", {"--metrics"}, false, "", 0},
        OptionCase{"unknown", {"--verbose"}, false, "", 0},
        OptionCase{"health_max_hold", {"--health-max-hold", "60", "--metrics", "[::]:9187"}, true, "::", 9187},
        OptionCase{"health_max_hold_not_a_number", {"--health-max-hold", "soon"}, false, "", 0}),
    [](const testing::TestParamInfo<OptionCase>& info) { return info.param.name; });
