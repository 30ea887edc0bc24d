#pragma once

#include <string>
#include <vector>

namespace ferrow {

// A calendar date, as the users row's DateBirth takes it.
struct CalendarDate {
    int year = 0;
    int month = 0;
    int day = 0;
    std::string iso() const; // "yyyy-mm-dd", which a date and a timestamp column both accept
    bool operator==(const CalendarDate&) const = default;
};

// Reads a date written in a locale's short date format, given in Qt's notation ("dd.MM.yyyy",
// "M/d/yy", "yyyy-MM-dd"). The format gives the order of day, month and year and the text between
// them; each field is one or two digits (the year one to four), and the whole text must be used
// up (blanks at either end are allowed), so a time part makes the text invalid. A one- or
// two-digit year falls into the 50-year window around the current year: from 50 years before it
// to 49 years after. Pure: the current year is a parameter.
class ShortDateParser {
public:
    // Throws std::invalid_argument when the format lacks a numeric day, month or year field.
    explicit ShortDateParser(const std::string& format);

    // Throws std::runtime_error("'<text>' is not a valid date").
    CalendarDate parse(const std::string& text, int currentYear) const;
    // The same with the current year of the local clock.
    CalendarDate parse(const std::string& text) const;

    static bool isCalendarDate(int year, int month, int day);

private:
    enum class Field { Day, Month, Year };
    std::vector<Field> m_order;         // three fields
    std::vector<std::string> m_between; // prefix, two separators, suffix
};

} // namespace ferrow
