#include "RecordJournal.h"

#include "BatchLedger.h"
#include "FirstRecordRule.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

namespace ferrow {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSegmentPrefix = "segment-";
constexpr const char* kSegmentSuffix = ".jnl";
constexpr const char* kLedgerName = "ledger.jnl";
constexpr const char* kLockName = "journal.lock";
// How much of a segment the reader takes in one go: always room for the largest frame, so a
// chunk that holds no whole frame can only mean damage.
constexpr std::uint64_t kReadChunk = JournalFrame::kHeaderSize + JournalFrame::kMaxPayload;
// After a write fails (disk full, say), records are refused for this long before trying again,
// so a full disk is not hammered with a write per record.
constexpr std::uint64_t kRefuseMs = 1000;

std::uint64_t nowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

JournalState::Problem problemOf(AppendFile::Error::Kind kind) {
    switch (kind) {
    case AppendFile::Error::DiskFull:
        return JournalState::DiskFull;
    case AppendFile::Error::AccessDenied:
        return JournalState::NoAccess;
    default:
        return JournalState::WriteError;
    }
}

std::string joinPath(const std::string& folder, const char* name) {
    return (fs::path(folder) / name).string();
}

// Thrown by open() when another process journals into the folder.
struct FolderInUse {};

} // namespace

RecordJournal::RecordJournal(std::string folder, JournalOptions options)
    : m_folder(std::move(folder)), m_options(options),
      m_fs(options.fileSystem ? *options.fileSystem : FileSystem::real()) {
    try {
        open();
    } catch (const FolderInUse&) {
        // A second server in the same folder would cut the tail the first is writing and store
        // its records a second time: this one logs, but journals nothing.
        m_broken = true;
        m_state.problem = JournalState::InUse;
        m_state.problemText = "The journal folder " + m_folder + " is in use by another process";
    } catch (const AppendFile::Error& error) {
        m_broken = true;
        m_state.problem = problemOf(error.kind());
        m_state.problemText = error.what();
    } catch (const fs::filesystem_error& error) {
        m_broken = true;
        const auto code = error.code();
        m_state.problem = code == std::errc::permission_denied || code == std::errc::read_only_file_system ||
                                  code == std::errc::operation_not_permitted
                              ? JournalState::NoAccess
                          : code == std::errc::no_space_on_device ? JournalState::DiskFull
                                                                  : JournalState::WriteError;
        m_state.problemText = error.what();
    }
    m_writer = std::thread([this] { writerLoop(); });
}

