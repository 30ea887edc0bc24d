// FerrowServer's record road without its windows, for the tests that kill the process: the
// listener and the record store with its journal, wired as the program wires them.
//   reliability_journal_harness serve|drain <journal folder> <database> <host> <port> <user>
//                               [--listen <port>] [--segment-bytes <n>] [--witness <file>]
//                               [--hold-flushes <file>]
// The password comes from PGPASSWORD.
//   serve  connects, listens on 127.0.0.1 at a port of the system's choice (or --listen, so that
//          senders find a restarted harness where they left it), prints "ready <port>" and runs
//          until its standard input ends; the test kills it long before that, or ends the input
//          for a clean stop. Each line it reads is answered with
//          "status <stored> <waiting> <set aside> <not journaled> <journal problem> <logged>".
//   drain  connects, so that what an earlier run left in the journal is stored, waits until
//          nothing is left waiting, prints "drained <stored> <waiting> <set aside>" and ends with 0,
//          or with 1 when records still wait after two minutes.
// --witness lists every record the journal made durable (DurableWitness); --segment-bytes starts
// new segments sooner, so that a short run rotates and removes them; --hold-flushes, given before
// --witness, holds each journal flush while the named file exists.
#include "DataModuleDataBase.h"
#include "DataModuleTCPServer.h"
#include "DurableWitness.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

using namespace ferrow;

int main(int argc, char** argv) {
    const char* listen = "0";
    JournalOptions options;
    std::unique_ptr<test::DurableWitness> witness;
    std::string hold;
    bool usable = argc >= 7 && argc % 2 == 1 &&
                  (std::strcmp(argv[1], "serve") == 0 || std::strcmp(argv[1], "drain") == 0);
    for (int i = 7; usable && i < argc; i += 2) {
        if (std::strcmp(argv[i], "--listen") == 0)
            listen = argv[i + 1];
        else if (std::strcmp(argv[i], "--segment-bytes") == 0)
            options.segmentSize = std::strtoull(argv[i + 1], nullptr, 10);
        else if (std::strcmp(argv[i], "--witness") == 0)
            options.fileSystem = (witness = std::make_unique<test::DurableWitness>(argv[i + 1], hold)).get();
        else if (std::strcmp(argv[i], "--hold-flushes") == 0 && !witness)
            hold = argv[i + 1];
        else
            usable = false;
    }
    if (!usable) {
        std::fprintf(stderr,
                     "usage: %s serve|drain <folder> <database> <host> <port> <user> [--listen <port>]"
                     " [--segment-bytes <n>] [--witness <file>] [--hold-flushes <file>]\n",
                     argv[0]);
        return 2;
    }
    const bool serve = std::strcmp(argv[1], "serve") == 0;
    const char* password = std::getenv("PGPASSWORD");
    try {
        TDataModuleBase store;
        store.openJournal(argv[2], options);
        store.ConnectDataBase(argv[3], argv[4], argv[5], argv[6], password ? password : "");
        if (serve) {
            std::atomic<std::size_t> logged{0};
            TdmTCPServer listener(
                [&logged](std::string) { ++logged; }, [&store] { return store.journals(); },
                [&store](RecordValues values, Receipt receipt) {
                    store.submitRecord(std::move(values), std::move(receipt));
                });
            listener.AddIPAndPort("127.0.0.1", listen);
            std::printf("ready %u\n", unsigned(listener.listeningPorts()[1]));
            std::fflush(stdout);
            for (int c; (c = std::fgetc(stdin)) != EOF;) {
                if (c != '\n')
                    continue;
                const StoreStatus status = store.status();
                std::printf("status %llu %llu %llu %llu %d %zu\n", static_cast<unsigned long long>(status.stored),
                            static_cast<unsigned long long>(status.waiting),
                            static_cast<unsigned long long>(status.setAside),
                            static_cast<unsigned long long>(status.notJournaled),
                            int(status.journal.problem), logged.load());
                std::fflush(stdout);
            }
            return 0;
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        for (;;) {
            store.waitIdle(); // returns early while storing holds, so look again
            const StoreStatus status = store.status();
            if (status.waiting == 0 || std::chrono::steady_clock::now() > until) {
                std::printf("drained %llu %llu %llu\n", static_cast<unsigned long long>(status.stored),
                            static_cast<unsigned long long>(status.waiting),
                            static_cast<unsigned long long>(status.setAside));
                if (status.waiting != 0)
                    std::fprintf(stderr, "still waiting: %s\n", status.lastError.c_str());
                return status.waiting == 0 ? 0 : 1;
            }
            ::poll(nullptr, 0, 100);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
