#pragma once

#include <chrono>
#include <string>

namespace ferrow {

// The service manager's notify protocol (systemd's sd_notify): READY once the program serves,
// WATCHDOG pings from the loop that would hang, STATUS and STOPPING. Does nothing where there is
// no manager to tell (no NOTIFY_SOCKET, or a build without libsystemd, such as Windows).
class ServiceNotifier {
public:
    ServiceNotifier();

    void ready(const std::string& status);
    void status(const std::string& status);
    void stopping();
    void ping();
    // How often to ping: half the manager's watchdog time; zero when no watchdog is set.
    std::chrono::microseconds pingInterval() const { return m_pingInterval; }

private:
    std::chrono::microseconds m_pingInterval{0};
};

} // namespace ferrow
