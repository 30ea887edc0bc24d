// The short date parser under arbitrary formats and texts. Besides crashes and sanitizer
// reports it checks that a text is either a real calendar date or fails with the program's
// message, that two-digit years stay in their window, and that a date written in the format
// reads back as that date.
#include "ShortDateParser.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>

using namespace ferrow;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "date fuzz: %s\n", what);
    std::abort();
}

std::string two(int n) {
    char text[8];
    std::snprintf(text, sizeof text, "%02d", n);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    static const char* const formats[] = {"dd.MM.yyyy", "d.M.yyyy", "M/d/yy", "yyyy-MM-dd", "dd/MM/yy", "'Day' d MM yyyy"};
    const std::size_t choice = in.ConsumeIntegralInRange<std::size_t>(0, std::size(formats));
    const int currentYear = in.ConsumeIntegralInRange<int>(1970, 2100);
    const int year = in.ConsumeIntegralInRange<int>(1, 9999);
    const int month = in.ConsumeIntegralInRange<int>(1, 12);
    const int day = in.ConsumeIntegralInRange<int>(1, 31);
    std::string format = choice < std::size(formats) ? formats[choice] : in.ConsumeRandomLengthString(32);
    const std::string text = in.ConsumeRemainingBytesAsString();

    std::optional<ShortDateParser> parser;
    try {
        parser.emplace(format);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    try {
        const CalendarDate date = parser->parse(text, currentYear);
        if (!ShortDateParser::isCalendarDate(date.year, date.month, date.day))
            fail("accepted a date that is not in the calendar");
    } catch (const std::runtime_error& e) {
        // what() is a C string: a NUL in the text ends the message there.
        const std::string expected = "'" + text + "' is not a valid date";
        if (std::string(e.what()) != expected.substr(0, expected.find('\0')))
            fail("wrong error text");
    }

    if (choice == 0 && ShortDateParser::isCalendarDate(year, month, day)) {
        char written[32];
        std::snprintf(written, sizeof written, "%02d.%02d.%04d", day, month, year);
        if (parser->parse(written, currentYear) != CalendarDate{year, month, day})
            fail("a written date does not read back");
    }
    if (choice == 2 && ShortDateParser::isCalendarDate(2001, month, day)) {
        const std::string written = std::to_string(month) + "/" + std::to_string(day) + "/" + two(year % 100);
        const CalendarDate date = parser->parse(written, currentYear);
        if (date.year % 100 != year % 100 || date.year < currentYear - 50 || date.year > currentYear + 49)
            fail("a two-digit year left its window");
    }
    return 0;
}
