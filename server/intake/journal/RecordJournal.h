#pragma once

#include "FileSystem.h"
#include "JournalFrame.h"
#include "Receipt.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ferrow {

class BatchLedger;
class FirstRecordRule;

struct JournalOptions {
    std::uint64_t sizeLimit = 1ull << 30;    // all segments together; past it records are refused
    std::uint64_t segmentSize = 16ull << 20; // a new segment file starts past this size
    std::size_t memoryLimit = 10000;         // records appended but not yet written
    std::chrono::milliseconds gather{2};     // how long the writer lets records gather
    std::uint64_t ledgerCompactAt = 256 * 1024;
    FileSystem* fileSystem = nullptr; // nullptr: the system's own files
};

// The journal's condition, for the status line.
struct JournalState {
    enum Problem { None, Full, DiskFull, NoAccess, WriteError, InUse };
    Problem problem = None;
    std::string problemText;          // the system's text of the last failure
    std::uint64_t notJournaled = 0;   // records refused or lost to a failed write in this run
    std::uint64_t waiting = 0;        // journaled and not yet stored
    std::uint64_t bytesCut = 0;       // damaged tails cut when the journal was opened
    std::string damagedFile;          // the last file whose tail was cut
    std::uint64_t skipped = 0;        // records whose frames went bad after the journal was opened
};

// An append-only journal of records waiting for the database, in segment files of one folder.
// Connection threads append; one writer thread writes what has gathered and makes it durable
// with a single flush, so one flush serves every record of its window. The store reads durable
// records in order and reports through the ledger how far the database holds them; a segment is
// removed once everything in it is stored. Opening cuts a torn or damaged tail and reports it.
// Disk problems never throw out of append(): the record is refused and counted.
class RecordJournal {
public:
    explicit RecordJournal(std::string folder, JournalOptions options = {});
    // Writes and flushes what is still pending, then ends the writer thread.
    ~RecordJournal();
    RecordJournal(const RecordJournal&) = delete;
    RecordJournal& operator=(const RecordJournal&) = delete;

    // Takes one record with its decided rows; false when it could not be taken. The receipt is
    // settled as durable by the writer once the flush that holds the record has returned, and as
    // refused when the record is not taken or its write fails.
    bool append(std::uint8_t rows, const RecordValues& values, Receipt receipt = {});
    // Decides the record's rows and numbers it under one lock, so that sequence order is the
    // order of decision: a value row never precedes its users row.
    bool append(FirstRecordRule& rule, const RecordValues& values, Receipt receipt = {});
    // The same with any decision; it runs under the journal's lock, so it must be short.
    bool append(const RecordValues& values, const std::function<std::uint8_t()>& decide, Receipt receipt = {});
    // Takes a record back from the set-aside file under a new number, keeping its decided rows,
    // its first number and its retry.
    bool appendRetried(const JournalEntry& entry, Receipt receipt = {});
    // The number the next record will get: above every number any file or mark has used.
    std::uint64_t nextSequence() const;
    // The retried records that opening found in the segments, stored or not (sequence number,
    // first number and retry only): what a retry cut off by a crash had already journaled.
    const std::vector<JournalEntry>& retriedAtOpen() const { return m_retriedAtOpen; }
    // Called on the writer thread whenever more records have become durable.
    void setOnDurable(std::function<void()> callback);
    // Waits until everything appended before the call has been written (or has failed to be).
    void flush();

    // Durable records with a sequence number above `after`, in order, at most `max`. A segment
    // that cannot be opened or read throws AppendFile::Error and the next call starts at the
    // same place; only frames that fail their checksum are skipped, and counted.
    std::vector<JournalEntry> read(std::uint64_t after, std::size_t max);
    std::uint64_t durableThrough() const;

    std::uint64_t storedThrough() const;
    std::optional<LedgerMark> inDoubt() const;
    void beginBatch(std::uint64_t through, const std::string& transaction, const BatchServer& server = {});
    // `count` records up to `through` are in the database or set aside.
    void markStored(std::uint64_t through, std::uint64_t count);
    void abandonInDoubt();

    JournalState state() const;
    const std::string& folder() const { return m_folder; }

private:
    struct Segment {
        std::uint64_t firstSeq = 0;
        std::string path;
        std::uint64_t bytes = 0;   // durable bytes
        std::uint64_t lastSeq = 0; // 0 while it holds no record
    };
    struct Cursor {
        std::uint64_t segmentFirstSeq = 0;
        std::uint64_t offset = 0;
        std::uint64_t lastSeq = 0;
        bool valid = false;
    };

    void open();
    bool appendLocked(std::unique_lock<std::mutex>& lock, JournalEntry entry, Receipt& receipt);
    void writerLoop();
    bool writeBatch(std::string& bytes, std::uint64_t firstSeq, std::uint64_t lastSeq, std::uint64_t count);
    void removeStoredSegments(std::uint64_t through);
    std::string segmentPath(std::uint64_t firstSeq) const;

    const std::string m_folder;
    const JournalOptions m_options;
    FileSystem& m_fs;
    std::unique_ptr<FileSystem::Lock> m_lock; // one process a folder

    mutable std::mutex m_mutex;        // guards everything below up to the writer
    std::condition_variable m_wake;    // pending records or stop
    std::condition_variable m_written; // a write ended
    std::function<void()> m_onDurable;
    bool m_broken = false; // the folder could not be used at all in this run
    bool m_stop = false;
    std::string m_pending;
    std::vector<Receipt> m_pendingReceipts; // of the records in m_pending that someone waits for
    std::uint64_t m_pendingFirst = 0;
    std::uint64_t m_pendingLast = 0;
    std::uint64_t m_pendingCount = 0;
    std::uint64_t m_nextSeq = 1;
    std::uint64_t m_writtenThrough = 0; // every sequence number up to here is written or lost
    std::uint64_t m_durableThrough = 0;
    std::uint64_t m_bytesOnDisk = 0;
    std::uint64_t m_refuseUntilMs = 0; // after a failed write, records are refused for a moment
    // Clients waiting for receipts come back in a crowd: the last flush's crowd, and the wait for
    // it to gather again, bounded by half of that flush's time.
    std::uint64_t m_lastCrowd = 0;
    std::uint64_t m_gatherTarget = 0;
    std::chrono::microseconds m_lastFlush{0};
    std::vector<Segment> m_segments;
    JournalState m_state;
    std::vector<JournalEntry> m_retriedAtOpen;

    std::mutex m_storeMutex; // the store's side: ledger and read cursor
    std::unique_ptr<BatchLedger> m_ledger;
    Cursor m_cursor;

    // --- the writer thread's own ---
    std::unique_ptr<FileSystem::File> m_file;

    std::thread m_writer; // last: starts after the state above exists
};

} // namespace ferrow
