/*
 * Feeds the record assembler the raw bytes of one nine-line record and checks either the values it
 * yields or that it throws std::runtime_error. Each WireCase pairs a name, the bytes and an
 * optional expected record. The parameterised test replays every case at four read sizes, so the
 * outcome cannot depend on where reads split lines. The builders start from kPerson's plain record
 * and swap one line or one value, so each case differs from a good record in a single place.
 * Further tests check the line reader's buffer bound, the JSON extractor's one-shot Parse and deep
 * nesting.
 */
#include "LineReader.h"
#include "RecordAssembler.h"
#include "TestRecords.h"
#include "UnitJSON.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ferrow::LineReader;
using ferrow::RecordAssembler;
using ferrow::RecordKeys;
using ferrow::RecordValues;
using ferrow::TTextJSON;
using ferrow::test::kPerson;
using ferrow::test::member;

// Nine lines, line n's object given by `line(n)`, each ended by `eol`.
template <typename F> std::string record(F line, const std::string& eol = "\n") {
    std::string bytes;
    for (std::size_t n = 0; n < 9; ++n)
        bytes += line(n) + eol;
    return bytes;
}

std::string plain(const std::string& eol = "\n") {
    return ferrow::test::recordBytes(kPerson, eol);
}

// The plain record with line `index` replaced.
std::string withLine(std::size_t index, const std::string& text, const std::string& eol = "\n") {
    // Lines other than index keep kPerson's value wrapped as {"key":"value"}, exactly as
    // recordBytes writes them, so only line index differs from plain().
    return record([&](std::size_t n) { return n == index ? text : "{" + member(n, kPerson[n]) + "}"; }, eol);
}

RecordValues withValue(std::size_t index, const std::string& value) {
    RecordValues v = kPerson;
    v[index] = value;
    return v;
}

