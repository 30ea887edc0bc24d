#pragma once

#include "JournalFrame.h"
#include "ShortDateParser.h"

#include "DatabaseError.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferrow {

class PgConnection;
class RecordJournal;
class SetAsideFile;

// Writes journaled records into users and value, one transaction a batch: the rows of all its
// records go in one multi-row INSERT a table and one commit. The transaction's id is put into
// the journal's ledger before the commit, so a commit cut off by a broken connection can be
// settled later. When the batch fails with class 22 or 23 (also at its COMMIT, from a deferred
// constraint), it runs again with a savepoint a record and every constraint checked at once;
// a failure of any other kind that repeats for the same batch gets that pass once too (a value
// too long for an index, a validation trigger's exception). Only the records that fail alone are
// set aside; when every record fails with the same SQLSTATE the table is at fault, nothing is set
// aside and the error is thrown, as is every failure that says nothing about a record (a broken
// connection, no disk, a lock or statement timeout): the batch stays in the journal for the next
// attempt.
class BatchWriter {
public:
    static constexpr std::size_t kMaxBatch = 500;

    struct Outcome {
        std::uint64_t stored = 0;   // records whose rows are committed
        std::uint64_t setAside = 0; // records set aside
        std::uint64_t notStoredByRule = 0; // records the first-record rule gave no row
        std::string lastSetAsideError;
        std::uint64_t retriedStored = 0; // stored records that a retry took from the set-aside file
    };

    // A new connection: columns and server version are looked up again.
    void reset();
    void setDateParser(const ShortDateParser& parser) { m_dateParser = parser; }

    Outcome write(PgConnection& connection, RecordJournal& journal, SetAsideFile& setAside,
                  const std::vector<JournalEntry>& batch);

    // Whether the batch in doubt committed: true, false, or nothing yet (it is still running; a
    // transaction orphaned by a vanished connection is ended, so a later call can tell). Only the
    // server that gave out the id can answer, or a standby promoted after the batch's rows had
    // reached it: on any other, or where that cannot be told, the answer is false, since sending
    // again risks a copy and never a loss. An answer the server
    // refuses (no permission, no such function, a cancelled statement) is thrown: it may have
    // committed, so it is neither marked stored nor sent again.
    std::optional<bool> committed(PgConnection& connection, const LedgerMark& doubt);

    // Where a timeline history (the text of pg_wal/<timeline>.history) says the history left
    // `timeline`, as an LSN; nothing when it does not descend from it.
    static std::optional<std::uint64_t> switchPointOf(const std::string& history, std::uint32_t timeline);

    // An error caused by the record's own content rather than by the database.
    static bool isRecordError(const DatabaseError& error);

private:
    struct Row {
        const JournalEntry* entry;
        std::string birthDate; // ISO, for a users row
    };
    struct Table {
        std::vector<std::string> columns; // quoted real names, empty until looked up
    };

    void prepare(PgConnection& connection);
    std::string beginTransaction(PgConnection& connection);
    void promiseCommit(PgConnection& connection, RecordJournal& journal, std::uint64_t through,
                       const std::string& transaction);
    bool timelineHoldsTheRows(PgConnection& connection, const LedgerMark& doubt);
    void insert(PgConnection& connection, const Table& table, const char* name, const std::vector<Row>& rows,
                bool users);
    struct Refusal {
        const JournalEntry* entry;
        DatabaseError error;
    };
    std::vector<Refusal> insertEach(PgConnection& connection, const std::vector<Row>& rows);
    bool worthARowByRowPass(const DatabaseError& error, std::uint64_t first, std::uint64_t through);
    void detectVersion(PgConnection& connection);
    static BatchServer serverOf(PgConnection& connection);
    static bool sameServer(const BatchServer& a, const BatchServer& b);
    bool endOrphan(PgConnection& connection, const LedgerMark& doubt);

    ShortDateParser m_dateParser{"dd.MM.yyyy"};
    bool m_ready = false;
    bool m_versionKnown = false;
    bool m_hasXid8 = true; // pg_current_xact_id exists (PostgreSQL 13 and later)
    bool m_walLsn = true;  // pg_current_wal_insert_lsn exists (PostgreSQL 10 and later)
    BatchServer m_server;  // of the current connection, looked up with the version
    // The last batch that failed as a whole for a reason that was not plainly a record's, kept
    // across reconnects so that a repeat is recognised: its first record, the SQLSTATE, and how
    // far a row-by-row pass has already looked.
    std::uint64_t m_failedFirst = 0;
    std::string m_failedState;
    std::uint64_t m_probedThrough = 0;
    Table m_users;
    Table m_value;
};

} // namespace ferrow
