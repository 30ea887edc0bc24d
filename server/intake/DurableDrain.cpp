#include "DurableDrain.h"

#include "DatabaseError.h"
#include "PgConnection.h"
#include "SetAsideFile.h"
#include "SetAsideRetry.h"
#include "StoreExecutor.h"

#include <algorithm>
#include <optional>

namespace ferrow {

DurableDrain::DurableDrain(StoreExecutor& executor, Link& link, const std::atomic<bool>& stopping)
    : m_executor(executor), m_link(link), m_stopping(stopping) {}

DurableDrain::~DurableDrain() = default;

void DurableDrain::openJournal(const std::string& folder, const JournalOptions& options) {
    m_journal = std::make_unique<RecordJournal>(folder, options);
    m_setAside =
        std::make_unique<SetAsideFile>(folder, options.fileSystem ? *options.fileSystem : FileSystem::real());
    m_retry = std::make_unique<SetAsideRetry>(folder, *m_journal,
                                              options.fileSystem ? *options.fileSystem : FileSystem::real());
    try {
        m_retry->settle(); // a retry cut off by a crash; else the first drain does it
        setAsideListed();
    } catch (const AppendFile::Error&) {
    }
    m_journal->setOnDurable([this] { scheduleDrain(); });
    m_fromEarlierRuns = m_journal->state().waiting;
}

std::uint64_t DurableDrain::retrySetAside() {
    if (!m_retry)
        throw AppendFile::Error("The record journal is not open", AppendFile::Error::Other);
    const SetAsideRetry::Outcome outcome = m_retry->retry();
    m_retriedCount += outcome.journaled;
    setAsideListed();
    return outcome.journaled;
}

std::uint64_t DurableDrain::setAsideListed() {
    m_listedCount = m_retry ? m_retry->records().size() : 0;
    return m_listedCount;
}

void DurableDrain::closeJournal() {
    m_retry.reset();
    m_journal.reset();
}

void DurableDrain::connecting() {
    m_reconnecting = m_armed.load(); // set before the disarm, so no record slips between uncounted
    disarm();
}

DurableDrain::Admission DurableDrain::admit() {
    if (m_armed)
        return Admission::Journal;
    if (m_reconnecting) {
        ++m_notTaken;
        return Admission::Refuse;
    }
    ++m_loggedOnly;
    return Admission::LogOnly;
}

void DurableDrain::arm() {
    m_armed = true;
    m_backoff = std::chrono::seconds(1);
    m_nextAttempt = {};
    m_batchWriter.reset();
    setLastError({});
    if (m_journal)
        scheduleDrain();
}

void DurableDrain::disarm() {
    m_armed = false;
    m_holding = false;
}

void DurableDrain::waitIdle() {
    if (!m_journal)
        return;
    m_journal->flush();
    const std::uint64_t target = m_journal->durableThrough();
    std::unique_lock lock(m_progressMutex);
    while (m_journal->storedThrough() < target && m_armed && !m_holding && !m_stopping) {
        scheduleDrain();
        m_progress.wait_for(lock, std::chrono::milliseconds(100));
    }
}

void DurableDrain::describe(StoreStatus& status) const {
    status.stored = m_storedCount;
    status.setAside = m_setAsideCount;
    status.notStoredByRule = m_notStoredByRule;
    status.loggedOnly = m_loggedOnly;
    status.fromEarlierRuns = m_fromEarlierRuns;
    status.setAsideListed = m_listedCount;
    status.retried = m_retriedCount;
    status.retriedStored = m_retriedStoredCount;
    if (m_journal) {
        status.journal = m_journal->state();
        status.waiting = status.journal.waiting;
        status.notJournaled = status.journal.notJournaled + m_notTaken;
    }
    std::lock_guard lock(m_errorMutex);
    status.lastError = m_lastError;
}

void DurableDrain::setLastError(const std::string& text) {
    std::lock_guard lock(m_errorMutex);
    m_lastError = text;
}

void DurableDrain::scheduleDrain() {
    if (!m_drainPosted.exchange(true))
        m_executor.post([this] { drain(); });
}

void DurableDrain::retryAt(std::chrono::steady_clock::time_point at) {
    m_executor.postAt(at, [this] { scheduleDrain(); });
}

void DurableDrain::notifyProgress() {
    { std::lock_guard lock(m_progressMutex); }
    m_progress.notify_all();
}

// Storing stops for a while; the batch stays in the journal and is tried again at the end.
void DurableDrain::pauseStoring(const std::string& error, std::chrono::seconds pause) {
    m_holding = true;
    setLastError(error);
    m_batchWriter.reset();
    m_nextAttempt = std::chrono::steady_clock::now() + pause;
    retryAt(m_nextAttempt);
}

// The server went away: records wait in the journal while the connection is reopened with
// growing pauses, 1 s at first and at most 30 s.
void DurableDrain::waitForServer(const std::string& error) {
    m_link.drop();
    pauseStoring(error, m_backoff);
    m_backoff = std::min(m_backoff * 2, std::chrono::seconds(30));
}

// The database refuses the batch for reasons of its own (a missing table or column, no
// permission, no disk): nothing is set aside; the batch is tried again every few seconds, so
// a repair takes effect by itself.
void DurableDrain::holdFor(const std::string& error) {
    pauseStoring(error, std::chrono::seconds(3));
}

// One batch a step; the step posts the next.
void DurableDrain::drain() {
    m_drainPosted = false;
    struct Report {
        DurableDrain* drain;
        ~Report() { drain->notifyProgress(); }
    } report{this};
    if (!m_journal || !m_armed || m_stopping)
        return;
    // Records that become durable during a pause ask for a drain as well; they must not
    // send the refused batch again, or reopen the connection, before the pause is over.
    if (std::chrono::steady_clock::now() < m_nextAttempt) {
        retryAt(m_nextAttempt);
        return;
    }
    if (!m_link.current()) {
        try {
            m_link.reopen();
        } catch (const std::exception& error) {
            waitForServer(error.what());
            return;
        }
        m_batchWriter.reset();
    }
    PgConnection& connection = *m_link.current();
    try {
        // Nothing is stored while a retried record's old line could still be retried again.
        m_retry->settle();
        settleInDoubt(connection);
        // Read afresh at each attempt: a batch held for one refused record takes in the records
        // that arrived since, which tell its fault from the table's.
        const std::vector<JournalEntry> batch =
            m_journal->read(m_journal->storedThrough(), BatchWriter::kMaxBatch);
        if (batch.empty()) {
            if (m_holding.exchange(false))
                setLastError({}); // the hold is over
            m_backoff = std::chrono::seconds(1);
            return;
        }
        const BatchWriter::Outcome outcome = m_batchWriter.write(connection, *m_journal, *m_setAside, batch);
        m_storedCount += outcome.stored;
        m_setAsideCount += outcome.setAside;
        m_notStoredByRule += outcome.notStoredByRule;
        m_retriedStoredCount += outcome.retriedStored;
        if (outcome.setAside || outcome.retriedStored)
            setAsideListed();
        // A committed batch ends whatever was shown before; a record set aside in it is news.
        setLastError(outcome.setAside ? outcome.lastSetAsideError : std::string());
        m_holding = false;
        m_backoff = std::chrono::seconds(1);
        scheduleDrain();
    } catch (const DatabaseError& error) {
        if (error.connectionBroken() || !connection.isOk())
            waitForServer(error.what());
        else
            holdFor(error.what());
    } catch (const std::exception& error) {
        holdFor(error.what()); // the journal's own files (ledger, set-aside file)
    }
}

// A batch whose commit was cut off: the server says whether that transaction committed.
void DurableDrain::settleInDoubt(PgConnection& connection) {
    const std::optional<LedgerMark> doubt = m_journal->inDoubt();
    if (!doubt)
        return;
    const std::optional<bool> committed = m_batchWriter.committed(connection, *doubt);
    if (!committed)
        throw DatabaseError("The batch sent before the connection broke is still running on the server");
    if (!*committed) {
        m_journal->abandonInDoubt();
        return;
    }
    std::uint64_t count = 0;
    std::uint64_t withoutRows = 0;
    for (const JournalEntry& entry : m_journal->read(m_journal->storedThrough(), BatchWriter::kMaxBatch))
        if (entry.seq <= doubt->through) {
            ++count;
            withoutRows += entry.rows == NoRows ? 1 : 0;
            if (entry.retry != 0 && entry.rows != NoRows)
                ++m_retriedStoredCount;
        }
    m_journal->markStored(doubt->through, count);
    m_storedCount += count - withoutRows;
    m_notStoredByRule += withoutRows;
}

} // namespace ferrow
