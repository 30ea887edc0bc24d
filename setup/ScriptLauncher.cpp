#include "ScriptLauncher.h"

#include "Platform.h"
#include "UnitOpenURLinBrowers.h"

#ifndef _WIN32
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <QString>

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

// Runs argv in a new session, as a grandchild that init adopts, so the program neither waits
// for it nor leaves a zombie, and closing the program's own terminal does not end the script.
void startDetached(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    const pid_t child = ::fork();
    if (child == 0) {
        ::setsid();
        if (::fork() == 0) {
            // The script reads nothing from the program's input.
            const int devNull = ::open("/dev/null", O_RDONLY);
            if (devNull >= 0) {
                ::dup2(devNull, 0);
                if (devNull != 0)
                    ::close(devNull);
            }
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
        ::_exit(0);
    }
    if (child > 0)
        ::waitpid(child, nullptr, 0);
}
#endif
} // namespace

void ScriptLauncher::setStarter(Starter s) {
    starter() = std::move(s);
}

#ifndef _WIN32
std::vector<std::string> ScriptLauncher::terminalCommand(const std::string& scriptPath) {
    const char* x11 = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if ((!x11 || !*x11) && (!wayland || !*wayland))
        return {};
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
        return command;
    }
    return {};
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
    auto command = terminalCommand(path);
    if (command.empty())
        command = {"/bin/sh", path};
    startDetached(command);
#endif
}

} // namespace ferrow
