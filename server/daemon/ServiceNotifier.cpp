/*
 * Each call sends its message over systemd's notify socket only in builds with
 * FERROW_HAVE_SYSTEMD; elsewhere the calls do nothing and pingInterval stays zero.
 */
#include "ServiceNotifier.h"

#ifdef FERROW_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace ferrow {

ServiceNotifier::ServiceNotifier() {
#ifdef FERROW_HAVE_SYSTEMD
    std::uint64_t usec = 0;
    // With a watchdog of 20 s, usec is 20000000 and the pings come every 10 s.
    if (sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        m_pingInterval = std::chrono::microseconds(usec / 2);
#endif
}

void ServiceNotifier::ready([[maybe_unused]] const std::string& status) {
#ifdef FERROW_HAVE_SYSTEMD
    sd_notifyf(0, "READY=1\nSTATUS=%s", status.c_str());
#endif
}

void ServiceNotifier::status([[maybe_unused]] const std::string& status) {
#ifdef FERROW_HAVE_SYSTEMD
    sd_notifyf(0, "STATUS=%s", status.c_str());
#endif
}

void ServiceNotifier::stopping() {
#ifdef FERROW_HAVE_SYSTEMD
    sd_notify(0, "STOPPING=1");
#endif
}

void ServiceNotifier::ping() {
#ifdef FERROW_HAVE_SYSTEMD
    sd_notify(0, "WATCHDOG=1");
#endif
}

} // namespace ferrow
