#pragma once

#include <array>
#include <string>
#include <string_view>

namespace ferrow {

// The nine values of one record, in wire-line order.
using RecordValues = std::array<std::string, 9>;

// The key of each wire line, line 1 first.
inline constexpr std::array<std::string_view, 9> RecordKeys{
    "FirstName", "LastName", "MiddleName", "DateBirth", "CardGender", "Telephone", "EMail", "GUID", "SendData"};

} // namespace ferrow