// A JSON string of `total` bytes on the line for the first key: {"FirstName":"xxx..."}.
std::string lineOfLength(std::size_t total) {
    // head is 14 bytes and tail 2, so the filler is total minus 16: lineOfLength(16384) carries a
    // value of 16368 x's.
    const std::string head = "{\"FirstName\":\"";
    const std::string tail = "\"}";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

struct WireCase {
    const char* name;
    std::string bytes;
    std::optional<RecordValues> expected; // nothing: the record fails
};

// Lets gtest print a case by its name instead of its bytes, which can run to tens of thousands.
std::ostream& operator<<(std::ostream& os, const WireCase& c) {
    return os << c.name;
}

std::vector<WireCase> wireCases() {
    std::vector<WireCase> cases;
    cases.push_back({"LfEndings", plain(), kPerson});
    cases.push_back({"CrLfEndings", plain("\r\n"), kPerson});
    {
        std::string mixed;
        for (std::size_t n = 0; n < 9; ++n)
            mixed += "{" + member(n, kPerson[n]) + "}" + (n % 2 ? "\r\n" : "\n");
        cases.push_back({"MixedEndings", mixed, kPerson});
    }
    cases.push_back({"AllNineMembersOnEveryLine", record([](std::size_t) {
                         std::string all = "{";
                         // k runs from 8 down to 0, so each line lists all nine members in reverse
                         // order and must still yield only its own position's key.
                         for (std::size_t k = 9; k-- > 0;)
                             all += member(k, kPerson[k]) + (k ? "," : "}");
                         return all;
                     }),
                     kPerson});
    // Unknown members, nested ones included, are skipped around the wanted key, and a repeated key
    // keeps its first value.
    cases.push_back(
        {"ExtraMembersAround", withLine(0, R"({"a":1,"FirstName":"Иван","b":[1,{"c":2}]})"), kPerson});
    cases.push_back({"DuplicateKeyFirstWins", withLine(0, R"({"FirstName":"first","FirstName":"second"})"),
                     withValue(0, "first")});
    // Numbers keep their literal text rather than being reformatted: 1.50 stays 1.50 and -1E+03 is
    // not turned into -1000.
    cases.push_back({"IntegerAsWritten", withLine(5, R"({"Telephone":42})"), withValue(5, "42")});
    cases.push_back({"DecimalAsWritten", withLine(5, R"({"Telephone":1.50})"), withValue(5, "1.50")});
    cases.push_back({"ExponentAsWritten", withLine(5, R"({"Telephone":-1E+03})"), withValue(5, "-1E+03")});
    cases.push_back({"HugeNumberAsWritten", withLine(5, R"({"Telephone":123456789012345678901234567890})"),
                     withValue(5, "123456789012345678901234567890")});
    // The literals true, false and null come back as their text, while objects and arrays give an
    // empty value.
    cases.push_back({"TrueText", withLine(4, R"({"CardGender":true})"), withValue(4, "true")});
    cases.push_back({"FalseText", withLine(4, R"({"CardGender":false})"), withValue(4, "false")});
    cases.push_back({"NullText", withLine(4, R"({"CardGender":null})"), withValue(4, "null")});
    cases.push_back({"ObjectGivesEmpty", withLine(4, R"({"CardGender":{"x":"y"}})"), withValue(4, "")});
    cases.push_back({"ArrayGivesEmpty", withLine(4, R"({"CardGender":[1,2]})"), withValue(4, "")});
    cases.push_back({"EscapesDecoded", withLine(0, R"({"FirstName":"\u0418\u0432\"\\\/\t"})"),
                     withValue(0, "Ив\"\\/\t")});
    // The escaped NUL survives decoding, so the expected value is built with an explicit length of
    // 3.
    cases.push_back({"EscapedNulKeptInValue", withLine(0, R"({"FirstName":"a\u0000b"})"),
                     withValue(0, std::string("a\0b", 3))});
    cases.push_back({"WhitespaceAroundObject", withLine(0, " \t{ \"FirstName\" : \"Иван\" } \t "), kPerson});
    cases.push_back({"TrailingBlanksWithCrLf", withLine(0, "{\"FirstName\":\"Иван\"}   ", "\r\n"), kPerson});
    cases.push_back({"CrInsideLineIsWhitespace", withLine(0, "{\"FirstName\":\"Иван\"}\r"), kPerson});
    // Reading stops after the ninth LF, so a tenth line, however invalid, and any trailing bytes
    // are never parsed.
    cases.push_back({"TenLinesTenthNeverRead", plain() + "not json at all\n", kPerson});
    cases.push_back({"BytesAfterNinthLfIgnored", plain() + std::string(40000, 'z'), kPerson});
    cases.push_back(
        {"Line16384Accepted", withLine(0, lineOfLength(16384)), withValue(0, std::string(16384 - 16, 'x'))});
    // A line holds at most 16384 bytes before its LF; SendData's head and tail also take 15 bytes,
    // so 16369 filler bytes bring it to that total.
    cases.push_back({"Line16384OnLaterLineAccepted",
                     withLine(8, "{\"SendData\":\"" + std::string(16384 - 15, 'y') + "\"}"),
                     withValue(8, std::string(16384 - 15, 'y'))});
    // With CRLF the CR counts toward the limit: 16383 bytes plus CR is 16384 and passes, while the
    // 16384-byte CRLF case below reaches 16385 and fails.
    cases.push_back({"CrLf16383ContentAccepted", withLine(0, lineOfLength(16383), "\r\n"),
                     withValue(0, std::string(16383 - 16, 'x'))});

    // Each of these ends the record.
    cases.push_back({"Line16385Fails", withLine(0, lineOfLength(16385)), std::nullopt});
    cases.push_back({"CrLf16384ContentFails", withLine(0, lineOfLength(16384), "\r\n"), std::nullopt});
    cases.push_back({"Overlong16385OnLaterLineFails",
                     withLine(1, "{\"LastName\":\"" + std::string(16385 - 15, 'y') + "\"}"), std::nullopt});
    // Cut just before the ninth line's opening brace: eight full lines, then the bytes end.
    cases.push_back({"EightLinesThenClose", plain().substr(0, plain().rfind('{')), std::nullopt});
    // Only the final LF is dropped, so the ninth line is never finished.
    cases.push_back({"NinthLineWithoutLf", plain().substr(0, plain().size() - 1), std::nullopt});
    cases.push_back({"NothingSent", "", std::nullopt});
    // The key must match in case, must be the key of that line's position, and must sit at the top
    // level of the object.
    cases.push_back({"KeyInOtherCase", withLine(0, R"({"firstname":"Иван"})"), std::nullopt});
    cases.push_back({"KeyOfAnotherLine", withLine(0, R"({"LastName":"Иван"})"), std::nullopt});
    cases.push_back({"KeyOnlyNested", withLine(0, R"({"x":{"FirstName":"Иван"}})"), std::nullopt});
    // Only blank space may surround the object: other text, a second object, a NUL, a byte-order
    // mark before it or a non-breaking space after it all fail.
    cases.push_back({"OtherCharacterAfterObject", withLine(0, R"({"FirstName":"Иван"} x)"), std::nullopt});
    cases.push_back({"SecondObjectAfterObject", withLine(0, R"({"FirstName":"Иван"}{})"), std::nullopt});
    cases.push_back({"NulThenGarbageAfterObject",
                     withLine(0, "{\"FirstName\":\"Иван\"}" + std::string(1, '\0') + "garbage"),
                     std::nullopt});
    cases.push_back(
        {"NulAfterObject", withLine(0, "{\"FirstName\":\"Иван\"}" + std::string(1, '\0')), std::nullopt});
    cases.push_back(
        {"ByteOrderMarkBeforeObject", withLine(0, "\xEF\xBB\xBF{\"FirstName\":\"Иван\"}"), std::nullopt});
    cases.push_back(
        {"NonBreakingSpaceAfterObject", withLine(0, "{\"FirstName\":\"Иван\"}\xC2\xA0"), std::nullopt});
    cases.push_back({"ArrayInsteadOfObject", withLine(0, R"([{"FirstName":"Иван"}])"), std::nullopt});
    cases.push_back({"StringInsteadOfObject", withLine(0, R"("FirstName")"), std::nullopt});
    cases.push_back({"EmptyLine", withLine(0, ""), std::nullopt});
    cases.push_back({"UnclosedObject", withLine(0, R"({"FirstName":"Иван")"), std::nullopt});
    cases.push_back({"SingleQuotes", withLine(0, R"({'FirstName':'Иван'})"), std::nullopt});
    cases.push_back({"TrailingComma", withLine(0, R"({"FirstName":"Иван",})"), std::nullopt});
    // Strings must be valid UTF-8 without raw control bytes: an unescaped tab, a lone 0xFF, an
    // overlong form, an encoded surrogate or a sequence cut off at the line's end all fail.
    cases.push_back({"RawControlCharInString", withLine(0, "{\"FirstName\":\"a\tb\"}"), std::nullopt});
    cases.push_back({"InvalidUtf8Byte", withLine(0, "{\"FirstName\":\"\xFF\"}"), std::nullopt});
    cases.push_back({"OverlongUtf8", withLine(0, "{\"FirstName\":\"\xC0\xAF\"}"), std::nullopt});
    cases.push_back({"Utf8Surrogate", withLine(0, "{\"FirstName\":\"\xED\xA0\x80\"}"), std::nullopt});
    cases.push_back({"TruncatedUtf8AtLineEnd", withLine(0, "{\"FirstName\":\"x\"}\xD0"), std::nullopt});
    return cases;
}

