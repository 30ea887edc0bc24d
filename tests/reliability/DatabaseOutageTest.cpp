// PostgreSQL going away in the middle of a stream of records, and coming back.
#include "DataModuleDataBase.h"
#include "DataModuleTCPServer.h"
#include "FaultSupport.h"
#include "TestDatabase.h"
#include "ThrowawayCluster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ferrow::test {
namespace {

// A Ferrow client that sends records one after another until told to stop; SendData numbers them.
class StreamingSender {
public:
    StreamingSender(std::uint16_t port, std::string guid)
        : m_thread([this, port, guid = std::move(guid)] {
              while (!m_quit) {
                  if (sendRecord(port, person(guid, "pulse " + std::to_string(m_sent.load()))))
                      ++m_sent;
              }
          }) {}
    ~StreamingSender() {
        m_quit = true;
        m_thread.join();
    }
    std::size_t sent() const { return m_sent; }

private:
    std::atomic<bool> m_quit{false};
    std::atomic<std::size_t> m_sent{0};
    std::thread m_thread; // last: runs on the members above
};

TEST(ReliabilityDatabaseOutage, RecordsStayLoggedWhileTheServerIsDownAndStoringResumesAfter) {
    if (!ThrowawayCluster::available())
        GTEST_SKIP() << "PostgreSQL server programs not installed";
    ThrowawayCluster cluster; // of this test's own: it is stopped below
    const ServerAddress address = cluster.address();
    auto database = std::make_unique<TestDatabase>(address);

    TDataModuleBase store;
    store.ConnectDataBase(database->name(), address.host, address.port, address.user, address.password);
    Received received;
    TdmTCPServer listener(received.logSink(), [&store](RecordValues values) { store.submitRecord(std::move(values)); });
    listener.AddIPAndPort("127.0.0.1", "0");
    const std::uint16_t port = listener.listeningPorts()[1];

    const std::string guid = "{0F4C2A9E-0000-4000-8000-00000000D0D0}";
    StreamingSender sender(port, guid);
    auto storedRows = [&] {
        store.waitIdle();
        return database->count("value");
    };
    ASSERT_TRUE(waitUntil([&] { return storedRows() >= 5; }));

    cluster.stop();
    const std::size_t loggedAtStop = received.lineCount();
    // Records go on being logged; the store neither hangs nor holds the listener back.
    ASSERT_TRUE(waitUntil([&] { return received.lineCount() >= loggedAtStop + 30; }));
    ASSERT_TRUE(finishesWithin([&] { store.waitIdle(); }));

    cluster.start();
    database->reopen();
    const int storedBefore = database->count("value");
    // Nobody reconnects by hand: the store finds its server again by itself.
    ASSERT_TRUE(waitUntil([&] { return storedRows() >= storedBefore + 5; }))
        << "storing did not resume after the server came back";
    EXPECT_TRUE(store.Connected());
    EXPECT_EQ(database->count("users"), 1); // the first-record rule still holds after the outage
}

} // namespace
} // namespace ferrow::test
