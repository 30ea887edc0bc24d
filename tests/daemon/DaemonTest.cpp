// ferrowd as an operator's service manager runs it: a folder of its own, a real PostgreSQL,
// signals, and the metrics a monitoring system scrapes.
#include "ClientStream.h"
#include "DaemonProcess.h"
#include "ScratchFolder.h"
#include "TestClient.h"
#include "TestDatabase.h"
#include "TestRecords.h"
#include "ThrowawayCluster.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

using namespace ferrow;
using namespace ferrow::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A fresh working folder, removed at the end, with the daemon's files named within it.
class Folder {
public:
    std::string path() const { return m_scratch.path.string(); }
    std::string operator/(const std::string& name) const { return path() + "/" + name; }
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(*this / name) << text;
    }

private:
    ScratchFolder m_scratch{"ferrowd-test"};
};

std::string settingsFor(const ServerAddress& server, const std::string& database,
                        const std::string& port = "0") {
    return "[TCP_IP]\r\nIP=127.0.0.1\r\n[TCP_PORT]\r\nPort=" + port +
           "\r\n[BASE]\r\nNameDataBase=" + database + "\r\nAddressBase=" + server.host +
           "\r\nPortBase=" + server.port + "\r\n";
}

// Settings whose database is never there (port 1): records wait in the journal.
const char* const kNoDatabase =
    "[TCP_IP]\nIP=127.0.0.1\n[TCP_PORT]\nPort=0\n[BASE]\nAddressBase=127.0.0.1\nPortBase=1\n";

DaemonProcess::Setup daemonIn(const Folder& folder, std::vector<std::string> extra = {}) {
    DaemonProcess::Setup setup;
    setup.argv = {FERROWD};
    setup.argv.insert(setup.argv.end(), extra.begin(), extra.end());
    setup.folder = folder.path();
    // The login comes from PGUSER and, where a test says so, the password file; a password in the
    // test's own environment must not stand in for it.
    setup.unsetEnv = {"PGPASSWORD", "PGSERVICE", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"};
    return setup;
}

// A record with the run's GUID whose SendData says which one it is.
RecordValues numbered(int n) {
    RecordValues values = kPerson;
    values[8] = "record " + std::to_string(n);
    return values;
}

bool send(unsigned port, const RecordValues& values) {
    try {
        TestClient client(static_cast<std::uint16_t>(port));
        client.send(recordBytes(values));
        return client.closedWithin(10s);
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<ServerAddress> server() {
    return ServerAddress::fromEnvironment();
}

} // namespace

// --- start-up refusals: a clear message, a distinct exit code, no server left running ---

struct Refusal {
    const char* name;
    std::function<void(const Folder&, std::vector<std::string>& args)> prepare;
    int exitCode;
    const char* message;
    friend void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }
};

class DaemonRefusesToStart : public testing::TestWithParam<Refusal> {};

TEST_P(DaemonRefusesToStart, WithAMessageAndExitCode) {
    Folder folder;
    std::vector<std::string> args;
    // Holds a port for the cases that need one taken.
    const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(taken, 1), 0);
    ::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string takenPort = std::to_string(ntohs(address.sin_port));
    folder.write("taken-port", takenPort);

    GetParam().prepare(folder, args);
    DaemonProcess daemon(daemonIn(folder, args));
    const auto code = daemon.waitExit();
    ::close(taken);
    ASSERT_TRUE(code) << "ferrowd kept running: " << daemon.output();
    EXPECT_EQ(*code, GetParam().exitCode) << daemon.errors();
    EXPECT_NE(daemon.errors().find(GetParam().message), std::string::npos) << daemon.errors();
    EXPECT_EQ(daemon.output().find("База данных"), std::string::npos) << "it reported a running store";
}

