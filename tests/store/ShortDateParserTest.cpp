/*
 * Checks ShortDateParser against a table of cases. Each case gives a format, an input text, a
 * current year and the expected ISO date, or an empty string when the text must be rejected.
 * Accepted cases compare the result's iso(); rejected ones must throw std::runtime_error with an
 * exact message. A separate test requires the constructor to throw std::invalid_argument for
 * unusable formats.
 */
#include "ShortDateParser.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ferrow {
namespace {

// name becomes the test's suffix and so must be unique. currentYear is passed to parse, where it
// decides the century of short years.
struct DateCase {
    const char* name;
    const char* format;
    const char* text;
    int currentYear;
    const char* iso; // empty: not a valid date
};

// gtest calls this to print a parameter in failure messages, showing only the format and text.
void PrintTo(const DateCase& c, std::ostream* os) {
    *os << c.format << " " << c.text;
}

class ShortDateParserTest : public testing::TestWithParam<DateCase> {};

TEST_P(ShortDateParserTest, ReadsOrRejects) {
    const DateCase& c = GetParam();
    const ShortDateParser parser(c.format);
    // An empty iso string, whose first character is the terminator, marks a case that must be
    // rejected.
    if (*c.iso) {
        EXPECT_EQ(parser.parse(c.text, c.currentYear).iso(), c.iso);
    } else {
        // FAIL() is reached only when parse returns. An exception of any type other than
        // runtime_error escapes the catch, and gtest reports the case as failed.
        try {
            parser.parse(c.text, c.currentYear);
            FAIL() << "accepted " << c.text;
        } catch (const std::runtime_error& error) {
            // Example: "01.13.1990" must yield exactly "'01.13.1990' is not a valid date".
            EXPECT_EQ(std::string(error.what()), std::string("'") + c.text + "' is not a valid date");
        }
    }
}

// The short-year cases expect a century window around currentYear. In 2026, "76" gives 1976 and
// "75" gives 2075; in 2030, "79" gives 2079. A trailing literal in the format may be left off the
// text.
const DateCase kDates[] = {
    {"RussianFull", "dd.MM.yyyy", "01.02.1990", 2026, "1990-02-01"},
    {"RussianSingleDigits", "dd.MM.yyyy", "1.2.1990", 2026, "1990-02-01"},
    {"RussianBlanksAround", "dd.MM.yyyy", "  01.02.1990 ", 2026, "1990-02-01"},
    {"LeapDay", "dd.MM.yyyy", "29.02.2000", 2026, "2000-02-29"},
    {"LeapDayInCenturyYear", "dd.MM.yyyy", "29.02.1900", 2026, ""},
    {"LeapDayInCommonYear", "dd.MM.yyyy", "29.02.2023", 2026, ""},
    {"ThirtyFirstOfApril", "dd.MM.yyyy", "31.04.1990", 2026, ""},
    {"MonthThirteen", "dd.MM.yyyy", "01.13.1990", 2026, ""},
    {"DayZero", "dd.MM.yyyy", "00.01.1990", 2026, ""},
    {"YearZero", "dd.MM.yyyy", "01.01.0000", 2026, ""},
    {"TwoDigitYearInPast", "dd.MM.yyyy", "01.02.90", 2026, "1990-02-01"},
    {"TwoDigitYearWindowStart", "dd.MM.yyyy", "01.02.76", 2026, "1976-02-01"},
    {"TwoDigitYearWindowEnd", "dd.MM.yyyy", "01.02.75", 2026, "2075-02-01"},
    {"TwoDigitYearFollowsCurrentYear", "dd.MM.yyyy", "01.02.79", 2030, "2079-02-01"},
    {"TwoDigitYearBeforeWindowEnd", "dd.MM.yyyy", "01.02.79", 2026, "1979-02-01"},
    {"OneDigitYear", "dd.MM.yyyy", "01.02.5", 2026, "2005-02-01"},
    {"TimePartFollows", "dd.MM.yyyy", "01.02.1990 00:00", 2026, ""},
    {"TimePartFollowsWithoutBlank", "dd.MM.yyyy", "01.02.1990T00", 2026, ""},
    {"OtherSeparator", "dd.MM.yyyy", "01/02/1990", 2026, ""},
    {"MixedSeparators", "dd.MM.yyyy", "01.02/1990", 2026, ""},
    {"IsoTextUnderRussianFormat", "dd.MM.yyyy", "1990-02-01", 2026, ""},
    {"TwoFieldsOnly", "dd.MM.yyyy", "01.02", 2026, ""},
    {"TooManyDayDigits", "dd.MM.yyyy", "001.02.1990", 2026, ""},
    {"TooManyYearDigits", "dd.MM.yyyy", "01.02.19900", 2026, ""},
    {"SignedNumber", "dd.MM.yyyy", "+1.02.1990", 2026, ""},
    {"BlankInside", "dd.MM.yyyy", "01. 02.1990", 2026, ""},
    {"Empty", "dd.MM.yyyy", "", 2026, ""},
    {"OnlyBlanks", "dd.MM.yyyy", "   ", 2026, ""},
    {"Letters", "dd.MM.yyyy", "first of May", 2026, ""},
    {"UsMonthFirst", "M/d/yy", "2/1/90", 2026, "1990-02-01"},
    {"UsFourDigitYear", "M/d/yy", "12/31/1999", 2026, "1999-12-31"},
    {"UsDayFirstRejected", "M/d/yy", "31/12/1999", 2026, ""},
    {"IsoYearFirst", "yyyy-MM-dd", "1990-02-01", 2026, "1990-02-01"},
    {"IsoRussianTextRejected", "yyyy-MM-dd", "01.02.1990", 2026, ""},
    {"TrailingLiteralGiven", "yyyy. MM. dd.", "1990. 02. 01.", 2026, "1990-02-01"},
    {"TrailingLiteralLeftOff", "yyyy. MM. dd.", "1990. 02. 01", 2026, "1990-02-01"},
    {"QuotedLiteralSeparator", "dd'x'MM'x'yyyy", "01x02x1990", 2026, "1990-02-01"},
};

INSTANTIATE_TEST_SUITE_P(Dates, ShortDateParserTest, testing::ValuesIn(kDates),
                         [](const testing::TestParamInfo<DateCase>& info) {
                             // Names must hold only letters, digits and underscores to be valid
                             // gtest names, e.g.
                             // Dates/ShortDateParserTest.ReadsOrRejects/RussianFull.
                             return std::string(info.param.name);
                         });

TEST(ShortDateParserFormat, RejectsFormatsWithoutNumericFields) {
    // Each format lacks day, month or year, uses a textual field such as MMM or dddd, repeats a
    // field, or is empty.
    for (const char* format : {"dd.MM", "yyyy", "dd.MMM.yyyy", "dddd d.M.yyyy", "dd.MM.yyyy.dd", ""})
        EXPECT_THROW(ShortDateParser{format}, std::invalid_argument) << format;
}

} // namespace
} // namespace ferrow
