// bench-restart: the network dialog's restart (watcher off, server off, AddIPAndPort) timed while
// a number of clients hold connections in the middle of a record and a flood of senders keeps
// records coming. Switching off must close them all and return only when every handler ended.

#include "BenchSupport.h"
#include "DataModuleTCPServer.h"
#include "IpWatch.h"
#include "RecordSender.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace ferrow;
using Clock = std::chrono::steady_clock;

namespace {

using namespace ferrow::bench;

double millis(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}



// A port that nothing listens on now; the listener's second binding takes it with address reuse.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A client that has sent the first four lines of a record and waits, so its handler is busy.
class HalfSentClient {
public:
    explicit HalfSentClient(std::uint16_t port) : m_fd(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        const std::string text = RecordSender::recordText(RecordSender::defaultValues(), false);
        std::size_t end = 0;
        for (int line = 0; line < 4; ++line)
            end = text.find('\n', end) + 1;
        m_connected = ::send(m_fd, text.data(), end, MSG_NOSIGNAL) == static_cast<ssize_t>(end);
    }
    ~HalfSentClient() { ::close(m_fd); }
    HalfSentClient(const HalfSentClient&) = delete;
    HalfSentClient& operator=(const HalfSentClient&) = delete;
    bool connected() const { return m_connected; }

private:
    int m_fd;
    bool m_connected = false;
};

} // namespace

int main(int argc, char** argv) {
    std::size_t busy = 200, flood = 64;
    int restarts = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--busy" && i + 1 < argc)
            busy = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--flood" && i + 1 < argc)
            flood = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--restarts" && i + 1 < argc)
            restarts = std::max(1, std::atoi(argv[++i]));
        else {
            std::printf("Usage: bench-restart [--busy N] [--flood N] [--restarts N]\n"
                        "  --busy: clients held in the middle of a record (200)\n"
                        "  --flood: senders sending records all the while (64)\n");
            return arg == "--help" ? 0 : 2;
        }
    }
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);

    std::atomic<std::size_t> logged{0};
    TdmTCPServer server([&](std::string) { ++logged; }, {});
    const std::string port = std::to_string(freePort());
    server.AddIPAndPort("127.0.0.1", port);
    const std::uint16_t clientPort = server.listeningPorts()[1];

    // Senders that keep records coming; a connection refused while the server is off ends a
    // sender's run, and the loop starts the next one.
    std::atomic<bool> stop{false};
    std::thread senders([&] {
        while (!stop) {
            RecordSender::Options options;
            options.port = clientPort;
            options.records = 1000000;
            options.connections = flood;
            options.timeoutSeconds = 5;
            if (flood == 0 || RecordSender(options).run().delivered == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    std::printf("bench-restart: %zu clients in the middle of a record, %zu senders flooding, %d restarts\n",
                busy, flood, restarts);
    std::printf("%4s %10s %10s %10s %10s %10s\n", "run", "handlers", "off ms", "on ms", "total ms", "left");
    std::vector<double> totals;
    bool allEnded = true;
    std::size_t fewestHandlers = SIZE_MAX;
    for (int run = 0; run < restarts; ++run) {
        // Hold the busy clients, a few at a time so the listen queue of 15 never overflows.
        std::vector<std::unique_ptr<HalfSentClient>> clients;
        while (clients.size() < busy) {
            auto client = std::make_unique<HalfSentClient>(clientPort);
            if (!client->connected())
                continue;
            clients.push_back(std::move(client));
            if (clients.size() % 10 == 0)
                waitUntil([&] { return server.openConnections() >= clients.size(); },
                          std::chrono::seconds(5));
        }
        waitUntil([&] { return server.openConnections() >= busy; }, std::chrono::seconds(5));
        // Restart only while the flood is flowing again.
        const std::size_t before = logged;
        const bool flowing =
            flood == 0 || waitUntil([&] { return logged >= before + 200; }, std::chrono::seconds(10));
        if (!flowing)
            std::fprintf(stderr, "  the senders' records were not flowing before restart %d\n", run + 1);
        const std::size_t handlers = server.openConnections();
        fewestHandlers = std::min(fewestHandlers, handlers);

        const auto t0 = Clock::now();
        server.IdIPWatch().setActive(false);
        server.setActive(false);
        const auto t1 = Clock::now();
        const std::size_t left = server.openConnections();
        server.AddIPAndPort("127.0.0.1", port);
        const auto t2 = Clock::now();

        allEnded = allEnded && left == 0;
        totals.push_back(millis(t0, t2));
        std::printf("%4d %10zu %10.1f %10.1f %10.1f %10zu\n", run + 1, handlers, millis(t0, t1),
                    millis(t1, t2), millis(t0, t2), left);
        std::fflush(stdout);
    }
    stop = true;
    server.setActive(false);
    senders.join();
    const double longest = *std::max_element(totals.begin(), totals.end());
    std::printf("median %.1f ms, longest %.1f ms; every handler ended when switching off returned: %s; "
                "%zu records logged meanwhile\n",
                median(totals), longest, allEnded ? "yes" : "NO", logged.load());
    std::printf("RESULT restart_median_ms %.1f\nRESULT restart_longest_ms %.1f\nRESULT restart_all_ended %s\n"
                "RESULT restart_handlers %zu\n",
                median(totals), longest, allEnded ? "yes" : "no", fewestHandlers);
    return 0;
}