INSTANTIATE_TEST_SUITE_P(
    Daemon, DaemonRefusesToStart,
    testing::Values(Refusal{"settings_not_readable",
                            [](const Folder& f, auto&) { fs::create_directory(f / "Settings.ini"); }, 78,
                            "Settings.ini cannot be read"},
                    Refusal{
                        "port_not_a_number",
                        [](const Folder& f, auto&) { f.write("Settings.ini", "[TCP_PORT]\nPort=seven\n"); },
                        78, "Port='seven' is not a port number"},
                    Refusal{"port_in_use",
                            [](const Folder& f, auto&) {
                                std::string port;
                                std::ifstream(f / "taken-port") >> port;
                                f.write("Settings.ini",
                                        "[TCP_IP]\nIP=127.0.0.1\n[TCP_PORT]\nPort=" + port + "\n");
                            },
                            69, "cannot listen on port"},
                    Refusal{"metrics_port_in_use",
                            [](const Folder& f, auto& args) {
                                std::string port;
                                std::ifstream(f / "taken-port") >> port;
                                f.write("Settings.ini", "[TCP_IP]\nIP=127.0.0.1\n[TCP_PORT]\nPort=0\n");
                                args = {"--metrics", "127.0.0.1:" + port};
                            },
                            69, "metrics endpoint: cannot listen on 127.0.0.1:"},
                    Refusal{"journal_folder_not_writable",
                            [](const Folder& f, auto&) {
                                f.write("Settings.ini", "[TCP_IP]\nIP=127.0.0.1\n[TCP_PORT]\nPort=0\n");
                                f.write("Journal", "a file where the journal's folder belongs");
                            },
                            73, "cannot write to the folder"},
                    Refusal{"unknown_option", [](const Folder&, auto& args) { args = {"--conect"}; }, 64,
                            "unknown option '--conect'"}),
    [](const testing::TestParamInfo<Refusal>& info) { return info.param.name; });

// The write test at start-up makes its file afresh: links planted at its name, one to a file that
// exists and one to a name that does not, are removed without the files they name being touched.
TEST(Daemon, WriteTestFollowsNoPlantedLink) {
    Folder folder;
    folder.write("Settings.ini", kNoDatabase);
    folder.write("precious", "precious");
    fs::create_directory(folder / "Journal");
    fs::create_symlink(folder / "precious", folder / "Journal/.ferrowd-write-test");
    fs::create_symlink(folder / "made-through-a-link", folder / ".ferrowd-write-test");
    DaemonProcess daemon(daemonIn(folder));
    ASSERT_TRUE(daemon.waitForLine("Ip адрес сервера")) << daemon.errors();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitExit(), 0);
    std::string text;
    std::getline(std::ifstream(folder / "precious"), text);
    EXPECT_EQ(text, "precious");
    EXPECT_FALSE(fs::exists(folder / "made-through-a-link"));
    for (const char* probe : {".ferrowd-write-test", "Journal/.ferrowd-write-test"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / probe))) << probe;
}

// Without Settings.ini the program's defaults hold, port 7 among them: only a process allowed to
// bind low ports (root here, the unit's capability in service) gets it.
TEST(Daemon, MissingSettingsMeansTheDefaultPort) {
    Folder folder;
    DaemonProcess daemon(daemonIn(folder));
    if (::geteuid() == 0) {
        const auto line = daemon.waitForLine("Ip адрес сервера");
        ASSERT_TRUE(line) << daemon.errors();
        EXPECT_EQ(portFromStartLine(*line), 7u);
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.waitExit(), 0);
    } else {
        EXPECT_EQ(daemon.waitExit(), 69);
        EXPECT_NE(daemon.errors().find("cannot listen on port 7"), std::string::npos) << daemon.errors();
    }
}

// --- the road of a record, unattended ---

// ferrowd started again in the folder stores what its journal kept; then every promised record
// is there exactly once, and nothing is there twice. A batch that the last stop cut off in its
// COMMIT is settled first, which on a loaded machine can take a while (the orphaned backend
// ended, then asked again): the run's output tells.
void expectEachStoredOnceAfterARestart(const Folder& folder, TestDatabase& db,
                                       const std::vector<std::string>& promised) {
    DaemonProcess again(daemonIn(folder));
    ASSERT_TRUE(again.waitForLine("Ip адрес сервера")) << again.errors();
    EXPECT_TRUE(eventually([&] { return std::size_t(db.count("value")) >= promised.size(); }, 90s))
        << db.count("value") << " of " << promised.size() << " stored; the last run said:\n"
        << again.output();
    again.signal(SIGTERM);
    EXPECT_EQ(again.waitExit(), 0);

    std::map<std::string, int> times;
    for (const auto& text : db.column("select senddata from value"))
        ++times[text];
    std::size_t missing = 0;
    for (const auto& sendData : promised) {
        const auto found = times.find(sendData);
        const int count = found == times.end() ? 0 : found->second;
        if (count != 1 && missing++ < 40)
            ADD_FAILURE() << sendData << " closed normally and stored " << count << " times";
    }
    EXPECT_EQ(missing, 0u) << "of " << promised.size() << " records closed normally";
    for (const auto& [text, count] : times)
        EXPECT_EQ(count, 1) << text << " stored more than once";
}

