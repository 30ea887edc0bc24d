#include "IpWatch.h"

#include "Platform.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace ferrow {

// A thread of its own that sleeps on a condition between checks: the watcher then needs neither
// the UI's event loop nor the listener's threads, and switching it off wakes it at once.
struct IpWatch::Impl {
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool active = false;
    bool quitting = false;
    std::string currentIP;
    std::thread thread;

    void run() {
        std::unique_lock lock(mutex);
        while (!quitting) {
            if (!active) {
                wake.wait(lock, [this] { return active || quitting; });
                continue;
            }
            lock.unlock();
            std::string ip = Platform::localIPv4();
            lock.lock();
            if (active) // a check that ends after the switch-off does not count
                currentIP = std::move(ip);
            wake.wait_for(lock, std::chrono::milliseconds(IntervalMs),
                          [this] { return !active || quitting; });
        }
    }
};

IpWatch::IpWatch() : m_impl(std::make_shared<Impl>()) {
    m_impl->thread = std::thread([impl = m_impl] { impl->run(); });
}

IpWatch::~IpWatch() {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->quitting = true;
    }
    m_impl->wake.notify_all();
    m_impl->thread.join();
}

void IpWatch::setActive(bool active) {
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->active = active;
    }
    m_impl->wake.notify_all();
}

bool IpWatch::Active() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->active;
}

std::string IpWatch::CurrentIP() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->currentIP;
}

} // namespace ferrow
