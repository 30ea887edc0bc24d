// bench-store: how fast a same-GUID stream of records goes through the record store, against
// plain prepared autocommit single-row INSERTs over one libpq connection in the same run, and
// whether the cost per record depends on how many rows `value` already holds.
// Reads PGHOST, PGPORT, PGUSER, PGPASSWORD; creates and drops a database of its own.
//   bench-store [records per run] [runs]

#include "BenchDatabase.h"
#include "DataModuleDataBase.h"
#include "PgConnection.h"
#include "PgLibrary.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ferrow;
using Clock = std::chrono::steady_clock;

namespace {

using namespace ferrow::bench;

const std::string kGuid = "3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c";

RecordValues record(int i) {
    return {"Иван",
            "Петров",
            "Сергеевич",
            "01.02.1990",
            "Мужской",
            "+7 900 000-00-00",
            "ivan@example.org",
            kGuid,
            "payload " + std::to_string(i)};
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

// The reference: what one libpq connection does with the same rows and nothing else.
double plainInserts(PgConnection& connection, int records) {
    const auto start = Clock::now();
    for (int i = 0; i < records; ++i)
        connection.execPrepared("bench_insert", {kGuid, record(i)[8]});
    return records / seconds(start);
}

// Records handed over as the intake does it, one submitRecord per record, until all are stored.
double storeStream(TDataModuleBase& store, int records) {
    const auto start = Clock::now();
    for (int i = 0; i < records; ++i)
        store.submitRecord(record(i));
    store.waitIdle();
    return records / seconds(start);
}

// Each record a synchronous call that waits for its turn and its end.
double storeCalls(TDataModuleBase& store, int records) {
    const auto start = Clock::now();
    for (int i = 0; i < records; ++i) {
        const RecordValues v = record(i);
        store.AddValuesDataBase(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
    }
    return records / seconds(start);
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("PGHOST")) {
        std::fprintf(stderr,
                     "bench-store: set PGHOST, PGPORT, PGUSER (and PGPASSWORD) to a throwaway server\n");
        return 2;
    }
    const int records = argc > 1 ? std::atoi(argv[1]) : 2000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 15;
    const Server server = serverFromEnvironment();
    const std::string db = "bench_store_" + std::to_string(getpid());

    try {
        connectTo(server, "postgres")->exec("CREATE DATABASE " + db);
        auto sql = connectTo(server, db);
        sql->exec(kRecordTables);
        auto plain = connectTo(server, db);
        plain->prepare("bench_insert", "INSERT INTO value (guid, senddata) VALUES ($1, $2)", 2);

        TDataModuleBase store;
        store.ConnectDataBase(db, server.host, server.port, server.user, server.password);
        store.submitRecord(record(-1)); // the run's first record: the users row
        store.waitIdle();

        // Warm both paths up, then bring `value` to 1,000 rows.
        plainInserts(*plain, 200);
        storeStream(store, 200);
        sql->exec("TRUNCATE value");
        sql->exec(
            "INSERT INTO value (guid, senddata) SELECT 'seed', g::text FROM generate_series(1, 1000) g");
        sql->exec("VACUUM ANALYZE value");

        std::printf("bench-store: %d records per run, %d runs, medians\n", records, runs);
        std::vector<double> reference, stream, calls;
        // The processor time this process spends per record does not depend on what else runs on
        // the machine, so it shows the store's own cost where the rates are noisy.
        std::vector<double> plainCpu, streamCpu;
        for (int run = 0; run < runs; ++run) { // interleaved, so that drift hits all three alike
            const double c0 = processCpuSeconds();
            reference.push_back(plainInserts(*plain, records));
            const double c1 = processCpuSeconds();
            stream.push_back(storeStream(store, records));
            const double c2 = processCpuSeconds();
            calls.push_back(storeCalls(store, records));
            plainCpu.push_back((c1 - c0) * 1e6 / records);
            streamCpu.push_back((c2 - c1) * 1e6 / records);
        }
        const double ref = median(reference);
        std::printf("  plain prepared autocommit INSERT, one libpq connection : %8.0f records/s\n", ref);
        std::printf("  store, submitRecord stream (the intake's path)         : %8.0f records/s  (%.1f %%)\n",
                    median(stream), 100 * median(stream) / ref);
        std::printf("  store, synchronous AddValuesDataBase per record        : %8.0f records/s  (%.1f %%)\n",
                    median(calls), 100 * median(calls) / ref);

        std::printf("  client CPU per record in this process, plain / stream  : %6.1f us / %6.1f us\n",
                    median(plainCpu), median(streamCpu));
        std::vector<double> paired;
        for (int run = 0; run < runs; ++run)
            paired.push_back(stream[run] / reference[run]);
        std::printf("  median of the per-run ratios stream/plain               : %.1f %%\n",
                    100 * median(paired));

        // Per-record cost with a small and a large `value` table: two databases side by side, each
        // with a store of its own, measured in alternation so that the machine's noise hits both.
        const std::string bigDb = db + "_big";
        connectTo(server, "postgres")->exec("CREATE DATABASE " + bigDb);
        std::vector<double> smallCost, bigCost;
        long bigRows = 0;
        try {
            auto bigSql = connectTo(server, bigDb);
            bigSql->exec(
                std::string(kRecordTables) +
                "INSERT INTO value (guid, senddata) SELECT 'seed', g::text FROM generate_series(1, 1000000) "
                "g");
            bigSql->exec("VACUUM ANALYZE value");
            TDataModuleBase bigStore;
            bigStore.ConnectDataBase(bigDb, server.host, server.port, server.user, server.password);
            bigStore.submitRecord(record(-1));
            storeStream(bigStore, 200);
            for (int run = 0; run < runs; ++run) {
                sql->exec("TRUNCATE value");
                sql->exec("INSERT INTO value (guid, senddata) SELECT 'seed', g::text FROM generate_series(1, "
                          "1000) g");
                if (run % 2) { // which one goes first alternates as well
                    bigCost.push_back(1e6 / storeStream(bigStore, records));
                    smallCost.push_back(1e6 / storeStream(store, records));
                } else {
                    smallCost.push_back(1e6 / storeStream(store, records));
                    bigCost.push_back(1e6 / storeStream(bigStore, records));
                }
            }
            bigRows = std::atol(bigSql->exec("SELECT count(*) FROM value").value(0, 0).c_str());
        } catch (...) {
            connectTo(server, "postgres")->exec("DROP DATABASE IF EXISTS " + bigDb + " WITH (FORCE)");
            throw;
        }
        connectTo(server, "postgres")->exec("DROP DATABASE IF EXISTS " + bigDb + " WITH (FORCE)");
        std::printf("  per record, 1,000 rows in value before each run         : %6.1f us\n",
                    median(smallCost));
        std::printf("  per record, 1,000,000 rows in value (%7ld at the end) : %6.1f us  (%+.1f %%)\n",
                    bigRows, median(bigCost),
                    100 * (median(bigCost) - median(smallCost)) / median(smallCost));
        std::vector<double> sizeRatios;
        for (int run = 0; run < runs; ++run)
            sizeRatios.push_back(bigCost[run] / smallCost[run]);
        std::printf("  median of the per-run ratios 1,000,000/1,000            : %+.1f %%\n",
                    100 * (median(sizeRatios) - 1));

        sql.reset();
        plain.reset();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench-store: %s\n", error.what());
        try {
            connectTo(server, "postgres")->exec("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
        } catch (const std::exception&) {
        }
        return 1;
    }
    connectTo(server, "postgres")->exec("DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
    return 0;
}
