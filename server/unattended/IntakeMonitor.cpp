#include "IntakeMonitor.h"

#include "DataModuleDataBase.h"

#include <chrono>
#include <filesystem>
#include <system_error>

namespace ferrow {

namespace {

std::uint64_t folderBytes(const std::string& folder) {
    namespace fs = std::filesystem;
    std::uint64_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) {
            const auto size = it->file_size(sizeError);
            if (!sizeError)
                total += size;
        }
    }
    return total;
}

// The two comment lines every series starts with.
void header(std::string& out, const char* name, const char* help, const char* type) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
    out += name;
}

void counter(std::string& out, const char* name, const char* help, std::uint64_t value) {
    header(out, name, help, "counter");
    out += ' ' + std::to_string(value) + '\n';
}

void gauge(std::string& out, const char* name, const char* help, double value) {
    header(out, name, help, "gauge");
    char text[64];
    std::snprintf(text, sizeof text, " %.17g\n", value);
    out += text;
}

} // namespace

std::string metricsText(const MetricsSnapshot& s) {
    std::string out;
    out.reserve(4096);
    counter(out, "ferrow_records_received_total", "Complete records received.", s.intake.records);
    counter(out, "ferrow_records_logged_total", "Records whose log line was written.", s.logged);
    out += "# HELP ferrow_connections_malformed_total Connections that ended without a complete record.\n"
           "# TYPE ferrow_connections_malformed_total counter\n"
           "ferrow_connections_malformed_total{kind=\"closed_early\"} " +
           std::to_string(s.intake.closedEarly) +
           "\n"
           "ferrow_connections_malformed_total{kind=\"bad_line\"} " +
           std::to_string(s.intake.malformed) + "\n";
    counter(out, "ferrow_records_journaled_total", "Records written to the journal in this run.",
            s.journaled);
    counter(out, "ferrow_records_stored_total", "Records whose rows were committed in this run.",
            s.store.stored);
    gauge(out, "ferrow_records_waiting", "Journaled records not yet stored.", double(s.store.waiting));
    counter(out, "ferrow_records_set_aside_total", "Records the database refused for their content.",
            s.store.setAside);
    counter(out, "ferrow_records_retried_total", "Set-aside records journaled again by a retry in this run.",
            s.store.retried);
    counter(out, "ferrow_records_retried_stored_total", "Retried set-aside records that were stored.",
            s.store.retriedStored);
    counter(out, "ferrow_records_not_journaled_total", "Records the journal could not take.",
            s.store.notJournaled);
    gauge(out, "ferrow_journal_bytes", "Bytes of the journal folder on disk.", double(s.journalBytes));
    out += "# HELP ferrow_store_state The store's state: 1 for the current one.\n"
           "# TYPE ferrow_store_state gauge\n";
    const char* const states[] = {"not_connected", "connected", "waiting"};
    for (int i = 0; i < 3; ++i)
        out += std::string("ferrow_store_state{state=\"") + states[i] + "\"} " +
               (int(s.store.state) == i ? "1" : "0") + '\n';
    gauge(out, "ferrow_store_last_error_timestamp_seconds",
          "Unix time at which the store's last error was seen, 0 when there is none.", s.lastErrorTime);
    gauge(out, "ferrow_open_connections", "Client connections open now.", double(s.openConnections));
    gauge(out, "ferrow_listener_up", "1 while the listener is bound.", s.listenerUp ? 1 : 0);
    return out;
}

IntakeMonitor::IntakeMonitor(std::string journalFolder) : m_journalFolder(std::move(journalFolder)) {}

void IntakeMonitor::attach(const TdmTCPServer* listener, const TDataModuleBase* store) {
    m_listener = listener;
    m_store = store;
}

void IntakeMonitor::detach() {
    m_listener = nullptr;
    m_store = nullptr;
}

void IntakeMonitor::recordLogged() {
    m_logged.fetch_add(1, std::memory_order_relaxed);
}

void IntakeMonitor::recordHanded() {
    // A record given to a store that is not connected is logged only (the store drops it).
    const TDataModuleBase* store = m_store.load();
    if (store && store->status().state != StoreStatus::NotConnected)
        m_handed.fetch_add(1, std::memory_order_relaxed);
}

bool IntakeMonitor::listenerUp() const {
    const TdmTCPServer* listener = m_listener.load();
    return listener && listener->active();
}

MetricsSnapshot IntakeMonitor::snapshot() {
    MetricsSnapshot s;
    s.logged = m_logged;
    if (const TdmTCPServer* listener = m_listener.load()) {
        s.intake = listener->counters();
        s.openConnections = listener->openConnections();
        s.listenerUp = listener->active();
    }
    if (const TDataModuleBase* store = m_store.load())
        s.store = store->status();
    const std::uint64_t handed = m_handed;
    s.journaled = handed > s.store.notJournaled ? handed - s.store.notJournaled : 0;
    s.journalBytes = folderBytes(m_journalFolder);
    std::lock_guard lock(m_mutex);
    if (s.store.lastError != m_lastError) {
        m_lastError = s.store.lastError;
        if (!m_lastError.empty())
            m_lastErrorTime =
                std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    }
    s.lastErrorTime = m_lastErrorTime;
    return s;
}

} // namespace ferrow
