// The shipped unit file: accepted by systemd's own checker, rated as well hardened by it, with a
// system-call filter that lets through every call the program makes; and its command line, run
// under a notify socket of the test's own, says READY once it serves and pings the watchdog.
#include "DaemonProcess.h"
#include "ScratchFolder.h"
#include "TestClient.h"
#include "TestDatabase.h"
#include "TestRecords.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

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

bool haveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A command's standard output and error, and its exit status.
std::pair<int, std::string> run(const std::string& command) {
    const ScratchFolder folder("ferrowd-unit");
    const std::string log = folder.path.string() + "/out.log";
    const int status = std::system((command + " > " + log + " 2>&1").c_str());
    std::ifstream file(log);
    std::stringstream text;
    text << file.rdbuf();
    return {status, text.str()};
}

// What SystemCallFilter= lines allow, resolved against the groups this systemd knows: an allow
// list from the first line, later lines adding to it or (with ~) taking from it, in order.
std::set<std::string> allowedSystemCalls(const std::string& unit) {
    std::map<std::string, std::vector<std::string>> groups;
    std::istringstream listing(run("systemd-analyze syscall-filter").second);
    std::string current;
    for (std::string line; std::getline(listing, line);) {
        if (line.starts_with("@")) {
            current = line;
            continue;
        }
        const auto start = line.find_first_not_of(' ');
        if (current.empty() || start == 0 || start == std::string::npos || line[start] == '#')
            continue;
        groups[current].push_back(line.substr(start));
    }
    std::set<std::string> allowed;
    const std::function<void(const std::string&, bool)> apply = [&](const std::string& item, bool allow) {
        if (item.starts_with("@")) {
            for (const auto& member : groups[item])
                apply(member, allow);
        } else if (allow) {
            allowed.insert(item);
        } else {
            allowed.erase(item);
        }
    };
    std::istringstream lines(unit);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("SystemCallFilter="))
            continue;
        std::string list = line.substr(std::strlen("SystemCallFilter="));
        const bool allow = !list.starts_with("~");
        std::istringstream items(allow ? list : list.substr(1));
        for (std::string item; items >> item;)
            apply(item, allow);
    }
    return allowed;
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

TEST(SystemdUnit, RatedTwoOrBetterBySystemdAnalyzeSecurity) {
    if (!haveProgram("systemd-analyze"))
        GTEST_SKIP() << "systemd-analyze is not installed";
    const ScratchFolder folder("ferrowd-unit");
    const std::string unit = folder.path.string() + "/ferrowd.service";
    std::ofstream(unit) << unitForThisBuild();
    const auto [status, report] = run("systemd-analyze security --offline=true " + unit);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(report, match, std::regex("Overall exposure level for ferrowd.service: ([0-9.]+)")))
        << report;
    EXPECT_LE(std::stod(match[1].str()), 2.0) << report;

    // What the rating takes for granted must not cost the program its work.
    const std::string text = unitText();
    EXPECT_NE(unitValue(text, "RestrictAddressFamilies").find("AF_NETLINK"), std::string::npos);
    EXPECT_TRUE(unitValue(text, "PrivateNetwork").empty());
    EXPECT_TRUE(unitValue(text, "PrivateUsers").empty()) << "port 7 needs the host's CAP_NET_BIND_SERVICE";
    EXPECT_EQ(unitValue(text, "SystemCallErrorNumber"), "EPERM");
    EXPECT_GE(std::stol(unitValue(text, "LimitNOFILE").empty() ? "0" : unitValue(text, "LimitNOFILE")), 65536);
    EXPECT_FALSE(unitValue(text, "MemoryMax").empty());
    EXPECT_FALSE(unitValue(text, "TasksMax").empty());
}

