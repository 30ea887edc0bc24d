#pragma once
// What the record journal's fault tests share: a stream of senders that remembers when each
// record's connection closed, the harness process that can be killed, a disk that can be filled.

#include "FaultSupport.h"
#include "ScratchFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace ferrow::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline const std::string kGuid = "{5E1A7C00-0000-4000-8000-00000000CAFE}";

// Waits for a condition, looking again every `period`: the conditions here ask the database,
// which must not be kept from the store's work.
inline bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 60s,
                       int period = 50) {
    const auto until = Clock::now() + deadline;
    while (!condition()) {
        if (Clock::now() > until)
            return false;
        ::poll(nullptr, 0, period);
    }
    return true;
}

// Records sent by `senders` client threads, each at most `perSecond` a second, until stopped.
// Every record's SendData is unique. A record whose connection the server closed normally is the
// server's promise to store it, and is kept with the moment its client saw the close; one whose
// connection was refused or reset is only counted, as a client would send it again.
class Stream {
public:
    struct Sent {
        std::string sendData;
        Clock::time_point closed;
        Clock::time_point opened; // no later than the connect: which server process took it
    };

    Stream(std::uint16_t port, std::size_t senders, double perSecond, std::string tag = "r") {
        for (std::size_t s = 0; s < senders; ++s)
            m_threads.emplace_back(
                [this, port, perSecond, s, tag] { send(port, perSecond, tag + std::to_string(s)); });
    }
    ~Stream() { stop(); }

    void stop() {
        m_quit = true;
        for (std::thread& thread : m_threads)
            if (thread.joinable())
                thread.join();
    }
    std::size_t delivered() const { return m_delivered; }
    std::size_t reset() const { return m_reset; }
    std::vector<Sent> sent() {
        std::lock_guard lock(m_mutex);
        return m_sent;
    }

private:
    void send(std::uint16_t port, double perSecond, const std::string& sender) {
        const auto start = Clock::now();
        for (std::size_t n = 0; !m_quit; ++n) {
            // The pace of a client, not a wait for the server: the n-th record is due at n/rate.
            const auto due = start + std::chrono::microseconds(static_cast<long long>(n * 1e6 / perSecond));
            while (!m_quit && Clock::now() < due)
                ::poll(nullptr, 0, 1);
            const std::string sendData = sender + "-" + std::to_string(n);
            const auto opened = Clock::now();
            RawSocket socket;
            if (!socket.connect(port)) {
                ++m_reset;
                continue;
            }
            if (socket.sendAll(wireRecord(person(kGuid, sendData))) &&
                socket.endingWithin() == RawSocket::Ending::Normal) {
                const auto closed = Clock::now();
                ++m_delivered;
                std::lock_guard lock(m_mutex);
                m_sent.push_back({sendData, closed, opened});
            } else {
                ++m_reset;
            }
        }
    }

    std::atomic<bool> m_quit{false};
    std::atomic<std::size_t> m_delivered{0};
    std::atomic<std::size_t> m_reset{0};
    std::mutex m_mutex;
    std::vector<Sent> m_sent;
    std::vector<std::thread> m_threads; // last: they use the members above
};

// Each batch's commit takes 50 ms on the server (a deferred trigger that sleeps once per
// transaction), so that a backend can be caught in the middle of one.
inline const char* const kSlowCommit =
    "CREATE FUNCTION slow_commit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " IF current_setting('ferrow.slept', true) IS DISTINCT FROM 'yes' THEN"
    "  PERFORM set_config('ferrow.slept', 'yes', true); PERFORM pg_sleep(0.05);"
    " END IF; RETURN NULL; END $$;"
    "CREATE CONSTRAINT TRIGGER slow_commit AFTER INSERT ON value DEFERRABLE INITIALLY DEFERRED"
    " FOR EACH ROW EXECUTE FUNCTION slow_commit();";

// What a DurableWitness list holds: each record's SendData and the rows decided for it. A torn
// last line (the process killed while writing it) is left out.
inline std::map<std::string, int> witnessedRecords(const fs::path& list) {
    std::ifstream in(list, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, int> records;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::size_t tab = text.find('\t', at);
        records[text.substr(tab + 1, end - tab - 1)] = std::stoi(text.substr(at, tab - at));
    }
    return records;
}

// The harness as a child process, its standard input and output on pipes.
class HarnessProcess {
public:
    explicit HarnessProcess(const std::vector<std::string>& arguments) {
        // Built before the fork: the child of a threaded process may only exec.
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(FERROW_JOURNAL_HARNESS));
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execv(FERROW_JOURNAL_HARNESS, argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        m_input = in[1];
        m_output = out[0];
    }
    ~HarnessProcess() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            wait();
        }
        if (m_input >= 0)
            ::close(m_input);
        ::close(m_output);
    }

    // The next line it prints, without its end; empty when it printed none within the deadline.
    std::string readLine(std::chrono::milliseconds deadline = 60s) {
        const auto until = Clock::now() + deadline;
        std::string line;
        for (;;) {
            pollfd p{m_output, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {};
            char c;
            if (::read(m_output, &c, 1) != 1)
                return {};
            if (c == '\n')
                return line;
            line += c;
        }
    }
    // One line to its standard input; false once it has gone.
    bool sendLine(const std::string& line) {
        const std::string bytes = line + "\n";
        return ::write(m_input, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // The end of its input: a serving harness stops as the program does at "Выход".
    void closeInput() {
        ::close(m_input);
        m_input = -1;
    }
    void kill() { ::kill(m_pid, SIGKILL); }
    // The exit status, or -1 for a process ended by a signal.
    int wait() {
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
};

// A small file system of the test's own (tmpfs), unmounted at the end.
class SmallDisk {
public:
    explicit SmallDisk(const fs::path& at, const std::string& size = "256k") : m_at(at) {
        fs::create_directories(at);
        m_mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0755").c_str()) == 0;
        m_error = m_mounted ? 0 : errno;
    }
    ~SmallDisk() {
        if (m_mounted)
            ::umount2(m_at.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    std::string why() const { return std::strerror(m_error); }

    // Writes a file until the disk is full.
    void fill() {
        const int fd = ::open((m_at / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {
        }
        ::close(fd);
    }
    void release() { fs::remove(m_at / "filler"); }

private:
    fs::path m_at;
    bool m_mounted = false;
    int m_error = 0;
};

} // namespace ferrow::test