class IntakeWire : public ::testing::TestWithParam<WireCase> {};

// Every case must give the same outcome however the bytes are cut into reads.
TEST_P(IntakeWire, RecordFromBytes) {
    const auto& c = GetParam();
    // 0, 1, 7 and 4096 are the piece sizes passed to fromBytes; each case expects the same result
    // for every one of them.
    for (std::size_t piece : {std::size_t(0), std::size_t(1), std::size_t(7), std::size_t(4096)}) {
        SCOPED_TRACE("piece " + std::to_string(piece));
        if (c.expected) {
            EXPECT_EQ(RecordAssembler::fromBytes(c.bytes, piece), *c.expected);
        } else {
            EXPECT_THROW(RecordAssembler::fromBytes(c.bytes, piece), std::runtime_error);
        }
    }
}

// The case name becomes the test's suffix, so names must stay unique and valid as gtest
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, IntakeWire, ::testing::ValuesIn(wireCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(IntakeLineReader, BufferNeverGrowsPastOneLine) {
    // Many lines arriving at once, then a full-length line: the reader takes only what the
    // current line may still need, so following lines never count against it.
    RecordAssembler record;
    // The ninth line is a full 16384-byte line with 100000 bytes after it, so a reader that
    // buffered all it was offered would grow far past one line.
    std::string bytes =
        withLine(8, "{\"SendData\":\"" + std::string(16384 - 15, 'y') + "\"}") + std::string(100000, 'z');
    std::size_t offset = 0;
    while (!record.complete()) {
        // Asks for up to 1 MiB; the room granted must never be empty before the record is
        // complete, and the loop copies only what fits.
        auto room = record.prepare(1 << 20);
        ASSERT_FALSE(room.empty());
        const std::size_t count = std::min(room.size(), bytes.size() - offset);
        std::copy_n(bytes.data() + offset, count, room.data());
        offset += count;
        record.commit(count);
        // Checked after every commit, not just at the end, so no intermediate growth slips
        // through.
        EXPECT_LE(record.reader().capacity(), LineReader::MaxBufferedBytes);
    }
    // After the ninth line the assembler offers no more room, and the trailing bytes stay unread,
    // so offset stops short of the end.
    EXPECT_TRUE(record.prepare().empty()); // nothing more is read after the ninth line
    EXPECT_LT(offset, bytes.size());
}

// A fresh reader has allocated nothing and has no line to give.
TEST(IntakeLineReader, IdleReaderHoldsNoBuffer) {
    LineReader reader;
    EXPECT_EQ(reader.capacity(), 0u);
    EXPECT_FALSE(reader.nextLine().has_value());
}

TEST(IntakeTextJSON, ParseReleasesTheObject) {
    auto extractor = TTextJSON::CreateJSON(R"({"GUID":"g"})");
    // Each extractor parses once: after a failing Parse even a present key throws, while a new
    // extractor of the same text returns g.
    EXPECT_THROW(extractor->Parse("EMail"), std::runtime_error); // missing key releases too
    EXPECT_THROW(extractor->Parse("GUID"), std::runtime_error);
    EXPECT_EQ(TTextJSON::CreateJSON(R"({"GUID":"g"})")->Parse("GUID"), "g");
}

TEST(IntakeTextJSON, DeepNestingFailsOrPassesWithoutCrash) {
    // A line made of nothing but brackets must not exhaust the reading thread's stack.
    std::string deep = "{\"FirstName\":" + std::string(8000, '[') + std::string(8000, ']') + "}";
    EXPECT_EQ(TTextJSON::CreateJSON(deep)->Parse("FirstName"), "");
}

} // namespace
