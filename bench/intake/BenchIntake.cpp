// Throughput of the listener with the store closed, against a reference server that only reads
// nine lines and closes, both measured in the same run with the same sender; then the memory
// that 10,000 idle connections cost, and the rate of other senders with and without them.
#include "BenchSupport.h"
#include "DataModuleTCPServer.h"
#include "Platform.h"
#include "RecordSender.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/use_awaitable.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ferrow::bench;

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// The least a server can do per record: read nine lines with the same bound and close. Same
// listen queue (the system's longest) and number of threads as the listener.
class ReferenceServer {
public:
    explicit ReferenceServer(std::size_t threads)
        : m_acceptor(m_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        m_acceptor.listen(ferrow::Platform::listenQueueLimit());
        m_acceptor.non_blocking(true);
        asio::co_spawn(m_io, accept(), asio::detached);
        for (std::size_t i = 0; i < threads; ++i)
            m_threads.emplace_back([this] { m_io.run(); });
    }
    ~ReferenceServer() {
        m_io.stop();
        for (auto& t : m_threads)
            t.join();
    }
    std::uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    asio::awaitable<void> accept() {
        for (;;) {
            tcp::socket socket = co_await m_acceptor.async_accept(asio::use_awaitable);
            asio::co_spawn(m_io, serve(std::move(socket)), asio::detached);
            // Take what is already queued, as the listener does, so that both are measured with
            // the same accepting.
            for (;;) {
                std::error_code ec;
                tcp::socket next(m_io);
                m_acceptor.accept(next, ec);
                if (ec)
                    break;
                asio::co_spawn(m_io, serve(std::move(next)), asio::detached);
            }
        }
    }
    static asio::awaitable<void> serve(tcp::socket socket) {
        std::string buffer;
        try {
            for (int line = 0; line < 9; ++line) {
                const std::size_t n = co_await asio::async_read_until(
                    socket, asio::dynamic_buffer(buffer, 16385), '\n', asio::use_awaitable);
                buffer.erase(0, n);
            }
        } catch (const std::exception&) {
        }
        std::error_code ec;
        socket.close(ec);
    }

    asio::io_context m_io;
    tcp::acceptor m_acceptor;
    std::vector<std::thread> m_threads;
};

double send(std::uint16_t port, std::size_t records, std::size_t connections) {
    ferrow::RecordSender::Options options;
    options.port = port;
    options.records = records;
    options.connections = connections;
    const auto result = ferrow::RecordSender(options).run();
    if (result.failed)
        std::fprintf(stderr, "  %zu records failed: %s\n", result.failed, result.firstError.c_str());
    return result.perSecond();
}

long rssBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Connection attempts the system dropped because a listen queue was full (Linux counter).
long listenOverflows() {
    std::ifstream netstat("/proc/net/netstat");
    std::string names, values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream n(names), v(values);
        std::string name, value;
        while (n >> name && v >> value)
            if (name == "ListenOverflows")
                return std::stol(value);
    }
    return 0;
}

long heapBytes() {
    return static_cast<long>(mallinfo2().uordblks);
}

