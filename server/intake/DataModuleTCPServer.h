#pragma once
// CONTRACT (agreed API; the implementer may add members but keeps these signatures).

#include "Receipt.h"
#include "RecordKeys.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ferrow {

class IpWatch; // address watcher: Active, CurrentIP (its own header)

// The intake listener: two IPv4 bindings, one coroutine per connection on a few Asio threads.
class TdmTCPServer {
public:
    // Called on a connection thread for every complete record, after the connection is closed.
    // Must not block: it hands the line on (to the UI) and returns.
    using LogSink = std::function<void(std::string line)>;
    // Called on a connection thread right after the log line; hands the record to the store's
    // serialised executor, which tests Connected and stores as one operation. Empty: store closed.
    using RecordSink = std::function<void(RecordValues values)>;
    // The store's side where records are journaled: whether a record arriving now is journaled
    // (any thread, cheap), and the hand-off with the record's receipt.
    using JournalGate = std::function<bool()>;
    using DurableSink = std::function<void(RecordValues values, Receipt receipt)>;

    TdmTCPServer(LogSink log, RecordSink store);
    // A complete record's connection closes normally only once its receipt says the record is
    // durable; where the gate says records are not journaled now, the record goes to `store` with
    // no receipt, after the close, as with the plain constructor. Either way a connection that
    // ends without a durable record (refused, cut by a switch-off, the process killed) is reset.
    TdmTCPServer(LogSink log, JournalGate journals, DurableSink store);
    ~TdmTCPServer(); // switches the server off

    // Replaces both bindings from the dialog's texts and starts the server and the watcher.
    // Throws std::runtime_error: "'%s' is not a valid integer value for Integer type" for a bad
    // port text (server not started), or the network layer's error when binding fails.
    void AddIPAndPort(const std::string& AIP, const std::string& APort);

    // Start-up: AddIPAndPort, then returns the status text ("Ip адрес сервера: " + LocalIP()).
    std::string DataModuleCreate(const std::string& AIP, const std::string& APort);

    // IdTCPServer.Active: false closes the acceptors first; then a connection whose record is
    // already complete in its buffer is served as usual (its receipt awaited), every other one is
    // reset; returns once every handler has ended.
    void setActive(bool active);
    bool active() const;

    IpWatch& IdIPWatch();

    // The ports actually listened on, binding 1 then binding 2 (empty when stopped).
    std::vector<std::uint16_t> listeningPorts() const;
    // Connections accepted and not yet ended (their handlers still running).
    std::size_t openConnections() const;
    // Accepts that failed (for lack of descriptors, say) and made the listener pause.
    std::size_t acceptFailures() const;
    // How many Asio threads serve the listening sockets and every connection.
    std::size_t threadCount() const;

    // Counts since construction, for monitoring: complete records, and connections that ended
    // without one, either closed before the ninth line or cut for a line that breaks the protocol.
    struct Counters {
        std::uint64_t records = 0;
        std::uint64_t closedEarly = 0;
        std::uint64_t malformed = 0;
    };
    Counters counters() const;

    static std::string LocalIP();
    static std::string statusText(const std::string& ip); // "Ip адрес сервера: " + ip

    // The log line for a record completed at the current local time.
    static std::string logLine(char timeSeparator = ':');
    // Set once at start from the locale (':' on most systems).
    void setTimeSeparator(char separator);

private:
    void startThreads();

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ferrow
