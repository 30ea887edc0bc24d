#include "PgConnection.h"

#include "DatabaseError.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

namespace ferrow {

namespace {

std::string withoutTrailingNewlines(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

// The server's notices (e.g. about an implicit sequence) would otherwise go to stderr.
void ignoreNotice(void*, const char*) {}

// Waits up to `milliseconds` for the socket to become readable or writable (or to fail, which
// the next poll step reports); false when it did not.
bool waitForSocket(long long socket, bool forReading, int milliseconds) {
#ifdef _WIN32
    WSAPOLLFD descriptor{static_cast<SOCKET>(socket),
                         static_cast<SHORT>(forReading ? POLLRDNORM : POLLWRNORM), 0};
    return WSAPoll(&descriptor, 1, milliseconds) != 0;
#else
    pollfd descriptor{static_cast<int>(socket), static_cast<short>(forReading ? POLLIN : POLLOUT), 0};
    const int ready = ::poll(&descriptor, 1, milliseconds);
    return ready > 0 || (ready < 0 && errno != EINTR);
#endif
}

} // namespace

PgConnection::PgConnection(std::shared_ptr<const PgLibrary> library, const Parameters& parameters,
                           const std::atomic<bool>* cancel)
    : m_library(std::move(library)), m_connection(nullptr, Finish{m_library.get()}) {
    connect(parameters, cancel);
    m_library->setNoticeProcessor(m_connection.get(), ignoreNotice, nullptr);
}

// libpq's blocking connect cannot be cut from another thread while it waits for a server that
// accepted the TCP connection but does not answer; polling it can.
void PgConnection::connect(const Parameters& parameters, const std::atomic<bool>* cancel) {
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> deadline;
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    for (const auto& [keyword, value] : parameters) {
        keywords.push_back(keyword.c_str());
        values.push_back(value.c_str());
        // libpq applies connect_timeout only to its blocking connect; as libpq does, a value
        // under 2 s counts as 2 s and 0 means no limit.
        if (keyword == "connect_timeout") {
            const int seconds = std::atoi(value.c_str());
            if (seconds > 0)
                deadline = Clock::now() + std::chrono::seconds(std::max(seconds, 2));
        }
    }
    keywords.push_back(nullptr);
    values.push_back(nullptr);
    m_connection.reset(m_library->connectStartParams(keywords.data(), values.data(), 0));
    if (!m_connection)
        throw DatabaseError("out of memory while connecting to the PostgreSQL server", {}, {}, {}, true);
    const auto failed = [&] {
        return DatabaseError(withoutTrailingNewlines(m_library->errorMessage(m_connection.get())), {}, {}, {},
                             true);
    };
    if (m_library->status(m_connection.get()) == CONNECTION_BAD)
        throw failed();
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    while (state != PGRES_POLLING_OK) {
        if (state == PGRES_POLLING_FAILED)
            throw failed();
        // The socket may change between steps (another host, another address of one host).
        const long long socket = m_library->socket(m_connection.get());
        // Short waits: the cancel flag has no descriptor that could wake a longer one.
        while (socket >= 0 && !waitForSocket(socket, state == PGRES_POLLING_READING, 50)) {
            if (cancel && *cancel)
                throw DatabaseError("the connection attempt was cancelled", {}, {}, {}, true);
            if (deadline && Clock::now() >= *deadline)
                throw DatabaseError("timeout expired", {}, {}, {}, true);
        }
        state = m_library->connectPoll(m_connection.get());
    }
}

PgConnection::~PgConnection() = default;

bool PgConnection::isOk() const {
    return m_library->status(m_connection.get()) == CONNECTION_OK;
}

long long PgConnection::socketDescriptor() const {
    return m_library->socket(m_connection.get());
}

PgResult PgConnection::checked(PGresult* raw) {
    PgResult result(m_library, raw);
    const ExecStatusType status = raw ? m_library->resultStatus(raw) : PGRES_FATAL_ERROR;
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)
        return result;

    auto field = [&](int code) -> std::string {
        const char* text = raw ? m_library->resultErrorField(raw, code) : nullptr;
        return text ? text : "";
    };
    std::string message = field(PG_DIAG_MESSAGE_PRIMARY);
    if (message.empty())
        message = withoutTrailingNewlines(m_library->errorMessage(m_connection.get()));
    if (message.empty())
        message = "the PostgreSQL server returned no result";
    throw DatabaseError(message, field(PG_DIAG_SQLSTATE), field(PG_DIAG_MESSAGE_DETAIL),
                        field(PG_DIAG_MESSAGE_HINT), !isOk());
}

std::vector<const char*> PgConnection::pointers(const std::vector<std::string>& values) {
    std::vector<const char*> result;
    result.reserve(values.size());
    for (const auto& value : values)
        result.push_back(value.c_str());
    return result;
}

PgResult PgConnection::exec(const std::string& sql) {
    return checked(m_library->exec(m_connection.get(), sql.c_str()));
}

PgResult PgConnection::execParams(const std::string& sql, const std::vector<std::string>& values) {
    const auto texts = pointers(values);
    return checked(m_library->execParams(m_connection.get(), sql.c_str(), static_cast<int>(texts.size()),
                                         nullptr, texts.data(), nullptr, nullptr, 0));
}

void PgConnection::prepare(const std::string& name, const std::string& sql, int parameterCount) {
    checked(m_library->prepare(m_connection.get(), name.c_str(), sql.c_str(), parameterCount, nullptr));
}

PgResult PgConnection::execPrepared(const std::string& name, const std::vector<std::string>& values) {
    const auto texts = pointers(values);
    return checked(m_library->execPrepared(m_connection.get(), name.c_str(), static_cast<int>(texts.size()),
                                           texts.data(), nullptr, nullptr, 0));
}

std::string PgConnection::quoteIdentifier(const std::string& name) {
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + '"';
}

} // namespace ferrow
