#include "BatchWriter.h"

#include "DatabaseError.h"
#include "PgConnection.h"
#include "Platform.h"
#include "RecordJournal.h"
#include "SetAsideFile.h"
#include "TableColumns.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace ferrow {

namespace {

const std::vector<const char*> kUsersColumns{"FirstName", "LastName",  "MiddleName", "DateBirth",
                                             "CardGender", "Telephone", "EMail",      "GUID"};
const std::vector<const char*> kValueColumns{"GUID", "SendData"};

std::string nowText() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    const std::tm local = Platform::localTime(now);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

// Rolls back what the connection has open; a connection that broke has nothing to roll back.
void rollBack(PgConnection& connection) {
    if (!connection.isOk())
        return;
    try {
        connection.exec("ROLLBACK");
    } catch (const DatabaseError&) {
    }
}

} // namespace

void BatchWriter::reset() {
    m_ready = false;
    m_versionKnown = false;
    m_users = {};
    m_value = {};
}

bool BatchWriter::isRecordError(const DatabaseError& error) {
    // Class 22: data exception (a value the column cannot take); class 23: a constraint the row breaks.
    const std::string& state = error.sqlState();
    return !error.connectionBroken() && (state.rfind("22", 0) == 0 || state.rfind("23", 0) == 0);
}

void BatchWriter::detectVersion(PgConnection& connection) {
    if (m_versionKnown)
        return;
    const PgResult version = connection.exec("SHOW server_version_num");
    const long number = version.rows() == 1 ? std::stol(version.value(0, 0)) : 0;
    m_hasXid8 = number >= 130000;
    m_walLsn = number >= 100000;
    m_server = serverOf(connection);
    m_versionKnown = true;
}

// Each part the role may not read, or the server cannot give (an old version, a standby), stays
// unknown; the connection's own failures are thrown.
BatchServer BatchWriter::serverOf(PgConnection& connection) {
    auto ask = [&](const char* sql) -> std::string {
        try {
            const PgResult result = connection.exec(sql);
            return result.rows() == 1 && !result.isNull(0, 0) ? result.value(0, 0) : std::string();
        } catch (const DatabaseError& error) {
            if (error.connectionBroken())
                throw;
            return {};
        }
    };
    BatchServer server;
    server.systemId = ask("SELECT system_identifier::text FROM pg_control_system()");
    // The timeline WAL is written on now. The last checkpoint's (pg_control_checkpoint) lags
    // behind a promotion until the next checkpoint, so it is only the fallback.
    std::string timeline =
        ask("SELECT ('x' || substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8))::bit(32)::bigint");
    if (timeline.empty())
        timeline = ask("SELECT timeline_id FROM pg_control_checkpoint()");
    if (!timeline.empty())
        server.timeline = static_cast<std::uint32_t>(std::stoul(timeline));
    const std::string pid = ask("SELECT pg_backend_pid()");
    if (!pid.empty())
        server.backendPid = static_cast<std::uint32_t>(std::stoul(pid));
    return server;
}

bool BatchWriter::sameServer(const BatchServer& a, const BatchServer& b) {
    return !a.systemId.empty() && a.timeline != 0 && a.systemId == b.systemId && a.timeline == b.timeline;
}

void BatchWriter::prepare(PgConnection& connection) {
    if (m_ready)
        return;
    detectVersion(connection);
    auto lookUp = [&](Table& table, const char* name, const std::vector<const char*>& wanted) {
        const std::vector<std::string> names = TableColumns::lookUp(connection, name, wanted);
        table.columns.clear();
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i].empty())
                throw DatabaseError(TableColumns::missingColumnText(wanted[i]));
            table.columns.push_back(PgConnection::quoteIdentifier(names[i]));
        }
    };
    lookUp(m_users, "users", kUsersColumns);
    lookUp(m_value, "value", kValueColumns);
    m_ready = true;
}

std::string BatchWriter::beginTransaction(PgConnection& connection) {
    connection.exec("BEGIN");
    try {
        const PgResult id =
            connection.exec(m_hasXid8 ? "SELECT pg_current_xact_id()::text" : "SELECT txid_current()::text");
        return id.value(0, 0);
    } catch (...) {
        rollBack(connection);
        throw;
    }
}

