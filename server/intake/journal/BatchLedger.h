#pragma once

#include "FileSystem.h"
#include "JournalFrame.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ferrow {

// How far the database holds the journal, kept apart from the journal's data like a checkpoint.
// Before a batch is committed its server transaction id is made durable here ("Begin"); after
// the commit a "Done" follows. A Begin without its Done after a crash or a broken connection is
// a batch in doubt, which the store settles by asking the server whether that transaction
// committed, so a batch is neither lost nor stored twice. Throws AppendFile::Error.
class BatchLedger {
public:
    // Past `compactAt` bytes the ledger is rewritten as one frame at the next begin.
    BatchLedger(FileSystem& fs, const std::string& path, std::uint64_t compactAt = 256 * 1024);
    ~BatchLedger();
    BatchLedger(const BatchLedger&) = delete;
    BatchLedger& operator=(const BatchLedger&) = delete;

    std::uint64_t storedThrough() const { return m_storedThrough; }
    const std::optional<LedgerMark>& inDoubt() const { return m_inDoubt; }
    // Bytes cut from a torn or damaged end when the ledger was opened.
    std::uint64_t bytesCut() const { return m_bytesCut; }

    // Durable on return.
    void begin(std::uint64_t through, const std::string& transaction, const BatchServer& server = {});
    void done(std::uint64_t through); // durable with the next begin or sync
    // The batch in doubt did not commit: it will be sent again.
    void abandon();
    void sync();

private:
    void write(const LedgerMark& mark, bool durable);
    void compact();
    FileSystem::File& file();
    void syncRename();

    FileSystem& m_fs;
    std::string m_path;
    std::string m_folder;
    std::uint64_t m_compactAt;
    // A compaction's rename is not yet durable: until the folder is synced, a crash could bring
    // the old ledger back without the marks written since, so every durable step syncs it first.
    bool m_renamePending = false;
    // nullptr only after a compaction that could not open the new ledger again; every use then
    // throws, and the next begin tries to open it once more.
    std::unique_ptr<FileSystem::File> m_file;
    std::uint64_t m_storedThrough = 0;
    std::optional<LedgerMark> m_inDoubt;
    std::uint64_t m_bytesCut = 0;
};

} // namespace ferrow