RecordJournal::~RecordJournal() {
    {
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    m_writer.join();
    std::lock_guard lock(m_storeMutex);
    if (m_ledger) {
        try {
            m_ledger->sync();
        } catch (const AppendFile::Error&) {
        }
    }
}

// Finds the segments, cuts a damaged tail, and numbers new records after every number that any
// file or ledger mark has used, so no number is ever given out twice.
void RecordJournal::open() {
    m_fs.createFolders(m_folder);
    m_lock = m_fs.tryLock(joinPath(m_folder, kLockName));
    if (!m_lock)
        throw FolderInUse{};
    m_ledger =
        std::make_unique<BatchLedger>(m_fs, joinPath(m_folder, kLedgerName), m_options.ledgerCompactAt);
    if (m_ledger->bytesCut() > 0) {
        m_state.bytesCut += m_ledger->bytesCut();
        m_state.damagedFile = kLedgerName;
    }
    std::vector<std::pair<std::uint64_t, std::string>> found;
    for (const std::string& name : m_fs.list(m_folder)) {
        const std::size_t prefix = std::string(kSegmentPrefix).size();
        const std::size_t suffix = std::string(kSegmentSuffix).size();
        if (name.rfind(kSegmentPrefix, 0) != 0 || name.size() <= prefix + suffix ||
            name.compare(name.size() - suffix, suffix, kSegmentSuffix) != 0)
            continue;
        const std::string digits = name.substr(prefix, name.size() - prefix - suffix);
        if (digits.empty() || digits.size() > 20 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        found.emplace_back(std::stoull(digits), joinPath(m_folder, name.c_str()));
    }
    std::sort(found.begin(), found.end());

    const std::uint64_t stored = m_ledger->storedThrough();
    std::uint64_t highest = stored;
    if (const auto& doubt = m_ledger->inDoubt())
        highest = std::max(highest, doubt->through);
    bool removed = false;
    for (const auto& [firstSeq, path] : found) {
        const std::string bytes = m_fs.readAll(path);
        const JournalFrame::Scan scan = JournalFrame::scan(bytes);
        Segment segment{firstSeq, path, 0, 0};
        std::uint64_t good = 0;
        std::uint64_t waiting = 0;
        for (std::string_view payload : scan.payloads) {
            const auto entry = JournalFrame::decodeEntry(payload);
            // Numbers only grow; anything else is damage that happens to pass its checksum.
            if (!entry || entry->seq <= segment.lastSeq || entry->seq < firstSeq)
                break;
            segment.lastSeq = entry->seq;
            if (entry->retry != 0)
                m_retriedAtOpen.push_back(JournalEntry{entry->seq, entry->rows, {}, entry->record, entry->retry});
            good = static_cast<std::uint64_t>(payload.data() + payload.size() - bytes.data());
            if (entry->seq > stored)
                ++waiting;
        }
        // The number in its name was given out, even if its records never reached the disk.
        highest = std::max(highest, std::max(firstSeq, segment.lastSeq));
        if (good < bytes.size()) {
            m_state.bytesCut += bytes.size() - good;
            m_state.damagedFile = fs::path(path).filename().string();
        }
        if (segment.lastSeq == 0) {
            // Nothing to keep (its first write failed, or a crash came before its first flush).
            m_fs.remove(path);
            removed = true;
            continue;
        }
        if (good < bytes.size()) {
            auto file = m_fs.openAppend(path);
            file->truncate(good);
            file->sync();
        }
        segment.bytes = good;
        m_state.waiting += waiting;
        m_bytesOnDisk += good;
        m_segments.push_back(segment);
    }
    if (removed)
        m_fs.syncFolder(m_folder);
    m_nextSeq = highest + 1;
    m_writtenThrough = m_durableThrough = highest;
}

std::string RecordJournal::segmentPath(std::uint64_t firstSeq) const {
    char name[64];
    std::snprintf(name, sizeof name, "%s%020llu%s", kSegmentPrefix, static_cast<unsigned long long>(firstSeq),
                  kSegmentSuffix);
    return (fs::path(m_folder) / name).string();
}

bool RecordJournal::append(std::uint8_t rows, const RecordValues& values, Receipt receipt) {
    std::unique_lock lock(m_mutex);
    if (appendLocked(lock, JournalEntry{0, rows, values}, receipt))
        return true;
    lock.unlock();
    receipt.refuse();
    return false;
}

bool RecordJournal::append(FirstRecordRule& rule, const RecordValues& values, Receipt receipt) {
    return append(values, [&] { return rule.decide(values[7], values[8]); }, std::move(receipt));
}

bool RecordJournal::append(const RecordValues& values, const std::function<std::uint8_t()>& decide,
                           Receipt receipt) {
    std::unique_lock lock(m_mutex);
    if (appendLocked(lock, JournalEntry{0, decide(), values}, receipt))
        return true;
    lock.unlock();
    receipt.refuse();
    return false;
}

bool RecordJournal::appendRetried(const JournalEntry& entry, Receipt receipt) {
    std::unique_lock lock(m_mutex);
    if (appendLocked(lock, entry, receipt))
        return true;
    lock.unlock();
    receipt.refuse();
    return false;
}

std::uint64_t RecordJournal::nextSequence() const {
    std::lock_guard lock(m_mutex);
    return m_nextSeq;
}

// On success the receipt goes with the record and the lock is released; on refusal both stay.
bool RecordJournal::appendLocked(std::unique_lock<std::mutex>& lock, JournalEntry entry, Receipt& receipt) {
    auto refuse = [&](JournalState::Problem problem) {
        ++m_state.notJournaled;
        if (problem != JournalState::None)
            m_state.problem = problem;
        return false;
    };
    if (m_broken || m_stop)
        return refuse(JournalState::None);
    if (m_refuseUntilMs != 0) {
        if (nowMs() < m_refuseUntilMs)
            return refuse(JournalState::None);
        m_refuseUntilMs = 0;
    }
    if (m_pendingCount >= m_options.memoryLimit)
        return refuse(JournalState::None);
    entry.seq = m_nextSeq;
    const std::string payload = JournalFrame::encodeEntry(entry);
    const std::uint64_t frameSize = JournalFrame::kHeaderSize + payload.size();
    if (m_bytesOnDisk + m_pending.size() + frameSize > m_options.sizeLimit)
        return refuse(JournalState::Full);
    if (m_state.problem == JournalState::Full)
        m_state.problem = JournalState::None;
    ++m_nextSeq;
    if (m_pendingCount == 0)
        m_pendingFirst = entry.seq;
    m_pendingLast = entry.seq;
    ++m_pendingCount;
    ++m_state.waiting;
    JournalFrame::append(m_pending, payload);
    if (receipt)
        m_pendingReceipts.push_back(std::move(receipt));
    const bool wake = m_pendingCount == 1 || (m_gatherTarget != 0 && m_pendingCount >= m_gatherTarget);
    lock.unlock();
    if (wake)
        m_wake.notify_one();
    return true;
}

void RecordJournal::setOnDurable(std::function<void()> callback) {
    std::lock_guard lock(m_mutex);
    m_onDurable = std::move(callback);
}

void RecordJournal::flush() {
    std::unique_lock lock(m_mutex);
    const std::uint64_t target = m_nextSeq - 1;
    m_written.wait(lock, [&] { return m_writtenThrough >= target; });
}

void RecordJournal::writerLoop() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_stop || m_pendingCount > 0; });
        if (m_pendingCount == 0 && m_stop)
            return;
        // Let the window gather for a moment: under a steady stream, a write at the first record
        // served one or a few records each, and the wake-ups and flushes per record cost the
        // listener about a fifth of its rate. While a client waits for its receipt, the wait is
        // its own latency, so the window then gathers only what came during the last flush.
        if (m_pendingReceipts.empty()) {
            if (m_options.gather.count() > 0)
                m_wake.wait_for(lock, m_options.gather, [&] { return m_stop; });
        } else if (m_pendingCount < m_lastCrowd) {
            // Each waiting client sends its next record as soon as its receipt comes: a flush
            // that started with the first of them would leave the rest for the flush after,
            // and each client would wait two flushes instead of one.
            m_gatherTarget = m_lastCrowd;
            m_wake.wait_for(lock, m_lastFlush / 2, [&] { return m_stop || m_pendingCount >= m_gatherTarget; });
            m_gatherTarget = 0;
        }
        m_lastCrowd = m_pendingReceipts.size();
        std::string bytes;
        bytes.swap(m_pending);
        std::vector<Receipt> receipts;
        receipts.swap(m_pendingReceipts);
        const std::uint64_t first = m_pendingFirst;
        const std::uint64_t last = m_pendingLast;
        const std::uint64_t count = m_pendingCount;
        m_pendingCount = 0;
        lock.unlock();
        const auto flushStart = std::chrono::steady_clock::now();
        const bool durable = writeBatch(bytes, first, last, count);
        const auto flushTime = std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - flushStart);
        m_lastFlush = std::min(flushTime, std::chrono::microseconds(2000));
        // The flush has returned: only now may a client hear that its record is kept.
        for (Receipt& receipt : receipts)
            receipt.settle(durable);
        receipts.clear();
        std::function<void()> onDurable;
        lock.lock();
        m_writtenThrough = last;
        onDurable = m_onDurable;
        m_written.notify_all();
        if (onDurable) {
            lock.unlock();
            onDurable();
            lock.lock();
        }
    }
}

