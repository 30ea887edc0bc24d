#include "SetAsideRetry.h"

#include "RecordJournal.h"

#include <atomic>
#include <filesystem>
#include <memory>

namespace ferrow {

namespace {

// Settled by the journal's writer once the flush that holds the record has returned.
struct Flushed : Receipt::Target {
    std::atomic<int> outcome{0}; // 0 not yet, 1 durable, 2 lost
    void settle(bool durable) override { outcome = durable ? 1 : 2; }
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return lines;
}

} // namespace

SetAsideRetry::SetAsideRetry(std::string folder, RecordJournal& journal, FileSystem& fs)
    : m_journal(journal), m_fs(fs), m_folder(std::move(folder)),
      m_path((std::filesystem::path(m_folder) / SetAsideFile::fileName()).string()) {
    // A retry cut off by a crash after its flush: the journal holds the records, the file still
    // lists them.
    for (const JournalEntry& entry : m_journal.retriedAtOpen()) {
        std::uint64_t& retry = m_retire[entry.record];
        retry = std::max(retry, entry.retry);
    }
}

std::vector<SetAsideFile::Line> SetAsideRetry::records(const std::string& fileText) {
    std::vector<SetAsideFile::Line> result;
    std::map<std::uint64_t, std::size_t> byRecord;
    for (const std::string& text : splitLines(fileText)) {
        auto line = SetAsideFile::parse(text);
        if (!line)
            continue;
        const auto [at, fresh] = byRecord.emplace(line->entry.recordId(), result.size());
        if (fresh)
            result.push_back(std::move(*line));
        else if (line->entry.retry >= result[at->second].entry.retry)
            result[at->second] = std::move(*line); // the newest error
    }
    return result;
}

std::vector<SetAsideFile::Line> SetAsideRetry::records() {
    return m_fs.exists(m_path) ? records(m_fs.readAll(m_path)) : std::vector<SetAsideFile::Line>{};
}

SetAsideRetry::Outcome SetAsideRetry::retry() {
    settle();
    if (m_uncertain)
        throw AppendFile::Error("The last retry of the set-aside records failed to write to the journal; "
                                "retry again after a restart of the server",
                                AppendFile::Error::Other);
    Outcome outcome;
    const std::vector<SetAsideFile::Line> lines = records();
    if (lines.empty())
        return outcome;
    // Above every number given out so far, so above the retry of every line in the file.
    const std::uint64_t retry = m_journal.nextSequence();
    std::vector<std::pair<std::uint64_t, std::shared_ptr<Flushed>>> sent;
    for (const SetAsideFile::Line& line : lines) {
        JournalEntry entry = line.entry;
        entry.record = entry.recordId();
        entry.retry = retry;
        auto flushed = std::make_shared<Flushed>();
        if (m_journal.appendRetried(entry, Receipt(flushed)))
            sent.emplace_back(entry.record, flushed);
        else
            ++outcome.kept; // refused before any write: nothing of it is on the disk
    }
    m_journal.flush();
    for (const auto& [record, flushed] : sent) {
        if (flushed->outcome == 1) {
            m_retire[record] = retry;
            ++outcome.journaled;
        } else {
            m_uncertain = true;
            ++outcome.kept;
        }
    }
    settle();
    return outcome;
}

void SetAsideRetry::settle() {
    if (m_retire.empty())
        return;
    if (!m_fs.exists(m_path)) {
        m_retire.clear();
        return;
    }
    std::string kept;
    bool changed = false;
    for (const std::string& text : splitLines(m_fs.readAll(m_path))) {
        const auto line = SetAsideFile::parse(text);
        if (line) {
            const auto found = m_retire.find(line->entry.recordId());
            if (found != m_retire.end() && line->entry.retry < found->second) {
                changed = true;
                continue;
            }
        }
        kept += text + "\n"; // a line that is not ours is not ours to drop
    }
    if (changed) {
        // A whole new file under the old name: a crash leaves the old file or the new one.
        const std::string fresh = m_path + ".new";
        auto file = m_fs.openAppend(fresh);
        file->truncate(0);
        file->append(kept.data(), kept.size());
        file->sync();
        file.reset();
        m_fs.rename(fresh, m_path);
        m_fs.syncFolder(m_folder);
    }
    m_retire.clear();
}

} // namespace ferrow
