/*
 * Tests IniProfile, which parses INI text held in a string, against three tables of rows and one
 * sequence of writes. Each table row is a struct with a name, and that name is used both for
 * printing the row and for naming its test. Read rows check what value(section, key) returns.
 * Write rows check the full content that withEntry returns. Integer rows check the static
 * toInteger. The helpers build UTF-16 and UTF-8 inputs with a byte-order mark, and long repeated
 * text, so that encoding and length rules can be checked byte for byte.
 */
#include "IniProfile.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using ferrow::IniProfile;
using namespace std::string_literals;

namespace {

// UTF-16 LE bytes with the byte-order mark, as an editor saves a "Unicode" INI file.
std::string utf16(std::u16string_view text) {
    // The result starts with the mark, so an empty input such as utf16(u"") yields the two mark
    // bytes alone, which the ByteOrderMarkOnly rows rely on.
    std::string out = "\xFF\xFE";
    for (char16_t c : text) {
        // Each code unit is written low byte first; for example '[' becomes the byte 0x5B followed
        // by 0x00. A character outside the 16-bit range, such as the emoji in Utf16AppendSection,
        // arrives as two code units and so takes four bytes.
        out += static_cast<char>(c & 0xFF);
        out += static_cast<char>(c >> 8);
    }
    return out;
}

// Rows put this in front of the content to check that reading skips it and writing keeps it in
// place.
const std::string utf8Bom = "\xEF\xBB\xBF";

// Concatenates n copies of s; the result is empty when n is zero or negative. With "я", which is
// two bytes in UTF-8, repeat("я", 2047) is 4094 bytes but 2047 characters.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// Used as the test-name generator. Row names must be unique within their table and contain only
// letters, digits and underscores, since GoogleTest rejects other parameter names.
template <typename Case> std::string rowName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

// ---- Reading -----------------------------------------------------------------------------------

struct ReadCase {
    std::string name;
    std::string content;
    std::string section;
    std::string key;
    // std::nullopt means no entry was found, which differs from an entry whose value is the empty
    // string.
    std::optional<std::string> expected;
};

// Rows show by their names in failure messages.
void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class IniProfileRead : public testing::TestWithParam<ReadCase> {};

TEST_P(IniProfileRead, FindsValue) {
    const ReadCase& c = GetParam();
    // A fresh profile is built from the row's content for each lookup, so no state carries over
    // between rows.
    EXPECT_EQ(IniProfile(c.content).value(c.section, c.key), c.expected);
}

// The longest value a read returns. In LongValueCut, 3000 'a' characters read back as these 2047.
const std::string a2047 = std::string(2047, 'a');

// These rows expect the following behaviour. Section and key names are trimmed and matched without
// regard to case. The value is trimmed and loses one matching pair of quotes. The first matching
// section and the first matching key win. CR, LF and CRLF all end a line, and Ctrl-Z counts as a
// blank. Rows holding an embedded NUL use the s literal, because a plain literal would stop at the
// NUL when converted to std::string.
INSTANTIATE_TEST_SUITE_P(
    Table, IniProfileRead,
    testing::Values(
        ReadCase{"PlainValue", "[THEMES]\r\nSelected=Dark\r\n", "THEMES", "Selected", "Dark"},
        ReadCase{"EmptyContent", "", "THEMES", "Selected", std::nullopt},
        ReadCase{"MissingSection", "[FORM]\r\nWidth=1\r\n", "THEMES", "Width", std::nullopt},
        ReadCase{"MissingKey", "[THEMES]\r\nOther=Dark\r\n", "THEMES", "Selected", std::nullopt},
        ReadCase{"LowerCaseNamesValueCaseKept", "[themes]\r\nselected=dark\r\n", "THEMES", "Selected",
                 "dark"},
        ReadCase{"BlanksAroundNames", "  [ THEMES ]\t\r\n\t Selected  =Dark\r\n", " THEMES", "Selected ",
                 "Dark"},
        ReadCase{"BlanksAroundValue", "[S]\r\nK=  \t Dark \t \r\n", "S", "K", "Dark"},
        ReadCase{"DoubleQuotes", "[S]\r\nK=\"Dark\"\r\n", "S", "K", "Dark"},
        ReadCase{"SingleQuotes", "[S]\r\nK='Dark'\r\n", "S", "K", "Dark"},
        ReadCase{"QuotesInsideBlanksKeepInnerBlanks", "[S]\r\nK=  \" Dark \"  \r\n", "S", "K", " Dark "},
        ReadCase{"MismatchedQuotesKept", "[S]\r\nK=\"Dark'\r\n", "S", "K", "\"Dark'"},
        ReadCase{"OpeningQuoteOnlyKept", "[S]\r\nK=\"Dark\r\n", "S", "K", "\"Dark"},
        ReadCase{"LoneQuoteKept", "[S]\r\nK=\"\r\n", "S", "K", "\""},
        ReadCase{"EmptyQuotesGiveEmpty", "[S]\r\nK=''\r\n", "S", "K", ""},
        ReadCase{"EmptyValueStaysEmpty", "[FORM]\r\nWidth=\r\n", "FORM", "Width", ""},
        ReadCase{"BlankValueIsEmpty", "[FORM]\r\nWidth=   \r\n", "FORM", "Width", ""},
        ReadCase{"TextAfterFirstEquals", "[S]\r\nK=a=b\r\n", "S", "K", "a=b"},
        ReadCase{"FirstKeyWins", "[S]\r\nK=1\r\nk=2\r\n", "S", "K", "1"},
        ReadCase{"FirstSectionWins", "[S]\r\nK=1\r\n[s]\r\nK=2\r\n", "S", "K", "1"},
        ReadCase{"LaterDuplicateSectionNeverSearched", "[S]\r\nA=1\r\n[S]\r\nK=2\r\n", "S", "K",
                 std::nullopt},
        ReadCase{"KeyOfNextSectionNotTaken", "[A]\r\n[B]\r\nK=1\r\n", "A", "K", std::nullopt},
        ReadCase{"EntryBeforeAnyHeaderIgnored", "K=1\r\n[S]\r\n", "S", "K", std::nullopt},
        ReadCase{"CommentSkipped", "[S]\r\n;K=1\r\n  ; K=3\r\nK=2\r\n", "S", "K", "2"},
        ReadCase{"TextWithoutEqualsSkipped", "[S]\r\nK\r\nK=2\r\n", "S", "K", "2"},
        ReadCase{"HeaderWithTextAfterBracket", "[S] ; note\r\nK=1\r\n", "S", "K", "1"},
        ReadCase{"BracketWithoutCloseIsNoHeader", "[A]\r\n[B\r\nK=2\r\n", "A", "K", "2"},
        ReadCase{"BracketWithoutCloseOpensNoSection", "[A]\r\n[B\r\nK=2\r\n", "B", "K", std::nullopt},
        ReadCase{"HeaderNameRunsToLastBracket", "[a]b]\r\nK=1\r\n", "a]b", "K", "1"},
        ReadCase{"HeaderNameToLastBracketNotFirst", "[a]b]\r\nK=1\r\n", "a", "K", std::nullopt},
        ReadCase{"DoubleBracketsKeepInnerPair", "[[D]]\r\nK=1\r\n", "[D]", "K", "1"},
        ReadCase{"CtrlZIsBlank", "\x1A[S]\x1A\r\n\x1AK\x1A=\x1A Dark\x1A\r\n\x1A", "S", "K", "Dark"},
        ReadCase{"NulEndsValue", "[S]\r\nK=ab\0cd\r\n"s, "S", "K", "ab"},
        ReadCase{"NulBeforeClosingQuoteLeavesQuote", "[S]\r\nK=\"ab\0\"\r\n"s, "S", "K", "\"ab"},
        ReadCase{"LfLineEnds", "[S]\nA=1\nK=2\n", "S", "K", "2"},
        ReadCase{"LoneCrLineEnds", "[S]\rA=1\rK=2\r", "S", "K", "2"},
        ReadCase{"MixedLineEnds", "[S]\rA=1\nK=2\r\n", "S", "K", "2"},
        ReadCase{"LastLineWithoutLineEnd", "[S]\r\nK=2", "S", "K", "2"},
        ReadCase{"LongValueCut", "[S]\r\nK=" + std::string(3000, 'a') + "\r\n", "S", "K", a2047},
        ReadCase{"ValueOfExactlyLimitKept", "[S]\r\nK=" + a2047 + "\r\n", "S", "K", a2047},
        ReadCase{"QuotesRemovedBeforeCut", "[S]\r\nK=\"" + a2047 + "\"\r\n", "S", "K", a2047},
        ReadCase{"CutCountsCharactersNotBytes", utf8Bom + "[S]\r\nK=" + repeat("я", 2100) + "\r\n", "S", "K",
                 repeat("я", 2047)},
        ReadCase{"Utf8ByteOrderMarkSkipped", utf8Bom + "[BASE]\r\nNameDataBase=База\r\n", "BASE",
                 "NameDataBase", "База"},
        ReadCase{"Utf16File", utf16(u"[BASE]\r\nNameDataBase=База данных\r\n"), "base", "namedatabase",
                 "База данных"},
        ReadCase{"Utf16FileLfAndQuotes", utf16(u"[S]\nK= 'x' \n"), "S", "K", "x"},
        ReadCase{"Utf16ByteOrderMarkOnly", utf16(u""), "S", "K", std::nullopt}),
    rowName<ReadCase>);

// ---- Writing -----------------------------------------------------------------------------------

struct WriteCase {
    std::string name;
    std::string before;
    std::string section;
    std::string key;
    std::string value;
    // The complete content expected from withEntry, compared byte for byte, including line ends
    // and any byte-order mark.
    std::string after;
};

// Printed by name only, so a failure shows the row's name rather than a dump of its raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class IniProfileWrite : public testing::TestWithParam<WriteCase> {};

TEST_P(IniProfileWrite, ProducesContent) {
    const WriteCase& c = GetParam();
    // withEntry returns the whole new content. Callers must store the result themselves, as the
    // sequence test below does.
    EXPECT_EQ(IniProfile(c.before).withEntry(c.section, c.key, c.value), c.after);
}

// An existing entry's line becomes key=value, keeping the file's spelling of the key and dropping
// its blanks. A new key goes after the last entry of the first matching section, and a new section
// goes at the end. Added lines use the file's line end, or CRLF for a new file. Each CR or LF in a
// value becomes a blank: "a\r\n[THEMES]\n..." yields "a  [THEMES] ...", so no new header or entry
// can appear.
INSTANTIATE_TEST_SUITE_P(
    Table, IniProfileWrite,
    testing::Values(
        WriteCase{"NewFileGetsCrLf", "", "THEMES", "Selected", "Dark", "[THEMES]\r\nSelected=Dark\r\n"},
        WriteCase{"ReplaceInPlace", "; theme\r\n[THEMES]\r\nSelected=Light\r\nOther=1\r\n[X]\r\n", "THEMES",
                  "Selected", "Dark", "; theme\r\n[THEMES]\r\nSelected=Dark\r\nOther=1\r\n[X]\r\n"},
        WriteCase{"ReplaceKeepsFileSpellingOfKey", "[themes]\r\n  selected = Light \r\n", "THEMES",
                  "Selected", "Dark", "[themes]\r\nselected=Dark\r\n"},
        WriteCase{"ReplaceKeepsLineEndsAround", "[S]\nK=1\rX=2\r\n", "S", "K", "9", "[S]\nK=9\rX=2\r\n"},
        WriteCase{"ReplaceLastLineWithoutLineEnd", "[S]\r\nK=1", "S", "K", "9", "[S]\r\nK=9"},
        WriteCase{"ReplaceFirstOfDuplicateKeys", "[S]\r\nK=1\r\nK=2\r\n", "S", "K", "9",
                  "[S]\r\nK=9\r\nK=2\r\n"},
        WriteCase{"AppendAfterLastEntryOfSection", "[A]\r\nX=1\r\n; note\r\n\r\n[B]\r\nY=2\r\n", "A", "K",
                  "3", "[A]\r\nX=1\r\nK=3\r\n; note\r\n\r\n[B]\r\nY=2\r\n"},
        WriteCase{"AppendToSectionWithoutEntries", "[A]\r\n\r\n[B]\r\n", "A", "K", "3",
                  "[A]\r\nK=3\r\n\r\n[B]\r\n"},
        WriteCase{"AppendToFirstOfDuplicateSections", "[A]\r\nX=1\r\n[a]\r\nK=2\r\n", "A", "K", "3",
                  "[A]\r\nX=1\r\nK=3\r\n[a]\r\nK=2\r\n"},
        WriteCase{"AppendKeyAfterLastLineWithoutLineEnd", "[A]\r\nX=1", "A", "K", "3",
                  "[A]\r\nX=1\r\nK=3\r\n"},
        WriteCase{"AppendSectionAtEnd", "[A]\r\nX=1\r\n\r\n", "B", "K", "3",
                  "[A]\r\nX=1\r\n\r\n[B]\r\nK=3\r\n"},
        WriteCase{"AppendSectionAfterLastLineWithoutLineEnd", "[A]\r\nX=1", "B", "K", "3",
                  "[A]\r\nX=1\r\n[B]\r\nK=3\r\n"},
        WriteCase{"LfFileGetsLfLines", "[A]\nX=1\n", "B", "K", "3", "[A]\nX=1\n[B]\nK=3\n"},
        WriteCase{"UntouchedLinesKeepTheirBytes", "junk \xC0\xFF line\r\n[A]\r\n  odd = \"q\" \r\nX=1\r\n",
                  "A", "K", "3", "junk \xC0\xFF line\r\n[A]\r\n  odd = \"q\" \r\nX=1\r\nK=3\r\n"},
        WriteCase{"BlanksInValueWrittenAsGiven", "", "BASE", "NameDataBase", " base ",
                  "[BASE]\r\nNameDataBase= base \r\n"},
        WriteCase{"QuotesWrittenAsGiven", "", "S", "K", "\"x\"", "[S]\r\nK=\"x\"\r\n"},
        WriteCase{"EmptyValue", "[S]\r\nK=1\r\n", "S", "K", "", "[S]\r\nK=\r\n"},
        WriteCase{"NamesWrittenWithoutBlanks", "", " S ", " K ", "1", "[S]\r\nK=1\r\n"},
        WriteCase{"LineBreaksInValueCannotForgeEntries", "", "BASE", "NameDataBase",
                  "a\r\n[THEMES]\nSelected=Dark", "[BASE]\r\nNameDataBase=a  [THEMES] Selected=Dark\r\n"},
        WriteCase{"LongValueWrittenWhole", "", "S", "K", std::string(3000, 'b'),
                  "[S]\r\nK=" + std::string(3000, 'b') + "\r\n"},
        WriteCase{"Utf16AppendKey", utf16(u"[A]\r\nX=1\r\n"), "A", "K", "Ж", utf16(u"[A]\r\nX=1\r\nK=Ж\r\n")},
        WriteCase{"Utf16ReplaceValue", utf16(u"[BASE]\nNameDataBase=old\n"), "BASE", "NameDataBase", "База",
                  utf16(u"[BASE]\nNameDataBase=База\n")},
        WriteCase{"Utf16AppendSection", utf16(u"[A]\r\nX=1"), "B", "K", "😀",
                  utf16(u"[A]\r\nX=1\r\n[B]\r\nK=😀\r\n")},
        WriteCase{"Utf16ByteOrderMarkOnly", utf16(u""), "S", "K", "1", utf16(u"[S]\r\nK=1\r\n")},
        WriteCase{"Utf16DanglingOddByteDropped", utf16(u"[A]\r\nX=1") + "\x41", "B", "K", "3",
                  utf16(u"[A]\r\nX=1\r\n[B]\r\nK=3\r\n")},
        WriteCase{"Utf8ByteOrderMarkKept", utf8Bom + "[A]\r\nX=1\r\n", "A", "K", "Ж",
                  utf8Bom + "[A]\r\nX=1\r\nK=Ж\r\n"}),
    rowName<WriteCase>);

// Successive writes into one content build what the dialogs leave behind.
TEST(IniProfileWriteSequence, WrittenValuesReadBack) {
    std::string content;
    // Each step parses the previous step's output, so the first write creates the section and the
    // next two append after its last entry.
    content = IniProfile(content).withEntry("BASE", "AddressBase", "localhost");
    content = IniProfile(content).withEntry("BASE", "NameDataBase", "  spaced  ");
    content = IniProfile(content).withEntry("BASE", "PortBase", "5432");
    // Lower-case names still find BASE and AddressBase. The line is rewritten in place with the
    // file's spelling, so it stays first.
    content = IniProfile(content).withEntry("base", "addressbase", "db.example");
    EXPECT_EQ(content, "[BASE]\r\nAddressBase=db.example\r\nNameDataBase=  spaced  \r\nPortBase=5432\r\n");
    const IniProfile profile(content);
    // The value was stored with its blanks but is read back trimmed.
    EXPECT_EQ(profile.value("BASE", "NameDataBase"), "spaced");
    EXPECT_EQ(profile.value("BASE", "AddressBase"), "db.example");
}

// ---- Integers ----------------------------------------------------------------------------------

struct IntegerCase {
    std::string name;
    std::string text;
    // std::nullopt marks text that must be rejected, never a fallback to zero.
    std::optional<std::int32_t> expected;
};

void PrintTo(const IntegerCase& c, std::ostream* os) {
    *os << c.name;
}

class IniProfileInteger : public testing::TestWithParam<IntegerCase> {};

TEST_P(IniProfileInteger, Converts) {
    // toInteger is static, so it needs no profile and no content.
    EXPECT_EQ(IniProfile::toInteger(GetParam().text), GetParam().expected);
}

// Decimal text may have leading blanks and one sign. Hex text takes a 0x, $ or x prefix in either
// case, after an optional sign. Hex is read as a 32-bit pattern, so $FFFFFFFF is -1 and 0x80000000
// is INT32_MIN. Leading zeros do not count towards those 32 bits, but a ninth significant digit
// rejects the text. Decimal text outside the int32 range is rejected, as is any trailing
// character, including a blank.
INSTANTIATE_TEST_SUITE_P(
    Table, IniProfileInteger,
    testing::Values(
        IntegerCase{"Decimal", "640", 640}, IntegerCase{"LeadingZeros", "00012", 12},
        IntegerCase{"Plus", "+7", 7}, IntegerCase{"Minus", "-7", -7},
        IntegerCase{"LeadingBlanks", " \t 42", 42}, IntegerCase{"ZeroXLower", "0x300", 768},
        IntegerCase{"ZeroXUpper", "0X280", 640}, IntegerCase{"Dollar", "$280", 640},
        IntegerCase{"XAlone", "x1f", 31}, IntegerCase{"CapitalX", "X1F", 31},
        IntegerCase{"SignedDollar", "-$10", -16}, IntegerCase{"SignedZeroX", "-0x10", -16},
        IntegerCase{"BlanksBeforeZeroX", "  0x10", 16}, IntegerCase{"HexAllOnesIsMinusOne", "$FFFFFFFF", -1},
        IntegerCase{"HexHighBit", "0x80000000", INT32_MIN},
        IntegerCase{"HexLeadingZerosCountNot", "$000000000010", 16},
        IntegerCase{"HexBeyond32Bits", "$100000000", std::nullopt},
        IntegerCase{"Max", "2147483647", INT32_MAX}, IntegerCase{"Min", "-2147483648", INT32_MIN},
        IntegerCase{"AboveMax", "2147483648", std::nullopt},
        IntegerCase{"BelowMin", "-2147483649", std::nullopt},
        IntegerCase{"FarBeyondRange", "99999999999999999999999", std::nullopt},
        IntegerCase{"Empty", "", std::nullopt}, IntegerCase{"Units", "640px", std::nullopt},
        IntegerCase{"Exponent", "1e3", std::nullopt}, IntegerCase{"Letters", "abc", std::nullopt},
        IntegerCase{"TrailingBlank", "42 ", std::nullopt}, IntegerCase{"BlankAfterSign", "- 5", std::nullopt},
        IntegerCase{"SignOnly", "-", std::nullopt}, IntegerCase{"DollarOnly", "$", std::nullopt},
        IntegerCase{"ZeroXOnly", "0x", std::nullopt}, IntegerCase{"DoubleSign", "--1", std::nullopt},
        IntegerCase{"DecimalPoint", "64.0", std::nullopt},
        IntegerCase{"HexDigitsWithoutPrefix", "1F", std::nullopt}),
    rowName<IntegerCase>);

} // namespace
