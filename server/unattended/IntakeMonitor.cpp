/*
 * Counts records passing from the listener to the store with relaxed atomics, and on request
 * samples the attached listener and store into a MetricsSnapshot that metricsText turns into
 * Prometheus text. The listener and store pointers are atomics that attach sets and detach clears,
 * and every reader checks them for null. Last-error timing and hold timing share m_mutex. observe,
 * healthProblem and snapshot all pass the store's status through noteHold, so whichever of them
 * first sees the store Waiting starts the hold clock.
 */
#include "IntakeMonitor.h"

#include "DataModuleDataBase.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <chrono>
#include <filesystem>
#include <system_error>

namespace ferrow {

namespace {

// Sums the sizes of regular files anywhere under the folder. A folder that cannot be opened gives
// 0, an iteration error ends the walk with the sum so far, and a file whose type or size cannot be
// read is skipped.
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

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// One series per label value; an empty label name means a series without labels.
MetricFamily family(const char* name, const char* help, MetricType type, const char* label,
                    std::initializer_list<std::pair<const char*, double>> values) {
    // Each pair in values becomes one series; label "kind" with two pairs gives
    // kind="closed_early" and kind="bad_line".
    MetricFamily f{name, help, type, {}};
    for (const auto& [labelValue, value] : values) {
        ClientMetric m;
        if (*label)
            m.label.push_back({label, labelValue});
        (type == MetricType::Counter ? m.counter.value : m.gauge.value) = value;
        f.metric.push_back(std::move(m));
    }
    return f;
}

MetricFamily counter(const char* name, const char* help, std::uint64_t value) {
    // counter and gauge pass an empty label name, so each gives one series without labels; the
    // count becomes a double, which is exact up to 2^53.
    return family(name, help, MetricType::Counter, "", {{"", double(value)}});
}

MetricFamily gauge(const char* name, const char* help, double value) {
    return family(name, help, MetricType::Gauge, "", {{"", value}});
}

} // namespace

// The logged-only count adds the records the store dropped while not connected to the records
// received with no store at all, so 3 and 2 give 5.
std::string metricsText(const MetricsSnapshot& s) {
    // Gives 1.0 for the store's current state and 0.0 for the others, so only one
    // ferrow_store_state series reads 1.
    const auto state = [&](StoreStatus::State which) { return s.store.state == which ? 1.0 : 0.0; };
    // Every record received ends in exactly one of the outcome counters below or is still waiting:
    // received + from_earlier_runs + retried = stored + set_aside + not_stored_by_rule
    // + not_journaled + logged_only + waiting, once the records in flight have landed (a retried
    // record was set aside before and ends in an outcome again).
    const std::vector<MetricFamily> families{
        counter("ferrow_records_received_total", "Complete records received.", s.intake.records),
        counter("ferrow_records_logged_total", "Records whose log line was written.", s.logged),
        family("ferrow_connections_malformed_total", "Connections that ended without a complete record.",
               MetricType::Counter, "kind",
               {{"closed_early", double(s.intake.closedEarly)}, {"bad_line", double(s.intake.malformed)}}),
        counter("ferrow_records_journaled_total", "Records written to the journal in this run.", s.journaled),
        counter("ferrow_records_stored_total", "Records whose rows were committed in this run.", s.store.stored),
        gauge("ferrow_records_waiting", "Journaled records not yet stored.", double(s.store.waiting)),
        counter("ferrow_records_set_aside_total", "Records the database refused for their content.",
                s.store.setAside),
        counter("ferrow_records_retried_total", "Set-aside records journaled again by a retry in this run.",
                s.store.retried),
        counter("ferrow_records_retried_stored_total", "Retried set-aside records that were stored.",
                s.store.retriedStored),
        counter("ferrow_records_not_journaled_total", "Records the journal could not take.",
                s.store.notJournaled),
        counter("ferrow_records_not_stored_by_rule_total",
                "Records the first-record rule gave no row (another GUID than the run's, or no SendData).",
                s.store.notStoredByRule),
        counter("ferrow_records_logged_only_total", "Records that arrived while the store was not connected.",
                s.store.loggedOnly + s.withoutStore),
        gauge("ferrow_records_from_earlier_runs",
              "Records an earlier run left in the journal, counted in the outcomes once they end.",
              double(s.store.fromEarlierRuns)),
        gauge("ferrow_journal_bytes", "Bytes of the journal folder on disk.", double(s.journalBytes)),
        family("ferrow_store_state", "The store's state: 1 for the current one.", MetricType::Gauge, "state",
               {{"not_connected", state(StoreStatus::NotConnected)},
                {"connected", state(StoreStatus::Connected)},
                {"waiting", state(StoreStatus::Waiting)}}),
        gauge("ferrow_store_last_error_timestamp_seconds",
              "Unix time at which the store's last error was seen, 0 when there is none.", s.lastErrorTime),
        gauge("ferrow_open_connections", "Client connections open now.", double(s.openConnections)),
        gauge("ferrow_listener_up", "1 while the listener is bound.", s.listenerUp ? 1 : 0),
    };
    return prometheus::TextSerializer().Serialize(families);
}

// Only the folder is kept; the counters start at zero and nothing is attached yet.
IntakeMonitor::IntakeMonitor(std::string journalFolder) : m_journalFolder(std::move(journalFolder)) {}

void IntakeMonitor::attach(const TdmTCPServer* listener, const TDataModuleBase* store) {
    m_listener = listener;
    m_store = store;
}

// After this, recordHanded counts nothing, healthProblem reports "listener down", and snapshot
// leaves the intake and store parts at their defaults.
void IntakeMonitor::detach() {
    m_listener = nullptr;
    m_store = nullptr;
}

// Relaxed ordering is enough because only the total is read, never an order relative to other
// writes.
void IntakeMonitor::recordLogged() {
    m_logged.fetch_add(1, std::memory_order_relaxed);
}

void IntakeMonitor::recordHanded() {
    // A record given to a store that is not connected is logged only (the store drops it).
    const TDataModuleBase* store = m_store.load();
    // With no store attached, nothing is counted either, so journaled covers only records given to
    // a store that could take them.
    if (store && store->status().state != StoreStatus::NotConnected)
        m_handed.fetch_add(1, std::memory_order_relaxed);
}

void IntakeMonitor::recordWithoutStore() {
    m_withoutStore.fetch_add(1, std::memory_order_relaxed);
}

void IntakeMonitor::setHoldLimit(std::chrono::seconds limit) {
    // The lock is needed because healthProblem reads the limit under the same mutex.
    std::lock_guard lock(m_mutex);
    m_holdLimit = limit;
}

// While Waiting continues, the first time stays, so a hold is timed from the first call that saw
// it. Any other state clears it, so a later hold starts again from zero.
void IntakeMonitor::noteHold(const StoreStatus& store) {
    if (store.state != StoreStatus::Waiting)
        m_heldSince.reset();
    else if (!m_heldSince)
        m_heldSince = std::chrono::steady_clock::now();
}

void IntakeMonitor::observe() {
    if (const TDataModuleBase* store = m_store.load()) {
        // The status is read before the lock is taken, so the store's call does not run under
        // m_mutex.
        const StoreStatus status = store->status();
        std::lock_guard lock(m_mutex);
        noteHold(status);
    }
}

std::string IntakeMonitor::healthProblem() {
    const TdmTCPServer* listener = m_listener.load();
    // The checks run in order: listener, journal, then hold. With no store attached, only the
    // listener is judged.
    if (!listener || !listener->active())
        return "listener down";
    const TDataModuleBase* store = m_store.load();
    if (!store)
        return {};
    const StoreStatus status = store->status();
    // A journal problem counts only while journaling is on. An empty problem text is reported as
    // "unusable".
    if (status.journaling && status.journal.problem != JournalState::None)
        return "journal refuses records: " +
               (status.journal.problemText.empty() ? std::string("unusable") : status.journal.problemText);
    std::lock_guard lock(m_mutex);
    noteHold(status);
    // A zero limit turns the hold check off. With a limit of 60 s and a hold first seen 75 s ago,
    // the result is "storing held for 75 s: " followed by the store's last error.
    if (m_holdLimit.count() > 0 && m_heldSince) {
        const auto held =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - *m_heldSince);
        if (held >= m_holdLimit)
            return "storing held for " + std::to_string(held.count()) + " s: " + status.lastError;
    }
    return {};
}

