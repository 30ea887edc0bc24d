#include "BatchLedger.h"

#include "AppendFile.h"

#include <filesystem>

namespace ferrow {

namespace {
// A ledger grows by two small frames a batch; past this it is rewritten as one frame.
constexpr std::uint64_t kCompactAt = 256 * 1024;
} // namespace

BatchLedger::BatchLedger(const std::string& path) : m_path(path) {
    std::error_code ignored;
    if (std::filesystem::exists(path, ignored)) {
        const std::string bytes = AppendFile::readAll(path);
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
        m_file = std::make_unique<AppendFile>(path);
        if (good < bytes.size()) {
            m_bytesCut = bytes.size() - good;
            m_file->truncate(good);
            m_file->sync();
        }
    } else {
        m_file = std::make_unique<AppendFile>(path);
    }
}

BatchLedger::~BatchLedger() = default;

void BatchLedger::write(const LedgerMark& mark, bool durable) {
    std::string frame;
    JournalFrame::append(frame, JournalFrame::encodeMark(mark));
    const std::uint64_t before = m_file->size();
    try {
        m_file->append(frame.data(), frame.size());
        if (durable)
            m_file->sync();
    } catch (const AppendFile::Error&) {
        try {
            m_file->truncate(before);
        } catch (const AppendFile::Error&) {
        }
        throw;
    }
}

void BatchLedger::begin(std::uint64_t through, const std::string& transaction, const BatchServer& server) {
    if (m_file->size() > kCompactAt)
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
    m_file->sync();
}

// Written beside the ledger and renamed over it, so a crash leaves either the old or the new one.
void BatchLedger::compact() {
    const std::string temporary = m_path + ".tmp";
    std::string bytes;
    JournalFrame::append(bytes,
                         JournalFrame::encodeMark(LedgerMark{LedgerMark::Done, m_storedThrough, {}, {}}));
    if (m_inDoubt)
        JournalFrame::append(bytes, JournalFrame::encodeMark(*m_inDoubt));
    {
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        AppendFile file(temporary);
        file.append(bytes.data(), bytes.size());
        file.sync();
    }
    // Windows will not rename over a file that is still open.
    m_file.reset();
    std::error_code error;
    std::filesystem::rename(temporary, m_path, error);
    if (error) {
        m_file = std::make_unique<AppendFile>(m_path);
        throw AppendFile::Error("Cannot replace " + m_path + ": " + error.message(), AppendFile::Error::Other);
    }
    const std::filesystem::path folder = std::filesystem::path(m_path).parent_path();
    AppendFile::syncDirectory(folder.empty() ? "." : folder.string());
    m_file = std::make_unique<AppendFile>(m_path);
}

} // namespace ferrow
