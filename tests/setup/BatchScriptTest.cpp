// The script writer: what it composes from P, N and D for both flavours, and what it leaves in
// the working directory when writing succeeds or fails.
#include "BatchScript.h"
#include "InOutError.h"
#ifdef _WIN32
#include "TestDatabase.h"
#endif

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;
using ferrow::BatchScript;
using Flavour = ferrow::BatchScript::Flavour;

namespace {

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string readBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The short name used both in generated test names and by PrintTo.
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
    // The expected frame: the Windows flavour uses CRLF and runs "cd\" and then a bare "cd" before
    // each command, while the shell flavour runs "cd /" and "pwd"; either way that gives six
    // lines.
    if (f == Flavour::WindowsBatch)
        return "cd\\\r\ncd\r\n" + usersCommand + "\r\ncd\\\r\ncd\r\n" + valuesCommand + "\r\n";
    return "cd /\npwd\n" + usersCommand + "\ncd /\npwd\n" + valuesCommand + "\n";
}

// ---------------------------------------------------------------------------------------------
// Composition: pure text, every piece taken as it stands.

struct CompositionCase {
    std::string name;
    Flavour flavour;
    // The three pieces passed to compose in this order: the client's folder, the user name and the
    // working directory.
    std::string P, N, D;
    std::string usersCommand, valuesCommand;
};

void PrintTo(const CompositionCase& c, std::ostream* os) {
    *os << c.name;
}

class ScriptComposition : public testing::TestWithParam<CompositionCase> {};

// Compares the composed text with the frame around the two commands expected for that case.
TEST_P(ScriptComposition, GivesSixLinesWithTheCommandsAsTyped) {
    const auto& c = GetParam();
    EXPECT_EQ(BatchScript::compose(c.flavour, c.P, c.N, c.D),
              scriptAround(c.flavour, c.usersCommand, c.valuesCommand));
}

// In the batch cases only paths are quoted and the name stands bare; psql.exe is joined with a
// backslash even after a trailing one, so "D:\pg\bin\" gives a doubled backslash; and every "%" is
// doubled in all three pieces. In the shell cases each piece is single-quoted, and a quote inside
// a piece becomes '\'' , so o'neil gives 'o'\''neil'.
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

