// The script writer: what it composes from P, N and D for both flavours, and what it leaves in
// the working directory when writing succeeds or fails.
#include "BatchScript.h"
#include "InOutError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using ferrow::BatchScript;
using Flavour = ferrow::BatchScript::Flavour;

namespace {

std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string flavourName(Flavour f) {
    return f == Flavour::WindowsBatch ? "Bat" : "Sh";
}

} // namespace

namespace ferrow {
// Test names in CTest show the flavour instead of raw bytes.
void PrintTo(BatchScript::Flavour f, std::ostream* os) {
    *os << flavourName(f);
}
} // namespace ferrow

namespace {

// The frame of the script around its two commands, as the command interpreter expects it.
std::string scriptAround(Flavour f, const std::string& usersCommand, const std::string& valuesCommand) {
    if (f == Flavour::WindowsBatch)
        return "cd\\\r\ncd\r\n" + usersCommand + "\r\ncd\\\r\ncd\r\n" + valuesCommand + "\r\n";
    return "cd /\npwd\n" + usersCommand + "\ncd /\npwd\n" + valuesCommand + "\n";
}

// ---------------------------------------------------------------------------------------------
// Composition: pure text, every piece taken as it stands.

struct CompositionCase {
    std::string name;
    Flavour flavour;
    std::string P, N, D;
    std::string usersCommand, valuesCommand;
};

void PrintTo(const CompositionCase& c, std::ostream* os) {
    *os << c.name;
}

class ScriptComposition : public testing::TestWithParam<CompositionCase> {};

TEST_P(ScriptComposition, GivesSixLinesWithTheCommandsAsTyped) {
    const auto& c = GetParam();
    EXPECT_EQ(BatchScript::compose(c.flavour, c.P, c.N, c.D),
              scriptAround(c.flavour, c.usersCommand, c.valuesCommand));
}

const CompositionCase kCompositionCases[] = {
    {"BatDefaultName", Flavour::WindowsBatch, R"(D:\pg\bin)", "postgres", R"(C:\Setup)",
     R"("D:\pg\bin\psql.exe" -U postgres -f "C:\Setup\Users.sql")",
     R"("D:\pg\bin\psql.exe" -U postgres -f "C:\Setup\Values.sql")"},
    {"BatEmptyPath", Flavour::WindowsBatch, "", "postgres", R"(C:\Setup)",
     R"("\psql.exe" -U postgres -f "C:\Setup\Users.sql")",
     R"("\psql.exe" -U postgres -f "C:\Setup\Values.sql")"},
    {"BatTrailingSeparator", Flavour::WindowsBatch, R"(D:\pg\bin\)", "postgres", R"(C:\Setup)",
     R"("D:\pg\bin\\psql.exe" -U postgres -f "C:\Setup\Users.sql")",
     R"("D:\pg\bin\\psql.exe" -U postgres -f "C:\Setup\Values.sql")"},
    {"BatNameWithBlanks", Flavour::WindowsBatch, R"(C:\Program Files\PostgreSQL\15\bin)", "my admin",
     R"(C:\Setup)", R"("C:\Program Files\PostgreSQL\15\bin\psql.exe" -U my admin -f "C:\Setup\Users.sql")",
     R"("C:\Program Files\PostgreSQL\15\bin\psql.exe" -U my admin -f "C:\Setup\Values.sql")"},
    {"BatDriveRoot", Flavour::WindowsBatch, R"(D:\pg\bin)", "postgres", R"(C:\)",
     R"("D:\pg\bin\psql.exe" -U postgres -f "C:\\Users.sql")",
     R"("D:\pg\bin\psql.exe" -U postgres -f "C:\\Values.sql")"},
    {"BatEmptyName", Flavour::WindowsBatch, R"(D:\pg\bin)", "", R"(C:\Setup)",
     R"("D:\pg\bin\psql.exe" -U  -f "C:\Setup\Users.sql")",
     R"("D:\pg\bin\psql.exe" -U  -f "C:\Setup\Values.sql")"},
    {"BatCyrillicKeptAsUtf8", Flavour::WindowsBatch, R"(C:\Программы\pg)", "оператор", R"(C:\Установка)",
     R"("C:\Программы\pg\psql.exe" -U оператор -f "C:\Установка\Users.sql")",
     R"("C:\Программы\pg\psql.exe" -U оператор -f "C:\Установка\Values.sql")"},

    {"BatPercentDoubledEverywhere", Flavour::WindowsBatch, R"(D:\%PATH%\bin)", "a%USERNAME%", R"(C:\100%)",
     R"("D:\%%PATH%%\bin\psql.exe" -U a%%USERNAME%% -f "C:\100%%\Users.sql")",
     R"("D:\%%PATH%%\bin\psql.exe" -U a%%USERNAME%% -f "C:\100%%\Values.sql")"},

    {"ShDefaultName", Flavour::PosixShell, "/usr/lib/postgresql/15/bin", "postgres", "/opt/setup",
     R"('/usr/lib/postgresql/15/bin/psql' -U 'postgres' -f '/opt/setup/Users.sql')",
     R"('/usr/lib/postgresql/15/bin/psql' -U 'postgres' -f '/opt/setup/Values.sql')"},
    {"ShEmptyPath", Flavour::PosixShell, "", "postgres", "/opt/setup",
     R"('/psql' -U 'postgres' -f '/opt/setup/Users.sql')",
     R"('/psql' -U 'postgres' -f '/opt/setup/Values.sql')"},
    {"ShTrailingSeparator", Flavour::PosixShell, "/usr/bin/", "postgres", "/opt/setup",
     R"('/usr/bin//psql' -U 'postgres' -f '/opt/setup/Users.sql')",
     R"('/usr/bin//psql' -U 'postgres' -f '/opt/setup/Values.sql')"},
    {"ShNameWithBlanksIsOneWord", Flavour::PosixShell, "/usr/bin", "my admin", "/opt/setup",
     R"('/usr/bin/psql' -U 'my admin' -f '/opt/setup/Users.sql')",
     R"('/usr/bin/psql' -U 'my admin' -f '/opt/setup/Values.sql')"},
    {"ShFileSystemRoot", Flavour::PosixShell, "/usr/bin", "postgres", "/",
     R"('/usr/bin/psql' -U 'postgres' -f '//Users.sql')",
     R"('/usr/bin/psql' -U 'postgres' -f '//Values.sql')"},
    {"ShQuoteInsideValueClosesAndReopens", Flavour::PosixShell, "/o'k", "o'neil", "/d'x",
     R"('/o'\''k/psql' -U 'o'\''neil' -f '/d'\''x/Users.sql')",
     R"('/o'\''k/psql' -U 'o'\''neil' -f '/d'\''x/Values.sql')"},
    {"ShDollarAndBackticksStayInQuotes", Flavour::PosixShell, "/$(id)/`id`", "$USER", "/\"x\"%",
     R"('/$(id)/`id`/psql' -U '$USER' -f '/"x"%/Users.sql')",
     R"('/$(id)/`id`/psql' -U '$USER' -f '/"x"%/Values.sql')"},
};

INSTANTIATE_TEST_SUITE_P(BothFlavours, ScriptComposition, testing::ValuesIn(kCompositionCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Writing: a fresh working directory per test, restored afterwards.

class InWorkingDirectory : public testing::Test {
protected:
    void SetUp() override {
        m_previous = fs::current_path();
        char pattern[] = "/tmp/basewright-test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = fs::path(pattern).lexically_normal();
        fs::current_path(m_dir);
    }
    void TearDown() override {
        fs::current_path(m_previous);
        std::error_code ec;
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_dir, ec);
    }

    fs::path m_previous;
    fs::path m_dir;
};

class ScriptWriting : public InWorkingDirectory, public testing::WithParamInterface<Flavour> {};

TEST_P(ScriptWriting, WritesTheCompositionIntoTheWorkingDirectory) {
    const Flavour f = GetParam();
    BatchScript::write(f, "/opt/pg bin", "postgres");
    const fs::path script = m_dir / BatchScript::fileName(f);
    EXPECT_EQ(readBytes(script), BatchScript::compose(f, "/opt/pg bin", "postgres", m_dir.string()));
}

TEST_P(ScriptWriting, WritingTwiceReplacesTheWholeScript) {
    const Flavour f = GetParam();
    BatchScript::write(f, "/a/much/longer/path/than/the/next/one/to/leave/a/tail/if/not/truncated",
                       "someone");
    BatchScript::write(f, "/b", "postgres");
    EXPECT_EQ(readBytes(m_dir / BatchScript::fileName(f)),
              BatchScript::compose(f, "/b", "postgres", m_dir.string()));
}

TEST_P(ScriptWriting, RemoveDeletesTheScriptAndIgnoresItsAbsence) {
    const Flavour f = GetParam();
    BatchScript::write(f, "/b", "postgres");
    BatchScript::remove(f);
    EXPECT_FALSE(fs::exists(m_dir / BatchScript::fileName(f)));
    EXPECT_NO_THROW(BatchScript::remove(f));
}

INSTANTIATE_TEST_SUITE_P(BothFlavours, ScriptWriting,
                         testing::Values(Flavour::WindowsBatch, Flavour::PosixShell),
                         [](const auto& info) { return flavourName(info.param); });

TEST_F(InWorkingDirectory, ShellScriptCanBeRunEvenWhenAnOldOneWasNot) {
    {
        std::ofstream old(m_dir / "Base.sh");
        old << "old\n";
    }
    fs::permissions(m_dir / "Base.sh", fs::perms(0644));
    BatchScript::write(Flavour::PosixShell, "/b", "postgres");
    const auto perms = fs::status(m_dir / "Base.sh").permissions();
    EXPECT_NE(perms & fs::perms::owner_exec, fs::perms::none);
    EXPECT_NE(perms & fs::perms::others_exec, fs::perms::none);
}

// The shell really runs Base.sh from folders whose names it would otherwise read as its own
// syntax, and a stand-in psql records what reached it: any expansion would change a path, so the
// stand-in would not even be found.
TEST_F(InWorkingDirectory, ShellPassesAwkwardFoldersAndNameAsTyped) {
    const fs::path client = m_dir / "bin $(echo x) `echo y` 'q' \"d\" 100%";
    const fs::path work = m_dir / "work $HOME ; & 'it''s' %USER%";
    fs::create_directories(client);
    fs::create_directories(work);
    const fs::path record = m_dir / "record.txt";
    {
        std::ofstream psql(client / "psql");
        psql << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << record.string() << "'\n";
    }
    fs::permissions(client / "psql", fs::perms(0755));
    fs::current_path(work);
    BatchScript::write(Flavour::PosixShell, client.string(), "my $USER admin");
    ASSERT_EQ(std::system("sh ./Base.sh >/dev/null 2>&1"), 0) << readBytes(work / "Base.sh");
    const std::string expected = "-U\nmy $USER admin\n-f\n" + (work / "Users.sql").string() +
                                 "\n-U\nmy $USER admin\n-f\n" + (work / "Values.sql").string() + "\n";
    EXPECT_EQ(readBytes(record), expected);
}

// ---------------------------------------------------------------------------------------------
// Failures: the error names the cause, and no script is left that could be started.

struct FailureCase {
    std::string name;
    // Spoils the working directory so that the given script name cannot be written.
    void (*spoil)(const fs::path& dir, const std::string& scriptName);
    std::string message;
    bool leavesScriptPath; // the obstacle itself stays where the script would be
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ScriptWritingFailure : public InWorkingDirectory, public testing::WithParamInterface<FailureCase> {};

TEST_P(ScriptWritingFailure, RaisesTheSystemsErrorAndLeavesNoScript) {
    const auto& c = GetParam();
    const std::string name = BatchScript::fileName(Flavour::PosixShell);
    c.spoil(m_dir, name);
    try {
        BatchScript::write(Flavour::PosixShell, "/usr/bin", "postgres");
        FAIL() << "writing succeeded";
    } catch (const ferrow::InOutError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    EXPECT_EQ(fs::is_symlink(m_dir / name) || fs::exists(m_dir / name), c.leavesScriptPath);
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(m_dir / name)));
}

const FailureCase kFailureCases[] = {
    // Even root cannot create a file in a directory that no longer exists.
    {"WorkingDirectoryRemoved", [](const fs::path& dir, const std::string&) { fs::remove(dir); },
     "File not found", false},
    {"DirectoryInPlaceOfTheScript",
     [](const fs::path& dir, const std::string& name) { fs::create_directory(dir / name); },
     "File access denied", true},
    // Opening succeeds, the first line fails: the half-made script is taken away again.
    {"DiskFull",
     [](const fs::path& dir, const std::string& name) { fs::create_symlink("/dev/full", dir / name); },
     "I/O error " + std::to_string(ENOSPC), false},
};

INSTANTIATE_TEST_SUITE_P(PosixShell, ScriptWritingFailure, testing::ValuesIn(kFailureCases),
                         [](const auto& info) { return info.param.name; });

TEST(InOutErrorText, FollowsTheSystemsErrorCode) {
    EXPECT_EQ(ferrow::InOutError::messageFor(ENOENT), "File not found");
    EXPECT_EQ(ferrow::InOutError::messageFor(ENAMETOOLONG), "Invalid filename");
    EXPECT_EQ(ferrow::InOutError::messageFor(EMFILE), "Too many open files");
    EXPECT_EQ(ferrow::InOutError::messageFor(EACCES), "File access denied");
    EXPECT_EQ(ferrow::InOutError::messageFor(EROFS), "File access denied");
    EXPECT_EQ(ferrow::InOutError::messageFor(EIO), "I/O error " + std::to_string(EIO));
}

// ---------------------------------------------------------------------------------------------
// The system code page: a Cyrillic single-byte locale built for the test, so that characters
// outside it really have to be replaced.

class ScriptInSingleByteCodePage : public InWorkingDirectory, public testing::WithParamInterface<Flavour> {
protected:
    void SetUp() override {
        InWorkingDirectory::SetUp();
        m_locales = m_dir.parent_path() / (m_dir.filename().string() + "-locales");
        fs::create_directories(m_locales);
        const std::string build =
            "localedef -i ru_RU -f CP1251 '" + (m_locales / "ru_RU.CP1251").string() + "' >/dev/null 2>&1";
        if (std::system(build.c_str()) != 0 || !fs::exists(m_locales / "ru_RU.CP1251"))
            GTEST_SKIP() << "cannot build a CP1251 locale here (localedef or its sources missing)";
        const char* old = std::getenv("LOCPATH");
        m_oldLocPath = old ? old : "";
        m_hadLocPath = old != nullptr;
        setenv("LOCPATH", m_locales.c_str(), 1);
        m_oldCtype = std::setlocale(LC_CTYPE, nullptr);
        if (!std::setlocale(LC_CTYPE, "ru_RU.CP1251"))
            GTEST_SKIP() << "the CP1251 locale does not load";
    }
    void TearDown() override {
        if (!m_oldCtype.empty())
            std::setlocale(LC_CTYPE, m_oldCtype.c_str());
        if (m_hadLocPath)
            setenv("LOCPATH", m_oldLocPath.c_str(), 1);
        else
            unsetenv("LOCPATH");
        std::error_code ec;
        fs::remove_all(m_locales, ec);
        InWorkingDirectory::TearDown();
    }

    fs::path m_locales;
    std::string m_oldCtype, m_oldLocPath;
    bool m_hadLocPath = false;
};

TEST_P(ScriptInSingleByteCodePage, ReplacesWhatTheCodePageCannotHold) {
    const Flavour f = GetParam();
    // "Пг" is in CP1251 (0xCF 0xE3); the Chinese letters and the Greek omega are not.
    BatchScript::write(f, "/opt/Пг/中文Ω", "postgres");
    const std::string bytes = readBytes(m_dir / BatchScript::fileName(f));
    const std::string expectedPath = std::string(f == Flavour::WindowsBatch ? "\"" : "'") +
                                     "/opt/\xCF\xE3/???" +
                                     std::string(f == Flavour::WindowsBatch ? "\\psql.exe" : "/psql");
    EXPECT_NE(bytes.find(expectedPath), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("\xEF\xBB\xBF"), std::string::npos) << "no byte-order mark";
    EXPECT_EQ(bytes.find("\xD0\x9F"), std::string::npos) << "nothing left in UTF-8";
}

INSTANTIATE_TEST_SUITE_P(BothFlavours, ScriptInSingleByteCodePage,
                         testing::Values(Flavour::WindowsBatch, Flavour::PosixShell),
                         [](const auto& info) { return flavourName(info.param); });

} // namespace