// The ledger's Begin goes after the rows and before the COMMIT, so that it can say where WAL
// stood past the rows: after a promotion that tells whether the new timeline holds them.
void BatchWriter::promiseCommit(PgConnection& connection, RecordJournal& journal, std::uint64_t through,
                                const std::string& transaction) {
    BatchServer server = m_server;
    if (m_walLsn) {
        const PgResult end = connection.exec("SELECT (pg_current_wal_insert_lsn() - '0/0')::text");
        server.rowsEnd = std::stoull(end.value(0, 0));
    }
    journal.beginBatch(through, transaction, server);
}

void BatchWriter::insert(PgConnection& connection, const Table& table, const char* name, const std::vector<Row>& rows,
                         bool users) {
    if (rows.empty())
        return;
    std::string sql = "INSERT INTO " + PgConnection::quoteIdentifier(name) + " (";
    for (std::size_t c = 0; c < table.columns.size(); ++c)
        sql += (c ? ", " : "") + table.columns[c];
    sql += ") VALUES ";
    std::vector<std::string> values;
    values.reserve(rows.size() * table.columns.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        sql += r ? ",(" : "(";
        for (std::size_t c = 0; c < table.columns.size(); ++c) {
            sql += (c ? ",$" : "$") + std::to_string(values.size() + 1);
            const RecordValues& v = rows[r].entry->values;
            if (users)
                values.push_back(c == 3 ? rows[r].birthDate : v[c]);
            else
                values.push_back(c == 0 ? v[7] : v[8]);
        }
        sql += ")";
    }
    connection.execParams(sql, values);
}

BatchWriter::Outcome BatchWriter::write(PgConnection& connection, RecordJournal& journal, SetAsideFile& setAside,
                                        const std::vector<JournalEntry>& batch) {
    Outcome outcome;
    if (batch.empty())
        return outcome;
    const std::uint64_t through = batch.back().seq;
    const std::string time = nowText();
    std::string lines;
    std::vector<Row> rows;
    for (const JournalEntry& entry : batch) {
        if (entry.rows == NoRows) {
            ++outcome.notStoredByRule;
            continue;
        }
        Row row{&entry, {}};
        if (entry.rows & UsersRow) {
            // A date that does not convert fails the users row, and with it the record's value row.
            try {
                row.birthDate = m_dateParser.parse(entry.values[3]).iso();
            } catch (const std::exception& error) {
                lines += SetAsideFile::line(entry, error.what(), time);
                ++outcome.setAside;
                outcome.lastSetAsideError = error.what();
                continue;
            }
        }
        rows.push_back(std::move(row));
    }
    if (rows.empty()) {
        if (!lines.empty())
            setAside.write(lines);
        journal.markStored(through, batch.size());
        return outcome;
    }
    prepare(connection);

    std::vector<Row> users;
    std::vector<Row> value;
    for (const Row& row : rows) {
        if (row.entry->rows & UsersRow)
            users.push_back(row);
        if (row.entry->rows & ValueRow)
            value.push_back(row);
    }
    // A batch that did not commit leaves nothing in doubt, unless the connection broke under it:
    // then only the server can tell, after the reconnect.
    bool promised = false;
    const auto abandon = [&] {
        rollBack(connection);
        if (promised && connection.isOk())
            journal.abandonInDoubt();
    };
    const std::uint64_t first = batch.front().seq;
    std::string transaction = beginTransaction(connection);
    try {
        insert(connection, m_users, "users", users, true);
        insert(connection, m_value, "value", value, false);
        if (!lines.empty())
            setAside.write(lines);
        lines.clear(); // written: a row-by-row pass must not list them again
        promiseCommit(connection, journal, through, transaction);
        promised = true;
        connection.exec("COMMIT");
        outcome.stored = rows.size();
        for (const Row& row : rows)
            outcome.retriedStored += row.entry->retry != 0;
        journal.markStored(through, batch.size());
        return outcome;
    } catch (const DatabaseError& error) {
        abandon();
        if (error.connectionBroken() || !connection.isOk() || !worthARowByRowPass(error, first, through))
            throw;
    } catch (...) {
        abandon();
        throw;
    }

    promised = false;
    transaction = beginTransaction(connection);
    try {
        // A deferred constraint then fails its own record's row, not the COMMIT.
        connection.exec("SET CONSTRAINTS ALL IMMEDIATE");
        const std::vector<Refusal> refused = insertEach(connection, rows);
        const bool allAlike = refused.size() == rows.size() &&
                              std::all_of(refused.begin(), refused.end(), [&](const Refusal& r) {
                                  return r.error.sqlState() == refused.front().error.sqlState();
                              });
        // Also for a batch of one: a record that fails alone cannot be told from a table that
        // refuses everything, so it waits for the next attempt, whose batch holds the records
        // that have arrived since and shows which it is.
        if (!refused.empty() && allAlike)
            throw refused.front().error;
        const std::string time = nowText();
        for (const Refusal& refusal : refused) {
            lines += SetAsideFile::line(*refusal.entry, refusal.error.what(), time);
            ++outcome.setAside;
            outcome.lastSetAsideError = refusal.error.what();
        }
        outcome.stored = rows.size() - refused.size();
        for (const Row& row : rows)
            outcome.retriedStored += row.entry->retry != 0;
        for (const Refusal& refusal : refused)
            outcome.retriedStored -= refusal.entry->retry != 0;
        if (!lines.empty())
            setAside.write(lines);
        promiseCommit(connection, journal, through, transaction);
        promised = true;
        connection.exec("COMMIT");
    } catch (...) {
        abandon();
        throw;
    }
    m_failedFirst = 0;
    m_failedState.clear();
    journal.markStored(through, batch.size());
    return outcome;
}

