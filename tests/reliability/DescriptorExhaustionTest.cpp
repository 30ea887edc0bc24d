// A listener that runs out of file descriptors: a child process with a low open-file limit is
// flooded with connections. It must stay up, must not spin while accept keeps failing, and must
// serve normally once the flood is gone.
#include "DataModuleTCPServer.h"
#include "FaultSupport.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>

namespace ferrow::test {
namespace {

constexpr rlim_t kChildLimit = 64;
constexpr std::size_t kFlood = 300; // more than enough to use up kChildLimit

// The child: a listener under a hard descriptor limit that reports its port, then one byte per
// logged record, on `report`; it ends when `control` reaches end of file (the parent is done or
// gone).
[[noreturn]] void runChild(int report, int control) {
    const rlimit limit{kChildLimit, kChildLimit};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        _exit(2);
    try {
        TdmTCPServer server([report](std::string) { (void)!::write(report, "L", 1); }, {});
        server.AddIPAndPort("127.0.0.1", "0");
        const std::uint16_t port = server.listeningPorts()[1];
        if (::write(report, &port, sizeof port) != sizeof port)
            _exit(3);
        char byte;
        while (::read(control, &byte, 1) > 0) {
        }
    } catch (const std::exception&) {
        _exit(4);
    }
    _exit(0); // skips the parent's test framework state that the fork copied
}

// CPU time (user and system) that a process has used, in clock ticks.
long cpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2)); // the name may hold blanks
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stol(field);
        if (i == 15)
            stime = std::stol(field);
    }
    return utime + stime;
}

std::size_t openDescriptors(pid_t pid) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Reads exactly `size` bytes from a pipe within the deadline.
bool readWithin(int fd, void* data, std::size_t size, std::chrono::milliseconds deadline = kDeadline) {
    auto* out = static_cast<char*>(data);
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (size > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return false;
        const ssize_t n = ::read(fd, out, size);
        if (n <= 0)
            return false;
        out += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

TEST(ReliabilityDescriptorExhaustion, ListenerSurvivesDoesNotSpinAndServesAfterTheFlood) {
    int report[2], control[2];
    ASSERT_EQ(::pipe(report), 0);
    ASSERT_EQ(::pipe(control), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        ::close(control[1]);
        runChild(report[1], control[0]);
    }
    ::close(report[1]);
    ::close(control[0]);
    struct Reap { // ends the child on every way out of the test
        pid_t pid;
        int control;
        ~Reap() {
            if (control >= 0)
                ::close(control);
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    } reap{child, control[1]};

    std::uint16_t port = 0;
    ASSERT_TRUE(readWithin(report[0], &port, sizeof port)) << "the child did not start its listener";
    char logged;
    ASSERT_TRUE(sendRecord(port, person("{DE5C0000-0000-4000-8000-000000000001}", "before")));
    ASSERT_TRUE(readWithin(report[0], &logged, 1));

    // Connections one at a time until the child has no descriptor left, then a crowd more that
    // wait in the listen queue and behind it.
    std::list<RawSocket> flood;
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (openDescriptors(child) < kChildLimit) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the child never ran out of descriptors";
        ASSERT_LT(flood.size(), kFlood);
        flood.emplace_back();
        ASSERT_TRUE(flood.back().connect(port, false));
        pollfd p{flood.back().fd(), POLLOUT, 0};
        ::poll(&p, 1, 100);
    }
    for (std::size_t i = 0; i < 50; ++i) {
        flood.emplace_back();
        ASSERT_TRUE(flood.back().connect(port, false));
    }

    // While accept keeps failing, the listener pauses between tries instead of spinning: over a
    // window of two seconds it uses far less than one core. (A spinning accept loop burns the
    // whole window.)
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    const long before = cpuTicks(child);
    const auto windowStart = std::chrono::steady_clock::now();
    ::poll(nullptr, 0, 2000);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - windowStart).count();
    const double cpu = double(cpuTicks(child) - before) / double(ticksPerSecond);
    EXPECT_LT(cpu, 0.5 * wall) << "the listener spun while out of descriptors: " << cpu << " s of CPU in " << wall
                               << " s";
    ASSERT_EQ(::waitpid(child, nullptr, WNOHANG), 0) << "the child died under the flood";

    flood.clear();
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(sendRecord(port, person("{DE5C0000-0000-4000-8000-000000000001}", "after")));
        EXPECT_TRUE(readWithin(report[0], &logged, 1)) << "record " << i << " after the flood was not logged";
    }

    // An orderly end: the child's listener stops and the process exits cleanly.
    ::close(reap.control);
    reap.control = -1;
    int status = 0;
    ASSERT_TRUE(waitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }));
    reap.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(report[0]);
}

} // namespace
} // namespace ferrow::test
