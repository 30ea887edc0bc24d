#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrow {

// The text rules of a profile (INI) file, free of any file access: the complete content of the
// file goes in as stored, a value or the complete new content comes out. Texts given and returned
// are UTF-8; the stored bytes keep the file's own encoding and line ends.
class IniProfile {
public:
    // How the stored bytes are decoded. A file without a byte-order mark is in the system code page.
    enum class Encoding { SystemCodePage, Utf8, Utf16LE };

    // Values longer than this many characters come back cut to it.
    static constexpr std::size_t maxValueLength = 2047;

    // bytes: the file's content as stored, empty for a file that does not exist.
    explicit IniProfile(std::string_view bytes);

    Encoding encoding() const { return m_encoding; }

    // The value of the first matching key in the first matching section: without blanks around
    // it, without a pair of enclosing quotation marks, at most maxValueLength characters.
    // Nothing when the section or the key is missing; an empty value stays empty.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;

    // The complete content after writing key=value into section: an existing entry is replaced in
    // place, a missing key is added after the last entry of its section, a missing section is
    // added at the end. Every other line keeps its bytes.
    std::string withEntry(std::string_view section, std::string_view key, std::string_view value) const;

    // A text as a signed 32-bit integer: leading blanks, an optional sign, then decimal digits
    // within range or a hexadecimal number ("$", "x", "0x") taken as a 32-bit pattern, with
    // nothing after the digits. A leading "0x" counts as "$". Nothing for any other text.
    static std::optional<std::int32_t> toInteger(std::string_view text);

private:
    enum class Kind { Other, Header, Entry };
    struct Line {
        std::string stored; // the line's bytes as stored, without its line end
        std::string end;    // the stored line end; empty for a last line without one
        Kind kind = Kind::Other;
        std::string name;  // headers: the section name; entries: the key name (trimmed)
        std::string value; // entries: everything after the first "=", untrimmed
    };

    std::string decode(std::string_view stored) const;
    std::string encode(std::string_view utf8) const;
    Line makeLine(std::string_view utf8) const;
    void classify(Line& line) const;
    std::optional<std::size_t> findSection(std::string_view section) const;

    Encoding m_encoding = Encoding::SystemCodePage;
    std::string m_bom;
    std::string m_newLine; // the encoded line end for lines this class adds
    std::vector<Line> m_lines;
};

} // namespace ferrow