// SIGTERM in the middle of a stream from sixteen senders, three times over, each run started
// again in the same folder: every record whose client saw a normal close, before the signal or
// during the stop, is stored exactly once.
TEST(Daemon, SigtermInAStreamStoresEveryNormallyClosedRecordOnce) {
    const auto address = server();
    if (!address)
        GTEST_SKIP() << "no PostgreSQL (PGHOST unset)";
    TestDatabase db(*address);
    Folder folder;
    folder.write("Settings.ini", settingsFor(*address, db.name()));

    std::vector<std::string> promised;
    std::size_t other = 0;
    for (int round = 0; round < 3; ++round) {
        DaemonProcess daemon(daemonIn(folder));
        const auto line = daemon.waitForLine("Ip адрес сервера");
        ASSERT_TRUE(line) << daemon.errors();
        ASSERT_TRUE(daemon.waitForLine("База данных: подключена")) << daemon.output();
        ClientStream stream(static_cast<std::uint16_t>(portFromStartLine(*line)), 16, "round" + std::to_string(round));
        ASSERT_TRUE(eventually([&] { return stream.closedNormally() > 300; })) << daemon.output();
        daemon.signal(SIGTERM);
        const auto code = daemon.waitExit();
        stream.stop();
        EXPECT_EQ(code, 0) << daemon.errors();
        EXPECT_NE(daemon.output().find("Остановка по сигналу 15"), std::string::npos);
        const auto sent = stream.promised();
        promised.insert(promised.end(), sent.begin(), sent.end());
        other += stream.other();
    }

    expectEachStoredOnceAfterARestart(folder, db, promised);
    std::printf("SIGTERM ×3 in a stream of 16 senders: %zu records closed normally, %zu reset or refused\n",
                promised.size(), other);
}

// A record the database refused is listed, and stored once its cause is mended and ferrowd is
// started with --retry-set-aside; the list is empty afterwards.
TEST(Daemon, SetAsideRecordsAreListedAndRetriedOnceMended) {
    const auto address = server();
    if (!address)
        GTEST_SKIP() << "no PostgreSQL (PGHOST unset)";
    TestDatabase db(*address);
    db.sql().exec("ALTER TABLE users ADD CONSTRAINT born_before_2000 CHECK (datebirth < '2000-01-01')");
    Folder folder;
    folder.write("Settings.ini", settingsFor(*address, db.name()));
    {
        DaemonProcess daemon(daemonIn(folder));
        const auto line = daemon.waitForLine("Ip адрес сервера");
        ASSERT_TRUE(line) << daemon.errors();
        ASSERT_TRUE(daemon.waitForLine("База данных: подключена")) << daemon.output();
        RecordValues refused = numbered(1);
        refused[3] = "14.02.2005";
        ASSERT_TRUE(send(portFromStartLine(*line), refused));
        ASSERT_TRUE(send(portFromStartLine(*line), numbered(2)));
        ASSERT_TRUE(daemon.waitForLine("отложено: 1")) << daemon.output();
        daemon.signal(SIGTERM);
        EXPECT_EQ(daemon.waitExit(), 0);
    }
    const auto listed = [&] {
        DaemonProcess list(daemonIn(folder, {"--list-set-aside"}));
        EXPECT_EQ(list.waitExit(), 0) << list.errors();
        return list.output();
    };
    const std::string before = listed();
    EXPECT_EQ(std::count(before.begin(), before.end(), '\n'), 1) << before;
    EXPECT_NE(before.find("\"SendData\":\"record 1\""), std::string::npos) << before;
    EXPECT_NE(before.find("born_before_2000"), std::string::npos) << before;

    db.sql().exec("ALTER TABLE users DROP CONSTRAINT born_before_2000");
    DaemonProcess retry(daemonIn(folder, {"--retry-set-aside"}));
    EXPECT_TRUE(retry.waitForLine("Отложенные записи снова в очереди: 1")) << retry.output();
    EXPECT_TRUE(retry.waitForLine("повторено отложенных: 1 (сохранено: 1)")) << retry.output();
    retry.signal(SIGTERM);
    EXPECT_EQ(retry.waitExit(), 0);
    EXPECT_EQ(db.column("select senddata from value order by senddata"),
              (std::vector<std::string>{"record 1", "record 2"}));
    EXPECT_EQ(db.count("users"), 1);
    EXPECT_EQ(listed(), "");
}

