// The profile-file reader and editor under arbitrary file contents. Besides crashes and sanitizer
// reports it checks that a written entry reads back as written, that writing one entry changes
// no other entry's value, that values stay within their length bound, and that integers in the
// forms the program writes read back unchanged.
#include "IniProfile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace ferrow;

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "profile fuzz: %s\n", what);
    std::abort();
}

std::size_t characters(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        n += (c & 0xC0) != 0x80;
    return n;
}

// A section or key name as the program uses them: a few letters and digits.
std::string name(FuzzedDataProvider& in) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
    std::string text;
    const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(1, 8);
    for (std::size_t i = 0; i < length; ++i)
        text += letters[in.ConsumeIntegralInRange<std::size_t>(0, sizeof letters - 2)];
    return text;
}

// A value that must read back exactly: printable ASCII, no blank or quotation mark at its ends.
std::string plainValue(FuzzedDataProvider& in) {
    std::string text;
    const std::size_t length = in.ConsumeIntegralInRange<std::size_t>(0, 40);
    for (std::size_t i = 0; i < length; ++i)
        text += static_cast<char>(in.ConsumeIntegralInRange<int>(0x21, 0x7E));
    while (!text.empty() && (text.front() == '"' || text.front() == '\''))
        text.erase(0, 1);
    while (!text.empty() && (text.back() == '"' || text.back() == '\''))
        text.pop_back();
    return text;
}

void checkBound(const std::optional<std::string>& value) {
    if (value && characters(*value) > IniProfile::maxValueLength)
        fail("value longer than its bound");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string section = name(in), key = name(in), value = plainValue(in);
    const std::string otherSection = name(in), otherKey = name(in);
    const std::int32_t number = in.ConsumeIntegral<std::int32_t>();
    const std::string content = in.ConsumeRemainingBytesAsString();

    const IniProfile before(content);
    const auto otherBefore = before.value(otherSection, otherKey);
    checkBound(otherBefore);
    checkBound(before.value(section, key));

    const IniProfile after(before.withEntry(section, key, value));
    if (after.value(section, key) != value)
        fail("a written entry does not read back as written");
    auto lower = [](std::string s) {
        for (char& c : s)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return s;
    };
    const bool sameEntry = lower(section) == lower(otherSection) && lower(key) == lower(otherKey);
    if (!sameEntry && after.value(otherSection, otherKey) != otherBefore)
        fail("writing one entry changed another");

    IniProfile::toInteger(content); // any text: a number or nothing, never a crash
    if (IniProfile::toInteger(std::to_string(number)) != number)
        fail("a decimal integer does not read back");
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", static_cast<std::uint32_t>(number));
    if (IniProfile::toInteger(hex) != number)
        fail("a hexadecimal pattern does not read back");
    return 0;
}
