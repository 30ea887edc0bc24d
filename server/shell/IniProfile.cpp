#include "IniProfile.h"

#include "CodePage.h"

#include <algorithm>

namespace ferrow {

namespace {

constexpr char32_t replacementCharacter = 0xFFFD;

// Ctrl+Z counts as a blank, as the Windows profile functions read it: editors of old left it at
// the end of a file as its end mark.
bool isBlank(char c) {
    return c == ' ' || c == '\t' || c == '\x1A';
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Section and key names: blanks around them and the case of ASCII letters do not count.
bool sameName(std::string_view a, std::string_view b) {
    a = trimmed(a);
    b = trimmed(b);
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

// A line break inside a name or a value would split the entry and let the rest of the text pose
// as entries or sections of its own; NUL would end the text for other readers of the file.
std::string singleLine(std::string_view s) {
    std::string out(s);
    std::replace_if(
        out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
    return out;
}

// UTF-8 to code points; what is not well-formed UTF-8 becomes U+FFFD, one per byte.
std::u32string codePoints(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        bool ok = len != 0 && i + len <= s.size();
        for (std::size_t k = 1; ok && k < len; ++k) {
            const auto t = static_cast<unsigned char>(s[i + k]);
            ok = (t & 0xC0) == 0x80;
            cp = (cp << 6) | (t & 0x3F);
        }
        // Overlong forms and surrogates are not characters either.
        static constexpr char32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < least[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        if (ok) {
            out += cp;
            i += len;
        } else {
            out += replacementCharacter;
            ++i;
        }
    }
    return out;
}

std::string toUtf8(std::u32string_view cps) {
    std::string out;
    for (char32_t cp : cps) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

char16_t unitAt(std::string_view utf16le, std::size_t i) {
    return static_cast<char16_t>(static_cast<unsigned char>(utf16le[i]) |
                                 (static_cast<unsigned char>(utf16le[i + 1]) << 8));
}

// UTF-16 LE bytes to UTF-8; an unpaired surrogate becomes U+FFFD, a dangling odd byte is ignored.
std::string utf16ToUtf8(std::string_view bytes) {
    std::u32string cps;
    const std::size_t units = bytes.size() / 2;
    for (std::size_t u = 0; u < units; ++u) {
        const char16_t c = unitAt(bytes, 2 * u);
        if (c >= 0xD800 && c <= 0xDBFF && u + 1 < units) {
            const char16_t d = unitAt(bytes, 2 * (u + 1));
            if (d >= 0xDC00 && d <= 0xDFFF) {
                cps += static_cast<char32_t>(0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
                ++u;
                continue;
            }
        }
        cps += (c >= 0xD800 && c <= 0xDFFF) ? replacementCharacter : static_cast<char32_t>(c);
    }
    return toUtf8(cps);
}

std::string utf8ToUtf16(std::string_view utf8) {
    std::string out;
    auto put = [&out](char32_t unit) {
        out += static_cast<char>(unit & 0xFF);
        out += static_cast<char>((unit >> 8) & 0xFF);
    };
    for (char32_t cp : codePoints(utf8)) {
        if (cp >= 0x10000) {
            put(0xD800 + ((cp - 0x10000) >> 10));
            put(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            put(cp);
        }
    }
    return out;
}

// Cuts to at most n characters without splitting a UTF-8 sequence.
std::string cutToCharacters(std::string s, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80 && count++ == n) {
            s.resize(i);
            break;
        }
    }
    return s;
}

int digitValue(char c, int base) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    return d < base ? d : -1;
}

} // namespace

IniProfile::IniProfile(std::string_view bytes) {
    std::size_t unit = 1;
    if (bytes.starts_with("\xFF\xFE")) {
        m_encoding = Encoding::Utf16LE;
        m_bom = bytes.substr(0, 2);
        unit = 2;
    } else if (bytes.starts_with("\xEF\xBB\xBF")) {
        // Editors that save UTF-8 mark it so; honouring the mark keeps the first section readable.
        m_encoding = Encoding::Utf8;
        m_bom = bytes.substr(0, 3);
    }
    const std::string_view body = bytes.substr(m_bom.size());

    // CR LF, LF and a lone CR each end a line; a last line without a line end still counts.
    auto code = [&](std::size_t i) -> char16_t {
        if (unit == 1)
            return static_cast<unsigned char>(body[i]);
        return i + 1 < body.size() ? unitAt(body, i) : char16_t{0xFFFF};
    };
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < body.size()) {
        const char16_t c = code(i);
        if (c != u'\r' && c != u'\n') {
            i += unit;
            continue;
        }
        std::size_t endLength = unit;
        if (c == u'\r' && i + unit < body.size() && code(i + unit) == u'\n')
            endLength = 2 * unit;
        Line line;
        line.stored = body.substr(start, i - start);
        line.end = body.substr(i, endLength);
        classify(line);
        m_lines.push_back(std::move(line));
        i += endLength;
        start = i;
    }
    if (start < body.size()) {
        Line line;
        line.stored = body.substr(start);
        classify(line);
        m_lines.push_back(std::move(line));
    }

    // Added lines follow the file's own line ends, so that a file kept with LF stays uniform.
    for (const Line& line : m_lines)
        if (!line.end.empty()) {
            m_newLine = line.end;
            break;
        }
    if (m_newLine.empty())
        m_newLine = encode("\r\n");
}

std::string IniProfile::decode(std::string_view stored) const {
    switch (m_encoding) {
    case Encoding::Utf16LE:
        return utf16ToUtf8(stored);
    case Encoding::Utf8:
        return std::string(stored);
    case Encoding::SystemCodePage:
        break;
    }
    return CodePage::toUtf8(stored);
}

std::string IniProfile::encode(std::string_view utf8) const {
    switch (m_encoding) {
    case Encoding::Utf16LE:
        return utf8ToUtf16(utf8);
    case Encoding::Utf8:
        return toUtf8(codePoints(utf8));
    case Encoding::SystemCodePage:
        break;
    }
    return CodePage::fromUtf8(utf8);
}

void IniProfile::classify(Line& line) const {
    const std::string text = decode(line.stored);
    const std::string_view s = trimmed(text);
    // The name runs to the last "]", as the Windows profile functions read a hand-edited file:
    // "[a]b]" is the section "a]b". A "[" without any "]" makes no header; the line is then read
    // like any other line of the section it stands in.
    if (s.starts_with('[')) {
        const std::size_t close = s.rfind(']');
        if (close != std::string_view::npos && close > 0) {
            line.kind = Kind::Header;
            line.name = trimmed(s.substr(1, close - 1));
            return;
        }
    }
    if (s.starts_with(';'))
        return;
    const std::size_t eq = text.find('=');
    if (eq == std::string::npos)
        return;
    line.kind = Kind::Entry;
    line.name = trimmed(std::string_view(text).substr(0, eq));
    line.value = text.substr(eq + 1);
}

IniProfile::Line IniProfile::makeLine(std::string_view utf8) const {
    Line line;
    line.stored = encode(utf8);
    line.end = m_newLine;
    classify(line);
    return line;
}

std::optional<std::size_t> IniProfile::findSection(std::string_view section) const {
    for (std::size_t i = 0; i < m_lines.size(); ++i)
        if (m_lines[i].kind == Kind::Header && sameName(m_lines[i].name, section))
            return i;
    return std::nullopt;
}

std::optional<std::string> IniProfile::value(std::string_view section, std::string_view key) const {
    const auto header = findSection(section);
    if (!header)
        return std::nullopt;
    for (std::size_t i = *header + 1; i < m_lines.size() && m_lines[i].kind != Kind::Header; ++i) {
        const Line& line = m_lines[i];
        if (line.kind != Kind::Entry || !sameName(line.name, key))
            continue;
        std::string_view v = trimmed(line.value);
        // The value reaches its reader as a C string, so a NUL byte in the file ends it.
        v = v.substr(0, v.find('\0'));
        if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
            v = v.substr(1, v.size() - 2);
        return cutToCharacters(std::string(v), maxValueLength);
    }
    return std::nullopt;
}

std::string IniProfile::withEntry(std::string_view section, std::string_view key,
                                  std::string_view value) const {
    const std::string sectionName(trimmed(singleLine(section)));
    const std::string keyName(trimmed(singleLine(key)));
    const std::string text = singleLine(value);

    std::vector<Line> lines = m_lines;
    // A line that gets a successor needs a line end of its own; a dangling odd byte of a UTF-16
    // file would shift every following character, so it goes.
    auto terminate = [this](Line& line) {
        if (!line.end.empty())
            return;
        if (m_encoding == Encoding::Utf16LE && line.stored.size() % 2 != 0)
            line.stored.pop_back();
        line.end = m_newLine;
    };

    if (const auto header = findSection(sectionName)) {
        std::size_t last = *header;
        bool replaced = false;
        for (std::size_t i = *header + 1; i < lines.size() && lines[i].kind != Kind::Header; ++i) {
            if (lines[i].kind != Kind::Entry)
                continue;
            if (sameName(lines[i].name, keyName)) {
                // The key keeps the spelling the file gives it; only the value changes.
                Line replacement = makeLine(lines[i].name + "=" + text);
                replacement.end = lines[i].end;
                lines[i] = std::move(replacement);
                replaced = true;
                break;
            }
            last = i;
        }
        if (!replaced) {
            terminate(lines[last]);
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last) + 1,
                         makeLine(keyName + "=" + text));
        }
    } else {
        if (!lines.empty())
            terminate(lines.back());
        lines.push_back(makeLine("[" + sectionName + "]"));
        lines.push_back(makeLine(keyName + "=" + text));
    }

