#include "CodePage.h"
#include "UnitINIFile.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <array>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using ferrow::TSettingsINIFile;

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeAll(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

fs::path makeScratchDirectory() {
    std::random_device rd;
    for (;;) {
        auto dir = fs::temp_directory_path() / ("ferrow-settings-" + std::to_string(rd()));
        if (fs::create_directory(dir))
            return dir;
    }
}

// Every test runs in a working directory of its own, as the program finds Settings.ini there.
class SettingsFile : public testing::Test {
protected:
    void SetUp() override {
        m_previous = fs::current_path();
        m_dir = makeScratchDirectory();
        fs::current_path(m_dir);
    }
    void TearDown() override {
        fs::current_path(m_previous);
        std::error_code ec;
        fs::permissions(m_dir, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(m_dir, ec);
    }
    fs::path settingsPath() const { return m_dir / "Settings.ini"; }
    std::string expectedError() const { return "Unable to write to " + settingsPath().string(); }

    fs::path m_previous;
    fs::path m_dir;
};

TEST_F(SettingsFile, PathIsWorkingDirectoryAtCreationAndNothingIsCreated) {
    TSettingsINIFile settings("Settings");
    EXPECT_EQ(settings.fileName(), settingsPath().string());
    EXPECT_TRUE(entries(m_dir).empty());

    // A later change of the working directory does not move the file.
    fs::create_directory(m_dir / "elsewhere");
    fs::current_path(m_dir / "elsewhere");
    settings.WriteString("THEMES", "Selected", "Dark");
    EXPECT_EQ(readAll(settingsPath()), "[THEMES]\r\nSelected=Dark\r\n");
    EXPECT_TRUE(entries(m_dir / "elsewhere").empty());
}

TEST_F(SettingsFile, NoFileGivesEveryDefaultAndCreatesNothing) {
    const TSettingsINIFile settings("Settings");
    EXPECT_EQ(settings.ReadString("THEMES", "Selected", "Light"), "Light");
    EXPECT_EQ(settings.ReadInteger("FORM", "Width", 640), 640);
    EXPECT_EQ(settings.ReadInteger("FORM", "Height", 480), 480);
    EXPECT_EQ(settings.ReadString("TCP_IP", "IP", "127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(settings.ReadInteger("TCP_PORT", "Port", 7), 7);
    EXPECT_EQ(settings.ReadString("BASE", "NameDataBase", "postgres"), "postgres");
    EXPECT_EQ(settings.ReadString("BASE", "AddressBase", "localhost"), "localhost");
    EXPECT_EQ(settings.ReadString("BASE", "PortBase", "5432"), "5432");
    EXPECT_TRUE(entries(m_dir).empty());
}

TEST_F(SettingsFile, ReadsTheStartUpKeys) {
    writeAll(settingsPath(), "[themes]\r\nselected=dark\r\n"
                             "[FORM]\r\nWidth=\r\nHeight=0x300\r\n"
                             "[TCP_IP]\r\nIP=\r\n"
                             "[TCP_PORT]\r\nPort=abc\r\n"
                             "[BASE]\r\nNameDataBase=  \"my base\"  \r\nPortBase=0x10\r\n");
    const TSettingsINIFile settings("Settings");
    // Names ignore letter case; the value keeps its own.
    EXPECT_EQ(settings.ReadString("THEMES", "Selected", "Light"), "dark");
    // An empty integer falls back to the default, an empty text does not.
    EXPECT_EQ(settings.ReadInteger("FORM", "Width", 640), 640);
    EXPECT_EQ(settings.ReadString("TCP_IP", "IP", "127.0.0.1"), "");
    EXPECT_EQ(settings.ReadInteger("FORM", "Height", 480), 768);
    EXPECT_EQ(settings.ReadInteger("TCP_PORT", "Port", 7), 7);
    EXPECT_EQ(settings.ReadString("BASE", "NameDataBase", "postgres"), "my base");
    EXPECT_EQ(settings.ReadString("BASE", "PortBase", "5432"), "0x10");
    EXPECT_EQ(settings.ReadString("BASE", "AddressBase", "localhost"), "localhost");
}

TEST_F(SettingsFile, FirstCloseOfNetworkDialogAppendsAddressThenPort) {
    writeAll(settingsPath(), "[THEMES]\r\nSelected=Dark\r\n");
    {
        TSettingsINIFile settings("Settings");
        settings.WriteString("TCP_IP", "IP", "192.168.0.10");
        settings.WriteInteger("TCP_PORT", "Port", 8080);
    }
    EXPECT_EQ(readAll(settingsPath()),
              "[THEMES]\r\nSelected=Dark\r\n[TCP_IP]\r\nIP=192.168.0.10\r\n[TCP_PORT]\r\nPort=8080\r\n");
    const TSettingsINIFile settings("Settings");
    EXPECT_EQ(settings.ReadInteger("TCP_PORT", "Port", 7), 8080);
}

TEST_F(SettingsFile, IntegersWrittenInDecimal) {
    TSettingsINIFile settings("Settings");
    settings.WriteInteger("FORM", "Width", -5);
    settings.WriteInteger("FORM", "Height", INT32_MIN);
    EXPECT_EQ(readAll(settingsPath()), "[FORM]\r\nWidth=-5\r\nHeight=-2147483648\r\n");
    EXPECT_EQ(settings.ReadInteger("FORM", "Height", 0), INT32_MIN);
}

TEST_F(SettingsFile, CyrillicAndBlanksRoundTrip) {
    if (!ferrow::CodePage::isUtf8())
        GTEST_SKIP() << "the locale's character set is " << ferrow::CodePage::name() << ", not UTF-8";
    TSettingsINIFile settings("Settings");
    settings.WriteString("BASE", "NameDataBase", "  База данных №1 ");
    EXPECT_EQ(readAll(settingsPath()), "[BASE]\r\nNameDataBase=  База данных №1 \r\n");
    EXPECT_EQ(settings.ReadString("BASE", "NameDataBase", "postgres"), "База данных №1");
}

// Switches the process to another locale for one test and back.
class LocaleScope {
public:
    explicit LocaleScope(const char* name) : m_previous(std::setlocale(LC_ALL, nullptr)) {
        std::setlocale(LC_ALL, name);
    }
    ~LocaleScope() { std::setlocale(LC_ALL, m_previous.c_str()); }

private:
    std::string m_previous;
};

// A file the program creates is in the system code page, not always UTF-8: under a locale whose
// character set is ASCII, what it cannot hold becomes its replacement character.
TEST_F(SettingsFile, NewFileIsInSystemCodePage) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows takes its code page from the system, not the C locale: "
                    "AnsiCodePageFileReadsBack covers it";
#endif
    LocaleScope ascii("C");
    ASSERT_FALSE(ferrow::CodePage::isUtf8());
    TSettingsINIFile settings("Settings");
    settings.WriteString("BASE", "NameDataBase", "Баз a");
    EXPECT_EQ(readAll(settingsPath()), "[BASE]\r\nNameDataBase=??? a\r\n");
    EXPECT_EQ(settings.ReadString("BASE", "NameDataBase", ""), "??? a");
}

TEST_F(SettingsFile, Utf16FileIsExtendedAsUtf16) {
    const std::string before("\xFF\xFE[\0A\0]\0\r\0\n\0", 12);
    writeAll(settingsPath(), before);
    TSettingsINIFile settings("Settings");
    settings.WriteString("BASE", "NameDataBase", "Ж");
    EXPECT_EQ(
        readAll(settingsPath()),
        before +
            std::string("[\0B\0A\0S\0E\0]\0\r\0\n\0N\0a\0m\0e\0D\0a\0t\0a\0B\0a\0s\0e\0=\0\x16\x04\r\0\n\0",
                        48));
    EXPECT_EQ(settings.ReadString("BASE", "NameDataBase", ""), "Ж");
}

TEST_F(SettingsFile, WriteKeepsModeAndLeavesNoTemporaryFile) {
    writeAll(settingsPath(), "[A]\r\nX=1\r\n");
    fs::permissions(settingsPath(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    TSettingsINIFile settings("Settings");
    settings.WriteString("A", "X", "2");
    EXPECT_EQ(readAll(settingsPath()), "[A]\r\nX=2\r\n");
#ifndef _WIN32 // Windows keeps no group bits, only the read-only attribute
    EXPECT_EQ(fs::status(settingsPath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
    EXPECT_EQ(entries(m_dir), std::vector<std::string>{"Settings.ini"});
}

TEST_F(SettingsFile, WriteGoesThroughSymbolicLink) {
#ifdef _WIN32
    GTEST_SKIP() << "symbolic links need a privilege on Windows that a program does not have";
#endif
    writeAll(m_dir / "shared.ini", "[A]\r\nX=1\r\n");
    fs::create_symlink("shared.ini", settingsPath());
    TSettingsINIFile settings("Settings");
    settings.WriteString("A", "Y", "2");
    EXPECT_TRUE(fs::is_symlink(settingsPath()));
    EXPECT_EQ(readAll(m_dir / "shared.ini"), "[A]\r\nX=1\r\nY=2\r\n");
}

// ---- Failed writes -----------------------------------------------------------------------------

// Everything under a directory, names and file contents, to show that a failed write changed
// nothing.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir))
        return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(e.path(), dir).generic_string() +
                      (e.is_directory() ? "/" : " = " + readAll(e.path())));
    std::sort(out.begin(), out.end());
    return out;
}

// What an obstacle leaves for the write: the settings object, the file it must fail to write,
// and a reason to skip where the obstacle cannot be made.
struct Spoiled {
    std::unique_ptr<TSettingsINIFile> settings;
    fs::path file;
    std::string skip;
};
using Undo = std::vector<std::function<void()>>;

struct WriteObstacle {
    const char* name;
    // Makes the obstacle in the scratch working directory and the settings object beside it;
    // whatever must be undone before the directory can be removed goes into `undo`.
    Spoiled (*spoil)(const fs::path& dir, Undo& undo);
};

void PrintTo(const WriteObstacle& c, std::ostream* os) {
    *os << c.name;
}

class SettingsWriteFailure : public SettingsFile, public testing::WithParamInterface<WriteObstacle> {
protected:
    void TearDown() override {
        for (const auto& step : m_undo)
            step();
        SettingsFile::TearDown();
    }
    Undo m_undo;
};

// The write raises "Unable to write to" and the file's path, leaves every file and directory as
// it was, and the object reads on as before.
TEST_P(SettingsWriteFailure, RaisesTheErrorAndChangesNothing) {
    Spoiled spoiled = GetParam().spoil(m_dir, m_undo);
    if (!spoiled.skip.empty())
        GTEST_SKIP() << spoiled.skip;
    const std::vector<std::string> before = tree(m_dir);
    EXPECT_EQ(spoiled.settings->ReadString("THEMES", "Selected", "Light"), "Light");
    try {
        spoiled.settings->WriteString("THEMES", "Selected", "Dark");
        FAIL() << "the write succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + spoiled.file.string());
    }
    EXPECT_EQ(tree(m_dir), before);
    EXPECT_EQ(spoiled.settings->ReadString("THEMES", "Selected", "Light"), "Light");
}

const WriteObstacle kWriteObstacles[] = {
    // Settings.ini taken by a directory: neither written into nor replaced.
    {"SettingsIsDirectory",
     [](const fs::path& dir, Undo&) {
         fs::create_directory(dir / "Settings.ini");
         writeAll(dir / "Settings.ini" / "inside", "x");
         return Spoiled{std::make_unique<TSettingsINIFile>("Settings"), dir / "Settings.ini", {}};
     }},
    // The working directory vanished after the object was created: nothing to write into.
    {"WorkingDirectoryRemoved",
     [](const fs::path& dir, Undo&) {
         fs::create_directory(dir / "gone");
         fs::current_path(dir / "gone");
         auto settings = std::make_unique<TSettingsINIFile>("Settings");
         fs::current_path(dir);
         fs::remove(dir / "gone");
         return Spoiled{std::move(settings), dir / "gone" / "Settings.ini", {}};
     }},
    // Root may write any file whatever its permission bits, but not an immutable one.
    {"ImmutableFile",
     [](const fs::path& dir, Undo& undo) {
#ifdef _WIN32
         (void)dir, (void)undo;
         return Spoiled{nullptr, {}, "chattr is Linux's; ReadOnlyAttributeRaisesError is the Windows case"};
#else
         writeAll(dir / "Settings.ini", "[THEMES]\nSelected=Light\n");
         const std::string path = (dir / "Settings.ini").string();
         if (std::system(("chattr +i '" + path + "' 2>/dev/null").c_str()) != 0)
             return Spoiled{
                 nullptr, {}, "chattr +i is not available here (needs root and a file system with the flag)"};
         undo.push_back(
             [path] { [[maybe_unused]] int rc = std::system(("chattr -i '" + path + "'").c_str()); });
         return Spoiled{std::make_unique<TSettingsINIFile>("Settings"), dir / "Settings.ini", {}};
#endif
     }},
};

INSTANTIATE_TEST_SUITE_P(WriteObstacles, SettingsWriteFailure, testing::ValuesIn(kWriteObstacles),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Permissions, as an unprivileged user ------------------------------------------------------

struct PermissionCase {
    std::string name;
    fs::perms directoryMode;
    fs::perms fileMode;
    bool writes;
};

void PrintTo(const PermissionCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsFilePermissions : public SettingsFile, public testing::WithParamInterface<PermissionCase> {};

// Runs the write in a helper process: as "nobody" when the tests run as root, since root ignores
// permission bits, otherwise as the current user.
TEST_P(SettingsFilePermissions, WriteAsUnprivilegedUser) {
#ifdef _WIN32
    GTEST_SKIP() << "POSIX permission bits and runuser; ReadOnlyAttributeRaisesError is the Windows case";
#else
    const PermissionCase& c = GetParam();
    const bool root = ::geteuid() == 0;
    if (root && std::system("command -v runuser >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "running as root without runuser: cannot drop privileges to test permissions";

    // The helper lives in the scratch directory, so that an unprivileged user may run it
    // wherever the build tree is.
    fs::create_directory(m_dir / "bin");
    fs::copy_file(FERROW_SETTINGS_WRITE_HELPER, m_dir / "bin" / "helper");
    fs::permissions(m_dir, fs::perms::all);
    fs::permissions(m_dir / "bin", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    const fs::path work = m_dir / "work";
    fs::create_directory(work);
    const std::string content = "[THEMES]\r\nSelected=Light\r\n";
    writeAll(work / "Settings.ini", content);
    fs::permissions(work / "Settings.ini", c.fileMode);
    fs::permissions(work, c.directoryMode);

    const std::string command = std::string(root ? "runuser -u nobody -- " : "") + "'" +
                                (m_dir / "bin" / "helper").string() + "' '" + work.string() +
                                "' THEMES Selected Dark 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe))
        output += buf.data();
    const int status = ::pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << output;
    fs::permissions(work, fs::perms::owner_all, fs::perm_options::add);

    if (c.writes) {
        EXPECT_EQ(WEXITSTATUS(status), 0) << output;
        EXPECT_EQ(readAll(work / "Settings.ini"), "[THEMES]\r\nSelected=Dark\r\n");
    } else {
        EXPECT_EQ(WEXITSTATUS(status), 3) << output;
        EXPECT_EQ(output, "Unable to write to " + (work / "Settings.ini").string());
        EXPECT_EQ(readAll(work / "Settings.ini"), content);
    }
    EXPECT_EQ(entries(work), std::vector<std::string>{"Settings.ini"});
#endif
}

constexpr auto rw = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                    fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;
constexpr auto readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
constexpr auto openDirectory = fs::perms::all;
constexpr auto closedDirectory =
    readOnly | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

INSTANTIATE_TEST_SUITE_P(Table, SettingsFilePermissions,
                         testing::Values(
                             // Shows that the helper can write at all, so that the failures below
                             // come from the permissions alone.
                             PermissionCase{"WritableFileAndDirectory", openDirectory, rw, true},
                             PermissionCase{"ReadOnlyFile", openDirectory, readOnly, false},
                             PermissionCase{"ReadOnlyDirectory", closedDirectory, rw, false}),
                         [](const testing::TestParamInfo<PermissionCase>& info) { return info.param.name; });

// ---- Windows ------------------------------------------------------------------------------------
#ifdef _WIN32

// A Russian Windows (Wine with LANG=ru_RU.UTF-8) has the ANSI code page 1251: a file the program
// creates holds one byte per Cyrillic letter, and the value reads back unchanged.
TEST_F(SettingsFile, AnsiCodePageFileReadsBack) {
    if (GetACP() != 1251)
        GTEST_SKIP() << "the ANSI code page is " << GetACP() << ", not 1251";
    TSettingsINIFile settings("Settings");
    settings.WriteString("BASE", "NameDataBase", "База №1");
    EXPECT_EQ(readAll(settingsPath()), "[BASE]\r\nNameDataBase=\xC1\xE0\xE7\xE0 \xB9\x31\r\n");
    EXPECT_EQ(settings.ReadString("BASE", "NameDataBase", ""), "База №1");
    EXPECT_EQ(ferrow::CodePage::name(), "CP1251");
}

// The new content replaces the old file in one step (MoveFileExW): afterwards the name leads to
// another file than before, not to the old one rewritten in place.
TEST_F(SettingsFile, WriteReplacesTheFileAsAWhole) {
    writeAll(settingsPath(), "[A]\r\nX=1\r\n");
    const auto fileIndex = [this] {
        HANDLE h = CreateFileW(settingsPath().wstring().c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        GetFileInformationByHandle(h, &info);
        CloseHandle(h);
        return (std::uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    };
    const auto before = fileIndex();
    TSettingsINIFile settings("Settings");
    settings.WriteString("A", "X", "2");
    EXPECT_NE(fileIndex(), before);
    EXPECT_EQ(readAll(settingsPath()), "[A]\r\nX=2\r\n");
    EXPECT_EQ(entries(m_dir), std::vector<std::string>{"Settings.ini"});
}

// A file held open without sharing cannot be replaced: the write fails and the file stays.
TEST_F(SettingsFile, LockedFileRaisesErrorAndStaysUnchanged) {
    writeAll(settingsPath(), "[A]\r\nX=1\r\n");
    HANDLE locker = CreateFileW(settingsPath().wstring().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(locker, INVALID_HANDLE_VALUE);
    TSettingsINIFile settings("Settings");
    EXPECT_THROW(settings.WriteString("A", "X", "2"), std::runtime_error);
    CloseHandle(locker);
    EXPECT_EQ(readAll(settingsPath()), "[A]\r\nX=1\r\n");
    EXPECT_EQ(entries(m_dir), std::vector<std::string>{"Settings.ini"});
}

TEST_F(SettingsFile, ReadOnlyAttributeRaisesError) {
    const std::string content = "[THEMES]\r\nSelected=Light\r\n";
    writeAll(settingsPath(), content);
    ASSERT_TRUE(SetFileAttributesW(settingsPath().wstring().c_str(), FILE_ATTRIBUTE_READONLY));
    TSettingsINIFile settings("Settings");
    EXPECT_EQ(settings.ReadString("THEMES", "Selected", ""), "Light");
    try {
        settings.WriteString("THEMES", "Selected", "Dark");
        ADD_FAILURE() << "the write succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), expectedError());
    }
    SetFileAttributesW(settingsPath().wstring().c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(readAll(settingsPath()), content);
    EXPECT_EQ(entries(m_dir), std::vector<std::string>{"Settings.ini"});
}

#endif

} // namespace
