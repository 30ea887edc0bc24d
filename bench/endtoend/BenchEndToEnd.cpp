// bench-endtoend: a same-GUID stream of records sent over TCP by concurrent senders, taken in by
// the listener and written by the record store, timed until every row has landed in `value`;
// against prepared autocommit single-row INSERTs over one libpq connection in the same run.
// Reads PGHOST, PGPORT, PGUSER, PGPASSWORD; creates and drops a database of its own.

#include "BenchDatabase.h"
#include "DataModuleDataBase.h"
#include "DataModuleTCPServer.h"
#include "PgConnection.h"
#include "PgLibrary.h"
#include "RecordSender.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace ferrow;
using Clock = std::chrono::steady_clock;

namespace {

using namespace ferrow::bench;

long count(PgConnection& sql) {
    return std::atol(sql.exec("SELECT count(*) FROM value").value(0, 0).c_str());
}

// The whole road: sockets, listener, hand-off to the store's executor, one INSERT per record.
struct Intake {
    TDataModuleBase store;
    std::atomic<std::size_t> submitted{0};
    TdmTCPServer listener{[](std::string) {},
                          [this](RecordValues values) {
                              store.submitRecord(std::move(values));
                              ++submitted;
                          }};

    // Records per second counted by the rows that landed; rows is set to that count.
    double cpuUs = 0; // of the last run, per record

    double run(PgConnection& sql, std::size_t records, std::size_t senders, const RecordValues& values,
               long& rows) {
        sql.exec("TRUNCATE value");
        submitted = 0;
        RecordSender::Options options;
        options.port = listener.listeningPorts()[1];
        options.records = records;
        options.connections = senders;
        options.values = values;
        const auto start = Clock::now();
        const double cpu0 = processCpuUs();
        const auto result = RecordSender(options).run();
        // The handler hands a record to the store only after it has closed the connection, so
        // the sender can finish a moment before the last record is queued.
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (submitted < result.delivered && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        store.waitIdle();
        const double elapsed = seconds(start);
        cpuUs = (processCpuUs() - cpu0) / records;
        rows = count(sql);
        if (result.failed)
            std::fprintf(stderr, "  %zu records failed: %s\n", result.failed, result.firstError.c_str());
        return rows / elapsed;
    }
};

double plainCpuUs = 0; // of the last run, per record

double plainInserts(PgConnection& sql, PgConnection& plain, std::size_t records, const std::string& guid) {
    sql.exec("TRUNCATE value");
    const auto start = Clock::now();
    const double cpu0 = processCpuUs();
    for (std::size_t i = 0; i < records; ++i)
        plain.execPrepared("bench_insert", {guid, "payload"});
    plainCpuUs = (processCpuUs() - cpu0) / records;
    return records / seconds(start);
}

} // namespace

int main(int argc, char** argv) {
    std::size_t records = 2000, senders = 8;
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--records" && i + 1 < argc)
            records = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--senders" && i + 1 < argc)
            senders = std::max<std::size_t>(1, std::strtoul(argv[++i], nullptr, 10));
        else {
            std::printf("Usage: bench-endtoend [--records N] [--runs N] [--senders N]\n"
                        "Needs PGHOST, PGPORT, PGUSER (PGPASSWORD) of a throwaway server.\n");
            return arg == "--help" ? 0 : 2;
        }
    }
    if (!std::getenv("PGHOST")) {
        std::fprintf(stderr,
                     "bench-endtoend: set PGHOST, PGPORT, PGUSER (and PGPASSWORD) to a throwaway server\n");
        return 2;
    }
    const Server server = serverFromEnvironment();
    const std::string db = "bench_endtoend_" + std::to_string(getpid());
    int status = 0;
    try {
        connectTo(server, "postgres")->exec("CREATE DATABASE " + db);
        auto sql = connectTo(server, db);
        sql->exec(kRecordTables);
        const std::string settings = sql->exec("SELECT current_setting('fsync') || ' ' || "
                                               "current_setting('synchronous_commit')")
                                         .value(0, 0);
        auto plain = connectTo(server, db);
        plain->prepare("bench_insert", "INSERT INTO value (guid, senddata) VALUES ($1, $2)", 2);

        const RecordValues values = RecordSender::defaultValues();
        Intake intake;
        intake.store.ConnectDataBase(db, server.host, server.port, server.user, server.password);
        intake.listener.AddIPAndPort("127.0.0.1", "0");

        long rows = 0;
        intake.run(*sql, 200, senders, values, rows); // the users row, warm threads and caches
        plainInserts(*sql, *plain, 200, values[7]);

        std::printf("bench-endtoend: %zu records per run, %zu senders, %d runs; server "
                    "fsync/synchronous_commit: %s\n",
                    records, senders, runs, settings.c_str());
        std::printf("%5s %12s %12s %8s %10s\n", "run", "reference", "intake", "ratio", "rows");
        std::vector<double> reference, ours, ratios, referenceCpu, oursCpu;
        bool allLanded = true;
        for (int run = 0; run < runs; ++run) {
            double ref = 0, got = 0;
            // Alternate which goes first, so that drift on a shared machine hits both alike.
            if (run % 2) {
                got = intake.run(*sql, records, senders, values, rows);
                ref = plainInserts(*sql, *plain, records, values[7]);
            } else {
                ref = plainInserts(*sql, *plain, records, values[7]);
                got = intake.run(*sql, records, senders, values, rows);
            }
            allLanded = allLanded && rows == long(records);
            reference.push_back(ref);
            referenceCpu.push_back(plainCpuUs);
            oursCpu.push_back(intake.cpuUs);
            ours.push_back(got);
            ratios.push_back(got / ref);
            std::printf("%5d %12.0f %12.0f %7.1f%% %10ld\n", run + 1, ref, got, 100 * got / ref, rows);
            std::fflush(stdout);
        }
        std::printf("median  %10.0f %12.0f %7.1f%%  (median of per-run ratios %.1f%%)\n", median(reference),
                    median(ours), 100 * median(ours) / median(reference), 100 * median(ratios));
        std::printf("every record landed as one row: %s\n", allLanded ? "yes" : "NO");
        std::printf(
            "CPU of this process per record: reference %.0f us (libpq client), intake %.0f us (sender,\n"
            "listener and store together), which shares the cores with the PostgreSQL server\n",
            median(referenceCpu), median(oursCpu));
        std::printf(
            "RESULT endtoend_reference %.0f\nRESULT endtoend_ours %.0f\nRESULT endtoend_ratio %.3f\n"
            "RESULT endtoend_landed %s\nRESULT endtoend_reference_cpu_us %.0f\nRESULT endtoend_cpu_us %.0f\n",
            median(reference), median(ours), median(ratios), allLanded ? "yes" : "no", median(referenceCpu),
            median(oursCpu));
        sql.reset();
        plain.reset();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-endtoend: %s\n", error.what());
        status = 1;
    }
    try {
        connectTo(server, "postgres")->exec("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
    return status;
}