int connectIdle(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void throughput(int runs, const std::vector<std::size_t>& counts) {
    std::printf("Throughput, store closed (records/s, median of %d runs; one connection per record;\n"
                "ratio = listener / reference of the medians; pair ratio = median of each run's ratio;\n"
                "of 8 = the listener's median against its own at 8 senders; CPU = this process's CPU\n"
                "time per record, senders included, in us (medians); both servers listen with the\n"
                "system's longest queue, %d)\n",
                runs, ferrow::Platform::listenQueueLimit());
    std::printf("%8s %12s %12s %8s %11s %16s %8s %8s %8s\n", "senders", "reference", "listener", "ratio",
                "pair ratio", "queue overflows", "of 8", "ref CPU", "CPU");
    const std::size_t threads = ferrow::TdmTCPServer([](std::string) {}, {}).threadCount();
    double atEight = 0;
    for (const std::size_t senders : counts) {
        // About half a second a run at least, and ten records for every sender, so that a run is
        // not just its start and one stall of the shared machine does not decide it.
        const std::size_t records = senders == 1 ? 4000 : std::max<std::size_t>(10000, 10 * senders);
        std::vector<double> reference, listener, referenceCpu, listenerCpu;
        const long overflows = listenOverflows();
        for (int run = 0; run < runs; ++run) {
            // Alternate the order so that drift on a shared machine hits both alike.
            for (int which = 0; which < 2; ++which) {
                const bool ours = (run + which) % 2 == 0;
                const double cpu0 = processCpuUs();
                if (ours) {
                    std::atomic<std::size_t> logged{0};
                    ferrow::TdmTCPServer server([&](std::string) { ++logged; }, {});
                    server.AddIPAndPort("127.0.0.1", "0");
                    listener.push_back(send(server.listeningPorts()[1], records, senders));
                    listenerCpu.push_back((processCpuUs() - cpu0) / records);
                } else {
                    ReferenceServer server(threads);
                    reference.push_back(send(server.port(), records, senders));
                    referenceCpu.push_back((processCpuUs() - cpu0) / records);
                }
            }
        }
        // Each run measures both servers back to back: the median of those pairs' ratios is the
        // figure least moved by load that comes and goes on the machine.
        std::vector<double> pairs;
        for (std::size_t i = 0; i < listener.size(); ++i)
            pairs.push_back(listener[i] / reference[i]);
        const double ref = median(reference), ours = median(listener);
        if (senders == 8)
            atEight = ours;
        char ofEight[16] = "-";
        if (atEight > 0)
            std::snprintf(ofEight, sizeof ofEight, "%.1f%%", 100 * ours / atEight);
        std::printf("%8zu %12.0f %12.0f %7.1f%% %10.1f%% %16ld %8s %8.1f %8.1f\n", senders, ref, ours,
                    100 * ours / ref, 100 * median(pairs), listenOverflows() - overflows, ofEight,
                    median(referenceCpu), median(listenerCpu));
        std::fflush(stdout);
    }
}

// A child process holds the client ends, so that the open-file limit applies to each side
// separately and the parent's memory shows the server's cost alone. After every batch of a
// hundred it waits for the parent's go-ahead, which keeps within any listen queue.
class IdleClients {
public:
    IdleClients(std::uint16_t port, std::size_t count) {
        int toChild[2], toParent[2];
        if (::pipe(toChild) != 0 || ::pipe(toParent) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            std::vector<int> fds;
            fds.reserve(count);
            char go = 0;
            while (fds.size() < count) {
                const int fd = connectIdle(port);
                if (fd < 0)
                    break;
                fds.push_back(fd);
                if (fds.size() % 100 == 0 || fds.size() == count) {
                    const std::uint32_t opened = fds.size();
                    if (::write(toParent[1], &opened, sizeof opened) != sizeof opened ||
                        ::read(toChild[0], &go, 1) != 1)
                        ::_exit(1);
                }
            }
            const std::uint32_t done = 0xFFFFFFFF;
            (void)!::write(toParent[1], &done, sizeof done);
            (void)!::read(toChild[0], &go, 1); // hold until the parent says so
            ::_exit(0);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        m_toChild = toChild[1];
        m_fromChild = toParent[0];
    }
    ~IdleClients() {
        release();
        ::close(m_toChild);
        ::close(m_fromChild);
    }
    // The number the child has opened so far, or nothing once it has finished.
    std::optional<std::size_t> next() {
        std::uint32_t opened = 0;
        if (::read(m_fromChild, &opened, sizeof opened) != sizeof opened || opened == 0xFFFFFFFF)
            return std::nullopt;
        return opened;
    }
    void proceed() { (void)!::write(m_toChild, "g", 1); }
    void release() {
        if (m_pid > 0) {
            proceed();
            ::waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_toChild = -1, m_fromChild = -1;
};

// Opens the crowd through the child and waits until the server holds every connection of it.
std::size_t openCrowd(IdleClients& clients, const ferrow::TdmTCPServer& server) {
    std::size_t opened = 0;
    while (auto n = clients.next()) {
        opened = *n;
        waitUntil([&] { return server.openConnections() >= opened; });
        clients.proceed();
    }
    waitUntil([&] { return server.openConnections() >= opened; });
    return server.openConnections();
}

void idleConnections(std::size_t count, int runs) {
    std::printf("\nIdle connections held by the listener while records flow\n");
    // The same 8 senders against a server that holds the crowd and against one that does not,
    // alternating which comes first: the load of a shared machine drifts more within a minute
    // than the effect asked about. Each run has a fresh server, so that no run's records meet
    // the TIME_WAIT entries that an earlier run left on the same port.
    constexpr std::size_t kRecords = 10000;
    long heapPer = 0, rssPer = 0, overflows = 0;
    std::size_t held = 0, stillHeld = 0;
    std::vector<double> with, without, pairs, cpuWith, cpuWithout;
    for (int run = 0; run < runs; ++run) {
        ferrow::TdmTCPServer server([](std::string) {}, {});
        server.AddIPAndPort("127.0.0.1", "0");
        // Records go through binding 1 and the idle crowd through binding 2.
        const std::uint16_t records = server.listeningPorts()[0], crowdPort = server.listeningPorts()[1];
        send(records, 2000, 8); // warms up threads and allocator
        double withRate = 0, withoutRate = 0;
        for (int which = 0; which < 2; ++which) {
            const bool crowd = (run + which) % 2 == 1;
            if (!crowd) {
                const double cpu0 = processCpuUs();
                withoutRate = send(records, kRecords, 8);
                cpuWithout.push_back((processCpuUs() - cpu0) / kRecords);
                continue;
            }
            malloc_trim(0);
            const long heap0 = heapBytes(), rss0 = rssBytes();
            IdleClients clients(crowdPort, count);
            held = openCrowd(clients, server);
            if (run == 0) { // the crowd's cost, from the first time it is held
                heapPer = (heapBytes() - heap0) / long(held);
                rssPer = (rssBytes() - rss0) / long(held);
            }
            const long before = listenOverflows();
            const double cpu0 = processCpuUs();
            withRate = send(records, kRecords, 8);
            cpuWith.push_back((processCpuUs() - cpu0) / kRecords);
            overflows += listenOverflows() - before;
            // A record's connection may still be ending; the idle ones are what counts.
            waitUntil([&] { return server.openConnections() <= held; }, std::chrono::seconds(5));
            stillHeld = server.openConnections();
            clients.release();
            waitUntil([&] { return server.openConnections() == 0; }, std::chrono::seconds(60));
        }
        with.push_back(withRate);
        without.push_back(withoutRate);
        pairs.push_back(withRate / withoutRate);
    }

    std::printf("  connections held:        %zu of %zu (still %zu after the records below)\n", held, count,
                stillHeld);
    std::printf("  heap in use, per conn.:  %ld bytes\n", heapPer);
    std::printf("  RSS growth, per conn.:   %ld bytes (limit 4096)\n", rssPer);
    std::printf("  records/s alongside:     %.0f (%.0f without them; medians of %d alternating runs of %zu "
                "records; %ld queue overflows)\n",
                median(with), median(without), runs, kRecords, overflows);
    std::printf("  per run, with / without:");
    for (std::size_t i = 0; i < pairs.size(); ++i)
        std::printf(" %.0f/%.0f", with[i], without[i]);
    std::printf("\n  median of the per-run ratios: %.1f %%\n", 100 * median(pairs));
    // CPU time moves less than the rate with the machine's other work: it counts only what this
    // process did, senders and server together.
    std::printf("  CPU per record, with / without: %.1f / %.1f us (medians)\n", median(cpuWith),
                median(cpuWithout));

    // Switching off with the crowd held.
    ferrow::TdmTCPServer server([](std::string) {}, {});
    server.AddIPAndPort("127.0.0.1", "0");
    IdleClients clients(server.listeningPorts()[1], count);
    openCrowd(clients, server);
    const auto stopStart = Clock::now();
    server.setActive(false);
    const double stopMs = std::chrono::duration<double, std::milli>(Clock::now() - stopStart).count();
    std::printf("  switching off with them: %.0f ms\n", stopMs);
    clients.release();
    std::printf("RESULT idle_with %.0f\nRESULT idle_without %.0f\nRESULT idle_ratio %.3f\n", median(with),
                median(without), median(pairs));
    std::printf("RESULT idle_cpu_with_us %.1f\nRESULT idle_cpu_without_us %.1f\n", median(cpuWith),
                median(cpuWithout));
}

} // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::size_t idle = 10000;
    bool idleOnly = false;
    std::vector<std::size_t> senders = {1, 8, 64, 256, 1000};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--idle" && i + 1 < argc)
            idle = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--idle-only")
            idleOnly = true;
        else if (arg == "--senders" && i + 1 < argc) {
            senders.clear();
            std::istringstream list(argv[++i]);
            for (std::string count; std::getline(list, count, ',');)
                senders.push_back(std::max<std::size_t>(1, std::strtoul(count.c_str(), nullptr, 10)));
        } else {
            std::printf(
                "Usage: bench-intake [--runs N] [--idle COUNT] [--idle-only] [--senders 1,8,64,256,1000]\n");
            return arg == "--help" ? 0 : 2;
        }
    }
    // The server's end of every idle connection lives in this process.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_max < idle + 1024) {
        std::fprintf(stderr, "the open-file limit %lu is too low for %zu idle connections\n",
                     static_cast<unsigned long>(limit.rlim_max), idle);
        return 1;
    }
    if (!idleOnly)
        throughput(runs, senders);
    if (idle > 0)
        idleConnections(idle, runs);
    return 0;
}
