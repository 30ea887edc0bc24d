#pragma once

#include "DataModuleTCPServer.h"
#include "StoreStatus.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace ferrow {

class TDataModuleBase;

// One moment of the intake and the store, as a monitoring system sees it.
struct MetricsSnapshot {
    TdmTCPServer::Counters intake;
    std::uint64_t logged = 0;
    std::uint64_t journaled = 0;
    std::uint64_t withoutStore = 0; // received while no store existed: logged only
    StoreStatus store;
    std::uint64_t journalBytes = 0;
    double lastErrorTime = 0; // Unix seconds when the store's last error was first seen; 0: none
    std::uint64_t openConnections = 0;
    bool listenerUp = false;
};

// Prometheus text exposition format 0.0.4 of a snapshot.
std::string metricsText(const MetricsSnapshot& snapshot);

// Counts what passes between the listener and the store and samples both on request, for the
// metrics endpoint and the daemon's state lines. Safe from any thread; the listener and the store
// are attached once they exist and detached before they go.
class IntakeMonitor {
public:
    explicit IntakeMonitor(std::string journalFolder);

    void attach(const TdmTCPServer* listener, const TDataModuleBase* store);
    void detach();

    // Called from the listener's sinks on connection threads: cheap and never blocking.
    void recordLogged();
    void recordHanded(); // given to the store; journaled unless it was not connected
    void recordWithoutStore();

    // /health answers 503 once storing has been held (records waiting for the server or a
    // repair) this long; zero: never for that reason.
    void setHoldLimit(std::chrono::seconds limit);
    // Why /health is to answer 503, empty when nothing is wrong: the listener is not bound, the
    // journal refuses records, or storing has been held past the limit.
    std::string healthProblem();
    // Looks at the store now, so that a hold is timed from when it began rather than from the
    // next scrape (ferrowd calls it while storing waits).
    void observe();

    MetricsSnapshot snapshot();
    bool listenerUp() const;

private:
    std::string m_journalFolder;
    std::atomic<const TdmTCPServer*> m_listener{nullptr};
    std::atomic<const TDataModuleBase*> m_store{nullptr};
    std::atomic<std::uint64_t> m_logged{0};
    std::atomic<std::uint64_t> m_handed{0};
    std::atomic<std::uint64_t> m_withoutStore{0};
    std::mutex m_mutex; // what is remembered below
    std::string m_lastError;
    double m_lastErrorTime = 0;
    std::chrono::seconds m_holdLimit{0};
    std::optional<std::chrono::steady_clock::time_point> m_heldSince; // first seen held

    void noteHold(const StoreStatus& store); // under m_mutex
};

} // namespace ferrow
