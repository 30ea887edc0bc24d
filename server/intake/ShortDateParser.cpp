/*
 * Turns text such as " 5/3/24 " into a CalendarDate under a format fixed at construction. The
 * constructor splits the format into m_order, the sequence of day, month and year fields, and
 * m_between, the literal text before, between and after those fields. parse then walks the text
 * against both, matching each literal exactly and reading each field as a bounded run of digits.
 * It moves a short year into a century window and checks the result against the Gregorian
 * calendar, and the one-argument parse only supplies the current year from the local clock.
 */
#include "ShortDateParser.h"

#include "Platform.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace ferrow {

std::string CalendarDate::iso() const {
    char text[16];
    // A year below 1000 is zero-padded, so year 999 prints as "0999".
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", year, month, day);
    return text;
}

// m_between starts with one empty prefix, and each field appends a new entry, so a valid format
// leaves four entries, with m_between[i + 1] following field i.
ShortDateParser::ShortDateParser(const std::string& format) : m_between(1) {
    bool quoted = false;
    for (std::size_t i = 0; i < format.size();) {
        const char c = format[i];
        if (c == '\'') { // Qt's quoted literal; '' stands for one quote
            if (i + 1 < format.size() && format[i + 1] == '\'') {
                m_between.back() += '\'';
                i += 2;
            } else {
                quoted = !quoted;
                ++i;
            }
            continue;
        }
        if (!quoted && (c == 'd' || c == 'M' || c == 'y')) {
            std::size_t run = 1;
            while (i + run < format.size() && format[i + run] == c)
                ++run;
            // Longer runs such as "MMM" or "dddd" are rejected, as is a year of one or three
            // letters; "yy" and "yyyy" both read one to four digits in parse.
            const bool numeric = c == 'y' ? (run == 2 || run == 4) : run <= 2;
            if (!numeric)
                throw std::invalid_argument("Unsupported short date format: " + format);
            m_order.push_back(c == 'd' ? Field::Day : c == 'M' ? Field::Month : Field::Year);
            m_between.emplace_back();
            i += run;
            continue;
        }
        m_between.back() += c;
        ++i;
    }
    const auto count = [&](Field f) {
        int n = 0;
        for (Field g : m_order)
            n += g == f;
        return n;
    };
    // Rejects formats such as "MM/yyyy" or "dd.dd.yyyy" that lack a field or repeat one.
    if (m_order.size() != 3 || count(Field::Day) != 1 || count(Field::Month) != 1 || count(Field::Year) != 1)
        throw std::invalid_argument("Unsupported short date format: " + format);
}

bool ShortDateParser::isCalendarDate(int year, int month, int day) {
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1)
        return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2000 is a leap year and 1900 is not, so 29 February 1900 fails.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return day <= days[month - 1] + (month == 2 && leap ? 1 : 0);
}

CalendarDate ShortDateParser::parse(const std::string& text, int currentYear) const {
    const auto invalid = [&]() { return std::runtime_error("'" + text + "' is not a valid date"); };

    // Only spaces are trimmed, so a tab at either end makes the text invalid.
    std::size_t begin = text.find_first_not_of(' ');
    std::size_t end = text.find_last_not_of(' ');
    if (begin == std::string::npos)
        throw invalid();
    const std::string body = text.substr(begin, end - begin + 1);

    std::size_t pos = 0;
    const auto literal = [&](const std::string& expected) {
        if (body.compare(pos, expected.size(), expected) != 0)
            throw invalid();
        pos += expected.size();
    };
    const auto number = [&](std::size_t maxDigits, std::size_t& digits) {
        int value = 0;
        digits = 0;
        while (pos < body.size() && digits < maxDigits && body[pos] >= '0' && body[pos] <= '9') {
            value = value * 10 + (body[pos] - '0');
            ++pos;
            ++digits;
        }
        // A digit left after maxDigits makes the text invalid rather than starting the next field,
        // so a day written "123" never splits into 12 and 3.
        if (digits == 0 || (pos < body.size() && body[pos] >= '0' && body[pos] <= '9'))
            throw invalid();
        return value;
    };

    CalendarDate date;
    literal(m_between[0]);
    for (std::size_t i = 0; i < m_order.size(); ++i) {
        std::size_t digits = 0;
        switch (m_order[i]) {
        case Field::Day:
            date.day = number(2, digits);
            break;
        case Field::Month:
            date.month = number(2, digits);
            break;
        case Field::Year:
            date.year = number(4, digits);
            // With currentYear 2024, first is 1974 and the base century is 1900: "24" gives 1924,
            // which is below 1974, so it becomes 2024, while "80" stays 1980. A three-digit year
            // stays as written.
            if (digits <= 2) {
                const int first = currentYear - 50;
                int year = first - first % 100 + date.year;
                if (year < first)
                    year += 100;
                date.year = year;
            }
            break;
        }
        // A trailing literal of the format (as in "yyyy. MM. dd.") may be left off.
        if (i + 1 == m_order.size() && pos == body.size())
            break;
        literal(m_between[i + 1]);
    }
    // Catches text left after the last field and suffix, and impossible dates such as 31 April.
    if (pos != body.size() || !isCalendarDate(date.year, date.month, date.day))
        throw invalid();
    return date;
}

CalendarDate ShortDateParser::parse(const std::string& text) const {
    const std::tm local =
        Platform::localTime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
    return parse(text, local.tm_year + 1900);
}

} // namespace ferrow
