#include "DataModuleDataBase.h"

#include "AppendFile.h"
#include "DatabaseError.h"
#include "DurableDrain.h"
#include "FirstRecordRule.h"
#include "PgConnection.h"
#include "PgLibrary.h"
#include "ShortDateParser.h"
#include "StoreExecutor.h"
#include "TableColumns.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace ferrow {

namespace {

const char* const kInitialQueryText = "select *\nfrom users";
const char* const kNotConnected = "The connection to the database is not open";

// The columns a store step sets, in the order in which it sets them.
struct TableSpec {
    const char* table;
    const char* queryText;
    std::vector<const char*> columns;
};

const TableSpec kUsers{
    "users",
    "select * from users",
    {"FirstName", "LastName", "MiddleName", "DateBirth", "CardGender", "Telephone", "EMail", "GUID"}};
const TableSpec kValue{"value", "select * from value", {"GUID", "SendData"}};

// What a statement's failure says about the statement we prepared: the table changed under it.
bool invalidatesStatement(const std::string& sqlState) {
    return sqlState.rfind("42", 0) == 0 || sqlState == "0A000" || sqlState == "26000";
}

} // namespace

struct TDataModuleBase::Impl : DurableDrain::Link {
    // The prepared insert of one table, valid for the connection it was made on.
    struct TableWriter {
        bool ready = false;
        std::string statement;
    };

    // --- touched only on the store thread ---
    ShortDateParser dateParser{"dd.MM.yyyy"};
    std::string libraryName = PgLibrary::defaultName();
    std::shared_ptr<const PgLibrary> library;
    std::unique_ptr<PgConnection> connection;
    std::vector<std::string> connectTexts; // the five texts of the last connect, for a reconnect
    TableWriter users;
    TableWriter value;
    unsigned statementCounter = 0;
    FirstRecordRule rule; // FGUIDisEmpety, decided in arrival order
    // The server went away under an open connection and the one reconnect failed. Later records
    // try again, at most once a second, so storing resumes by itself when the server is back,
    // without waiting or looping on a dead one. The operator's connect or close ends this.
    bool lost = false;
    std::chrono::steady_clock::time_point nextReopen{};

    // --- the journaled road; its pauses and reconnects are the drain's ---
    DurableDrain drain{executor, *this, stopping};

    // --- read from any thread ---
    std::atomic<bool> connected{false};
    std::atomic<bool> queryActive{false};
    std::atomic<bool> stopping{false};
    mutable std::mutex mirrorMutex; // guards the three copies below
    std::string queryTextMirror = kInitialQueryText;
    std::vector<std::string> parametersMirror;
    // Held while the connection object is replaced, so that the destructor never cuts a socket
    // that has been closed and whose number may already belong to someone else.
    std::mutex socketMutex;

    StoreExecutor executor; // last: its thread ends before the state above goes away

    void setQueryText(const std::string& text) {
        std::lock_guard lock(mirrorMutex);
        queryTextMirror = text;
    }
    std::string queryText() const {
        std::lock_guard lock(mirrorMutex);
        return queryTextMirror;
    }

    // Closing the connection closes its query as well.
    void close() {
        std::lock_guard lock(socketMutex);
        connected = false;
        queryActive = false;
        connection.reset();
        users = {};
        value = {};
    }

    // Opens the connection with the last five texts. An automatic reconnect also bounds how long
    // it waits for an unreachable host and asks TCP to notice a silent network cut.
    void open(bool automatic) {
        if (!library)
            library = PgLibrary::load(libraryName);
        PgConnection::Parameters parameters{
            {"dbname", connectTexts[0]},
            {"host", connectTexts[1]},
            {"port", connectTexts[2]},
            {"client_encoding", "UTF8"},
            {"options", "-c search_path=public"},
        };
        // An empty user or password is left out rather than passed empty, so that libpq falls
        // back to the environment, the password file or a service entry.
        if (!connectTexts[3].empty())
            parameters.push_back({"user", connectTexts[3]});
        if (!connectTexts[4].empty())
            parameters.push_back({"password", connectTexts[4]});
        if (automatic) {
            parameters.insert(parameters.end(), {{"connect_timeout", "5"},
                                                 {"keepalives", "1"},
                                                 {"keepalives_idle", "30"},
                                                 {"keepalives_interval", "10"},
                                                 {"keepalives_count", "3"}});
        }
        auto opened = std::make_unique<PgConnection>(library, parameters, &stopping);
        std::lock_guard lock(socketMutex);
        connection = std::move(opened);
        connected = true;
    }

