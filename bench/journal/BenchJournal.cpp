// bench-journal: the record road through the journal, each figure against a reference from the
// same run.
//   1. Intake, 8 senders, against the listener with the store closed (the reference):
//      the store open, timed until every record has landed in `value`; and the store open with
//      PostgreSQL unreachable (a relay in front of it shut: its port refuses, its connections
//      are cut), timed until every record is journaled. Runs alternate the three.
//   2. A backlog of journaled records (appended straight to a journal) stored after the connect,
//      against prepared single-row autocommit INSERTs over one libpq connection.
//   3. A flood: records sent to a child process (listener and store with a journal) several
//      times faster than PostgreSQL takes them (a trigger holds each INSERT for a time that
//      grows with its rows), and the child's peak resident memory (VmHWM) after its warm-up and
//      after the flood.
// Reads PGHOST, PGPORT, PGUSER, PGPASSWORD; creates and drops databases of its own.
//   1b. The rate through the journal with a record's close held until its flush (the receipt),
//      against the close before the journal, at 8, 64 and 256 senders; one sender's latency.
//   bench-journal [--records N] [--runs N] [--backlog N] [--flood N] [--receipts-only]

#include "BenchDatabase.h"
#include "DataModuleDataBase.h"
#include "DataModuleTCPServer.h"
#include "RecordJournal.h"
#include "RecordSender.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ferrow;
using namespace ferrow::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

long count(PgConnection& sql, const char* table) {
    return std::atol(sql.exec(std::string("SELECT count(*) FROM ") + table).value(0, 0).c_str());
}

