// Hostile and broken clients must cost the listener nothing that other clients notice: a normal
// client's records keep arriving, whole, while the floods go on, and the floods leave no record.
#include "DataModuleTCPServer.h"
#include "FaultSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ostream>
#include <random>
#include <thread>

namespace ferrow::test {
namespace {

constexpr std::size_t kDribblers = 300;
constexpr std::size_t kNormalRecords = 40;

class ReliabilityFlood : public ::testing::Test {
protected:
    void SetUp() override {
        server.AddIPAndPort("127.0.0.1", "0");
        port = server.listeningPorts()[1];
    }

    // Sends kNormalRecords records one after another, each with its own SendData, while `flood`
    // runs on another thread (from `started` on); then checks that exactly those records
    // arrived, whole, and that the connections the flood left open are all that is still open.
    void normalClientThrough(const std::function<void(const std::atomic<bool>& quit)>& flood,
                             std::size_t leftOpen = 0, const std::function<bool()>& started = [] { return true; }) {
        std::atomic<bool> quit{false};
        std::thread flooding([&] { flood(quit); });
        EXPECT_TRUE(waitUntil(started));
        std::size_t delivered = 0;
        for (std::size_t i = 0; i < kNormalRecords; ++i)
            delivered += sendRecord(port, person(kGuid, "normal " + std::to_string(i)));
        quit = true;
        flooding.join();
        EXPECT_EQ(delivered, kNormalRecords);
        ASSERT_TRUE(waitUntil([&] { return received.recordCount() >= kNormalRecords; }));
        EXPECT_TRUE(waitUntil([&] { return server.openConnections() == leftOpen; })) << server.openConnections();
        std::lock_guard lock(received.mutex);
        EXPECT_EQ(received.lines.size(), kNormalRecords); // nothing from the flood
        ASSERT_EQ(received.records.size(), kNormalRecords);
        // Each record whole; their order may differ, since a handler hands its record on only
        // after closing the connection, and the client's next record can overtake it.
        std::vector<RecordValues> expected, actual = received.records;
        for (std::size_t i = 0; i < kNormalRecords; ++i)
            expected.push_back(person(kGuid, "normal " + std::to_string(i)));
        std::sort(expected.begin(), expected.end());
        std::sort(actual.begin(), actual.end());
        EXPECT_EQ(actual, expected);
    }

    static inline const std::string kGuid = "{F100D000-0000-4000-8000-000000000001}";
    Received received;
    TdmTCPServer server{received.logSink(), received.recordSink()};
    std::uint16_t port = 0;
};

TEST_F(ReliabilityFlood, ConnectionsDribblingOneByteASecond) {
    const std::string bytes = wireRecord(person(kGuid, "dribble"));
    std::vector<RawSocket> dribblers;
    ASSERT_TRUE(openIdle(dribblers, kDribblers, port, [&] { return server.openConnections(); }));
    ASSERT_TRUE(waitUntil([&] { return server.openConnections() == kDribblers; }));
    // One byte from every dribbler each second, never the last LF; the normal client starts
    // in the second round, and the dribbling lasts at least three.
    std::atomic<std::size_t> rounds{0};
    normalClientThrough(
        [&](const std::atomic<bool>& quit) {
            for (std::size_t offset = 0; !quit || offset < 3; ++offset) {
                for (auto& d : dribblers)
                    d.send(&bytes[offset % (bytes.size() - 1)], 1);
                rounds = offset + 1;
                ::poll(nullptr, 0, 1000);
            }
        },
        kDribblers, [&] { return rounds >= 2; });
    for (auto& d : dribblers)
        EXPECT_FALSE(d.closedNow()); // slow is not malformed: the server keeps waiting
    dribblers.clear();
    EXPECT_TRUE(waitUntil([&] { return server.openConnections() == 0; }));
    EXPECT_EQ(received.lineCount(), kNormalRecords);
}

// One kind of abuse: what a hostile or broken client does on its connection. It returns whether
// the server closed that connection, as it must.
struct Abuse {
    const char* name;
    std::function<bool(RawSocket&)> act;
};

// Test names and failure messages show the abuse's name.
void PrintTo(const Abuse& abuse, std::ostream* out) { *out << abuse.name; }

class ReliabilityFloodKind : public ReliabilityFlood, public ::testing::WithParamInterface<Abuse> {};

TEST_P(ReliabilityFloodKind, LeavesOtherClientsUntouched) {
    // Two abusers at a time; the normal client starts once the flood is under way and the
    // flood goes on until the normal client is done, and at least kAbusers long.
    constexpr std::size_t kAbusers = 200;
    std::atomic<std::size_t> abusers{0}, notClosed{0};
    normalClientThrough(
        [&](const std::atomic<bool>& quit) {
            auto abuse = [&] {
                while (!quit || abusers < kAbusers) {
                    RawSocket socket;
                    if (!socket.connect(port))
                        continue;
                    ++abusers;
                    if (!GetParam().act(socket))
                        ++notClosed;
                }
            };
            std::thread second(abuse);
            abuse();
            second.join();
        },
        0, [&] { return abusers >= 10; });
    EXPECT_GE(abusers.load(), kAbusers);
    EXPECT_EQ(notClosed.load(), 0u);
}

std::string randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

const std::string kRecord = wireRecord(person("{F100D000-0000-4000-8000-000000000002}", "flood"));

INSTANTIATE_TEST_SUITE_P(
    Kinds, ReliabilityFloodKind,
    ::testing::Values(
        Abuse{"LineOf16385Bytes",
              [](RawSocket& s) {
                  s.sendAll(std::string(16385, 'x') + "\n");
                  return s.closedWithin(5s);
              }},
        Abuse{"MegabytesWithoutLineEnd",
              [](RawSocket& s) {
                  s.sendAll(std::string(4 << 20, '{'), 5s); // fails once the server has closed
                  return s.closedWithin(5s);
              }},
        Abuse{"RandomBytes",
              [](RawSocket& s) {
                  static std::atomic<unsigned> seed{1};
                  s.sendAll(randomBytes(64 << 10, seed++), 5s);
                  s.shutdownWrite();
                  return s.closedWithin(5s);
              }},
        Abuse{"NulBytes",
              [](RawSocket& s) {
                  std::string bytes = kRecord;
                  bytes.insert(bytes.find("flood"), 1, '\0'); // a NUL inside line 9's object
                  bytes.insert(2, std::string(100, '\0'));    // and a run of them in line 1
                  s.sendAll(bytes);
                  return s.closedWithin(5s);
              }},
        Abuse{"HalfClosedAfterPartOfARecord",
              [](RawSocket& s) {
                  s.sendAll(std::string_view(kRecord).substr(0, kRecord.size() / 2));
                  s.shutdownWrite();
                  return s.closedWithin(5s);
              }},
        Abuse{"HalfClosedBeforeAnyByte",
              [](RawSocket& s) {
                  s.shutdownWrite();
                  return s.closedWithin(5s);
              }}),
    [](const ::testing::TestParamInfo<Abuse>& info) { return std::string(info.param.name); });

} // namespace
} // namespace ferrow::test
