// The shipped unit file: accepted by systemd's own checker, and its command line, run under a
// notify socket of the test's own, says READY once it serves and pings the watchdog.
#include "DaemonProcess.h"
#include "ScratchFolder.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/un.h>

using namespace ferrow::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

std::string unitText() {
    std::ifstream file(FERROWD_UNIT);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string unitValue(const std::string& unit, const std::string& key) {
    std::smatch match;
    const std::regex line("(^|\n)" + key + "=([^\n]*)");
    return std::regex_search(unit, match, line) ? match[2].str() : std::string();
}

// The unit with its program path pointing at this build's ferrowd.
std::string unitForThisBuild() {
    return std::regex_replace(unitText(), std::regex("/usr/bin/ferrowd"), std::string(FERROWD));
}

} // namespace

TEST(SystemdUnit, PassesSystemdAnalyzeVerify) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    const ScratchFolder folder("ferrowd-unit");
    const std::string unit = folder.path.string() + "/ferrowd.service";
    std::ofstream(unit) << unitForThisBuild();
    const std::string command =
        "systemd-analyze verify " + unit + " > " + folder.path.string() + "/verify.log 2>&1";
    const int status = std::system(command.c_str());
    std::ifstream log(folder.path.string() + "/verify.log");
    std::stringstream complaints;
    complaints << log.rdbuf();
    EXPECT_EQ(status, 0) << complaints.str();
    EXPECT_EQ(complaints.str(), "");

    const std::string text = unitText();
    for (const char* setting :
         {"Type=notify", "Restart=on-failure", "AmbientCapabilities=CAP_NET_BIND_SERVICE",
          "NoNewPrivileges=yes", "ProtectSystem=strict", "StateDirectory=ferrowd",
          "WorkingDirectory=%S/ferrowd", "User=ferrowd"})
        EXPECT_NE(text.find(std::string("\n") + setting + "\n"), std::string::npos) << setting;
    EXPECT_FALSE(unitValue(text, "WatchdogSec").empty());
}

TEST(SystemdUnit, CommandLineNotifiesReadyAndPingsTheWatchdog) {
    const ScratchFolder folder("ferrowd-unit");
    std::ofstream(folder.path.string() + "/Settings.ini")
        << "[TCP_IP]\nIP=127.0.0.1\n[TCP_PORT]\nPort=0\n[BASE]\nAddressBase=127.0.0.1\nPortBase=1\n";

    const std::string socketPath = folder.path.string() + "/notify";
    const int notify = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(notify, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

    std::istringstream words(unitValue(unitForThisBuild(), "ExecStart"));
    DaemonProcess::Setup setup;
    for (std::string word; words >> word;)
        setup.argv.push_back(word);
    ASSERT_FALSE(setup.argv.empty());
    setup.folder = folder.path.string();
    setup.setEnv = {{"NOTIFY_SOCKET", socketPath}, {"WATCHDOG_USEC", "200000"}};
    setup.unsetEnv = {"WATCHDOG_PID"};
    DaemonProcess daemon(setup);

    // Collects datagrams until the predicate holds or the deadline passes.
    std::vector<std::string> messages;
    const auto receiveUntil = [&](auto done) {
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!done() && std::chrono::steady_clock::now() < until) {
            pollfd p{notify, POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(notify, buffer, sizeof buffer, 0);
            if (n > 0)
                messages.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return done();
    };
    const auto count = [&](const std::string& what) {
        return std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& m) { return m.find(what) != std::string::npos; });
    };

    ASSERT_TRUE(receiveUntil([&] { return count("READY=1") > 0; })) << daemon.errors();
    // Ready means serving: the listener takes a connection at once.
    const auto line = daemon.waitForLine("Ip адрес сервера", 1s);
    ASSERT_TRUE(line);
    EXPECT_NO_THROW(TestClient(static_cast<std::uint16_t>(portFromStartLine(*line))));
    EXPECT_TRUE(receiveUntil([&] { return count("WATCHDOG=1") >= 3; }));
    EXPECT_EQ(count("READY=1"), 1);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitExit(), 0);
    receiveUntil([&] { return count("STOPPING=1") > 0; });
    EXPECT_EQ(count("STOPPING=1"), 1);
    ::close(notify);
}