    void connectDataBase(std::vector<std::string> texts) {
        close();
        lost = false;
        drain.connecting(); // until this connect succeeds
        struct ConnectEnds {
            DurableDrain& drain;
            ~ConnectEnds() { drain.connectEnded(); }
        } connectEnds{drain};
        {
            std::lock_guard lock(mirrorMutex);
            parametersMirror = {"DriverID=PG",       "Database=" + texts[0],   "Server=" + texts[1],
                                "Port=" + texts[2],  "User_Name=" + texts[3],  "Password=" + texts[4],
                                "CharacterSet=utf8", "ExtendedMetadata=False", "MetaDefSchema=public"};
        }
        connectTexts = std::move(texts);
        open(false);
        drain.arm();
    }

    void openQuery() {
        if (!connection)
            throw DatabaseError(kNotConnected);
        // Only the columns are fetched: opening must prove the table exists and is readable,
        // without reading a table that grows with every record.
        try {
            connection->exec("SELECT * FROM (" + queryText() + ") AS q LIMIT 0");
        } catch (const DatabaseError&) {
            dropIfBroken();
            throw;
        }
        queryActive = true;
    }

    void dropIfBroken() {
        if (connection && !connection->isOk()) {
            close();
            lost = true;
        }
    }

    // A record that finds the connection lost reopens it, once a second at most.
    bool reopenLost() {
        if (!lost || stopping)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now < nextReopen)
            return false;
        try {
            open(true);
        } catch (const std::exception&) {
            // Counted from the failure: an attempt that waited out its connect timeout must not
            // be followed at once by the next.
            nextReopen = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            return false;
        }
        lost = false;
        return true;
    }

    // One row into one table: the columns are looked up and the insert prepared once per
    // connection; the checks then run in the order in which the row's columns are set.
    void insertRow(const TableSpec& spec, TableWriter& writer, const std::vector<std::string>& texts) {
        if (!connection)
            throw DatabaseError(kNotConnected);
        std::vector<std::string> realNames(spec.columns.size());
        if (!writer.ready)
            realNames = TableColumns::lookUp(*connection, spec.table, spec.columns);
        std::vector<std::string> values(texts.size());
        for (std::size_t i = 0; i < spec.columns.size(); ++i) {
            if (!writer.ready && realNames[i].empty())
                throw DatabaseError(TableColumns::missingColumnText(spec.columns[i]));
            values[i] =
                std::string(spec.columns[i]) == "DateBirth" ? dateParser.parse(texts[i]).iso() : texts[i];
        }
        if (!writer.ready) {
            std::string columns;
            std::string placeholders;
            for (std::size_t i = 0; i < realNames.size(); ++i) {
                columns += (i ? ", " : "") + PgConnection::quoteIdentifier(realNames[i]);
                placeholders += (i ? ", $" : "$") + std::to_string(i + 1);
            }
            const std::string statement =
                "ferrow_" + std::string(spec.table) + "_" + std::to_string(++statementCounter);
            connection->prepare(statement,
                                "INSERT INTO " + PgConnection::quoteIdentifier(spec.table) + " (" + columns +
                                    ") VALUES (" + placeholders + ")",
                                static_cast<int>(values.size()));
            writer.statement = statement;
            writer.ready = true;
        }
        try {
            connection->execPrepared(writer.statement, values);
        } catch (const DatabaseError& error) {
            if (invalidatesStatement(error.sqlState())) {
                const std::string old = writer.statement;
                writer = {};
                try {
                    connection->exec("DEALLOCATE " + PgConnection::quoteIdentifier(old));
                } catch (const DatabaseError&) {
                }
            }
            throw;
        }
    }

    // One store step: the query carries the step's text and counts as open while it runs. A
    // broken connection is reopened once with the same texts and the step tried once more.
    void runStep(const TableSpec& spec, TableWriter TDataModuleBase::Impl::*writer,
                 const std::vector<std::string>& texts) {
        setQueryText(spec.queryText);
        queryActive = true;
        struct CloseQuery {
            std::atomic<bool>& active;
            ~CloseQuery() { active = false; }
        } closeQuery{queryActive};
        try {
            insertRow(spec, this->*writer, texts);
        } catch (const DatabaseError& error) {
            if (!error.connectionBroken() || !connection || connection->isOk() || stopping) {
                dropIfBroken();
                throw;
            }
            close();
            lost = true; // until the reopen below succeeds
            try {
                open(true); // a failure here leaves the connection closed
            } catch (const std::exception&) {
                nextReopen = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                throw;
            }
            queryActive = true;
            lost = false;
            try {
                insertRow(spec, this->*writer, texts);
            } catch (const DatabaseError&) {
                dropIfBroken();
                throw;
            }
        }
    }

    void addValues(const RecordValues& v) {
        // The run's GUID is fixed before anything is written, and kept whatever happens next.
        const std::uint8_t rows = rule.decide(v[7], v[8]);
        if (rows & UsersRow)
            runStep(kUsers, &Impl::users, {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
        if (rows & ValueRow)
            runStep(kValue, &Impl::value, {v[7], v[8]});
    }

    // --- the drain's link ---
    PgConnection* current() override { return connection.get(); }
    void reopen() override { open(true); }
    void drop() override { close(); }

    // Cuts the socket under a call that is stuck on a dead network; libpq then fails that call.
    void interruptNetwork() {
        std::lock_guard lock(socketMutex);
        if (!connection)
            return;
        const long long socket = connection->socketDescriptor();
        if (socket < 0)
            return;
#ifdef _WIN32
        ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
#else
        ::shutdown(static_cast<int>(socket), SHUT_RDWR);
#endif
    }
};

TDataModuleBase::TDataModuleBase() : m_impl(std::make_unique<Impl>()) {}

TDataModuleBase::~TDataModuleBase() {
    m_impl->stopping = true;
    // With a journal nothing queued is lost by stopping at once: it is stored after the next
    // start. Without one, what is queued gets a few seconds.
    const auto grace =
        m_impl->drain.journal() ? std::chrono::milliseconds(200) : std::chrono::milliseconds(3000);
    m_impl->executor.stop(grace, [this] { m_impl->interruptNetwork(); });
    // The store thread has ended: closing the connection here races with nothing.
    m_impl->close();
    m_impl->drain.closeJournal();
}

void TDataModuleBase::openJournal(const std::string& folder, const JournalOptions& options) {
    m_impl->executor.call([&] { m_impl->drain.openJournal(folder, options); });
}

std::uint64_t TDataModuleBase::retrySetAside() {
    std::uint64_t journaled = 0;
    m_impl->executor.call([&] { journaled = m_impl->drain.retrySetAside(); });
    return journaled;
}

StoreStatus TDataModuleBase::status() const {
    StoreStatus status;
    const Impl& impl = *m_impl;
    status.journaling = impl.drain.journal() != nullptr;
    status.state = !impl.drain.armed()                       ? StoreStatus::NotConnected
                   : impl.drain.holding() || !impl.connected ? StoreStatus::Waiting
                                                             : StoreStatus::Connected;
    if (!status.journaling)
        status.state = impl.connected ? StoreStatus::Connected : StoreStatus::NotConnected;
    impl.drain.describe(status);
    return status;
}

void TDataModuleBase::setShortDateFormat(const std::string& format) {
    ShortDateParser parser(format); // an unusable format throws here, before anything changes
    m_impl->executor.call([&] {
        m_impl->dateParser = parser;
        m_impl->drain.setDateParser(parser);
    });
}

void TDataModuleBase::ConnectDataBase(const std::string& ANameDataBase, const std::string& AIpAddressBase,
                                      const std::string& APortBase, const std::string& AUserName,
                                      const std::string& APassword) {
    m_impl->executor.call([&] {
        m_impl->connectDataBase({ANameDataBase, AIpAddressBase, APortBase, AUserName, APassword});
    });
}

void TDataModuleBase::AddValuesDataBase(const std::string& FirstName, const std::string& LastName,
                                        const std::string& MiddleName, const std::string& DateBirth,
                                        const std::string& CardGender, const std::string& Telephone,
                                        const std::string& EMail, const std::string& GUID,
                                        const std::string& SendData) {
    const RecordValues values{FirstName, LastName, MiddleName, DateBirth, CardGender,
                              Telephone, EMail,    GUID,       SendData};
    m_impl->executor.call([&] { m_impl->addValues(values); });
}

void TDataModuleBase::submitRecord(RecordValues values, Receipt receipt) {
    if (RecordJournal* journal = m_impl->drain.journal()) {
        switch (m_impl->drain.admit()) {
        case DurableDrain::Admission::Journal:
            journal->append(m_impl->rule, values, std::move(receipt));
            return;
        case DurableDrain::Admission::LogOnly:
            receipt.durable(); // logged, not stored, as without a connection
            return;
        case DurableDrain::Admission::Refuse:
            receipt.refuse();
            return;
        }
    }
    receipt.durable();
    m_impl->executor.post([impl = m_impl.get(), values = std::move(values)] {
        if (!impl->connected && !impl->reopenLost())
            return; // records are logged, not stored, while the connection is closed
        try {
            impl->addValues(values);
        } catch (const std::exception&) {
            // the record fails alone; its log line stays
        }
    });
}

bool TDataModuleBase::journals() const {
    return m_impl->drain.journal() && m_impl->drain.journals();
}

void TDataModuleBase::waitIdle() {
    m_impl->executor.waitIdle();
    m_impl->drain.waitIdle();
}

bool TDataModuleBase::Connected() const {
    return m_impl->connected;
}

void TDataModuleBase::closeConnection() {
    m_impl->executor.call([&] {
        m_impl->close();
        m_impl->lost = false;
        m_impl->drain.disarm();
    });
}

void TDataModuleBase::closeQuery() {
    m_impl->executor.call([&] { m_impl->queryActive = false; });
}

void TDataModuleBase::openQuery() {
    m_impl->executor.call([&] { m_impl->openQuery(); });
}

std::string TDataModuleBase::queryText() const {
    return m_impl->queryText();
}

std::vector<std::string> TDataModuleBase::parameters() const {
    std::lock_guard lock(m_impl->mirrorMutex);
    return m_impl->parametersMirror;
}

std::string TDataModuleBase::guid() const {
    return m_impl->rule.guid();
}

void TDataModuleBase::reconnectAndOpen(const std::string& ANameDataBase, const std::string& AIpAddressBase,
                                       const std::string& APortBase, const std::string& AUserName,
                                       const std::string& APassword) {
    m_impl->executor.call([&] {
        m_impl->close();
        m_impl->queryActive = false;
        m_impl->connectDataBase({ANameDataBase, AIpAddressBase, APortBase, AUserName, APassword});
        m_impl->openQuery();
    });
}

void TDataModuleBase::connectWhenReachable(const std::string& ANameDataBase, const std::string& AIpAddressBase,
                                           const std::string& APortBase) {
    m_impl->executor.call([&] {
        Impl& d = *m_impl;
        if (!d.drain.journal())
            return;
        d.close();
        d.lost = false;
        {
            std::lock_guard lock(d.mirrorMutex);
            d.parametersMirror = {"DriverID=PG",        "Database=" + ANameDataBase, "Server=" + AIpAddressBase,
                                  "Port=" + APortBase,  "User_Name=",                "Password=",
                                  "CharacterSet=utf8",  "ExtendedMetadata=False",    "MetaDefSchema=public"};
        }
        d.connectTexts = {ANameDataBase, AIpAddressBase, APortBase, "", ""};
        // Armed before the first connect succeeds: records are journaled from the first one, and
        // the drain opens the connection, waiting with its backoff while that fails.
        d.drain.arm();
    });
}

bool TDataModuleBase::queryActive() const {
    return m_impl->queryActive;
}

void TDataModuleBase::setClientLibraryName(const std::string& fileName) {
    m_impl->executor.call([&] {
        m_impl->libraryName = fileName;
        m_impl->library.reset();
    });
}

} // namespace ferrow
