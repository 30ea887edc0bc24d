#include "ScriptLauncher.h"

#include "Platform.h"
#include "UnitOpenURLinBrowers.h"

#ifndef _WIN32
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <iostream>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <QString>

#include <stdexcept>
#include <vector>

namespace ferrow {

namespace {
ScriptLauncher::Starter& starter() {
    static ScriptLauncher::Starter s;
    return s;
}

#ifndef _WIN32
std::string findOnPath(const std::string& program) {
    const char* pathVar = std::getenv("PATH");
    const std::string path = pathVar ? pathVar : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos)
            end = path.size();
        const std::string dir = end > start ? path.substr(start, end - start) : ".";
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    return {};
}

// What became of one start, as the intermediate process saw it within the grace time.
struct Outcome {
    int startErrno = 0;  // fork or exec failed with this error
    bool ended = false;  // ended within the grace time ...
    int waitStatus = 0;  // ... with this status
};

// Only async-signal-safe calls between fork and exec: the program has threads of its own.
void writeTagged(int fd, char tag, int value) {
    char text[24];
    char* end = text + sizeof text;
    char* p = end;
    unsigned v = static_cast<unsigned>(value);
    do {
        *--p = char('0' + v % 10);
        v /= 10;
    } while (v != 0 && p > text + 1);
    *--p = tag;
    [[maybe_unused]] const auto written = ::write(fd, p, std::size_t(end - p));
}

// Runs argv in a new session, as a grandchild that init adopts, so the program neither waits
// for it nor leaves a zombie, and closing the program's own terminal does not end the script.
// The intermediate process watches the grandchild for the grace time and reports through a
// close-on-exec pipe, which also carries a failed exec's error.
Outcome startDetached(const std::vector<std::string>& args, std::chrono::milliseconds grace) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return {errno};
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return {error};
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0) {
            // The script reads nothing from the program's input.
            const int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0) {
                ::dup2(devNull, 0);
                if (devNull != 0)
                    ::close(devNull);
            }
            ::execvp(argv[0], argv.data());
            writeTagged(report[1], 'E', errno);
            ::_exit(127);
        }
        if (grandchild < 0) {
            writeTagged(report[1], 'E', errno);
            ::_exit(0);
        }
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + grace.count();
        for (;;) {
            int status = 0;
            if (::waitpid(grandchild, &status, WNOHANG) == grandchild) {
                writeTagged(report[1], 'X', status);
                break;
            }
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec * 1000LL + now.tv_nsec / 1000000 >= deadline) {
                writeTagged(report[1], 'R', 0);
                break;
            }
            const timespec tick{0, 10 * 1000 * 1000};
            ::nanosleep(&tick, nullptr);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, std::size_t(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    ::close(report[0]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }

    // A failed exec's report can follow the watcher's "still running" when the grace is short,
    // but always precedes its "ended", so an error anywhere in the text wins.
    Outcome outcome;
    if (const auto e = text.find('E'); e != std::string::npos)
        outcome.startErrno = std::atoi(text.c_str() + e + 1);
    else if (text.empty())
        outcome.startErrno = ECHILD; // the watcher died without a word
    else if (text.front() == 'X') {
        outcome.ended = true;
        outcome.waitStatus = std::atoi(text.c_str() + 1);
    }
    return outcome;
}

std::string describe(const Outcome& o) {
    if (o.startErrno != 0)
        return std::strerror(o.startErrno);
    if (WIFSIGNALED(o.waitStatus))
        return "ended by signal " + std::to_string(WTERMSIG(o.waitStatus));
    return "ended at once with status " + std::to_string(WEXITSTATUS(o.waitStatus));
}
#endif
} // namespace

void ScriptLauncher::setStarter(Starter s) {
    starter() = std::move(s);
}

#ifndef _WIN32
std::vector<std::string> ScriptLauncher::terminalCommand(const std::string& scriptPath) {
    const auto all = attempts(scriptPath);
    return all.front().mustStayUp ? all.front().command : std::vector<std::string>{};
}

std::vector<ScriptLauncher::Attempt> ScriptLauncher::attempts(const std::string& scriptPath) {
    std::vector<Attempt> result;
    const Attempt plain{{"/bin/sh", scriptPath}, false};
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland))
        return {plain};
    // Each terminal's own way of saying "run this command".
    struct Terminal {
        const char* program;
        std::vector<std::string> runOption;
    };
    const Terminal terminals[] = {{"x-terminal-emulator", {"-e"}},
                                  {"gnome-terminal", {"--"}},
                                  {"konsole", {"-e"}},
                                  {"xfce4-terminal", {"-x"}},
                                  {"xterm", {"-e"}}};
    for (const auto& t : terminals) {
        const std::string program = findOnPath(t.program);
        if (program.empty())
            continue;
        std::vector<std::string> command{program};
        command.insert(command.end(), t.runOption.begin(), t.runOption.end());
        command.insert(command.end(), {"/bin/sh", scriptPath});
        result.push_back({std::move(command), true});
    }
    result.push_back(plain);
    return result;
}

void ScriptLauncher::startFirstThatRuns(const std::vector<Attempt>& attempts, std::chrono::milliseconds grace) {
    std::string lastFailure = "nothing to start";
    for (const auto& attempt : attempts) {
        const Outcome outcome = startDetached(attempt.command, attempt.mustStayUp ? grace : std::chrono::milliseconds(0));
        const bool started = outcome.startErrno == 0;
        const bool endedBadly = outcome.ended && !(WIFEXITED(outcome.waitStatus) && WEXITSTATUS(outcome.waitStatus) == 0);
        if (started && !(attempt.mustStayUp && endedBadly))
            return;
        lastFailure = describe(outcome);
        // The operator sees only the last failure; the terminal's fate goes to the program's output.
        std::cerr << "Basewright: " << attempt.command.front() << ": " << lastFailure << std::endl;
    }
    const std::string script = attempts.empty() ? std::string() : attempts.back().command.back();
    throw std::runtime_error("Не удалось запустить скрипт " + script + ": " + lastFailure);
}
#endif

void ScriptLauncher::start(const std::string& scriptName) {
    if (starter()) {
        starter()(scriptName);
        return;
    }
#ifdef _WIN32
    TBrowser browser;
    browser.OpenURL(QString::fromStdString(scriptName));
#else
    // A terminal may start in another directory: give it the script's full path.
    std::string path = scriptName;
    if (path.empty() || path.front() != '/')
        path = Platform::currentDirectory() + "/" + path;
    startFirstThatRuns(attempts(path), kGrace);
#endif
}

} // namespace ferrow
