// The launcher on a desktop whose terminals may be broken: stand-in terminals on the PATH that
// abort at once, cannot be executed, or work and record that they ran the script.
#include "ScriptLauncher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using ferrow::ScriptLauncher;

namespace {

std::string readAll(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeExecutable(const fs::path& p, const std::string& text) {
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
}

// Restores one environment variable on every way out of a test.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : m_name(name) {
        if (const char* v = std::getenv(name))
            m_old = v;
    }
    ~EnvGuard() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }

private:
    const char* m_name;
    std::optional<std::string> m_old;
};

class ScriptLauncherTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/ferrow-launcher-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_bin = m_dir / "bin";
        fs::create_directory(m_bin);
        m_marker = m_dir / "ran";
        m_script = m_dir / "Base.sh";
        std::ofstream(m_script) << "echo ran > '" << m_marker.string() << "'\n";
        ScriptLauncher::setStarter({});
        ::setenv("DISPLAY", ":99", 1);
        ::unsetenv("WAYLAND_DISPLAY");
        // Only the stand-ins are terminals; the working one finds sh itself.
        ::setenv("PATH", m_bin.c_str(), 1);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }

    // The terminal of a desktop whose font is missing: it aborts before showing anything.
    void addAbortingTerminal(const char* name) {
        writeExecutable(m_bin / name, "#!/bin/sh\necho \"$0\" >> '" + (m_dir / "tried").string() + "'\nexit 134\n");
    }
    // Installed, but its interpreter is gone, so exec itself fails.
    void addUnstartableTerminal(const char* name) { writeExecutable(m_bin / name, "#!/nonexistent/interpreter\n"); }
    // Runs what follows its option, as a real terminal would in its window.
    void addWorkingTerminal(const char* name) {
        writeExecutable(m_bin / name, "#!/bin/sh\necho \"$0\" >> '" + (m_dir / "tried").string() +
                                          "'\nshift\nexec \"$@\"\n");
    }

    bool scriptRan() const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (readAll(m_marker) == "ran\n")
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string tried() const { return readAll(m_dir / "tried"); }

    fs::path m_dir, m_bin, m_marker, m_script;
    EnvGuard m_path{"PATH"}, m_display{"DISPLAY"}, m_wayland{"WAYLAND_DISPLAY"};
};

} // namespace

TEST_F(ScriptLauncherTest, BrokenTerminalsHandOverToTheNextThatWorks) {
    addAbortingTerminal("x-terminal-emulator");
    addUnstartableTerminal("gnome-terminal");
    addWorkingTerminal("xterm");

    ASSERT_NO_THROW(ScriptLauncher::start(m_script.string()));

    EXPECT_TRUE(scriptRan());
    EXPECT_EQ(tried(), (m_bin / "x-terminal-emulator").string() + "\n" + (m_bin / "xterm").string() + "\n");
}

TEST_F(ScriptLauncherTest, WithoutAWorkingTerminalTheScriptRunsWithoutOne) {
    addAbortingTerminal("x-terminal-emulator");
    addUnstartableTerminal("konsole");

    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_THROW(ScriptLauncher::start(m_script.string()));

    EXPECT_TRUE(scriptRan());
    EXPECT_EQ(tried(), (m_bin / "x-terminal-emulator").string() + "\n");
    // Dead terminals are noticed as they die: waiting out the grace time for each of the two
    // would take twice that (the bound leaves a busy machine all but that much).
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2 * ScriptLauncher::kGrace);
}

TEST_F(ScriptLauncherTest, ATerminalStillOpenAfterTheGraceTimeIsTaken) {
    // A real terminal stays open after its script; with no other attempt, refusing it would throw.
    writeExecutable(m_bin / "xterm", "#!/bin/sh\nshift\n\"$@\"\nexec /bin/sleep 5 >/dev/null 2>&1\n");
    const std::vector<ScriptLauncher::Attempt> onlyTheTerminal{
        {{(m_bin / "xterm").string(), "-e", "/bin/sh", m_script.string()}, true}};

    ASSERT_NO_THROW(ScriptLauncher::startFirstThatRuns(onlyTheTerminal, std::chrono::milliseconds(300)));

    EXPECT_TRUE(scriptRan());
}

TEST_F(ScriptLauncherTest, NothingThatRunsIsReportedWithTheScriptsName) {
    addAbortingTerminal("x-terminal-emulator");
    const std::vector<ScriptLauncher::Attempt> attempts{
        {{(m_bin / "x-terminal-emulator").string(), "-e", "/bin/sh", m_script.string()}, true},
        {{(m_bin / "missing-terminal").string(), "-e", "/bin/sh", m_script.string()}, true},
        {{"/nonexistent/sh", m_script.string()}, false}};

    try {
        ScriptLauncher::startFirstThatRuns(attempts, ScriptLauncher::kGrace);
        FAIL() << "no attempt can run, yet nothing was reported";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Не удалось запустить скрипт " + m_script.string() + ": No such file or directory");
    }
    EXPECT_EQ(tried(), (m_bin / "x-terminal-emulator").string() + "\n");
    EXPECT_FALSE(fs::exists(m_marker));
}
