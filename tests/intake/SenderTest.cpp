/*
 * Runs the record sender against a real loopback listener and checks three things: what arrived at
 * the listener, what the sender counted, and how the command-line program exits. The fixture's
 * server passes each assembled record to a callback, which stores it under the mutex and wakes any
 * waiter. A test first reads the sender's counts from run(), then waits for the server side to
 * catch up before comparing records. The failure cases aim elsewhere: at a port held bound but not
 * listening, or at a server that refuses every record. That way refused and reset outcomes are
 * counted apart, and both add to failed.
 */
#include "DataModuleTCPServer.h"
#include "RecordAssembler.h"
#include "RecordSender.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

using ferrow::RecordSender;
using ferrow::RecordValues;
using ferrow::TdmTCPServer;
using ferrow::test::PortHold;

// Each test gets its own listener and an empty list of received records, so counts from one test
// never reach another.
class IntakeSender : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<TdmTCPServer>([this](std::string) {},
                                                [this](RecordValues values) {
                                                    // The server calls this from its own threads, so the
                                                    // list is guarded and every arrival wakes
                                                    // waitForRecords.
                                                    std::lock_guard lock(mutex);
                                                    records.push_back(std::move(values));
                                                    changed.notify_all();
                                                });
        // Port "0" lets the system pick a free port, which the test then reads back from the
        // server instead of fixing one.
        server->AddIPAndPort("127.0.0.1", "0");
        port = server->listeningPorts()[1];
    }

    // Returns false if fewer than count records arrived within 20 seconds; the predicate form also
    // counts records that came in before the wait began.
    bool waitForRecords(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(20), [&] { return records.size() >= count; });
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<RecordValues> records;
    std::unique_ptr<TdmTCPServer> server;
    std::uint16_t port = 0;
};

TEST_F(IntakeSender, DeliversEveryRecordOverConcurrentConnections) {
    RecordSender::Options options;
    options.port = port;
    options.records = 200;
    options.connections = 8;
    // Cyrillic text, a quote and a backslash: the received record only compares equal if the
    // sender escapes them and the server decodes them back.
    options.values[0] = "Анна \"Аня\"\\"; // needs escaping on the wire
    options.crlf = true;
    const auto result = RecordSender(options).run();
    EXPECT_EQ(result.delivered, 200u);
    EXPECT_EQ(result.failed, 0u) << result.firstError;
    ASSERT_TRUE(waitForRecords(200));
    std::lock_guard lock(mutex);
    EXPECT_EQ(records.size(), 200u);
    for (const auto& record : records)
        EXPECT_EQ(record, options.values); // one GUID for the whole run
}

TEST_F(IntakeSender, RandomGuidGivesEveryRecordItsOwn) {
    RecordSender::Options options;
    options.port = port;
    options.records = 20;
    options.connections = 3;
    options.randomGuid = true;
    EXPECT_EQ(RecordSender(options).run().delivered, 20u);
    ASSERT_TRUE(waitForRecords(20));
    std::lock_guard lock(mutex);
    std::set<std::string> guids;
    // Index 7 is the GUID field; with randomGuid each of the 20 records carries a distinct one, so
    // the set ends with 20 entries.
    for (const auto& record : records)
        guids.insert(record[7]);
    EXPECT_EQ(guids.size(), 20u);
}

TEST_F(IntakeSender, DefaultRecordIsWhatTheWireExpects) {
    const auto values = RecordSender::defaultValues();
    // A round trip through the server's own assembler, once with LF and once with CRLF line ends,
    // so the default values survive either framing.
    EXPECT_EQ(ferrow::RecordAssembler::fromBytes(RecordSender::recordText(values, false)), values);
    EXPECT_EQ(ferrow::RecordAssembler::fromBytes(RecordSender::recordText(values, true)), values);
}

TEST_F(IntakeSender, UnreachableServerIsAFailure) {
    const PortHold closed; // bound, never listening: refused whatever other tests run beside
    RecordSender::Options options;
    options.port = closed.port();
    options.records = 5;
    options.connections = 2;
    const auto result = RecordSender(options).run();
    EXPECT_EQ(result.delivered, 0u);
    EXPECT_EQ(result.failed, 5u);
    // Nothing connects, so nothing can be reset; failed covers all five records, while refused
    // need only be nonzero.
    EXPECT_GE(result.refused, 1u);
    EXPECT_EQ(result.reset, 0u);
    EXPECT_FALSE(result.firstError.empty());
}

// A server that journals and refuses every record resets each connection: the sender must not
// count one of them as delivered, and goes on with the next record.
TEST(IntakeSenderReceipts, ResetsAreNotDeliveriesAndAreCountedApart) {
    TdmTCPServer refusing([](std::string) {}, [] { return true; },
                          [](RecordValues, ferrow::Receipt receipt) { receipt.refuse(); });
    refusing.AddIPAndPort("127.0.0.1", "0");
    RecordSender::Options options;
    options.port = refusing.listeningPorts()[1];
    options.records = 12;
    options.connections = 3;
    const auto result = RecordSender(options).run();
    EXPECT_EQ(result.delivered, 0u);
    // Every record is a reset and none a refusal, and failed counts those same twelve, so failed
    // here equals reset.
    EXPECT_EQ(result.reset, 12u) << result.firstError;
    EXPECT_EQ(result.refused, 0u);
    EXPECT_EQ(result.failed, 12u);
}

TEST_F(IntakeSender, CommandLineExitCodes) {
#ifdef _WIN32
    GTEST_SKIP() << "the command line goes through a POSIX shell (/dev/null, UTF-8 arguments)";
#endif
    const std::string program = FERROW_SEND_PATH;
    const std::string delivered = program + " --quiet --port " + std::to_string(port) +
                                  " -n 30 -c 4 --first-name Пётр --date-birth 01.01.2000 > /dev/null";
    // A zero exit status means all 30 records went out; the first received record then shows the
    // named arguments landed in fields 0 and 3.
    EXPECT_EQ(std::system(delivered.c_str()), 0);
    ASSERT_TRUE(waitForRecords(30));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(records.front()[0], "Пётр");
        EXPECT_EQ(records.front()[3], "01.01.2000");
    }
    // A held port nothing listens on, and then an unparsable port value; each must make the
    // program exit non-zero.
    const PortHold closed;
    const std::string refused =
        program + " --quiet --port " + std::to_string(closed.port()) + " > /dev/null 2>&1";
    EXPECT_NE(std::system(refused.c_str()), 0);
    EXPECT_NE(std::system((program + " --port x > /dev/null 2>&1").c_str()), 0);
}

} // namespace
