#include "BatchLedger.h"

#include <filesystem>

namespace ferrow {

BatchLedger::BatchLedger(FileSystem& fs, const std::string& path, std::uint64_t compactAt)
    : m_fs(fs), m_path(path), m_compactAt(compactAt) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    m_folder = folder.empty() ? "." : folder.string();
    if (m_fs.exists(path)) {
        const std::string bytes = m_fs.readAll(path);
        const JournalFrame::Scan scan = JournalFrame::scan(bytes);
        std::size_t good = 0;
        for (std::string_view payload : scan.payloads) {
            const auto mark = JournalFrame::decodeMark(payload);
            if (!mark)
                break;
            good = static_cast<std::size_t>(payload.data() + payload.size() - bytes.data());
            if (mark->kind == LedgerMark::Begin) {
                m_inDoubt = mark;
            } else {
                if (mark->through > m_storedThrough)
                    m_storedThrough = mark->through;
                m_inDoubt.reset();
            }
        }
        m_file = m_fs.openAppend(path);
        if (good < bytes.size()) {
            m_bytesCut = bytes.size() - good;
            m_file->truncate(good);
            m_file->sync();
        }
    } else {
        m_file = m_fs.openAppend(path);
        // A Begin mark flushed into a file whose name a crash can still take away protects nothing.
        m_fs.syncFolder(m_folder);
    }
}

FileSystem::File& BatchLedger::file() {
    if (!m_file)
        throw AppendFile::Error("The batch ledger " + m_path + " is not open", AppendFile::Error::Other);
    return *m_file;
}

void BatchLedger::syncRename() {
    if (!m_renamePending)
        return;
    m_fs.syncFolder(m_folder);
    m_renamePending = false;
}

BatchLedger::~BatchLedger() = default;

void BatchLedger::write(const LedgerMark& mark, bool durable) {
    std::string frame;
    JournalFrame::append(frame, JournalFrame::encodeMark(mark));
    FileSystem::File& ledger = file();
    if (durable)
        syncRename();
    const std::uint64_t before = ledger.size();
    try {
        ledger.append(frame.data(), frame.size());
        if (durable)
            ledger.sync();
    } catch (const AppendFile::Error&) {
        try {
            ledger.truncate(before);
        } catch (const AppendFile::Error&) {
        }
        throw;
    }
}

void BatchLedger::begin(std::uint64_t through, const std::string& transaction, const BatchServer& server) {
    if (!m_file || m_file->size() > m_compactAt)
        compact();
    LedgerMark mark{LedgerMark::Begin, through, transaction, server};
    write(mark, true);
    m_inDoubt = mark;
}

void BatchLedger::done(std::uint64_t through) {
    write(LedgerMark{LedgerMark::Done, through, {}, {}}, false);
    if (through > m_storedThrough)
        m_storedThrough = through;
    m_inDoubt.reset();
}

void BatchLedger::abandon() {
    // A Done for what was already stored closes the open Begin without moving forward.
    write(LedgerMark{LedgerMark::Done, m_storedThrough, {}, {}}, true);
    m_inDoubt.reset();
}

void BatchLedger::sync() {
    file().sync();
    syncRename();
}

// Written beside the ledger and renamed over it, so a crash leaves either the old or the new one.
// Whatever fails on the way, the ledger ends open again (the old or the new file, both hold the
// same marks), or unusable with an error at every use; never a null file behind a live object.
void BatchLedger::compact() {
    const std::string temporary = m_path + ".tmp";
    std::string bytes;
    JournalFrame::append(bytes,
                         JournalFrame::encodeMark(LedgerMark{LedgerMark::Done, m_storedThrough, {}, {}}));
    if (m_inDoubt)
        JournalFrame::append(bytes, JournalFrame::encodeMark(*m_inDoubt));
    m_fs.remove(temporary);
    {
        auto file = m_fs.openAppend(temporary);
        file->append(bytes.data(), bytes.size());
        file->sync();
    }
    // Windows will not rename over a file that is still open.
    m_file.reset();
    try {
        m_fs.rename(temporary, m_path);
        m_renamePending = true;
        syncRename();
    } catch (const AppendFile::Error&) {
        try {
            m_file = m_fs.openAppend(m_path);
        } catch (const AppendFile::Error&) {
        }
        throw;
    }
    m_file = m_fs.openAppend(m_path);
}

} // namespace ferrow
