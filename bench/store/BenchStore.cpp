// bench-store: how fast a same-GUID stream of records goes through the record store, against
// plain prepared autocommit single-row INSERTs over one libpq connection in the same run, and
// whether the cost per record depends on how many rows `value` already holds.
// Reads PGHOST, PGPORT, PGUSER, PGPASSWORD; creates and drops a database of its own.
//   bench-store [records per run] [runs]

#include "DataModuleDataBase.h"
#include "PgConnection.h"
#include "PgLibrary.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

using namespace ferrow;
using Clock = std::chrono::steady_clock;

namespace {

struct Server {
    std::string host, port, user, password;
};

std::string env(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

std::unique_ptr<PgConnection> connectTo(const Server& s, const std::string& db) {
    static const auto library = PgLibrary::load(PgLibrary::defaultName());
    return std::make_unique<PgConnection>(library, PgConnection::Parameters{{"host", s.host},
                                                                            {"port", s.port},
                                                                            {"user", s.user},
                                                                            {"password", s.password},
                                                                            {"dbname", db},
                                                                            {"client_encoding", "UTF8"}});
}

const std::string kGuid = "3f2a9c1e-7b4d-4e8a-9c0f-1d2e3f4a5b6c";

RecordValues record(int i) {
    return {"Иван", "Петров", "Сергеевич", "01.02.1990", "Мужской", "+7 900 000-00-00", "ivan@example.org", kGuid,
            "payload " + std::to_string(i)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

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
        std::fprintf(stderr, "bench-store: set PGHOST, PGPORT, PGUSER (and PGPASSWORD) to a throwaway server\n");
        return 2;
    }
    const int records = argc > 1 ? std::atoi(argv[1]) : 3000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    const Server server{env("PGHOST", ""), env("PGPORT", "5432"), env("PGUSER", "postgres"), env("PGPASSWORD", "")};
    const std::string db = "bench_store_" + std::to_string(getpid());

    try {
        connectTo(server, "postgres")->exec("CREATE DATABASE " + db);
        auto sql = connectTo(server, db);
        sql->exec("CREATE TABLE users (id serial PRIMARY KEY, firstname text, lastname text, middlename text,"
                  " datebirth date, cardgender text, telephone text, email text, guid text);"
                  "CREATE TABLE value (id serial PRIMARY KEY, guid text, senddata text);");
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
        sql->exec("INSERT INTO value (guid, senddata) SELECT 'seed', g::text FROM generate_series(1, 1000) g");
        sql->exec("VACUUM ANALYZE value");

        std::printf("bench-store: %d records per run, %d runs, medians\n", records, runs);
        std::vector<double> reference, stream, calls;
        for (int run = 0; run < runs; ++run) { // interleaved, so that drift hits all three alike
            reference.push_back(plainInserts(*plain, records));
            stream.push_back(storeStream(store, records));
            calls.push_back(storeCalls(store, records));
        }
        const double ref = median(reference);
        std::printf("  plain prepared autocommit INSERT, one libpq connection : %8.0f records/s\n", ref);
        std::printf("  store, submitRecord stream (the intake's path)         : %8.0f records/s  (%.1f %%)\n",
                    median(stream), 100 * median(stream) / ref);
        std::printf("  store, synchronous AddValuesDataBase per record        : %8.0f records/s  (%.1f %%)\n",
                    median(calls), 100 * median(calls) / ref);

        // Per-record cost with a small and a large `value` table.
        auto perRecord = [&](const char* label) {
            std::vector<double> costs, refCosts;
            for (int run = 0; run < runs; ++run) {
                refCosts.push_back(1e6 / plainInserts(*plain, records));
                costs.push_back(1e6 / storeStream(store, records));
            }
            const long rows = std::atol(sql->exec("SELECT count(*) FROM value").value(0, 0).c_str());
            std::printf("  %-22s (%8ld rows now): store %6.1f us/record, plain %6.1f us/record\n", label, rows,
                        median(costs), median(refCosts));
            return median(costs);
        };
        sql->exec("TRUNCATE value");
        sql->exec("INSERT INTO value (guid, senddata) SELECT 'seed', g::text FROM generate_series(1, 1000) g");
        sql->exec("VACUUM ANALYZE value");
        const double small = perRecord("1,000 rows before");
        sql->exec("TRUNCATE value");
        sql->exec("INSERT INTO value (guid, senddata) SELECT 'seed', g::text FROM generate_series(1, 1000000) g");
        sql->exec("VACUUM ANALYZE value");
        const double large = perRecord("1,000,000 rows before");
        std::printf("  cost with 1,000,000 rows against 1,000 rows: %+.1f %%\n", 100 * (large - small) / small);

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