// One write and one flush for everything that gathered while the last flush ran; false when the
// window's records were lost to a failure.
bool RecordJournal::writeBatch(std::string& bytes, std::uint64_t firstSeq, std::uint64_t lastSeq,
                               std::uint64_t count) {
    std::uint64_t before = 0;
    try {
        bool rotate = !m_file;
        {
            std::lock_guard lock(m_mutex);
            if (!rotate && !m_segments.empty() && m_segments.back().bytes >= m_options.segmentSize)
                rotate = true;
        }
        if (rotate) {
            const std::string path = segmentPath(firstSeq);
            m_file.reset();
            auto file = m_fs.openAppend(path);
            file->truncate(0); // a leftover file of that name holds nothing we still need
            m_fs.syncFolder(m_folder);
            m_file = std::move(file);
            std::lock_guard lock(m_mutex);
            m_segments.push_back(Segment{firstSeq, path, 0, 0});
        }
        before = m_file->size();
        m_file->append(bytes.data(), bytes.size());
        m_file->sync();
        std::lock_guard lock(m_mutex);
        Segment& segment = m_segments.back();
        segment.bytes = before + bytes.size();
        segment.lastSeq = lastSeq;
        m_bytesOnDisk += bytes.size();
        m_durableThrough = lastSeq;
        if (m_state.problem != JournalState::Full)
            m_state.problem = JournalState::None;
        return true;
    } catch (const AppendFile::Error& error) {
        // Nothing of this window may stay half-written: the next write would follow garbage.
        if (m_file) {
            try {
                m_file->truncate(before);
            } catch (const AppendFile::Error&) {
                m_file.reset(); // the next write starts a new segment
            }
        }
        std::lock_guard lock(m_mutex);
        m_state.notJournaled += count;
        m_state.waiting -= std::min(m_state.waiting, count);
        m_state.problem = problemOf(error.kind());
        m_state.problemText = error.what();
        m_refuseUntilMs = nowMs() + kRefuseMs;
    }
    return false;
}