// Class 22 or 23 names a record at once. Another failure of the whole batch may be the
// database's (no permission, a full disk) or one record's (a value too long for an index, a
// trigger's exception): it gets one pass when it repeats for the same batch, and again only once
// more records have joined that batch.
bool BatchWriter::worthARowByRowPass(const DatabaseError& error, std::uint64_t first, std::uint64_t through) {
    if (isRecordError(error))
        return true;
    const bool repeated = m_failedFirst == first && m_failedState == error.sqlState();
    if (!repeated) {
        m_failedFirst = first;
        m_failedState = error.sqlState();
        m_probedThrough = 0;
        return false;
    }
    if (through <= m_probedThrough)
        return false;
    m_probedThrough = through;
    return true;
}

namespace {

// Failures that say nothing about the row that met them: the connection, the transaction's
// state, resources, locks, timeouts, the server itself. And a NOT NULL column left empty: the
// store sends every value as text, never NULL, so that column is one it does not fill, even
// when the batch holds only one row for the table (the run's single users row).
bool saysNothingAboutTheRecord(const DatabaseError& error) {
    const std::string state = error.sqlState().substr(0, 2);
    return error.connectionBroken() || state.empty() || state == "08" || state == "25" || state == "40" ||
           state == "53" || state == "55" || state == "57" || state == "58" || state == "XX" ||
           error.sqlState() == "23502";
}

} // namespace

// Each record in a savepoint of its own: a record whose row the server refuses is refused
// alone, and the rows of the others stay. A users row that fails takes the record's value row
// with it; a value row that fails leaves its users row stored.
std::vector<BatchWriter::Refusal> BatchWriter::insertEach(PgConnection& connection,
                                                          const std::vector<Row>& rows) {
    std::vector<Refusal> refused;
    for (const Row& row : rows) {
        for (bool users : {true, false}) {
            if (!(row.entry->rows & (users ? UsersRow : ValueRow)))
                continue;
            connection.exec("SAVEPOINT ferrow_row");
            try {
                insert(connection, users ? m_users : m_value, users ? "users" : "value", {row}, users);
                connection.exec("RELEASE SAVEPOINT ferrow_row");
            } catch (const DatabaseError& error) {
                if (saysNothingAboutTheRecord(error) || !connection.isOk())
                    throw;
                connection.exec("ROLLBACK TO SAVEPOINT ferrow_row");
                refused.push_back({row.entry, error});
                break;
            }
        }
    }
    return refused;
}

