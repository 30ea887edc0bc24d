// An argument quoted for a Windows command line comes back whole from CommandLineToArgvW's rules;
// the reader below follows those rules as Microsoft documents them ("Parsing C++ command-line
// arguments"), so the table runs on every platform.
#include "WindowsCommandLine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Whitespace separates arguments outside quotes; 2n backslashes before a quote are n backslashes
// and the quote opens or closes; 2n+1 are n backslashes and a literal quote; other backslashes
// are literal.
std::vector<std::wstring> argumentsOf(const std::wstring& line) {
    std::vector<std::wstring> result;
    std::wstring current;
    bool inQuotes = false, inArgument = false;
    for (std::size_t i = 0; i < line.size();) {
        const wchar_t c = line[i];
        if (c == L'\\') {
            std::size_t n = 0;
            while (i < line.size() && line[i] == L'\\')
                ++n, ++i;
            inArgument = true;
            if (i < line.size() && line[i] == L'"') {
                current.append(n / 2, L'\\');
                if (n % 2 == 1) {
                    current += L'"';
                    ++i;
                }
            } else {
                current.append(n, L'\\');
            }
        } else if (c == L'"') {
            inQuotes = !inQuotes;
            inArgument = true;
            ++i;
        } else if ((c == L' ' || c == L'\t') && !inQuotes) {
            if (inArgument)
                result.push_back(current);
            current.clear();
            inArgument = false;
            ++i;
        } else {
            current += c;
            inArgument = true;
            ++i;
        }
    }
    if (inArgument)
        result.push_back(current);
    return result;
}

struct Quoting {
    const char* name;
    std::wstring argument;
    std::wstring quoted;
    friend void PrintTo(const Quoting& q, std::ostream* os) { *os << q.name; }
};

class WindowsArgument : public testing::TestWithParam<Quoting> {};

TEST_P(WindowsArgument, QuotedAndReadBackWhole) {
    const Quoting& c = GetParam();
    const std::wstring quoted = ferrow::quotedWindowsArgument(c.argument);
    EXPECT_TRUE(quoted == c.quoted) << c.name;
    // Between two other arguments, so that a quote left open would swallow the next one.
    const auto read = argumentsOf(L"program.exe " + quoted + L" --next");
    ASSERT_EQ(read.size(), 3u) << c.name;
    EXPECT_TRUE(read[1] == c.argument) << c.name;
    EXPECT_TRUE(read[2] == L"--next") << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WindowsArgument,
    testing::Values(
        Quoting{"plain", L"--connect", L"\"--connect\""},
        Quoting{"empty", L"", L"\"\""},
        Quoting{"spaces", L"C:\\Program Files\\Ferrow", L"\"C:\\Program Files\\Ferrow\""},
        Quoting{"folder ending in a backslash", L"C:\\Data\\", L"\"C:\\Data\\\\\""},
        Quoting{"two trailing backslashes", L"C:\\Data\\\\", L"\"C:\\Data\\\\\\\\\""},
        Quoting{"a quote inside", L"say \"hi\"", L"\"say \\\"hi\\\"\""},
        Quoting{"backslash before a quote", L"a\\\"b", L"\"a\\\\\\\"b\""},
        Quoting{"backslashes inside stay single", L"\\\\server\\share\\x", L"\"\\\\server\\share\\x\""},
        Quoting{"only a quote", L"\"", L"\"\\\"\""},
        Quoting{"only a backslash", L"\\", L"\"\\\\\""},
        Quoting{"tab and Cyrillic", L"Сервер\tбаза", L"\"Сервер\tбаза\""}),
    [](const auto& info) {
        std::string name;
        for (const char* p = info.param.name; *p; ++p)
            name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return name;
    });

} // namespace