std::vector<JournalEntry> RecordJournal::read(std::uint64_t after, std::size_t max) {
    std::lock_guard storeLock(m_storeMutex);
    std::vector<Segment> segments;
    std::uint64_t durable = 0;
    {
        std::lock_guard lock(m_mutex);
        segments = m_segments;
        durable = m_durableThrough;
    }
    std::vector<JournalEntry> entries;
    if (after >= durable)
        return entries;
    // The cursor goes on where the last read ended; any other start looks the segment up.
    if (!m_cursor.valid || m_cursor.lastSeq != after) {
        const Segment* start = nullptr;
        for (const Segment& segment : segments) {
            if (segment.firstSeq > after + 1)
                break;
            start = &segment;
        }
        if (!start && !segments.empty())
            start = &segments.front();
        if (!start)
            return entries;
        m_cursor = Cursor{start->firstSeq, 0, after, true};
    }
    // The cursor moves only past what this call hands out, so a read that fails (no descriptor
    // left, a scanner holding the file) leaves it where the records still are.
    Cursor cursor = m_cursor;
    for (std::size_t i = 0; i < segments.size() && entries.size() < max; ++i) {
        const Segment& segment = segments[i];
        if (segment.firstSeq < cursor.segmentFirstSeq)
            continue;
        if (segment.firstSeq > cursor.segmentFirstSeq)
            cursor = Cursor{segment.firstSeq, 0, cursor.lastSeq, true};
        while (cursor.offset < segment.bytes && entries.size() < max) {
            const std::uint64_t size = std::min<std::uint64_t>(kReadChunk, segment.bytes - cursor.offset);
            std::string bytes;
            try {
                bytes = m_fs.readRange(segment.path, cursor.offset, size);
                if (bytes.size() < size)
                    throw AppendFile::Error("The journal file " + segment.path + " ends before its records",
                                            AppendFile::Error::Other);
            } catch (const AppendFile::Error&) {
                if (entries.empty())
                    throw;
                m_cursor = cursor;
                return entries; // what was read is good; the rest is tried again next time
            }
            // Checks only the frames this read hands out; the rest are read again next time.
            const JournalFrame::Scan scan = JournalFrame::scan(bytes, max - entries.size());
            std::uint64_t used = 0;
            for (std::string_view payload : scan.payloads) {
                if (entries.size() >= max)
                    break;
                used = static_cast<std::uint64_t>(payload.data() + payload.size() - bytes.data());
                auto entry = JournalFrame::decodeEntry(payload);
                if (!entry)
                    continue;
                cursor.lastSeq = entry->seq;
                if (entry->seq > after)
                    entries.push_back(std::move(*entry));
            }
            if (used == 0) {
                // A whole chunk without one good frame: bytes that went bad after the journal was
                // opened. The rest of the segment cannot be trusted; it is skipped, counted and
                // shown rather than read as records.
                const std::uint64_t lost =
                    segment.lastSeq > cursor.lastSeq ? segment.lastSeq - cursor.lastSeq : 0;
                {
                    std::lock_guard lock(m_mutex);
                    m_state.skipped += lost;
                    m_state.damagedFile = fs::path(segment.path).filename().string();
                }
                cursor.lastSeq = std::max(cursor.lastSeq, segment.lastSeq);
                cursor.offset = segment.bytes;
                break;
            }
            cursor.offset += used;
        }
    }
    m_cursor = cursor;
    return entries;
}