std::optional<bool> BatchWriter::committed(PgConnection& connection, const LedgerMark& doubt) {
    detectVersion(connection);
    if (!sameServer(doubt.server, m_server) && !timelineHoldsTheRows(connection, doubt))
        return false;
    std::string text;
    try {
        const PgResult status = connection.execParams(m_hasXid8 ? "SELECT pg_xact_status($1::xid8)"
                                                                : "SELECT txid_status($1::bigint)",
                                                      {doubt.transaction});
        if (status.isNull(0, 0))
            return false; // too old to tell: sending it again risks a copy, never a loss
        text = status.value(0, 0);
    } catch (const DatabaseError& error) {
        // "transaction ID ... is in the future": this server never gave it out.
        if (!error.connectionBroken() && error.sqlState() == "22023")
            return false;
        throw;
    }
    if (text == "committed")
        return true;
    if (text == "in progress") {
        endOrphan(connection, doubt);
        return std::nullopt;
    }
    return false;
}

// A standby promoted since the batch ran starts a new timeline at the point where it stopped
// replaying the old one. Its transaction ids go on from the highest it replayed, so an id the
// old primary gave out but whose records never reached the standby may be given out again, and
// pg_xact_status would then speak of another transaction. Where every row of the batch lies
// before the switch point, the standby replayed the batch's id: it cannot reuse it, and it has
// the COMMIT exactly when the COMMIT came before the switch, which pg_xact_status then tells.
// Where the rows lie past it, so does the COMMIT: the batch is not on the new timeline.
// The switch points are in the timeline's history file, which only a role allowed to read the
// server's files may read (pg_read_server_files, or EXECUTE on pg_read_file(text)); without it,
// or across another cluster, the batch is sent again: a copy is possible, never a loss.
bool BatchWriter::timelineHoldsTheRows(PgConnection& connection, const LedgerMark& doubt) {
    const BatchServer& then = doubt.server;
    if (then.systemId.empty() || then.systemId != m_server.systemId || then.timeline == 0 ||
        m_server.timeline <= then.timeline || then.rowsEnd == 0)
        return false;
    char name[32];
    std::snprintf(name, sizeof name, "pg_wal/%08X.history", static_cast<unsigned>(m_server.timeline));
    std::string history;
    try {
        const PgResult file = connection.execParams("SELECT pg_read_file($1::text)", {name});
        if (file.rows() != 1 || file.isNull(0, 0))
            return false;
        history = file.value(0, 0);
    } catch (const DatabaseError& error) {
        if (error.connectionBroken())
            throw;
        return false; // no permission, no such file: cannot be told
    }
    const std::optional<std::uint64_t> switchPoint = switchPointOf(history, then.timeline);
    return switchPoint && then.rowsEnd <= *switchPoint;
}

// The line of a timeline history that names `timeline` as the parent: where the history left
// it. Lines are "<parent timeline> <switch point X/Y> <reason>"; "#" starts a comment.
std::optional<std::uint64_t> BatchWriter::switchPointOf(const std::string& history, std::uint32_t timeline) {
    std::size_t at = 0;
    while (at < history.size()) {
        std::size_t end = history.find('\n', at);
        if (end == std::string::npos)
            end = history.size();
        const std::string line = history.substr(at, end - at);
        at = end + 1;
        unsigned long parent = 0;
        unsigned high = 0;
        unsigned low = 0;
        if (line.empty() || line[0] == '#' || std::sscanf(line.c_str(), "%lu %X/%X", &parent, &high, &low) != 3)
            continue;
        if (parent == timeline)
            return (std::uint64_t(high) << 32) | low;
    }
    return std::nullopt;
}

// The batch's own backend, still in its transaction after its client vanished, would otherwise
// hold storing until the server's keepalive notices (two hours at the defaults). It is ended only
// while it still runs that very transaction, so a pid reused by another session is left alone.
bool BatchWriter::endOrphan(PgConnection& connection, const LedgerMark& doubt) {
    if (doubt.server.backendPid == 0 || doubt.server.backendPid == m_server.backendPid)
        return false;
    const std::uint64_t xid = std::stoull(doubt.transaction) & 0xFFFFFFFFull;
    const PgResult ended =
        connection.execParams("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = $1::int "
                              "AND backend_xid = $2::xid",
                              {std::to_string(doubt.server.backendPid), std::to_string(xid)});
    return ended.rows() == 1 && ended.value(0, 0) == "t";
}

} // namespace ferrow
