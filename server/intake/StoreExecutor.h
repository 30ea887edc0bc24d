#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace ferrow {

// One thread that runs jobs one at a time in the order they were queued. The record store puts
// every operation here, so that connection threads and the UI thread never touch its state at once,
// and no thread that reads a client connection ever waits for the database.
class StoreExecutor {
public:
    StoreExecutor();
    ~StoreExecutor(); // stop() with no grace period and no interrupt
    StoreExecutor(const StoreExecutor&) = delete;
    StoreExecutor& operator=(const StoreExecutor&) = delete;

    // Queues a job and returns at once. A job that throws ends alone.
    void post(std::function<void()> job);

    // Queues a job, waits for its turn and its end, and returns its result or rethrows its
    // exception on the calling thread. Called on the executor's own thread, it runs the job at once.
    template <class F> std::invoke_result_t<F> call(F job) {
        using Result = std::invoke_result_t<F>;
        if (onExecutorThread())
            return job();
        // The outcome is handed over under a mutex and the exception moved out by the caller, so
        // the store thread never touches it after the hand-over (std::future would release it
        // there, a hand-over that thread checkers cannot follow).
        struct Outcome {
            std::mutex mutex;
            std::condition_variable ready;
            bool done = false; // the job has run, or has been dropped
            bool ran = false;
            std::exception_ptr error;
            std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> value{};
        };
        // Marks the outcome done when the queue lets go of the job, whether it ran or was dropped.
        struct Pending {
            std::shared_ptr<Outcome> outcome;
            F job;
            ~Pending() {
                std::lock_guard lock(outcome->mutex);
                outcome->done = true;
                outcome->ready.notify_all();
            }
        };
        auto outcome = std::make_shared<Outcome>();
        auto pending = std::make_shared<Pending>(outcome, std::move(job));
        post([pending] {
            std::exception_ptr error;
            std::conditional_t<std::is_void_v<Result>, bool, std::optional<Result>> value{};
            try {
                if constexpr (std::is_void_v<Result>)
                    pending->job();
                else
                    value.emplace(pending->job());
            } catch (...) {
                error = std::current_exception();
            }
            std::lock_guard lock(pending->outcome->mutex);
            pending->outcome->error = std::move(error);
            pending->outcome->value = std::move(value);
            pending->outcome->ran = true;
        });
        pending.reset();
        std::unique_lock lock(outcome->mutex);
        outcome->ready.wait(lock, [&] { return outcome->done; });
        if (!outcome->ran)
            throw std::runtime_error("The record store has been shut down");
        if (std::exception_ptr error = std::move(outcome->error))
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<Result>)
            return std::move(*outcome->value);
    }

    // Queues a job at a moment to come. There is one such slot: a job already waiting for an
    // earlier moment stays and this one is dropped; a later one is replaced.
    void postAt(std::chrono::steady_clock::time_point at, std::function<void()> job);

    // Waits until every job queued before this call has run.
    void waitIdle();

    bool onExecutorThread() const;

    // Ends the thread. Jobs still queued run until the grace period is over; then the rest are
    // discarded and, if a job is still running, `interrupt` is called (on this thread) so that it
    // can cut whatever that job waits for. Later posts are dropped and later calls throw.
    void stop(std::chrono::milliseconds grace, const std::function<void()>& interrupt);

private:
    void run();

    mutable std::mutex m_mutex;
    std::condition_variable m_wake; // a job was queued or the thread should end
    std::condition_variable m_idle; // the queue ran empty
    std::deque<std::function<void()>> m_jobs;
    bool m_running = false;  // a job is being run
    bool m_sleeping = false; // the thread waits for m_wake
    bool m_stopping = false; // no more jobs accepted
    bool m_finish = false;   // the thread ends when the queue is empty
    std::chrono::steady_clock::time_point m_timerAt{};
    std::function<void()> m_timerJob; // the postAt job, empty when none
    std::size_t m_deepestBacklog = 0; // most jobs queued at once since memory was last released
    std::thread m_thread;    // last: starts after the state above exists
};

} // namespace ferrow
