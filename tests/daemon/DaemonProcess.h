#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ferrow::test {

// A program run by a test in a folder of its own, with its standard output and error collected
// line by line; killed if the test leaves it running.
class DaemonProcess {
public:
    struct Setup {
        std::vector<std::string> argv; // argv[0] is the program's path
        std::string folder;
        std::vector<std::pair<std::string, std::string>> setEnv;
        std::vector<std::string> unsetEnv;
        // When set, standard output is read only until a line holding this text has come; then
        // the pipe (shrunk to a page) fills as behind a reader that stopped reading.
        std::string holdOutputAfter;
    };

    explicit DaemonProcess(const Setup& setup);
    ~DaemonProcess();
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;

    // The first line of standard output holding `text`, waiting up to the deadline for it.
    std::optional<std::string> waitForLine(const std::string& text,
                                           std::chrono::milliseconds deadline = std::chrono::seconds(30));
    std::string output();
    std::string errors();

    // A held output read again, as by a reader that catches up; or its pipe closed, as by a
    // reader that went away.
    void releaseOutput();
    void closeOutput();

    void signal(int number);
    pid_t pid() const { return m_pid; }
    // The exit code (128 + n for a signal n) once the process has ended within the deadline.
    std::optional<int> waitExit(std::chrono::milliseconds deadline = std::chrono::seconds(30));

private:
    void collect(int fd, std::string& into);
    enum class Reading { On, Held, Closed };
    bool shouldHold(int fd, const std::string& into);

    pid_t m_pid = -1;
    std::optional<int> m_exit;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_out;
    std::string m_err;
    int m_readersOpen = 2;
    std::string m_holdAfter;
    Reading m_outReading = Reading::On;
    int m_outFd = -1;
    std::thread m_outReader;
    std::thread m_errReader;
};

// A service manager's notify socket of the test's own (NOTIFY_SOCKET): the datagrams sent there.
class NotifySocket {
public:
    explicit NotifySocket(std::string path);
    ~NotifySocket();
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    const std::string& path() const { return m_path; }
    // Collects datagrams until the predicate holds or the deadline passes; returns the predicate.
    bool receiveUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // Takes what has arrived, without waiting.
    void drain();
    // How many datagrams so far hold `what`.
    std::size_t count(const std::string& what) const;

private:
    std::string m_path;
    int m_fd = -1;
    std::vector<std::string> m_messages;
};

// The listener's client port from ferrowd's first line ("…, порт N, …"); 0 when absent.
unsigned portFromStartLine(const std::string& line);
// The metrics port from the same line ("…http://127.0.0.1:N/metrics"); 0 when absent.
unsigned metricsPortFromStartLine(const std::string& line);
// A plain HTTP GET on the loopback address; returns the whole answer, or empty text.
std::string httpGet(unsigned port, const std::string& target);
// The value of one sample of the Prometheus text ("name" or "name{labels}"); -1 when absent.
double sample(const std::string& text, const std::string& series);

// Waits until the predicate holds, looking every 50 ms; false when the deadline passed first.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace ferrow::test