// A folder of the run's own in the temporary folder (TMPDIR, else /tmp): the journal's disk.
struct Scratch {
    fs::path path;
    Scratch() {
        std::string pattern = (fs::temp_directory_path() / "bench-journal.XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed in " + fs::temp_directory_path().string());
        path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

int listenLoopback(std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("cannot listen on loopback");
    port = ntohs(address.sin_port);
    return fd;
}

int connectLoopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// A TCP relay in front of PostgreSQL. shut() closes its port and every connection through it:
// to the store behind it, the server has gone away.
class PortRelay {
public:
    explicit PortRelay(std::uint16_t target) : m_target(target), m_listen(listenLoopback(m_port)) {
        m_thread = std::thread([this] { run(); });
    }
    ~PortRelay() { shut(); }
    std::uint16_t port() const { return m_port; }
    void shut() {
        if (m_thread.joinable()) {
            m_quit = true;
            m_thread.join();
        }
    }

private:
    void run() {
        std::vector<std::pair<int, int>> pairs;
        char buffer[65536];
        while (!m_quit) {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            for (const auto& [a, b] : pairs) {
                fds.push_back({a, POLLIN, 0});
                fds.push_back({b, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents) {
                const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                const int server = client >= 0 ? connectLoopback(m_target) : -1;
                if (server >= 0)
                    pairs.emplace_back(client, server);
                else if (client >= 0)
                    ::close(client);
            }
            for (std::size_t i = 0; i < pairs.size(); ++i) {
                bool ended = false;
                for (int side = 0; side < 2 && !ended; ++side) {
                    if (!fds[1 + 2 * i + side].revents)
                        continue;
                    const int from = side ? pairs[i].second : pairs[i].first;
                    const int to = side ? pairs[i].first : pairs[i].second;
                    const ssize_t n = ::recv(from, buffer, sizeof buffer, 0);
                    ended = n <= 0 || ::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n;
                }
                if (ended) {
                    ::close(pairs[i].first);
                    ::close(pairs[i].second);
                    pairs[i] = {-1, -1};
                }
            }
            std::erase(pairs, std::pair<int, int>{-1, -1});
        }
        ::close(m_listen);
        for (const auto& [a, b] : pairs) {
            ::close(a);
            ::close(b);
        }
    }

    std::uint16_t m_target;
    std::uint16_t m_port = 0;
    int m_listen;
    std::atomic<bool> m_quit{false};
    std::thread m_thread;
};

// The listener handing its records to a store with a journal, as FerrowServer wires them. With
// `receipts` off, a record's connection closes before the record is journaled, as it did before
// a normal close became the record's receipt: the bench's reference for what the receipt costs.
struct Road {
    TDataModuleBase store;
    const bool receipts;
    std::atomic<std::size_t> submitted{0};
    TdmTCPServer listener{[](std::string) {}, [this] { return receipts && store.journals(); },
                          [this](RecordValues values, Receipt receipt) {
                              store.submitRecord(std::move(values), std::move(receipt));
                              ++submitted;
                          }};

    explicit Road(const fs::path& folder, bool withReceipts = true) : receipts(withReceipts) {
        store.openJournal(folder.string());
        listener.AddIPAndPort("127.0.0.1", "0");
    }

    // Sends `records` over `connections` at a time and waits until the listener has handed
    // every delivered one to the store; the number delivered.
    std::size_t send(std::size_t records, const RecordValues& values, std::size_t connections = 8) {
        submitted = 0;
        RecordSender::Options options;
        options.port = listener.listeningPorts()[1];
        options.records = records;
        options.connections = connections;
        options.values = values;
        const auto result = RecordSender(options).run();
        if (result.failed)
            std::fprintf(stderr, "  %zu records failed: %s\n", result.failed, result.firstError.c_str());
        waitUntil([&] { return submitted >= result.delivered; });
        return result.delivered;
    }
};

// --- 1. intake ---------------------------------------------------------------------------------

struct IntakeFigures {
    double closed = 0, open = 0, down = 0;
    bool landed = true, journaled = true;
    double cpu = 0; // of the last timed run, per record, microseconds
};

IntakeFigures measureIntake(const Server& server, const std::string& db, PgConnection& sql,
                            std::size_t records, int runs) {
    Scratch scratch;
    Road closed(scratch.path / "closed"); // never connected: records are logged only
    Road open(scratch.path / "open");
    open.store.ConnectDataBase(db, server.host, server.port, server.user, server.password);
    PortRelay relay(static_cast<std::uint16_t>(std::stoi(server.port)));
    Road down(scratch.path / "down");
    down.store.ConnectDataBase(db, "127.0.0.1", std::to_string(relay.port()), server.user, server.password);
    relay.shut();

    const RecordValues values = RecordSender::defaultValues();
    IntakeFigures figures;
    auto timeClosed = [&](std::size_t n) {
        const auto start = Clock::now();
        const double cpu = processCpuUs();
        const std::size_t delivered = closed.send(n, values);
        figures.cpu = (processCpuUs() - cpu) / n;
        return delivered / seconds(start);
    };
    auto timeOpen = [&](std::size_t n) {
        sql.exec("TRUNCATE value");
        const auto start = Clock::now();
        const double cpu = processCpuUs();
        const std::size_t delivered = open.send(n, values);
        long rows = 0;
        waitUntil(
            [&] {
                open.store.waitIdle(); // returns early only if storing holds
                return (rows = count(sql, "value")) >= static_cast<long>(delivered);
            },
            std::chrono::seconds(120));
        const double elapsed = seconds(start);
        figures.cpu = (processCpuUs() - cpu) / n;
        figures.landed = figures.landed && rows == static_cast<long>(n) && delivered == n;
        return rows / elapsed;
    };
    auto timeDown = [&](std::size_t n) {
        const StoreStatus before = down.store.status();
        const auto start = Clock::now();
        const double cpu = processCpuUs();
        const std::size_t delivered = down.send(n, values);
        down.store.waitIdle(); // the journal has flushed them; storing waits for the server
        const double elapsed = seconds(start);
        figures.cpu = (processCpuUs() - cpu) / n;
        const StoreStatus after = down.store.status();
        figures.journaled = figures.journaled && delivered == n && after.waiting == before.waiting + n &&
                            after.notJournaled == 0 && after.state == StoreStatus::Waiting;
        return delivered / elapsed;
    };
    timeClosed(500); // warm threads, caches and the users row; the unreachable store finds it so
    timeOpen(500);
    timeDown(500);
    figures = {};

    std::printf("intake, 8 senders, %zu records per run, %d runs (records/s)\n", records, runs);
    std::printf("%5s %12s %12s %8s %12s %8s\n", "run", "store closed", "store open", "ratio", "pg down",
                "ratio");
    std::vector<double> closedRates, openRates, downRates, openRatios, downRatios, closedCpu, openCpu,
        downCpu;
    for (int run = 0; run < runs; ++run) {
        double c = 0, o = 0, d = 0;
        auto measureClosed = [&] {
            c = timeClosed(records);
            closedCpu.push_back(figures.cpu);
        };
        auto measureOpen = [&] {
            o = timeOpen(records);
            openCpu.push_back(figures.cpu);
        };
        auto measureDown = [&] {
            d = timeDown(records);
            downCpu.push_back(figures.cpu);
        };
        switch (run % 3) { // which goes first rotates, so that drift hits all three alike
        case 0:
            measureClosed(), measureOpen(), measureDown();
            break;
        case 1:
            measureOpen(), measureDown(), measureClosed();
            break;
        default:
            measureDown(), measureClosed(), measureOpen();
        }
        closedRates.push_back(c);
        openRates.push_back(o);
        downRates.push_back(d);
        openRatios.push_back(o / c);
        downRatios.push_back(d / c);
        std::printf("%5d %12.0f %12.0f %7.1f%% %12.0f %7.1f%%\n", run + 1, c, o, 100 * o / c, d, 100 * d / c);
        std::fflush(stdout);
    }
    figures.closed = median(closedRates);
    figures.open = median(openRates);
    figures.down = median(downRates);
    std::printf("median %11.0f %12.0f %7.1f%% %12.0f %7.1f%%  (medians of the per-run ratios)\n",
                figures.closed, figures.open, 100 * median(openRatios), figures.down,
                100 * median(downRatios));
    std::printf("store open: every record landed as one row: %s\n", figures.landed ? "yes" : "NO");
    std::printf("pg down: every record journaled, none refused, storing waits: %s\n",
                figures.journaled ? "yes" : "NO");
    std::printf(
        "CPU of this process per record (senders, listener, journal, store; medians): store closed %.1f us,\n"
        "store open %.1f us, pg down %.1f us\n",
        median(closedCpu), median(openCpu), median(downCpu));
    std::printf("RESULT journal_closed_cpu_us %.1f\nRESULT journal_open_cpu_us %.1f\nRESULT "
                "journal_down_cpu_us %.1f\n",
                median(closedCpu), median(openCpu), median(downCpu));
    std::printf(
        "RESULT journal_closed_rate %.0f\nRESULT journal_open_rate %.0f\nRESULT journal_open_ratio %.3f\n"
        "RESULT journal_open_landed %s\nRESULT journal_down_rate %.0f\nRESULT journal_down_ratio %.3f\n"
        "RESULT journal_down_journaled %s\n",
        figures.closed, figures.open, median(openRatios), figures.landed ? "yes" : "no", figures.down,
        median(downRatios), figures.journaled ? "yes" : "no");
    return figures;
}

// --- 1b. the receipt after durability ---------------------------------------------------------

// The rate through the journal (PostgreSQL unreachable, so the journal is all there is) with each
// record's close held until its flush, against the close before the journal, at 8, 64 and 256
// senders; and one sender's time per record, which is the receipt's latency.
void measureReceipts(std::size_t records, int runs) {
    Scratch scratch;
    PortRelay relay(5); // nothing listens behind it: every connect of the store fails
    relay.shut();
    Road today(scratch.path / "today", false);
    Road receipt(scratch.path / "receipt", true);
    for (Road* road : {&today, &receipt}) {
        road->store.connectWhenReachable("bench", "127.0.0.1", std::to_string(relay.port()));
        waitUntil([&] { return road->store.journals(); });
    }
    const RecordValues values = RecordSender::defaultValues();
    auto rate = [&](Road& road, std::size_t n, std::size_t senders) {
        const auto start = Clock::now();
        const std::size_t delivered = road.send(n, values, senders);
        road.store.waitIdle(); // every record journaled and flushed
        const StoreStatus status = road.store.status();
        if (delivered != n || status.notJournaled != 0)
            std::fprintf(stderr, "  %zu of %zu delivered, %llu not journaled\n", delivered, n,
                         static_cast<unsigned long long>(status.notJournaled));
        return delivered / seconds(start);
    };
    rate(today, 500, 8); // warm threads and caches
    rate(receipt, 500, 8);

    std::printf("\nreceipts: the rate through the journal (records/s), the close before the journal (today's\n"
                "order) against the close after the record's flush (the receipt), %zu records per run, %d runs\n",
                records, runs);
    std::printf("%8s %12s %12s %8s\n", "senders", "close first", "receipt", "ratio");
    for (const std::size_t senders : {std::size_t(8), std::size_t(64), std::size_t(256)}) {
        std::vector<double> first, after, ratios;
        for (int run = 0; run < runs; ++run) {
            double a = 0, b = 0;
            if (run % 2 == 0) {
                a = rate(today, records, senders);
                b = rate(receipt, records, senders);
            } else {
                b = rate(receipt, records, senders);
                a = rate(today, records, senders);
            }
            first.push_back(a);
            after.push_back(b);
            ratios.push_back(b / a);
        }
        std::printf("%8zu %12.0f %12.0f %7.1f%%\n", senders, median(first), median(after), 100 * median(ratios));
        std::printf("RESULT receipt_%zu_today %.0f\nRESULT receipt_%zu_rate %.0f\nRESULT receipt_%zu_ratio %.3f\n",
                    senders, median(first), senders, median(after), senders, median(ratios));
        std::fflush(stdout);
    }
    // One sender: each record waits for the last one's close, so the time per record is the
    // client's latency, connect to close.
    const std::size_t single = std::min<std::size_t>(records / 4, 2000);
    std::vector<double> first, after;
    for (int run = 0; run < runs; ++run) {
        first.push_back(1e6 / rate(today, single, 1));
        after.push_back(1e6 / rate(receipt, single, 1));
    }
    std::printf("one sender, %zu records: %.0f us a record with the close first, %.0f us with the receipt\n", single,
                median(first), median(after));
    std::printf("RESULT receipt_latency_today_us %.0f\nRESULT receipt_latency_us %.0f\n", median(first),
                median(after));
}

// --- 2. backlog ----------------------------------------------------------------------------

double plainInserts(PgConnection& plain, const std::string& guid, std::size_t records) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < records; ++i)
        plain.execPrepared("bench_insert", {guid, "payload"});
    return records / seconds(start);
}

// A journal that an earlier run left: `records` records, the first with its users row.
void writeBacklog(const fs::path& folder, std::size_t records, const RecordValues& values) {
    RecordJournal journal(folder.string());
    for (std::size_t i = 0; i < records; ++i) {
        const std::uint8_t rows = i == 0 ? (UsersRow | ValueRow) : ValueRow;
        // At most a bounded number of records wait in memory: let the writer catch up.
        while (!journal.append(rows, values))
            journal.flush();
    }
}

void measureBacklog(const Server& server, const std::string& db, PgConnection& sql, std::size_t backlog,
                    int runs) {
    auto plain = connectTo(server, db);
    plain->prepare("bench_insert", "INSERT INTO value (guid, senddata) VALUES ($1, $2)", 2);
    const RecordValues values = RecordSender::defaultValues();
    const std::size_t referenceRecords = 2000;
    plainInserts(*plain, values[7], 200);

    std::printf("\nbacklog of %zu journaled records stored after the connect, %d runs\n", backlog, runs);
    std::printf("%5s %16s %16s %8s %10s\n", "run", "INSERTs/s", "backlog/s", "ratio", "rows");
    std::vector<double> reference, drained, ratios;
    bool allStored = true;
    for (int run = 0; run < runs; ++run) {
        Scratch scratch;
        writeBacklog(scratch.path, backlog, values);
        sql.exec("TRUNCATE users, value");
        const double ref = plainInserts(*plain, values[7], referenceRecords);
        sql.exec("TRUNCATE users, value");
        long rows = 0;
        double rate = 0;
        {
            TDataModuleBase store;
            store.openJournal(scratch.path.string());
            const auto start = Clock::now();
            store.ConnectDataBase(db, server.host, server.port, server.user, server.password);
            waitUntil(
                [&] {
                    store.waitIdle();
                    return store.status().waiting == 0;
                },
                std::chrono::seconds(300));
            rate = backlog / seconds(start);
            rows = count(sql, "value");
        }
        allStored = allStored && rows == static_cast<long>(backlog);
        reference.push_back(ref);
        drained.push_back(rate);
        ratios.push_back(rate / ref);
        std::printf("%5d %16.0f %16.0f %7.1fx %10ld\n", run + 1, ref, rate, rate / ref, rows);
        std::fflush(stdout);
    }
    std::printf("median %15.0f %16.0f %7.1fx  (median of the per-run ratios)\n", median(reference),
                median(drained), median(ratios));
    std::printf("every backlog record stored as one row: %s\n", allStored ? "yes" : "NO");
    std::printf(
        "RESULT journal_insert_rate %.0f\nRESULT journal_drain_rate %.0f\nRESULT journal_drain_ratio %.1f\n"
        "RESULT journal_drain_stored %s\n",
        median(reference), median(drained), median(ratios), allStored ? "yes" : "no");
}

// --- 3. flood ------------------------------------------------------------------------------

// The listener and the store with a journal in a process of its own, so that its memory is
// the server's alone. Prints "ready <port>"; on each "status" line from its input it prints
// "status <logged> <stored> <waiting> <not journaled>"; ends when its input ends.
int runChild(char** argv) {
    TDataModuleBase store;
    store.openJournal(argv[0]);
    store.ConnectDataBase(argv[1], argv[2], argv[3], argv[4], env("PGPASSWORD", ""));
    std::atomic<std::size_t> logged{0};
    TdmTCPServer listener([&logged](std::string) { ++logged; },
                          [&store](RecordValues values) { store.submitRecord(std::move(values)); });
    listener.AddIPAndPort("127.0.0.1", "0");
    std::printf("ready %u\n", unsigned(listener.listeningPorts()[1]));
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        const StoreStatus status = store.status();
        std::printf("status %zu %llu %llu %llu\n", logged.load(),
                    static_cast<unsigned long long>(status.stored),
                    static_cast<unsigned long long>(status.waiting),
                    static_cast<unsigned long long>(status.notJournaled));
        std::fflush(stdout);
    }
    return 0;
}

class Child {
public:
    explicit Child(const std::vector<std::string>& arguments) {
        std::vector<char*> argv;
        static const std::string self = fs::read_symlink("/proc/self/exe").string();
        argv.push_back(const_cast<char*>(self.c_str()));
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(self.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_input = ::fdopen(in[1], "w");
        m_output = ::fdopen(out[0], "r");
    }
    ~Child() {
        if (m_input)
            std::fclose(m_input);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        std::fclose(m_output);
    }
    std::string line() {
        char text[256];
        if (!std::fgets(text, sizeof text, m_output))
            throw std::runtime_error("the child process ended");
        return text;
    }
    std::string ask() {
        std::fputs("status\n", m_input);
        std::fflush(m_input);
        return line();
    }
    // Peak resident memory so far, KiB.
    long peakKiB() const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string key;
        long value = 0;
        while (status >> key) {
            if (key == "VmHWM:") {
                status >> value;
                return value;
            }
            status.ignore(1 << 10, '\n');
        }
        return -1;
    }

private:
    pid_t m_pid = -1;
    std::FILE* m_input = nullptr;
    std::FILE* m_output = nullptr;
};

// `intakeRate`: the listener's rate when records are only journaled, as they mostly are here.
void measureFlood(const Server& server, const std::string& db, std::size_t records, double intakeRate) {
    auto sql = connectTo(server, db);
    // PostgreSQL takes about a 3.5th of the intake rate: each INSERT into value sleeps for its rows.
    const double takes = intakeRate / 3.5;
    char throttle[512];
    std::snprintf(throttle, sizeof throttle,
                  "CREATE FUNCTION throttle() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                  " PERFORM pg_sleep((SELECT count(*) FROM added) / %.1f); RETURN NULL; END $$;"
                  "CREATE TRIGGER throttle AFTER INSERT ON value REFERENCING NEW TABLE AS added"
                  " FOR EACH STATEMENT EXECUTE FUNCTION throttle();",
                  takes);
    sql->exec(throttle);
    Scratch scratch;
    Child child({"--child", scratch.path.string(), db, server.host, server.port, server.user});
    const std::string ready = child.line();
    if (ready.rfind("ready ", 0) != 0)
        throw std::runtime_error("the child did not start: " + ready);
    RecordSender::Options options;
    options.port = static_cast<std::uint16_t>(std::stoi(ready.substr(6)));
    options.connections = 8;
    options.records = 2000;
    RecordSender(options).run(); // warm-up: threads, pools, the users row
    waitUntil([&] { return std::atol(child.ask().c_str() + 7) >= 2000; });
    const long baseline = child.peakKiB();
    const long storedBefore = count(*sql, "value");

    options.records = records;
    const auto start = Clock::now();
    const auto result = RecordSender(options).run();
    const double elapsed = seconds(start);
    const long peak = child.peakKiB();
    const long stored = count(*sql, "value") - storedBefore;
    unsigned long long logged = 0, storedByChild = 0, waiting = 0, notJournaled = 0;
    std::sscanf(child.ask().c_str(), "status %llu %llu %llu %llu", &logged, &storedByChild, &waiting,
                &notJournaled);
    const double sendRate = result.delivered / elapsed;
    const double takeRate = stored / elapsed;
    std::printf(
        "\nflood: %zu records over 8 connections to a child process; PostgreSQL held to about %.0f rows/s\n",
        records, takes);
    std::printf(
        "  sent %zu (failed %zu) in %.1f s: %.0f records/s; PostgreSQL took %ld rows meanwhile: %.0f rows/s "
        "(sent %.1f times faster)\n",
        result.delivered, result.failed, elapsed, sendRate, stored, takeRate,
        takeRate > 0 ? sendRate / takeRate : 0.0);
    std::printf("  the child logged %llu, waiting in its journal %llu, not journaled %llu\n", logged, waiting,
                notJournaled);
    std::printf("  the child's peak resident memory: %.1f MiB after the warm-up, %.1f MiB after the flood\n",
                baseline / 1024.0, peak / 1024.0);
    std::printf(
        "RESULT journal_flood_records %zu\nRESULT journal_flood_send_rate %.0f\nRESULT "
        "journal_flood_take_rate "
        "%.0f\nRESULT journal_flood_over %.1f\nRESULT journal_flood_base_mib %.1f\nRESULT "
        "journal_flood_peak_mib %.1f\nRESULT journal_flood_waiting %llu\nRESULT journal_flood_not_journaled "
        "%llu\n",
        result.delivered, sendRate, takeRate, takeRate > 0 ? sendRate / takeRate : 0.0, baseline / 1024.0,
        peak / 1024.0, waiting, notJournaled);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 7 && std::strcmp(argv[1], "--child") == 0)
        return runChild(argv + 2);
    std::size_t records = 10000, backlog = 100000, flood = 1000000;
    int runs = 5, backlogRuns = 3;
    bool receiptsOnly = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--records" && i + 1 < argc)
            records = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--backlog" && i + 1 < argc)
            backlog = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--backlog-runs" && i + 1 < argc)
            backlogRuns = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--flood" && i + 1 < argc)
            flood = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--receipts-only")
            receiptsOnly = true;
        else {
            std::printf(
                "Usage: bench-journal [--records N] [--runs N] [--backlog N] [--backlog-runs N] [--flood N]\n"
                "                     [--receipts-only]\n"
                "Needs PGHOST, PGPORT, PGUSER (PGPASSWORD) of a throwaway server.\n");
            return arg == "--help" ? 0 : 2;
        }
    }
    if (!std::getenv("PGHOST")) {
        std::fprintf(stderr,
                     "bench-journal: set PGHOST, PGPORT, PGUSER (and PGPASSWORD) to a throwaway server\n");
        return 2;
    }
    const Server server = serverFromEnvironment();
    const std::string db = "bench_journal_" + std::to_string(::getpid());
    const std::string floodDb = db + "_flood";
    int status = 0;
    try {
        connectTo(server, "postgres")->exec("CREATE DATABASE " + db);
        connectTo(server, "postgres")->exec("CREATE DATABASE " + floodDb);
        auto sql = connectTo(server, db);
        sql->exec(kRecordTables);
        connectTo(server, floodDb)->exec(kRecordTables);
        // The report may put these figures beside others from another run: say when they were made.
        char started[32];
        const std::time_t now = std::time(nullptr);
        std::strftime(started, sizeof started, "%Y-%m-%d %H:%M UTC", std::gmtime(&now));
        std::printf("RESULT journal_started %s\n", started);
        std::printf(
            "bench-journal: server fsync/synchronous_commit: %s; journal in %s\n",
            sql->exec("SELECT current_setting('fsync') || ' ' || current_setting('synchronous_commit')")
                .value(0, 0)
                .c_str(),
            fs::temp_directory_path().c_str());
        if (receiptsOnly) {
            measureReceipts(records, runs);
        } else {
            const IntakeFigures intake = measureIntake(server, db, *sql, records, runs);
            measureReceipts(records, runs);
            measureBacklog(server, db, *sql, backlog, backlogRuns);
            if (flood > 0)
                measureFlood(server, floodDb, flood, intake.down);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-journal: %s\n", error.what());
        status = 1;
    }
    for (const std::string& name : {db, floodDb}) {
        try {
            connectTo(server, "postgres")->exec("DROP DATABASE IF EXISTS " + name + " WITH (FORCE)");
        } catch (const std::exception&) {
        }
    }
    return status;
}
