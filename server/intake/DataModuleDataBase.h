#pragma once
// CONTRACT (agreed API; the implementer may add members but keeps these signatures).

#include "Receipt.h"
#include "RecordKeys.h"
#include "StoreStatus.h"

#include <memory>
#include <string>
#include <vector>

namespace ferrow {

// The record store: one PostgreSQL connection behind one serialising executor. Every public
// operation runs on the store's own thread, one at a time; the calling thread waits for its turn
// and gets the result or the exception (DatabaseError for the server's and driver's errors,
// std::runtime_error for others, such as "'%s' is not a valid date").
// When libpq reports the connection broken, the store reconnects once with the same five texts
// and retries the failed step once; if that fails, the connection counts as closed and later
// records try to reopen it, once a second at most, until it opens or the operator connects.
class TDataModuleBase {
public:
    TDataModuleBase();
    // Stores what is still queued for up to a few seconds (without reconnecting a broken
    // connection), then discards the rest and cuts a call that still waits on the network.
    ~TDataModuleBase();

    // Short date format of the user's locale in Qt's notation ("dd.MM.yyyy", "M/d/yy"), set by
    // the shell at start-up. Default "dd.MM.yyyy". Throws std::invalid_argument for a format
    // without a numeric day, month and year (month names are not read); the old format stays.
    void setShortDateFormat(const std::string& format);

    void ConnectDataBase(const std::string& ANameDataBase, const std::string& AIpAddressBase,
                         const std::string& APortBase, const std::string& AUserName,
                         const std::string& APassword);
    void AddValuesDataBase(const std::string& FirstName, const std::string& LastName,
                           const std::string& MiddleName, const std::string& DateBirth,
                           const std::string& CardGender, const std::string& Telephone,
                           const std::string& EMail, const std::string& GUID, const std::string& SendData);

    // Records from now on go through a journal in `folder`, so that none is lost while the server
    // is away, slow, or the program ends: each record that arrives while the operator's last
    // connect holds is decided by the first-record rule, journaled, and stored in batches; a
    // broken connection is reopened with growing pauses (1 s to 30 s) until the server is back.
    // What an earlier run left in the journal is stored after the operator's first connect.
    // Called once, before the first record.
    void openJournal(const std::string& folder, const JournalOptions& options = {});

    // The intake hand-off; returns at once. With a journal: journals the record while the
    // operator's connection holds, and settles the receipt once the record is durable, or as
    // refused when the journal does not take it. Without: queues "if Connected then
    // AddValuesDataBase(values)" as one operation. A failure ends only that record, silently. A
    // record that is only logged settles its receipt as durable: its client gets the normal close
    // it always got.
    void submitRecord(RecordValues values, Receipt receipt = {});
    // Whether a record submitted now is journaled (or refused), so that its client's close is to
    // wait for the receipt; false while records are only logged.
    bool journals() const;
    // Blocks until every operation queued so far has run and, with a journal, every journaled
    // record is stored or set aside, or storing waits for the server (tests, benchmarks).
    void waitIdle();

    // Every record of the journal's set-aside file back onto the journal's road, to be stored once
    // its cause is mended (the short date format, say); one refused again is set aside again with
    // its new error. Returns how many were journaled again; status() counts them and how many of
    // them were stored. Needs the journal; throws AppendFile::Error when its files fail.
    std::uint64_t retrySetAside();

    StoreStatus status() const;

    bool Connected() const; // FDConnection.Connected
    void closeConnection(); // FDConnection.Close
    void closeQuery();      // FDQuery.Close
    void openQuery();       // FDQuery.Open with its current text; throws if the table is missing
    std::string queryText() const;
    std::vector<std::string> parameters() const; // the nine entries of the last ConnectDataBase
    std::string guid() const;                    // FGUIDisEmpety

    // The database dialog's "Применить" steps 2 to 4 as one operation: close the connection and
    // the query, connect with the five texts, reopen the query. Throws like its steps.
    void reconnectAndOpen(const std::string& ANameDataBase, const std::string& AIpAddressBase,
                          const std::string& APortBase, const std::string& AUserName,
                          const std::string& APassword);

    // Unattended start: the three texts of the database dialog, with the user name and password
    // left to libpq's own conventions (PGUSER, PGPASSWORD, the password file, PGSERVICE), so the
    // program never holds a password. Never throws and never waits for the server: records are
    // journaled from now on, and the connection is opened, and opened again after a refusal, with
    // the journal's growing pauses; status() shows the state and the server's last answer. Needs
    // the journal. The operator's connect takes over, as it does from any other state.
    void connectWhenReachable(const std::string& ANameDataBase, const std::string& AIpAddressBase,
                              const std::string& APortBase);

    // Added for the store's own needs and its tests.
    bool queryActive() const; // FDQuery.Active
    // The client library's file name (default "libpq.so.5", on Windows "libpq.dll"); it is
    // loaded by the next connect that finds no library loaded yet.
    void setClientLibraryName(const std::string& fileName);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ferrow
