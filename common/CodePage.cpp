#include "CodePage.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <iconv.h>
#include <langinfo.h>
#endif

#include <cctype>
#include <cstring>
#include <vector>

namespace ferrow {

namespace {

#ifndef _WIN32
// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when it is not valid UTF-8.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size())
        return 0;
    for (std::size_t k = 1; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 0;
    return len;
}

std::string localeCodeset() {
    const char* cs = nl_langinfo(CODESET);
    return cs && *cs ? cs : "ANSI_X3.4-1968";
}

bool codesetIsUtf8(const std::string& cs) {
    std::string up;
    for (char c : cs)
        if (c != '-' && c != '_')
            up += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return up == "UTF8";
}

// Converts with iconv. The whole text is tried at once first, so multi-byte source code pages
// decode correctly; where that fails it goes one character at a time, so that what the target
// cannot represent becomes '?' instead of ending the conversion.
std::string convert(const char* to, const char* from, std::string_view in, bool inputIsUtf8) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        // No converter for this character set: keep ASCII, replace the rest.
        std::string out(in);
        for (char& c : out)
            if (static_cast<unsigned char>(c) >= 0x80)
                c = '?';
        return out;
    }
    struct Closer {
        iconv_t cd;
        ~Closer() { iconv_close(cd); }
    } closer{cd};

    {
        std::string whole(in.size() * 4 + 16, '\0');
        char* src = const_cast<char*>(in.data());
        std::size_t srcLeft = in.size();
        char* dst = whole.data();
        std::size_t dstLeft = whole.size();
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1) && srcLeft == 0) {
            whole.resize(whole.size() - dstLeft);
            return whole;
        }
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }

    std::string out;
    std::vector<char> buf(16);
    std::size_t i = 0;
    while (i < in.size()) {
        std::size_t len = inputIsUtf8 ? utf8SequenceLength(in, i) : 1;
        if (len == 0) {
            out += '?';
            ++i;
            continue;
        }
        char* src = const_cast<char*>(in.data() + i);
        std::size_t srcLeft = len;
        char* dst = buf.data();
        std::size_t dstLeft = buf.size();
        if (iconv(cd, &src, &srcLeft, &dst, &dstLeft) == static_cast<std::size_t>(-1)) {
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            out += '?';
        } else {
            out.append(buf.data(), buf.size() - dstLeft);
        }
        i += len;
    }
    return out;
}
#endif

} // namespace

#ifdef _WIN32
std::string CodePage::name() {
    return "CP" + std::to_string(GetACP());
}
bool CodePage::isUtf8() {
    return GetACP() == CP_UTF8;
}

namespace {
std::string fromUtf8To(UINT codePage, std::string_view utf8) {
    if (utf8.empty())
        return {};
    int wlen = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), nullptr, 0);
    std::wstring w(wlen, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), int(utf8.size()), w.data(), wlen);
    int len = WideCharToMultiByte(codePage, 0, w.data(), wlen, nullptr, 0, nullptr, nullptr);
    std::string out(len, '\0');
    WideCharToMultiByte(codePage, 0, w.data(), wlen, out.data(), len, nullptr, nullptr);
    return out;
}
} // namespace

std::string CodePage::fromUtf8(std::string_view utf8) {
    return fromUtf8To(CP_ACP, utf8);
}

// cmd reads a batch file in the console's code page, which is the OEM one (866 on a Russian
// system), not the ANSI one: a path written in 1251 would name another folder.
std::string CodePage::fromUtf8ForConsole(std::string_view utf8) {
    return fromUtf8To(CP_OEMCP, utf8);
}

std::string CodePage::toUtf8(std::string_view bytes) {
    if (bytes.empty())
        return {};
    int wlen = MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    std::wstring w(wlen, L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), w.data(), wlen);
    int len = WideCharToMultiByte(CP_UTF8, 0, w.data(), wlen, nullptr, 0, nullptr, nullptr);
    std::string out(len, '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.data(), wlen, out.data(), len, nullptr, nullptr);
    return out;
}
#else
std::string CodePage::name() {
    return localeCodeset();
}
bool CodePage::isUtf8() {
    return codesetIsUtf8(localeCodeset());
}

std::string CodePage::fromUtf8(std::string_view utf8) {
    if (isUtf8()) {
        // Still replace invalid sequences, so the file never holds broken UTF-8.
        std::string out;
        out.reserve(utf8.size());
        for (std::size_t i = 0; i < utf8.size();) {
            std::size_t len = utf8SequenceLength(utf8, i);
            if (len == 0) {
                out += '?';
                ++i;
            } else {
                out.append(utf8.substr(i, len));
                i += len;
            }
        }
        return out;
    }
    return convert(localeCodeset().c_str(), "UTF-8", utf8, true);
}

std::string CodePage::fromUtf8ForConsole(std::string_view utf8) {
    return fromUtf8(utf8);
}

std::string CodePage::toUtf8(std::string_view bytes) {
    if (isUtf8())
        return std::string(bytes);
    return convert("UTF-8", localeCodeset().c_str(), bytes, false);
}
#endif

} // namespace ferrow
