#pragma once

#include "RecordKeys.h"

#include <string>

namespace ferrow::test {

inline const RecordValues kPerson{
    "Иван",    "Петров",           "Сергеевич",       "05.03.1990",
    "М",       "+7 900 123-45-67", "ivan@example.ru", "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}",
    "пульс 72"};

// One line's object for key n (values here need no escaping).
inline std::string member(std::size_t n, const std::string& value) {
    return "\"" + std::string(RecordKeys[n]) + "\":\"" + value + "\"";
}

// The nine lines of a record, each ended by `eol`.
inline std::string recordBytes(const RecordValues& values = kPerson, const std::string& eol = "\n") {
    std::string bytes;
    for (std::size_t n = 0; n < values.size(); ++n)
        bytes += "{" + member(n, values[n]) + "}" + eol;
    return bytes;
}

} // namespace ferrow::test
