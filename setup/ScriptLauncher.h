#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ferrow {

// Starts the written script and never waits for it. On Windows the shell opens Base.bat through
// the link opener, which gives it a console of its own. Elsewhere the script runs in a terminal
// window of its own when there is a desktop with a terminal that really starts, otherwise
// detached in the background, its output going wherever the program's own goes.
class ScriptLauncher {
public:
    // Tests capture the start here instead of opening a terminal; empty restores the real one.
    using Starter = std::function<void(const std::string& scriptName)>;
    static void setStarter(Starter starter);

    // scriptName is relative to the working directory ("Base.bat", "Base.sh"). Throws, with the
    // text the operator reads, when the script could not be started at all.
    static void start(const std::string& scriptName);

#ifndef _WIN32
    // The terminal command line that would show the script, or empty when there is no desktop or
    // no terminal: the first of x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal and
    // xterm found on the PATH.
    static std::vector<std::string> terminalCommand(const std::string& scriptPath);

    // One way of running the script. A terminal must still be running, or have handed the
    // script on and ended with status 0, once the grace time is over; the plain shell only has
    // to start, since the script's own quick failure (psql refusing) is still a run.
    struct Attempt {
        std::vector<std::string> command;
        bool mustStayUp = true;
    };

    // Every terminal found on the PATH in the order above (none without a desktop), then the
    // script under /bin/sh without a terminal.
    static std::vector<Attempt> attempts(const std::string& scriptPath);

    // Starts the attempts in turn, detached, until one runs; a terminal that cannot be executed
    // or dies within the grace time hands over to the next. Throws when none runs.
    static void startFirstThatRuns(const std::vector<Attempt>& attempts, std::chrono::milliseconds grace);

    // How long a terminal has to show that it came up.
    static constexpr std::chrono::milliseconds kGrace{1000};
#endif
};

} // namespace ferrow