// --- a reader of the output that stops reading ---

// Standard output on a pipe that its reader no longer reads, as a stalled log collector leaves
// it: the lines wait or are dropped, but records are taken and stored and a SIGTERM ends the run.
TEST(Daemon, SigtermEndsARunWhoseOutputNobodyReads) {
    const auto address = server();
    if (!address)
        GTEST_SKIP() << "no PostgreSQL (PGHOST unset)";
    TestDatabase db(*address);
    Folder folder;
    folder.write("Settings.ini", settingsFor(*address, db.name()));
    NotifySocket notify(folder / "notify");
    auto setup = daemonIn(folder);
    setup.holdOutputAfter = "Ip адрес сервера";
    setup.setEnv = {{"NOTIFY_SOCKET", notify.path()}, {"WATCHDOG_USEC", "200000"}};
    DaemonProcess daemon(setup);
    const auto line = daemon.waitForLine("Ip адрес сервера");
    ASSERT_TRUE(line) << daemon.errors();
    ClientStream stream(portFromStartLine(*line), 16, "unread");
    // Far more lines than the page-sized pipe holds.
    ASSERT_TRUE(eventually([&] { return stream.closedNormally() > 300; }));
    // The watchdog is still pinged from the loop.
    notify.drain();
    const std::size_t pings = notify.count("WATCHDOG=1");
    EXPECT_TRUE(notify.receiveUntil([&] { return notify.count("WATCHDOG=1") >= pings + 3; }))
        << "the watchdog pings stopped";
    daemon.signal(SIGTERM);
    const auto code = daemon.waitExit();
    stream.stop();
    ASSERT_TRUE(code) << "ferrowd still runs after SIGTERM";
    EXPECT_EQ(*code, 0) << daemon.errors();
    expectEachStoredOnceAfterARestart(folder, db, stream.promised());
}

// A reader that catches up hears how many lines it missed; the dropped lines and the ones it
// reads account for every record.
TEST(Daemon, ReaderThatCatchesUpIsToldHowManyLinesWereDropped) {
    Folder folder;
    folder.write("Settings.ini", kNoDatabase);
    auto setup = daemonIn(folder, {"--metrics", "127.0.0.1:0"});
    setup.holdOutputAfter = "Ip адрес сервера";
    DaemonProcess daemon(setup);
    const auto line = daemon.waitForLine("Ip адрес сервера");
    ASSERT_TRUE(line) << daemon.errors();
    {
        ClientStream stream(portFromStartLine(*line), 16, "dropped");
        ASSERT_TRUE(eventually([&] { return stream.closedNormally() + stream.other() > 3000; }))
            << stream.closedNormally() << " closed normally, " << stream.other() << " not";
    }
    const double logged =
        sample(httpGet(metricsPortFromStartLine(*line), "/metrics"), "ferrow_records_logged_total");
    daemon.releaseOutput();
    const auto notice = daemon.waitForLine("Пропущено строк журнала");
    ASSERT_TRUE(notice) << daemon.output().substr(0, 2000);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitExit(), 0);

    const std::string output = daemon.output();
    std::size_t read = 0, dropped = 0;
    static const std::regex droppedLine("Пропущено строк журнала: ([0-9]+)");
    std::istringstream lines(output);
    for (std::string text; std::getline(lines, text);) {
        std::smatch match;
        if (text.find("пришла запись") != std::string::npos)
            ++read;
        else if (std::regex_search(text, match, droppedLine))
            dropped += std::stoul(match[1]);
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_LT(double(read), logged);
    // Status lines may be among the dropped ones, so the sum may exceed the records.
    EXPECT_GE(double(read + dropped), logged) << read << " read, " << dropped << " dropped";
}

