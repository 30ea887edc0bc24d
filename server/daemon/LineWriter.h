#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace ferrow {

// Writes ferrowd's lines from a thread of their own. A reader that stops reading (a pipe nobody
// drains, a stalled log collector, a slow disk) then holds up only that thread, never the loop
// that takes signals, pings the watchdog and hands on records. At most `capacity` lines wait;
// further ones are counted and dropped, and the reader is told how many once the writer gets
// through to it again.
class LineWriter {
public:
    using Sink = std::function<void(const std::string& line)>; // may block; called on one thread

    explicit LineWriter(Sink sink, std::size_t capacity = 1024);
    // Waits while the reader takes what still waits; one that takes nothing for a second is left
    // behind with its lines, so that a stuck pipe cannot keep the process from ending.
    ~LineWriter();
    LineWriter(const LineWriter&) = delete;
    LineWriter& operator=(const LineWriter&) = delete;

    // Never blocks.
    void write(std::string line);

    static std::string droppedNotice(std::size_t count);

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// One line to standard output, whole, without stdio's buffer and lock: a write that blocks on a
// full pipe must not hold a lock that the process's exit needs. A reader that went away loses
// the line (SIGPIPE is the caller's to ignore).
void writeStandardOutput(const std::string& line);

} // namespace ferrow
