#pragma once

#include <functional>
#include <string>
#include <vector>

namespace ferrow {

// ferrowd under Windows' service control manager, through its own API: registering and removing
// the service (manual start), running as one (stop and shutdown end the run as Ctrl+C does), and
// a console's close, log-off and shutdown events, which Ctrl+C's signal handling does not see.
// Elsewhere every function reports that there is no such thing.
namespace WindowsService {

inline constexpr const char* kName = "ferrowd";

// Registers this executable as the service, started by hand, to run in `folder` with `arguments`
// added to its command line. Throws std::runtime_error with the system's reason.
void install(const std::string& folder, const std::vector<std::string>& arguments);
void remove();

// Hands the process to the service control manager; `body` is the service's run and returns the
// exit code reported to it. `running` tells the manager the service is up; `onStop` is what a
// stop or shutdown request calls, with the line that says which it was. Throws when the process
// was not started by the manager.
struct Control {
    using Stop = std::function<void(const std::string& why)>;
    std::function<void()> running;
    std::function<void(Stop)> onStop;
};
int run(const std::function<int(Control&)>& body);

// In a console: on close, log-off or shutdown, calls `stop` and keeps the process alive until
// `finished()` is called (or the system's own time limit ends it). An empty `stop` withdraws it,
// before what it stops goes away.
void onConsoleEnd(std::function<void()> stop);
void finished();

} // namespace WindowsService

} // namespace ferrow