// A reader that went away: writing to its pipe must not end the process (SIGPIPE).
TEST(Daemon, ClosedReaderDoesNotEndTheRun) {
    Folder folder;
    folder.write("Settings.ini", kNoDatabase);
    auto setup = daemonIn(folder);
    setup.holdOutputAfter = "Ip адрес сервера";
    DaemonProcess daemon(setup);
    const auto line = daemon.waitForLine("Ip адрес сервера");
    ASSERT_TRUE(line) << daemon.errors();
    daemon.closeOutput();
    for (int n = 0; n < 20; ++n)
        ASSERT_TRUE(send(portFromStartLine(*line), numbered(n))) << "record " << n;
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitExit(), 0) << daemon.errors();
}

// Started before its database: records wait in the journal and are stored once the server is
// there, with nobody doing anything.
TEST(Daemon, DatabaseThatStartsLaterIsPickedUp) {
    if (!ThrowawayCluster::available())
        GTEST_SKIP() << "no PostgreSQL server programs";
    ThrowawayCluster cluster;
    TestDatabase db(cluster.address());
    cluster.stop();
    Folder folder;
    folder.write("Settings.ini", settingsFor(cluster.address(), db.name()));
    auto setup = daemonIn(folder, {"--metrics", "127.0.0.1:0"});
    setup.setEnv = {{"PGUSER", "postgres"}};
    DaemonProcess daemon(setup);
    const auto line = daemon.waitForLine("Ip адрес сервера");
    ASSERT_TRUE(line) << daemon.errors();
    ASSERT_TRUE(daemon.waitForLine("База данных: ожидание сервера"));
    for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(send(portFromStartLine(*line), numbered(n)));
    ASSERT_TRUE(eventually([&] {
        return sample(httpGet(metricsPortFromStartLine(*line), "/metrics"), "ferrow_records_waiting") == 3;
    })) << daemon.output();

    cluster.start();
    db.reopen();
    EXPECT_TRUE(eventually([&] { return db.count("value") == 3; }, 60s)) << daemon.output();
    EXPECT_TRUE(daemon.waitForLine("База данных: подключена · сохранено: 3"));
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitExit(), 0);
}

// A refused login shows in the output and the metrics and is retried; a mended password file
// is read at the next try.
TEST(Daemon, RefusedLoginIsRetriedWithTheMendedPasswordFile) {
    if (!ThrowawayCluster::available())
        GTEST_SKIP() << "no PostgreSQL server programs";
    ThrowawayCluster cluster("right-secret");
    TestDatabase db(cluster.address());
    Folder folder;
    folder.write("Settings.ini", settingsFor(cluster.address(), db.name()));
    const auto pgpass = folder / "pgpass";
    const auto writePassword = [&](const std::string& password) {
        std::ofstream(pgpass) << "127.0.0.1:" << cluster.address().port << ":*:postgres:" << password << "\n";
        fs::permissions(pgpass, fs::perms::owner_read | fs::perms::owner_write);
    };
    writePassword("wrong-secret");
    auto setup = daemonIn(folder, {"--metrics", "127.0.0.1:0"});
    setup.setEnv = {{"PGUSER", "postgres"}, {"PGPASSFILE", pgpass}};
    DaemonProcess daemon(setup);
    const auto line = daemon.waitForLine("Ip адрес сервера");
    ASSERT_TRUE(line) << daemon.errors();
    ASSERT_TRUE(daemon.waitForLine("password authentication failed")) << daemon.output();
    const std::string metrics = httpGet(metricsPortFromStartLine(*line), "/metrics");
    EXPECT_EQ(sample(metrics, "ferrow_store_state{state=\"waiting\"}"), 1) << metrics;
    EXPECT_GT(sample(metrics, "ferrow_store_last_error_timestamp_seconds"), 0) << metrics;
    ASSERT_TRUE(send(portFromStartLine(*line), numbered(1)));

    writePassword("right-secret");
    EXPECT_TRUE(eventually([&] { return db.count("value") == 1; }, 60s)) << daemon.output();
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.waitExit(), 0);
}
