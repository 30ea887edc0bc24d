#pragma once

#include <memory>
#include <string>

namespace ferrow {

// Watches the machine's own IPv4 address: while active it looks the address up about twice a
// second (the same rule as Platform::localIPv4) and keeps the latest answer in CurrentIP.
// Safe to use from any thread.
class IpWatch {
public:
    IpWatch();
    ~IpWatch(); // stops the checks and waits for a check in progress

    IpWatch(const IpWatch&) = delete;
    IpWatch& operator=(const IpWatch&) = delete;

    void setActive(bool active);
    bool Active() const;
    // The address found by the most recent check; empty text before the first one. Keeps its
    // last value while the watcher is off.
    std::string CurrentIP() const;

    static constexpr int IntervalMs = 500;

private:
    struct Impl;
    std::shared_ptr<Impl> m_impl;
};

} // namespace ferrow