// Each instance is named after its case.
INSTANTIATE_TEST_SUITE_P(BothFlavours, ScriptComposition, testing::ValuesIn(kCompositionCases),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Writing: a fresh working directory per test, restored afterwards.

class InWorkingDirectory : public testing::Test {
protected:
    // create_directory returns false when the name already exists, so a new random name is tried
    // until one is created. canonical resolves any symbolic link in the temporary path, so m_dir
    // matches the current directory as the code under test sees it.
    void SetUp() override {
        m_previous = fs::current_path();
        std::random_device random;
        do
            m_dir = fs::temp_directory_path() / ("basewright-test." + std::to_string(random()));
        while (!fs::create_directory(m_dir));
        m_dir = fs::canonical(m_dir);
        fs::current_path(m_dir);
    }
    // The old directory is made current again first. Owner permissions are added back in case a
    // test removed them, and the error-code overloads keep teardown from throwing when the
    // directory is already gone, as in the WorkingDirectoryRemoved case.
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

// write takes no directory argument: the expected text uses the working directory as D, and the
// blank in the path must be kept as typed.
TEST_P(ScriptWriting, WritesTheCompositionIntoTheWorkingDirectory) {
    const Flavour f = GetParam();
    BatchScript::write(f, "/opt/pg bin", "postgres");
    const fs::path script = m_dir / BatchScript::fileName(f);
    EXPECT_EQ(readBytes(script), BatchScript::compose(f, "/opt/pg bin", "postgres", m_dir.string()));
}

// The first script is much longer than the second; a file opened without truncation would keep a
// tail of the first, and the exact comparison would fail.
TEST_P(ScriptWriting, WritingTwiceReplacesTheWholeScript) {
    const Flavour f = GetParam();
    BatchScript::write(f, "/a/much/longer/path/than/the/next/one/to/leave/a/tail/if/not/truncated",
                       "someone");
    BatchScript::write(f, "/b", "postgres");
    EXPECT_EQ(readBytes(m_dir / BatchScript::fileName(f)),
              BatchScript::compose(f, "/b", "postgres", m_dir.string()));
}

// A second remove of a file already gone must not throw.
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

// An existing Base.sh with mode 0644 must be executable by owner and others after write.
TEST_F(InWorkingDirectory, ShellScriptCanBeRunEvenWhenAnOldOneWasNot) {
#ifdef _WIN32
    GTEST_SKIP() << "Base.sh and its execute bits are for POSIX systems";
#endif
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
#ifdef _WIN32
    GTEST_SKIP() << "no POSIX shell on Windows; BatchRunByCmd is the Windows case";
#else
    // Folder names full of shell syntax: substitutions, quotes, blanks and "%".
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
    // The working directory becomes the awkward folder, so D is that path.
    fs::current_path(work);
    BatchScript::write(Flavour::PosixShell, client.string(), "my $USER admin");
    // A nonzero exit prints the script for diagnosis.
    ASSERT_EQ(std::system("sh ./Base.sh >/dev/null 2>&1"), 0) << readBytes(work / "Base.sh");
    // The record holds the arguments of two runs; "$@" leaves out the program's own path, so only
    // -U, the name, -f and each SQL file appear.
    const std::string expected = "-U\nmy $USER admin\n-f\n" + (work / "Users.sql").string() +
                                 "\n-U\nmy $USER admin\n-f\n" + (work / "Values.sql").string() + "\n";
    EXPECT_EQ(readBytes(record), expected);
#endif
}

// ---------------------------------------------------------------------------------------------
// Failures: the error names the cause, and no script is left that could be started.

struct FailureCase {
    std::string name;
    // Spoils the working directory so that the given script name cannot be written.
    void (*spoil)(const fs::path& dir, const std::string& scriptName);
    std::string message;
    // True only when the obstacle itself occupies the script's name.
    bool leavesScriptPath; // the obstacle itself stays where the script would be
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class ScriptWritingFailure : public InWorkingDirectory, public testing::WithParamInterface<FailureCase> {};

// Each case spoils the working directory, then write must throw InOutError with the expected text.
// Afterwards the script's name must be occupied exactly when the case says so, and never by a
// regular file.
TEST_P(ScriptWritingFailure, RaisesTheSystemsErrorAndLeavesNoScript) {
#ifdef _WIN32
    GTEST_SKIP() << "the obstacles (/dev/full, a removed working directory) are POSIX ones";
#else
    const auto& c = GetParam();
    const std::string name = BatchScript::fileName(Flavour::PosixShell);
    c.spoil(m_dir, name);
    try {
        BatchScript::write(Flavour::PosixShell, "/usr/bin", "postgres");
        FAIL() << "writing succeeded";
    } catch (const ferrow::InOutError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
    // is_symlink catches the dangling or device link too, since exists follows links.
    EXPECT_EQ(fs::is_symlink(m_dir / name) || fs::exists(m_dir / name), c.leavesScriptPath);
    // symlink_status does not follow a link, so a symlink left in place would not count as a
    // regular file here.
    EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(m_dir / name)));
#endif
}

// Opening through a link to /dev/full succeeds but writing fails with ENOSPC, and the link must be
// gone afterwards.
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

// Codes with their own text map to fixed messages, EROFS sharing the text of EACCES; any other
// code gives "I/O error " followed by its number.
TEST(InOutErrorText, FollowsTheSystemsErrorCode) {
#ifdef _WIN32
    EXPECT_EQ(ferrow::InOutError::messageFor(ERROR_FILE_NOT_FOUND), "File not found");
    EXPECT_EQ(ferrow::InOutError::messageFor(ERROR_PATH_NOT_FOUND), "Invalid filename");
    EXPECT_EQ(ferrow::InOutError::messageFor(ERROR_TOO_MANY_OPEN_FILES), "Too many open files");
    EXPECT_EQ(ferrow::InOutError::messageFor(ERROR_ACCESS_DENIED), "File access denied");
    EXPECT_EQ(ferrow::InOutError::messageFor(ERROR_DISK_FULL),
              "I/O error " + std::to_string(ERROR_DISK_FULL));
#else
    EXPECT_EQ(ferrow::InOutError::messageFor(ENOENT), "File not found");
    EXPECT_EQ(ferrow::InOutError::messageFor(ENAMETOOLONG), "Invalid filename");
    EXPECT_EQ(ferrow::InOutError::messageFor(EMFILE), "Too many open files");
    EXPECT_EQ(ferrow::InOutError::messageFor(EACCES), "File access denied");
    EXPECT_EQ(ferrow::InOutError::messageFor(EROFS), "File access denied");
    EXPECT_EQ(ferrow::InOutError::messageFor(EIO), "I/O error " + std::to_string(EIO));
#endif
}

// ---------------------------------------------------------------------------------------------
// The system code page: a Cyrillic single-byte locale built for the test, so that characters
// outside it really have to be replaced.

class ScriptInSingleByteCodePage : public InWorkingDirectory, public testing::WithParamInterface<Flavour> {
protected:
    // Builds a CP1251 locale with localedef in a directory next to m_dir and points LOCPATH at it,
    // so setlocale can load it. Any step that fails skips the test; TearDown still runs and undoes
    // only what was done.
    void SetUp() override {
#ifdef _WIN32
        GTEST_SKIP()
            << "the code page comes from the system on Windows: BatchRunByCmd covers the Russian code pages";
#else
        InWorkingDirectory::SetUp();
        // The locale directory sits beside the working directory, named after it plus "-locales".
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
        // Copied into a string, because the buffer setlocale returns may be overwritten by the
        // next call.
        m_oldCtype = std::setlocale(LC_CTYPE, nullptr);
        if (!std::setlocale(LC_CTYPE, "ru_RU.CP1251"))
            GTEST_SKIP() << "the CP1251 locale does not load";
#endif
    }
    // Restores LC_CTYPE and LOCPATH, or removes LOCPATH if it was not set before, then deletes the
    // built locale before the base class removes the working directory. An empty saved name means
    // setlocale was never changed.
    void TearDown() override {
#ifndef _WIN32
        if (!m_oldCtype.empty())
            std::setlocale(LC_CTYPE, m_oldCtype.c_str());
        if (m_hadLocPath)
            setenv("LOCPATH", m_oldLocPath.c_str(), 1);
        else
            unsetenv("LOCPATH");
        std::error_code ec;
        fs::remove_all(m_locales, ec);
        InWorkingDirectory::TearDown();
#endif
    }

    fs::path m_locales;
    std::string m_oldCtype, m_oldLocPath;
    bool m_hadLocPath = false;
};

// Each of the three characters missing from CP1251 must become a single "?", the quote and
// separator before psql following the flavour. The script must carry no byte-order mark and none
// of the original UTF-8 bytes.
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

// ---------------------------------------------------------------------------------------------
// Windows: Base.bat written for a Russian system into a folder with a Cyrillic name and a "%", run
// by cmd /c as the shell runs it, reaches a psql.exe in such a folder with the right arguments;
// the stand-in psql.exe runs the SQL through libpq.dll, so the two tables really appear.
#ifdef _WIN32

std::wstring wide(const std::string& utf8) {
    // The first call measures the length, including the terminating null, which the string's size
    // leaves out; a failed conversion gives 0 and an empty string.
    const int len = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
    std::wstring out(len > 0 ? len - 1 : 0, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, out.data(), len);
    return out;
}

// u8string returns a std::u8string, whose bytes are copied into a plain std::string.
std::string utf8(const fs::path& p) {
    const auto u = p.u8string();
    return std::string(u.begin(), u.end());
}

// Runs a command line in a folder and waits for it; returns its exit code.
DWORD runIn(const fs::path& folder, std::wstring commandLine) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line it is given, hence the copy taken by value
    // and passed through data(). DWORD(-1) is returned when the process cannot be started.
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        folder.wstring().c_str(), &startup, &process))
        return DWORD(-1);
    // After 120 seconds the wait ends; a process still running then reports STILL_ACTIVE as its
    // exit code.
    WaitForSingleObject(process.hProcess, 120000);
    DWORD code = DWORD(-1);
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