    std::string out = m_bom;
    for (const Line& line : lines) {
        out += line.stored;
        out += line.end;
    }
    return out;
}

std::optional<std::int32_t> IniProfile::toInteger(std::string_view text) {
    std::string t(text);
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t = "$" + t.substr(2);

    std::size_t i = 0;
    while (i < t.size() && isBlank(t[i]))
        ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        negative = t[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < t.size() && (t[i] == '$' || t[i] == 'x' || t[i] == 'X')) {
        base = 16;
        ++i;
    } else if (i + 1 < t.size() && t[i] == '0' && (t[i + 1] == 'x' || t[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i == t.size())
        return std::nullopt;

    const std::uint64_t limit = base == 16 ? 0xFFFFFFFFull : negative ? 0x80000000ull : 0x7FFFFFFFull;
    std::uint64_t v = 0;
    for (; i < t.size(); ++i) {
        const int d = digitValue(t[i], base);
        if (d < 0)
            return std::nullopt;
        v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
        if (v > limit)
            return std::nullopt;
    }
    // Hexadecimal is a 32-bit pattern, so $FFFFFFFF is -1; a sign negates that pattern.
    auto pattern = static_cast<std::uint32_t>(v);
    if (negative)
        pattern = 0u - pattern;
    return static_cast<std::int32_t>(pattern);
}

} // namespace ferrow
