// The listener restarted under load: busy senders in the middle of their records and a crowd of
// idle connections.
#include "DataModuleTCPServer.h"
#include "FaultSupport.h"
#include "IpWatch.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ferrow::test {
namespace {

constexpr std::size_t kBusySenders = 200;
constexpr std::size_t kIdleConnections = 1000;
constexpr std::size_t kSenderThreads = 4;

// kBusySenders connections that are always part-way through a record: each round every
// connection gets the next few bytes; a finished one waits for the close and starts again. While
// the listener is off they keep trying to connect.
class BusySenders {
public:
    explicit BusySenders(std::uint16_t port) {
        for (std::size_t t = 0; t < kSenderThreads; ++t)
            m_threads.emplace_back([this, port] { run(port); });
    }
    ~BusySenders() { stop(); }
    // Ends every sender; their half-sent records are closed with their sockets.
    void stop() {
        m_quit = true;
        for (auto& t : m_threads)
            if (t.joinable())
                t.join();
    }
    std::size_t completed() const { return m_completed; }

private:
    struct Sender {
        RawSocket socket;
        std::size_t offset = 0;
    };

    void run(std::uint16_t port) {
        const std::string bytes = wireRecord(person("{B0B0B0B0-0000-4000-8000-000000000001}", "busy"));
        std::vector<Sender> senders(kBusySenders / kSenderThreads);
        while (!m_quit) {
            for (auto& s : senders) {
                if (!s.socket.valid()) {
                    if (!s.socket.connect(port))
                        continue;
                    s.offset = 0;
                }
                if (s.offset < bytes.size()) {
                    const long n = s.socket.send(bytes.data() + s.offset, std::min<std::size_t>(7, bytes.size() - s.offset));
                    if (n < 0) { // the restart closed it
                        s.socket.close();
                        continue;
                    }
                    s.offset += static_cast<std::size_t>(n);
                } else if (s.socket.closedNow()) {
                    s.socket.close();
                    ++m_completed;
                }
            }
            ::poll(nullptr, 0, 1);
        }
    }

    std::atomic<bool> m_quit{false};
    std::atomic<std::size_t> m_completed{0};
    std::vector<std::thread> m_threads;
};

TEST(ReliabilityListenerRestart, CompletesUnderBusySendersAndIdleConnectionsAndAcceptsAgain) {
    Received received;
    TdmTCPServer server(received.logSink(), received.recordSink());
    server.AddIPAndPort("127.0.0.1", "0");
    const std::uint16_t port = server.listeningPorts()[1];

    std::vector<RawSocket> idle;
    ASSERT_TRUE(openIdle(idle, kIdleConnections, port, [&] { return server.openConnections(); }));
    BusySenders busy(port);
    ASSERT_TRUE(waitUntil([&] { return busy.completed() >= 50; }));
    ASSERT_TRUE(waitUntil([&] { return server.openConnections() >= kIdleConnections + kBusySenders / 2; }));

    // The restart as the network dialog performs it: off, then the same bindings again.
    ASSERT_TRUE(finishesWithin([&] { server.setActive(false); })) << "switching off hung";
    PortHold hold(port); // while the server is off, no other test's listener may take its port
    EXPECT_EQ(server.openConnections(), 0u); // every handler has ended
    const std::size_t loggedWhileOff = received.lineCount();
    hold.release();
    ASSERT_TRUE(finishesWithin([&] { server.AddIPAndPort("127.0.0.1", std::to_string(port)); }));
    ASSERT_TRUE(server.active());
    EXPECT_TRUE(server.IdIPWatch().Active());

    std::size_t closed = 0;
    for (auto& socket : idle)
        closed += socket.closedWithin(5s);
    EXPECT_EQ(closed, kIdleConnections);

    // Accepting again: the busy senders get through once more, and so does a fresh client.
    const std::size_t completedAtRestart = busy.completed();
    EXPECT_TRUE(waitUntil([&] { return busy.completed() >= completedAtRestart + 50; }));
    EXPECT_TRUE(sendRecord(port, person("{B0B0B0B0-0000-4000-8000-000000000002}", "after")));
    EXPECT_TRUE(waitUntil([&] { return received.lineCount() > loggedWhileOff; }));
    // Every log line belongs to a whole record: the closed connections left no phantom records.
    // Counted once no handler runs any more: one between its log line and its record would
    // otherwise be caught half-way.
    busy.stop();
    ASSERT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
    EXPECT_EQ(received.lineCount(), received.recordCount());
    std::lock_guard lock(received.mutex);
    for (const auto& record : received.records)
        EXPECT_TRUE(record[8] == "busy" || record[8] == "after") << record[8];
}

} // namespace
} // namespace ferrow::test