std::uint64_t RecordJournal::durableThrough() const {
    std::lock_guard lock(m_mutex);
    return m_durableThrough;
}

std::uint64_t RecordJournal::storedThrough() const {
    std::lock_guard lock(const_cast<std::mutex&>(m_storeMutex));
    return m_ledger ? m_ledger->storedThrough() : 0;
}

std::optional<LedgerMark> RecordJournal::inDoubt() const {
    std::lock_guard lock(const_cast<std::mutex&>(m_storeMutex));
    return m_ledger ? m_ledger->inDoubt() : std::nullopt;
}

void RecordJournal::beginBatch(std::uint64_t through, const std::string& transaction,
                               const BatchServer& server) {
    std::lock_guard lock(m_storeMutex);
    if (!m_ledger)
        throw AppendFile::Error("The record journal is not open", AppendFile::Error::Other);
    m_ledger->begin(through, transaction, server);
}

void RecordJournal::abandonInDoubt() {
    std::lock_guard lock(m_storeMutex);
    if (m_ledger)
        m_ledger->abandon();
}

void RecordJournal::markStored(std::uint64_t through, std::uint64_t count) {
    {
        std::lock_guard lock(m_storeMutex);
        if (!m_ledger)
            return;
        m_ledger->done(through);
    }
    {
        std::lock_guard lock(m_mutex);
        m_state.waiting -= std::min(m_state.waiting, count);
    }
    removeStoredSegments(through);
}

// Every segment but the one being written whose records are all stored goes; the ledger is
// made durable first, so a crash never leaves a ledger that points before a removed segment.
void RecordJournal::removeStoredSegments(std::uint64_t through) {
    std::vector<Segment> doomed;
    {
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i + 1 < m_segments.size(); ++i) {
            const std::uint64_t last =
                m_segments[i].lastSeq != 0 ? m_segments[i].lastSeq : m_segments[i].firstSeq - 1;
            if (last <= through)
                doomed.push_back(m_segments[i]);
            else
                break;
        }
    }
    if (doomed.empty())
        return;
    {
        std::lock_guard lock(m_storeMutex);
        try {
            m_ledger->sync();
        } catch (const AppendFile::Error&) {
            return;
        }
    }
    std::uint64_t freed = 0;
    std::size_t gone = 0;
    for (const Segment& segment : doomed) {
        try {
            m_fs.remove(segment.path);
        } catch (const AppendFile::Error&) {
            break; // kept in the list and tried again after the next batch
        }
        freed += segment.bytes;
        ++gone;
    }
    std::lock_guard lock(m_mutex);
    m_segments.erase(m_segments.begin(), m_segments.begin() + static_cast<std::ptrdiff_t>(gone));
    m_bytesOnDisk -= std::min(m_bytesOnDisk, freed);
}

JournalState RecordJournal::state() const {
    std::lock_guard lock(m_mutex);
    return m_state;
}

} // namespace ferrow
