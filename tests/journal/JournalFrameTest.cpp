/*
 * Tests the journal's framing: the CRC-32C checksum, entry and ledger-mark round trips through
 * their encoders and decoders, and a frame scan that stops at the first damaged frame. The scan
 * cases damage three frames built by frames at offsets measured in whole frames. They then check
 * how many payloads are still read, whether damage is reported and where the good bytes end. The
 * last tests give decodeMark hand-built bytes: a shorter Begin must still read, while a stray or
 * torn tail must be rejected.
 */
#include "Crc32c.h"
#include "JournalFrame.h"

#include <gtest/gtest.h>

#include <functional>

namespace ferrow {
namespace {

// Only seq and the eighth value change with seq, so calls with the same seq produce equal bytes.
JournalEntry entry(std::uint64_t seq, std::uint8_t rows = UsersRow | ValueRow) {
    return {seq, rows, {"Иван", "Петров", "", "01.02.1990", "М", "+7", "a@b", "G-" + std::to_string(seq), "x"}};
}

// Appends entries with seq 1 to count. The same count always gives the same bytes, which the scan
// test uses to rebuild the good prefix.
std::string frames(int count) {
    std::string bytes;
    for (int i = 1; i <= count; ++i)
        JournalFrame::append(bytes, JournalFrame::encodeEntry(entry(static_cast<std::uint64_t>(i))));
    return bytes;
}

TEST(Crc32cTest, KnownCheckValue) {
    // The standard check value of CRC-32C over "123456789".
    EXPECT_EQ(Crc32c::compute("123456789", 9), 0xE3069283u);
    // Computed in pieces, the same.
    EXPECT_EQ(Crc32c::compute("6789", 4, Crc32c::compute("12345", 5)), 0xE3069283u);
}

TEST(JournalFrameTest, EntryRoundTripsEveryValue) {
    JournalEntry original = entry(42, ValueRow);
    // Embeds a NUL and a newline, so a value has to be carried by its length, not by a terminator.
    original.values[8] = std::string("a\0b\nc", 5);
    const auto decoded = JournalFrame::decodeEntry(JournalFrame::encodeEntry(original));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->seq, 42u);
    EXPECT_EQ(decoded->rows, ValueRow);
    EXPECT_EQ(decoded->values, original.values);
}

struct ScanCase {
    const char* name;
    std::function<void(std::string&)> damage;
    std::size_t frames;  // frames still read
    bool damaged;
};

class FrameScanTest : public testing::TestWithParam<ScanCase> {};

TEST_P(FrameScanTest, ReadsUpToTheFirstBadFrame) {
    std::string bytes = frames(3);
    GetParam().damage(bytes);
    const JournalFrame::Scan scan = JournalFrame::scan(bytes);
    EXPECT_EQ(scan.payloads.size(), GetParam().frames);
    EXPECT_EQ(scan.damaged, GetParam().damaged);
    for (std::string_view payload : scan.payloads)
        EXPECT_TRUE(JournalFrame::decodeEntry(payload));
    // Regenerating the first `frames` frames gives the exact length validBytes must report.
    if (scan.damaged) {
        // What follows the good frames is exactly what a reopen cuts.
        std::string good = frames(static_cast<int>(GetParam().frames));
        EXPECT_EQ(scan.validBytes, good.size());
    }
}

// The cases treat every frame of frames(3) as kFrame bytes long. This relies on the three entries
// differing only in seq and in a value of the same length.
const std::size_t kFrame = frames(1).size();

// Each case gives the expected payload count and damage flag. Even trailing zeros or an appended
// impossible length count as damage, after all three good frames have been read.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameScanTest,
    testing::Values(ScanCase{"intact", [](std::string&) {}, 3, false},
                    ScanCase{"torn_last_frame", [](std::string& b) { b.resize(b.size() - 5); }, 2, true},
                    ScanCase{"torn_inside_header", [](std::string& b) { b.resize(2 * kFrame + 3); }, 2, true},
                    ScanCase{"flipped_byte_in_second_payload", [](std::string& b) { b[kFrame + 20] ^= 0x01; }, 1,
                             true},
                    ScanCase{"flipped_bit_in_a_length", [](std::string& b) { b[2 * kFrame] ^= 0x40; }, 2, true},
                    ScanCase{"zeros_after_the_end", [](std::string& b) { b.append(4096, '\0'); }, 3, true},
                    ScanCase{"impossible_length", [](std::string& b) { b.append("\xff\xff\xff\x7f\0\0\0\0", 8); },
                             3, true},
                    ScanCase{"garbage_first", [](std::string& b) { b.insert(0, "junk"); }, 0, true}),
    [](const testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

TEST(JournalFrameTest, MarksRoundTripAndRejectEntries) {
    // A rowsEnd above 2^32 checks that all 64 bits survive the round trip.
    const LedgerMark begin{LedgerMark::Begin, 77, "123456", {"7718681720256252097", 3, 4242, 0x1'6A00'0C28ull}};
    const auto decoded = JournalFrame::decodeMark(JournalFrame::encodeMark(begin));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, LedgerMark::Begin);
    EXPECT_EQ(decoded->through, 77u);
    EXPECT_EQ(decoded->transaction, "123456");
    EXPECT_EQ(decoded->server.systemId, "7718681720256252097");
    EXPECT_EQ(decoded->server.timeline, 3u);
    EXPECT_EQ(decoded->server.backendPid, 4242u);
    EXPECT_EQ(decoded->server.rowsEnd, 0x1'6A00'0C28ull);
    EXPECT_FALSE(JournalFrame::decodeMark(JournalFrame::encodeEntry(entry(1))));
    EXPECT_FALSE(JournalFrame::decodeEntry(JournalFrame::encodeMark(begin)));
}

// A ledger written before the server was kept: its Begin still reads, with the server unknown.
TEST(JournalFrameTest, ABeginWithoutItsServerReadsAsUnknown) {
    const std::string old("\x02"
                          "\x4d\0\0\0\0\0\0\0"
                          "\x06\0\0\0"
                          "123456",
                          19);
    const auto decoded = JournalFrame::decodeMark(old);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind, LedgerMark::Begin);
    EXPECT_EQ(decoded->through, 77u);
    EXPECT_EQ(decoded->transaction, "123456");
    EXPECT_EQ(decoded->server.systemId, "");
    EXPECT_EQ(decoded->server.timeline, 0u);
    // The short form is accepted only when the bytes end exactly after the transaction.
    EXPECT_FALSE(JournalFrame::decodeMark(old + "\x01")) << "a stray byte is damage, not a server";

    // Kept the server but not yet where the batch's rows ended in WAL: that end reads as unknown.
    std::string withServer = old;
    // Appends the server's fields without rowsEnd, so rowsEnd must read as 0.
    withServer += std::string("\x01\0\0\0"
                              "7"
                              "\x03\0\0\0"
                              "\x92\x10\0\0",
                              13);
    const auto server = JournalFrame::decodeMark(withServer);
    ASSERT_TRUE(server);
    EXPECT_EQ(server->server.systemId, "7");
    EXPECT_EQ(server->server.timeline, 3u);
    EXPECT_EQ(server->server.backendPid, 4242u);
    EXPECT_EQ(server->server.rowsEnd, 0u);
    // A partial rowsEnd must fail the whole mark, not read as 0.
    EXPECT_FALSE(JournalFrame::decodeMark(withServer + "\x01\x02")) << "a torn end is damage";
}

} // namespace
} // namespace ferrow
