// The soak's server side: the listener and the record store as FerrowServer runs them, with a
// log sink that checks and counts each line instead of a window. It warms up with a few records
// of its own, reports its port, waits for the load (ferrow-send, started by scripts/soak.sh) to
// deliver the given number of records, and then checks:
//   - the log got exactly one line per record;
//   - `value` holds exactly one row per same-GUID record, `users` one row;
//   - resident memory after the run is within 10 % of its level after the warm-up.
// Usage: reliability_soak --records N --guid G [--warmup W] [--crowd C]
// The warm-up also opens and closes C idle connections (the dribblers' number), so that the
// listener's per-connection pools have reached their size before memory is first measured.
// PostgreSQL is found through PGHOST, PGPORT, PGUSER (and PGPASSWORD); a database of the run's
// own is created and dropped.
#include "DataModuleDataBase.h"
#include "DataModuleTCPServer.h"
#include "PgConnection.h"
#include "PgLibrary.h"
#include "RecordSender.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ferrow;

namespace {

std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

std::unique_ptr<PgConnection> connectTo(const std::shared_ptr<const PgLibrary>& library, const std::string& database) {
    return std::make_unique<PgConnection>(library, PgConnection::Parameters{{"host", env("PGHOST", "127.0.0.1")},
                                                                            {"port", env("PGPORT", "5432")},
                                                                            {"user", env("PGUSER", "postgres")},
                                                                            {"password", env("PGPASSWORD", "")},
                                                                            {"dbname", database},
                                                                            {"client_encoding", "UTF8"}});
}

long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Bytes the program holds on the heap (what malloc has handed out and not had back).
long heapInUseKiB() {
    const struct mallinfo2 info = ::mallinfo2();
    return static_cast<long>((info.uordblks + info.hblkhd) / 1024);
}

// Opens `count` connections that send nothing and keeps them in `sockets`.
bool openCrowd(std::vector<int>& sockets, std::size_t count, std::uint16_t port) {
    for (std::size_t i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0)
            return false;
        sockets.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return false;
    }
    return true;
}

long count(PgConnection& connection, const std::string& sql) { return std::stol(connection.exec(sql).value(0, 0)); }

