// FerrowServer's record road without its windows, for the tests that kill the process: the
// listener and the record store with its journal, wired as the program wires them.
//   reliability_journal_harness serve|drain <journal folder> <database> <host> <port> <user> [<durable list>]
// The password comes from PGPASSWORD.
//   serve  connects, listens on 127.0.0.1 at a port of the system's choice, prints "ready <port>"
//          and runs until its standard input ends; the test kills it long before that. With a
//          durable list, it appends to that file the SendData of every record as soon as the
//          journal reports it durable: the promise that a kill must not break.
//   drain  connects, so that what an earlier run left in the journal is stored, waits until
//          nothing is left waiting, prints "drained <stored> <waiting> <set aside>" and ends with 0,
//          or with 1 when records still wait after two minutes.
#include "DataModuleDataBase.h"
#include "DataModuleTCPServer.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace ferrow;

namespace {

// The records handed to the store in the order the journal numbered them, and a thread that
// writes out each one's SendData once the journal's durable count has passed it. The list is
// written, not flushed: it only has to outlive the process, as the page cache does a kill.
class DurableList {
public:
    DurableList(TDataModuleBase& store, const char* path)
        : m_store(store), m_fd(::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644)),
          m_base(store.status().journal.durableThrough) {
        if (m_fd < 0)
            throw std::runtime_error(std::string("cannot open ") + path);
        m_reporter = std::thread([this] { report(); });
    }
    ~DurableList() {
        m_quit = true;
        m_reporter.join();
        ::close(m_fd);
    }

    // Journals one record. Taken one at a time, so that the list's order is the journal's.
    void submit(RecordValues values) {
        std::lock_guard lock(m_mutex);
        std::string sendData = values[8];
        m_store.submitRecord(std::move(values));
        m_handed.push_back(std::move(sendData));
    }

private:
    void report() {
        std::size_t reported = 0;
        while (!m_quit) {
            const JournalState journal = m_store.status().journal;
            // A refused record takes no number: past one, numbers and the list no longer match.
            if (journal.notJournaled > 0) {
                const char line[] = "# a record was not journaled; the list ends here\n";
                [[maybe_unused]] ssize_t n = ::write(m_fd, line, sizeof line - 1);
                return;
            }
            std::string lines;
            {
                // Every record numbered up to the durable count was handed in under this lock.
                std::lock_guard lock(m_mutex);
                const std::size_t durable =
                    std::min<std::size_t>(journal.durableThrough - m_base, m_handed.size());
                for (; reported < durable; ++reported)
                    lines += m_handed[reported] + "\n";
            }
            if (!lines.empty() && ::write(m_fd, lines.data(), lines.size()) != ssize_t(lines.size()))
                return;
            ::poll(nullptr, 0, 1);
        }
    }

    TDataModuleBase& m_store;
    const int m_fd;
    const std::uint64_t m_base; // the journal's last number before this run's first record
    std::mutex m_mutex;
    std::vector<std::string> m_handed;
    std::atomic<bool> m_quit{false};
    std::thread m_reporter; // last: it uses the members above
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 7 || argc > 8 || (std::strcmp(argv[1], "serve") != 0 && std::strcmp(argv[1], "drain") != 0)) {
        std::fprintf(stderr,
                     "usage: %s serve|drain <folder> <database> <host> <port> <user> [<durable list>]\n",
                     argv[0]);
        return 2;
    }
    const bool serve = std::strcmp(argv[1], "serve") == 0;
    const char* password = std::getenv("PGPASSWORD");
    try {
        TDataModuleBase store;
        store.openJournal(argv[2]);
        store.ConnectDataBase(argv[3], argv[4], argv[5], argv[6], password ? password : "");
        if (serve) {
            std::unique_ptr<DurableList> durable;
            if (argc == 8)
                durable = std::make_unique<DurableList>(store, argv[7]);
            std::atomic<std::size_t> logged{0};
            TdmTCPServer listener([&logged](std::string) { ++logged; },
                                  [&store, &durable](RecordValues values) {
                                      if (durable)
                                          durable->submit(std::move(values));
                                      else
                                          store.submitRecord(std::move(values));
                                  });
            listener.AddIPAndPort("127.0.0.1", "0");
            std::printf("ready %u\n", unsigned(listener.listeningPorts()[1]));
            std::fflush(stdout);
            while (std::fgetc(stdin) != EOF) {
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
