#pragma once

#include "BatchWriter.h"
#include "RecordJournal.h"
#include "StoreStatus.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace ferrow {

class PgConnection;
class SetAsideFile;
class SetAsideRetry;
class StoreExecutor;

// The journaled road from the journal to PostgreSQL: reads durable records in order, writes them
// in batches, settles a batch whose commit was cut off, pauses while the database refuses and
// reopens a broken connection with growing pauses. Runs on the store's executor, one step a job,
// so the operator's calls get their turn between batches. The connection is the store's own,
// shared with the operator's direct calls, and reached through a Link.
class DurableDrain {
public:
    // The store's side of the shared connection. Called on the store thread only.
    class Link {
    public:
        virtual ~Link() = default;
        virtual PgConnection* current() = 0; // nullptr while closed
        // Opens with the operator's last texts, bounded for an unreachable host; throws.
        virtual void reopen() = 0;
        virtual void drop() = 0;
    };

    DurableDrain(StoreExecutor& executor, Link& link, const std::atomic<bool>& stopping);
    ~DurableDrain();
    DurableDrain(const DurableDrain&) = delete;
    DurableDrain& operator=(const DurableDrain&) = delete;

    // Store thread. Records from then on reach the journal through journal().
    void openJournal(const std::string& folder, const JournalOptions& options);
    // Writes and flushes what connection threads handed over last; after the store thread ended.
    void closeJournal();
    RecordJournal* journal() const { return m_journal.get(); }

    // Store thread: the operator's connect is under way; records wait for its outcome. Those
    // that arrive meanwhile while an earlier connect held are dropped, and counted.
    void connecting();
    // Store thread: the operator's connect succeeded; storing starts afresh.
    void arm();
    // Store thread: the operator's connect has ended, either way.
    void connectEnded() { m_reconnecting = false; }
    // Store thread: the operator closed.
    void disarm();
    bool armed() const { return m_armed; }
    // Any thread: what becomes of a record that arrives now. A record turned away while the
    // operator reconnects is refused and counted as not taken; before a connect, after a failed
    // one or after a close it is logged only, by design, and not counted.
    enum class Admission { Journal, LogOnly, Refuse };
    Admission admit();
    // Any thread: whether a record arriving now goes to the journal or is refused, so that its
    // client is to wait for a receipt.
    bool journals() const { return m_armed || m_reconnecting; }
    bool holding() const { return m_holding; }

    void setDateParser(const ShortDateParser& parser) { m_batchWriter.setDateParser(parser); }

    // Store thread: every set-aside record back onto the journal's road; the number of records
    // journaled again. Throws AppendFile::Error (the set-aside file, the journal's folder).
    std::uint64_t retrySetAside();
    // Store thread: how many records the set-aside file lists, read afresh.
    std::uint64_t setAsideListed();

    // Blocks until every journaled record is stored or set aside, or storing waits.
    void waitIdle();
    // The drain's part of the status: counts, the journal's state and the last error.
    void describe(StoreStatus& status) const;

private:
    void scheduleDrain();
    void retryAt(std::chrono::steady_clock::time_point at);
    void notifyProgress();
    void setLastError(const std::string& text);
    void pauseStoring(const std::string& error, std::chrono::seconds pause);
    void waitForServer(const std::string& error);
    void holdFor(const std::string& error);
    void drain();
    void settleInDoubt(PgConnection& connection);

    StoreExecutor& m_executor;
    Link& m_link;
    const std::atomic<bool>& m_stopping;

    // --- store thread ---
    std::unique_ptr<RecordJournal> m_journal;
    std::unique_ptr<SetAsideFile> m_setAside;
    std::unique_ptr<SetAsideRetry> m_retry;
    BatchWriter m_batchWriter;
    std::chrono::seconds m_backoff{1}; // pause before the next reopen
    std::chrono::steady_clock::time_point m_nextAttempt{};

    // --- read from any thread ---
    std::atomic<bool> m_armed{false};        // the operator's last connect holds
    std::atomic<bool> m_holding{false};      // records wait for the server or a repair
    std::atomic<bool> m_reconnecting{false}; // a connect replaces one that held
    std::atomic<std::uint64_t> m_notTaken{0};
    std::atomic<bool> m_drainPosted{false};
    std::atomic<std::uint64_t> m_storedCount{0};
    std::atomic<std::uint64_t> m_setAsideCount{0};
    std::atomic<std::uint64_t> m_notStoredByRule{0};
    std::atomic<std::uint64_t> m_loggedOnly{0};
    std::uint64_t m_fromEarlierRuns = 0; // set before any record arrives
    std::atomic<std::uint64_t> m_retriedCount{0};
    std::atomic<std::uint64_t> m_retriedStoredCount{0};
    std::atomic<std::uint64_t> m_listedCount{0}; // in the set-aside file, as last read
    mutable std::mutex m_errorMutex;
    std::string m_lastError;
    std::mutex m_progressMutex;
    std::condition_variable m_progress; // a drain step ended
};

} // namespace ferrow