// Waits with a deadline, pausing briefly between looks; the soak has no reason to hurry.
template <class F> bool waitFor(F condition, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t records = 0, warmup = 2000, crowd = 0;
    std::string guid;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--records"))
            records = std::stoul(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--guid"))
            guid = argv[i + 1];
        else if (!std::strcmp(argv[i], "--warmup"))
            warmup = std::stoul(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--crowd"))
            crowd = std::stoul(argv[i + 1]);
    }
    if (!records || guid.empty()) {
        std::fprintf(stderr, "usage: reliability_soak --records N --guid G [--warmup W]\n");
        return 2;
    }
    const std::string database = "soak_" + std::to_string(::getpid());
    const auto library = PgLibrary::load(PgLibrary::defaultName());
    connectTo(library, "postgres")->exec("CREATE DATABASE " + database);
    auto sql = connectTo(library, database);
    sql->exec("CREATE TABLE users (id serial PRIMARY KEY, firstname text, lastname text, middlename text,"
              " datebirth date, cardgender text, telephone text, email text, guid text);"
              "CREATE TABLE value (id serial PRIMARY KEY, guid text, senddata text);");

    int status = 0;
    {
        std::atomic<std::size_t> lines{0}, badLines{0};
        TDataModuleBase store;
        store.ConnectDataBase(database, env("PGHOST", "127.0.0.1"), env("PGPORT", "5432"), env("PGUSER", "postgres"),
                              env("PGPASSWORD", ""));
        TdmTCPServer listener(
            [&](std::string line) {
                // The memo would keep the line; the soak counts it and checks its shape.
                static constexpr char kWords[] = " в базу данных пришла запись в ";
                if (line.size() != 10 + std::strlen(kWords) + 8 + 1 || line.find(kWords) != 10 || line.back() != ' ')
                    ++badLines;
                ++lines;
            },
            [&store](RecordValues values) { store.submitRecord(std::move(values)); });
        listener.AddIPAndPort("127.0.0.1", "0");
        const std::uint16_t port = listener.listeningPorts()[1];

        // Warm-up with the run's GUID, so that allocator pools, prepared statements and threads
        // exist before the first measurement.
        RecordSender::Options warm;
        warm.port = port;
        warm.records = warmup;
        warm.connections = 64;
        warm.values = RecordSender::defaultValues();
        warm.values[7] = guid;
        const auto warmed = RecordSender(warm).run();
        if (warmed.delivered != warmup || !waitFor([&] { return lines == warmup; }, std::chrono::seconds(60))) {
            std::fprintf(stderr, "soak: warm-up failed: %zu delivered, %zu logged\n", warmed.delivered, lines.load());
            return 1;
        }
        std::vector<int> sockets;
        const bool crowded = openCrowd(sockets, crowd, port) &&
                             waitFor([&] { return listener.openConnections() >= crowd; }, std::chrono::seconds(120));
        for (int fd : sockets)
            ::close(fd);
        if (!crowded || !waitFor([&] { return listener.openConnections() == 0; }, std::chrono::seconds(60))) {
            std::fprintf(stderr, "soak: the warm-up crowd of %zu connections failed\n", crowd);
            return 1;
        }
        store.waitIdle();
        const long before = residentKiB();
        const long heapBefore = heapInUseKiB();
        std::printf("ready %u\n", unsigned(port));
        std::fflush(stdout);

        const std::size_t expected = warmup + records;
        const auto started = std::chrono::steady_clock::now();
        long peak = before, heapPeak = heapBefore;
        std::size_t mostOpen = 0;
        const bool arrived = waitFor(
            [&] {
                peak = std::max(peak, residentKiB());
                heapPeak = std::max(heapPeak, heapInUseKiB());
                mostOpen = std::max(mostOpen, listener.openConnections());
                return lines >= expected;
            },
            std::chrono::seconds(4 * 3600));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // Records are logged at once but stored one at a time: what the store still has queued
        // is stored now.
        store.waitIdle();
        const double drained = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        // The dribbling connections end with the load; then a pause in which a late extra line
        // would still show.
        waitFor([&] { return listener.openConnections() == 0; }, std::chrono::seconds(120));
        std::this_thread::sleep_for(std::chrono::seconds(2));
        store.waitIdle();
        const long after = residentKiB();
        const long heapAfter = heapInUseKiB();
        ::malloc_trim(0); // what is left once the allocator returns its free pages
        const long trimmed = residentKiB();

        const long users = count(*sql, "SELECT count(*) FROM users");
        const long values = count(*sql, "SELECT count(*) FROM value");
        const long sameGuid = count(*sql, "SELECT count(*) FROM value WHERE guid = '" + guid + "'");
        std::printf("records sent: %zu (+%zu warm-up)\n", records, warmup);
        std::printf("log lines: %zu (badly formed: %zu), the last %.1f s after the harness was ready; the store's queue"
                    " empty after %.1f s\n",
                    lines.load(), badLines.load(), seconds, drained);
        std::printf("rows: users %ld, value %ld (with the run's GUID: %ld)\n", users, values, sameGuid);
        std::printf("resident memory: %ld KiB after warm-up, %ld KiB peak, %ld KiB after the run (%+.1f %%)\n", before,
                    peak, after, 100.0 * double(after - before) / double(before));
        std::printf("heap in use: %ld KiB after warm-up, %ld KiB peak, %ld KiB after the run; resident after malloc_trim:"
                    " %ld KiB\n",
                    heapBefore, heapPeak, heapAfter, trimmed);
        std::printf("open connections: at most %zu during the run, %zu after it\n", mostOpen, listener.openConnections());

        const bool ok = arrived && lines == expected && badLines == 0 && users == 1 &&
                        values == static_cast<long>(expected) && sameGuid == values &&
                        double(after) <= 1.10 * double(before) && listener.openConnections() == 0;
        std::printf("soak %s\n", ok ? "PASSED" : "FAILED");
        status = ok ? 0 : 1;
    }
    sql.reset();
    connectTo(library, "postgres")->exec("DROP DATABASE " + database + " WITH (FORCE)");
    return status;
}
