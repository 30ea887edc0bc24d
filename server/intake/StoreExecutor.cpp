#include "StoreExecutor.h"

#include "Platform.h"

#include <algorithm>

namespace ferrow {

namespace {

// A queue this deep held records that clients sent faster than the database took them; once
// they are stored, the memory they took goes back to the system.
constexpr std::size_t kDeepBacklog = 1024;

} // namespace

StoreExecutor::StoreExecutor() : m_thread([this] { run(); }) {}

StoreExecutor::~StoreExecutor() {
    stop(std::chrono::milliseconds(0), {});
}

void StoreExecutor::post(std::function<void()> job) {
    bool wake = false;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return; // dropped: a waiting caller learns it from the job's release
        m_jobs.push_back(std::move(job));
        m_deepestBacklog = std::max(m_deepestBacklog, m_jobs.size());
        wake = m_sleeping; // a busy thread finds the job by itself: spare the wake-up call
    }
    if (wake)
        m_wake.notify_one();
}

void StoreExecutor::postAt(std::chrono::steady_clock::time_point at, std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping || (m_timerJob && m_timerAt <= at))
            return;
        m_timerAt = at;
        m_timerJob = std::move(job);
    }
    m_wake.notify_one();
}

void StoreExecutor::waitIdle() {
    if (onExecutorThread())
        return;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
    }
    try {
        call([] {});
    } catch (const std::runtime_error&) {
        // dropped by a concurrent stop(): nothing is left to wait for
    }
}

bool StoreExecutor::onExecutorThread() const {
    return std::this_thread::get_id() == m_thread.get_id();
}

void StoreExecutor::run() {
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_sleeping = true;
        const auto ready = [&] { return !m_jobs.empty() || m_finish; };
        if (m_timerJob)
            m_wake.wait_until(lock, m_timerAt, ready);
        else
            m_wake.wait(lock, ready);
        m_sleeping = false;
        if (m_timerJob && !m_finish && std::chrono::steady_clock::now() >= m_timerAt) {
            m_jobs.push_back(std::move(m_timerJob));
            m_timerJob = nullptr;
        }
        if (m_jobs.empty()) {
            if (m_finish)
                return;
            continue;
        }
        std::function<void()> job = std::move(m_jobs.front());
        m_jobs.pop_front();
        m_running = true;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // a posted job's failure concerns that job alone
        }
        job = nullptr; // release what the job holds before reporting idle
        lock.lock();
        m_running = false;
        if (m_jobs.empty()) {
            m_idle.notify_all();
            if (m_deepestBacklog >= kDeepBacklog) {
                m_deepestBacklog = 0;
                lock.unlock();
                Platform::releaseFreeMemory();
                lock.lock();
            }
        }
    }
}

void StoreExecutor::stop(std::chrono::milliseconds grace, const std::function<void()>& interrupt) {
    if (!m_thread.joinable() || onExecutorThread())
        return;
    std::deque<std::function<void()>> discarded;
    {
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        m_idle.wait_for(lock, grace, [&] { return m_jobs.empty() && !m_running; });
        discarded.swap(m_jobs);
        m_timerJob = nullptr;
        if (m_running && interrupt)
            interrupt();
        m_finish = true;
    }
    m_wake.notify_one();
    discarded.clear(); // outside the lock: releasing a discarded call wakes its waiter
    m_thread.join();
}

} // namespace ferrow