// A path the build compiled in: a Windows build made on Linux runs under Wine, where the Unix
// root is the drive Z:.
fs::path builtPath(const char* path) {
    // An absolute Unix path is prefixed with "Z:", so "/srv/sql" becomes "Z:/srv/sql"; any other
    // path is kept as it stands.
    return path[0] == '/' ? fs::path("Z:" + std::string(path)) : fs::path(path);
}

TEST_F(InWorkingDirectory, BatchRunByCmd) {
    if (GetOEMCP() != 866)
        GTEST_SKIP() << "the OEM code page is " << GetOEMCP() << ", not 866 (LANG=ru_RU.UTF-8 under Wine)";
    const auto server = ferrow::test::ServerAddress::fromEnvironment();
    if (!server)
        GTEST_SKIP() << "PGHOST is not set: no PostgreSQL to create the tables in";
    ferrow::test::TestDatabase database(*server, "SELECT 1");

    const fs::path client = m_dir / u8"Клиент %PATH%";
    const fs::path work = m_dir / u8"Установка 100%";
    fs::create_directories(client);
    fs::create_directories(work);
    fs::copy_file(builtPath(FERROW_PSQL_STANDIN), client / "psql.exe");
    // With the client library beside it, as in PostgreSQL's own bin folder: the stand-in, like the
    // programs, loads it from nowhere else.
    for (const auto& entry : fs::directory_iterator(builtPath(FERROW_PSQL_STANDIN).parent_path()))
        if (entry.path().extension() == ".dll")
            fs::copy_file(entry.path(), client / entry.path().filename());
    for (const char* sql : {"Users.sql", "Values.sql"})
        fs::copy_file(builtPath(BASEWRIGHT_SQL_DIR) / sql, work / sql);
    const fs::path record = m_dir / "record.txt";
    SetEnvironmentVariableW(L"FERROW_PSQL_RECORD", record.wstring().c_str());
    SetEnvironmentVariableW(L"PGDATABASE", wide(database.name()).c_str());

    fs::current_path(work);
    // The client path is passed as UTF-8 text; the user is the server's configured user.
    BatchScript::write(Flavour::WindowsBatch, utf8(client), server->user);
    fs::current_path(m_dir);
    const std::string script = readBytes(work / "Base.bat");
    // "Установка" in the console's code page 866, in which cmd reads it, the "%" doubled.
    EXPECT_NE(script.find("\x93\xE1\xE2\xA0\xAD\xAE\xA2\xAA\xA0 100%%\\Users.sql\"\r\n"), std::string::npos)
        << script;

    // cmd /c runs the script in the working folder and ends with the script's exit code.
    EXPECT_EQ(runIn(work, L"cmd /c Base.bat"), 0u);
    // Passing nullptr removes each variable again.
    SetEnvironmentVariableW(L"FERROW_PSQL_RECORD", nullptr);
    SetEnvironmentVariableW(L"PGDATABASE", nullptr);

    // cd\ puts the console at the root of the working folder's drive before each command.
    const std::string root = utf8(work.root_path());
    const std::string expected = "cwd=" + root + "\n-U\n" + server->user + "\n-f\n" +
                                 utf8(work / "Users.sql") + "\ncwd=" + root + "\n-U\n" + server->user +
                                 "\n-f\n" + utf8(work / "Values.sql") + "\n";
    EXPECT_EQ(readBytes(record), expected);
    // The check expects exactly one row holding "t", meaning both tables exist.
    EXPECT_EQ(database.column("SELECT to_regclass('public.users') IS NOT NULL AND "
                              "to_regclass('public.value') IS NOT NULL"),
              std::vector<std::string>{"t"});
}

#endif

} // namespace
