#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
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
        auto task = std::make_shared<std::packaged_task<Result()>>(std::move(job));
        std::future<Result> done = task->get_future();
        post([task] { (*task)(); });
        return done.get(); // a job discarded by stop() gives std::future_error here
    }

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
    std::condition_variable m_wake;  // a job was queued or the thread should end
    std::condition_variable m_idle;  // the queue ran empty
    std::deque<std::function<void()>> m_jobs;
    bool m_running = false;  // a job is being run
    bool m_stopping = false; // no more jobs accepted
    bool m_finish = false;   // the thread ends when the queue is empty
    std::thread m_thread;    // last: starts after the state above exists
};

} // namespace ferrow