bool IntakeMonitor::listenerUp() const {
    const TdmTCPServer* listener = m_listener.load();
    // This is the same test as the first step of healthProblem, taken without the lock.
    return listener && listener->active();
}

MetricsSnapshot IntakeMonitor::snapshot() {
    MetricsSnapshot s;
    // These are atomic loads of the counters at this moment.
    s.logged = m_logged;
    s.withoutStore = m_withoutStore;
    if (const TdmTCPServer* listener = m_listener.load()) {
        s.intake = listener->counters();
        s.openConnections = listener->openConnections();
        s.listenerUp = listener->active();
    }
    if (const TDataModuleBase* store = m_store.load())
        s.store = store->status();
    const std::uint64_t handed = m_handed;
    // Records handed to the store minus those the journal refused, clamped at zero: 10 handed with
    // 3 refused gives 7, and 10 handed with 12 refused gives 0.
    s.journaled = handed > s.store.notJournaled ? handed - s.store.notJournaled : 0;
    // The folder is walked on every snapshot, outside the lock.
    s.journalBytes = folderBytes(m_journalFolder);
    std::lock_guard lock(m_mutex);
    noteHold(s.store);
    // The time is taken only when the error text changes to a new non-empty text, so a repeated
    // error keeps its first time. When the text becomes empty, the time is left as it was.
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
