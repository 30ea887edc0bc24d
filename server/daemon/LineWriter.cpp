/*
 * Callers' write calls put lines in a queue shared through State, and a detached thread running
 * drain swaps out the whole queue and passes each line to the sink with the mutex released.
 * unwritten counts lines that are queued or still in the sink and caps the queue at capacity;
 * lines over the cap only raise dropped, and drain writes one droppedNotice for them after its
 * batch. The destructor sets closing and then waits for as long as the writer thread keeps making
 * progress.
 */
#include "LineWriter.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <unistd.h>
#endif

namespace ferrow {

struct LineWriter::State {
    Sink sink;
    std::size_t capacity;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;
    std::size_t unwritten = 0; // queued or taken but not yet through the sink
    std::size_t dropped = 0;
    bool closing = false;
    bool finished = false;

    void drain() {
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [this] { return !queue.empty() || dropped > 0 || closing; });
            // The loop ends only when closing is set and no line and no dropped count are left.
            if (queue.empty() && dropped == 0)
                break; // closing, and nothing left
            std::deque<std::string> batch;
            batch.swap(queue);
            // The count is taken with the batch and reset, so drops from after this point go into
            // the next round's notice.
            const std::size_t missed = std::exchange(dropped, 0);
            lock.unlock();
            for (const auto& line : batch) {
                sink(line);
                std::lock_guard count(mutex);
                // Counting down one line at a time lets the destructor see progress within a long
                // batch.
                --unwritten;
                changed.notify_all();
            }
            // Lines dropped while this batch waited came after it.
            if (missed > 0)
                sink(droppedNotice(missed));
            lock.lock();
        }
        finished = true;
        changed.notify_all();
    }
};

LineWriter::LineWriter(Sink sink, std::size_t capacity) : m_state(std::make_shared<State>()) {
    m_state->sink = std::move(sink);
    m_state->capacity = capacity;
    // The thread owns the state with us, so that one left behind in a blocked write stays valid.
    std::thread([state = m_state] { state->drain(); }).detach();
}

LineWriter::~LineWriter() {
    std::unique_lock lock(m_state->mutex);
    m_state->closing = true;
    m_state->changed.notify_all();
    // As long as the reader takes lines it gets them all; a second without progress ends the wait.
    for (std::size_t before = m_state->unwritten + 1; !m_state->finished && m_state->unwritten < before;) {
        before = m_state->unwritten;
        m_state->changed.wait_for(lock, std::chrono::seconds(1), [this, before] {
            return m_state->finished || m_state->unwritten < before;
        });
    }
}

void LineWriter::write(std::string line) {
    {
        std::lock_guard lock(m_state->mutex);
        // The cap counts lines the sink is still working on, so a sink stuck on a batch of 1024
        // makes every further line a drop.
        if (m_state->unwritten >= m_state->capacity) {
            ++m_state->dropped;
            return;
        }
        ++m_state->unwritten;
        m_state->queue.push_back(std::move(line));
    }
    m_state->changed.notify_one();
}

std::string LineWriter::droppedNotice(std::size_t count) {
    return "Пропущено строк журнала: " + std::to_string(count) + " (вывод не успевал их принимать)";
}

void writeStandardOutput(const std::string& line) {
#ifdef _WIN32
    const std::string text = line + "\r\n";
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD written = 0;
    // Partial writes continue from where they stopped; a failed or zero-byte write gives up the
    // rest of the line.
    for (std::size_t at = 0; at < text.size(); at += written)
        if (!WriteFile(out, text.data() + at, DWORD(text.size() - at), &written, nullptr) || written == 0)
            return;
#else
    const std::string text = line + '\n';
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = ::write(1, text.data() + at, text.size() - at);
        // An interrupted write is retried; any other error or a zero-byte write gives up the rest
        // of the line.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        at += std::size_t(n);
    }
#endif
}

} // namespace ferrow
