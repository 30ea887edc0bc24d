#pragma once

#include "JournalFrame.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace ferrow {

class AppendFile;

// How far the database holds the journal, kept apart from the journal's data like a checkpoint.
// Before a batch is committed its server transaction id is made durable here ("Begin"); after
// the commit a "Done" follows. A Begin without its Done after a crash or a broken connection is
// a batch in doubt, which the store settles by asking the server whether that transaction
// committed, so a batch is neither lost nor stored twice. Throws AppendFile::Error.
class BatchLedger {
public:
    explicit BatchLedger(const std::string& path);
    ~BatchLedger();
    BatchLedger(const BatchLedger&) = delete;
    BatchLedger& operator=(const BatchLedger&) = delete;

    std::uint64_t storedThrough() const { return m_storedThrough; }
    const std::optional<LedgerMark>& inDoubt() const { return m_inDoubt; }
    // Bytes cut from a torn or damaged end when the ledger was opened.
    std::uint64_t bytesCut() const { return m_bytesCut; }

    // Durable on return.
    void begin(std::uint64_t through, const std::string& transaction, const BatchServer& server = {});
    void done(std::uint64_t through);                                    // durable with the next begin or sync
    // The batch in doubt did not commit: it will be sent again.
    void abandon();
    void sync();

private:
    void write(const LedgerMark& mark, bool durable);
    void compact();

    std::string m_path;
    std::unique_ptr<AppendFile> m_file;
    std::uint64_t m_storedThrough = 0;
    std::optional<LedgerMark> m_inDoubt;
    std::uint64_t m_bytesCut = 0;
};

} // namespace ferrow
