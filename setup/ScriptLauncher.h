#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ferrow {

// Starts the written script and never waits for it. On Windows the shell opens Base.bat through
// the link opener, which gives it a console of its own. Elsewhere the script runs in a terminal
// window of its own when there is a desktop with a terminal, otherwise detached in the
// background, its output going wherever the program's own goes.
class ScriptLauncher {
public:
    // Tests capture the start here instead of opening a terminal; empty restores the real one.
    using Starter = std::function<void(const std::string& scriptName)>;
    static void setStarter(Starter starter);

    // scriptName is relative to the working directory ("Base.bat", "Base.sh").
    static void start(const std::string& scriptName);

#ifndef _WIN32
    // The terminal command line that would show the script, or empty when there is no desktop or
    // no terminal: the first of x-terminal-emulator, gnome-terminal, konsole, xfce4-terminal and
    // xterm found on the PATH.
    static std::vector<std::string> terminalCommand(const std::string& scriptPath);
#endif
};

} // namespace ferrow