// ferrowd traced through a whole working life (start, a record, a scrape of the metrics, the
// store's connection, SIGTERM): every system call it makes passes the unit's filter. A call the
// filter refuses would fail with EPERM only under systemd, far from any test.
TEST(SystemdUnit, SystemCallFilterLetsThroughEveryCallTheProgramMakes) {
#ifdef FERROW_SANITIZED
    GTEST_SKIP() << "a sanitizer's run time makes calls of its own: traced in the plain build";
#endif
    if (!haveProgram("systemd-analyze") || !haveProgram("strace"))
        GTEST_SKIP() << "needs systemd-analyze and strace";
    const std::set<std::string> allowed = allowedSystemCalls(unitText());
    ASSERT_GT(allowed.size(), 100u) << "the unit has no system-call filter";

    const ScratchFolder folder("ferrowd-unit");
    const auto address = ServerAddress::fromEnvironment();
    std::optional<TestDatabase> db;
    if (address)
        db.emplace(*address);
    std::ofstream(folder.path.string() + "/Settings.ini")
        << "[TCP_IP]\nIP=127.0.0.1\n[TCP_PORT]\nPort=0\n[BASE]\nNameDataBase=" << (db ? db->name() : "none")
        << "\nAddressBase=" << (address ? address->host : "127.0.0.1") << "\nPortBase="
        << (address ? address->port : "1") << "\n";
    const std::string trace = folder.path.string() + "/strace.log";
    DaemonProcess::Setup setup;
    setup.argv = {"/usr/bin/strace", "-f", "-qq", "-o", trace, FERROWD, "--metrics", "127.0.0.1:0"};
    setup.folder = folder.path.string();
    setup.unsetEnv = {"PGPASSWORD", "PGSERVICE", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
    DaemonProcess traced(setup);
    const auto line = traced.waitForLine("Ip адрес сервера");
    ASSERT_TRUE(line) << traced.errors();
    if (db) {
        ASSERT_TRUE(traced.waitForLine("База данных: подключена")) << traced.output();
    }
    {
        TestClient client(static_cast<std::uint16_t>(portFromStartLine(*line)));
        client.send(recordBytes(kPerson));
        EXPECT_TRUE(client.closedWithin(10s));
    }
    if (db) {
        EXPECT_TRUE(eventually([&] { return db->count("value") == 1; }));
    }
    EXPECT_NE(httpGet(metricsPortFromStartLine(*line), "/metrics").find("200 OK"), std::string::npos);

    // strace's child is ferrowd; the signal goes to it, not to the tracer.
    std::ifstream children("/proc/" + std::to_string(traced.pid()) + "/task/" + std::to_string(traced.pid()) +
                           "/children");
    pid_t daemon = 0;
    ASSERT_TRUE(children >> daemon);
    ::kill(daemon, SIGTERM);
    EXPECT_EQ(traced.waitExit(), 0) << traced.errors();

    std::ifstream log(trace);
    std::set<std::string> refused;
    const std::regex call("^[0-9]+ +([a-z0-9_]+)\\(");
    bool sawExecve = false;
    for (std::string entry; std::getline(log, entry);) {
        std::smatch match;
        if (!std::regex_search(entry, match, call))
            continue;
        // The tracer's own execve of ferrowd comes before any filter would be in place.
        if (!sawExecve && match[1] == "execve") {
            sawExecve = true;
            continue;
        }
        if (!allowed.contains(match[1].str()))
            refused.insert(match[1].str());
    }
    EXPECT_TRUE(sawExecve);
    std::string names;
    for (const auto& name : refused)
        names += " " + name;
    EXPECT_TRUE(refused.empty()) << "the unit's filter refuses:" << names;
}

TEST(SystemdUnit, CommandLineNotifiesReadyAndPingsTheWatchdog) {
    const ScratchFolder folder("ferrowd-unit");
    std::ofstream(folder.path.string() + "/Settings.ini")
        << "[TCP_IP]\nIP=127.0.0.1\n[TCP_PORT]\nPort=0\n[BASE]\nAddressBase=127.0.0.1\nPortBase=1\n";

    NotifySocket notify(folder.path.string() + "/notify");

    std::istringstream words(unitValue(unitForThisBuild(), "ExecStart"));
    DaemonProcess::Setup setup;
    for (std::string word; words >> word;)
        setup.argv.push_back(word);
    ASSERT_FALSE(setup.argv.empty());
    setup.folder = folder.path.string();
    setup.setEnv = {{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "200000"}};
    setup.unsetEnv = {"WATCHDOG_PID"};
    DaemonProcess daemon(setup);

    const auto receiveUntil = [&](auto done) { return notify.receiveUntil(done); };
    const auto count = [&](const std::string& what) { return notify.count(what); };

    ASSERT_TRUE(receiveUntil([&] { return count("READY=1") > 0; })) << daemon.errors();
    // Ready means serving: the listener takes a connection at once.
    const auto line = daemon.waitForLine("Ip адрес сервера", 1s);
    ASSERT_TRUE(line);
    EXPECT_NO_THROW(TestClient(static_cast<std::uint16_t>(portFromStartLine(*line))));
    EXPECT_TRUE(receiveUntil([&] { return count("WATCHDOG=1") >= 3; }));
    EXPECT_EQ(count("READY=1"), 1u);

    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitExit(), 0);
    receiveUntil([&] { return count("STOPPING=1") > 0; });
    EXPECT_EQ(count("STOPPING=1"), 1u);
}
