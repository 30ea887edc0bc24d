/*
 * Runs a program for a test and watches it from outside. The constructor forks it with standard
 * output and error on two pipes, and one thread per pipe appends what arrives to shared strings
 * under one mutex, waking all waiters on one condition variable. waitForLine, output, errors and
 * waitExit read that state, while releaseOutput and closeOutput steer a reader held by
 * holdOutputAfter. Free helpers cover notify datagrams, the start line, loopback HTTP and
 * Prometheus samples.
 */
#include "DaemonProcess.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ferrow::test {

// The parent closes both write ends after the fork, so each reader sees end of file once the child
// side has closed its own.
DaemonProcess::DaemonProcess(const Setup& setup) : m_holdAfter(setup.holdOutputAfter) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0)
        throw std::runtime_error("pipe failed");
    // A one-page pipe fills quickly once reading is held, so the child's writes soon block.
    if (!m_holdAfter.empty())
        ::fcntl(out[1], F_SETPIPE_SZ, 4096);
    m_outFd = out[0];
    m_pid = ::fork();
    if (m_pid < 0)
        throw std::runtime_error("fork failed");
    if (m_pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::close(out[0]);
        ::close(err[0]);
        ::close(out[1]);
        ::close(err[1]);
        // Exit code 126 for a folder that cannot be entered and 127 for a program that cannot be
        // executed let waitExit tell the two apart.
        if (!setup.folder.empty() && ::chdir(setup.folder.c_str()) != 0)
            ::_exit(126);
        for (const auto& name : setup.unsetEnv)
            ::unsetenv(name.c_str());
        for (const auto& [name, value] : setup.setEnv)
            ::setenv(name.c_str(), value.c_str(), 1);
        std::vector<char*> argv;
        for (const auto& a : setup.argv)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // One reader per pipe, so standard error keeps being read while standard output is held.
    m_outReader = std::thread([this, fd = out[0]] { collect(fd, m_out); });
    m_errReader = std::thread([this, fd = err[0]] { collect(fd, m_err); });
}

// Releasing first lets a held reader go on to end of file; a process waitExit has not reaped is
// killed and reaped before the joins.
DaemonProcess::~DaemonProcess() {
    releaseOutput();
    if (!m_exit) {
        ::kill(m_pid, SIGKILL);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    m_outReader.join();
    m_errReader.join();
}

// Reads until end of file or an error, appending and announcing each chunk under the lock. Once
// the hold text arrives the reader parks on the condition variable with the lock released, and
// stops at once if closeOutput closed the pipe meanwhile.
void DaemonProcess::collect(int fd, std::string& into) {
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            break;
        std::unique_lock lock(m_mutex);
        into.append(buffer, static_cast<std::size_t>(n));
        m_changed.notify_all();
        if (shouldHold(fd, into)) {
            m_outReading = Reading::Held;
            m_changed.wait(lock, [this] { return m_outReading != Reading::Held; });
            if (m_outReading == Reading::Closed)
                break; // closeOutput() has closed it
        }
    }
    std::lock_guard lock(m_mutex);
    // A pipe already closed by closeOutput is not closed twice; m_readersOpen tells waitExit how
    // many readers are still at work.
    if (fd != m_outFd || m_outReading != Reading::Closed)
        ::close(fd);
    --m_readersOpen;
    m_changed.notify_all();
}

// Holds standard output once only, and only after the line holding the text is complete: with
// "ready" as the text, "ready now" keeps reading until its newline arrives.
bool DaemonProcess::shouldHold(int fd, const std::string& into) {
    if (fd != m_outFd || m_holdAfter.empty())
        return false;
    const std::size_t at = into.find(m_holdAfter);
    if (at == std::string::npos || into.find('\n', at) == std::string::npos)
        return false;
    m_holdAfter.clear(); // held once; a released output is read to its end
    return true;
}

void DaemonProcess::releaseOutput() {
    std::lock_guard lock(m_mutex);
    if (m_outReading == Reading::Held)
        m_outReading = Reading::On;
    m_changed.notify_all();
}

// Allowed only while the reader is parked, not inside read on this descriptor.
void DaemonProcess::closeOutput() {
    std::unique_lock lock(m_mutex);
    if (m_outReading != Reading::Held)
        throw std::logic_error("closeOutput() closes a held output only");
    ::close(m_outFd);
    m_outReading = Reading::Closed;
    m_changed.notify_all();
}

// The predicate runs at once and after each new chunk, matching only lines ended by a newline; an
// empty result means the deadline passed.
std::optional<std::string> DaemonProcess::waitForLine(const std::string& text,
                                                      std::chrono::milliseconds deadline) {
    std::unique_lock lock(m_mutex);
    std::optional<std::string> found;
    m_changed.wait_for(lock, deadline, [&] {
        std::size_t start = 0;
        for (std::size_t end; (end = m_out.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string line = m_out.substr(start, end - start);
            if (line.find(text) != std::string::npos) {
                found = line;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::string DaemonProcess::output() {
    std::lock_guard lock(m_mutex);
    return m_out;
}

std::string DaemonProcess::errors() {
    std::lock_guard lock(m_mutex);
    return m_err;
}

void DaemonProcess::signal(int number) {
    ::kill(m_pid, number);
}

// Polls every 20 ms; a later call returns the stored code at once. A signal n gives 128 + n, so
// SIGKILL gives 137.
std::optional<int> DaemonProcess::waitExit(std::chrono::milliseconds deadline) {
    if (m_exit)
        return m_exit;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (m_exit) {
        // The process has gone but its last words may still sit in the pipes: a caller that
        // looks at errors() right after must see them, so wait for both readers to reach the end.
        std::unique_lock lock(m_mutex);
        // A held output is not read; its reader waits for the test, not for the end.
        m_changed.wait_until(lock, until + std::chrono::seconds(5),
                             [this] { return m_readersOpen == (m_outReading == Reading::Held ? 1 : 0); });
    }
    return m_exit;
}

// The path is cut to fit sun_path; a failed socket or bind throws.
NotifySocket::NotifySocket(std::string path) : m_path(std::move(path)) {
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot bind the notify socket " + m_path);
}

NotifySocket::~NotifySocket() {
    ::close(m_fd);
}

bool NotifySocket::receiveUntil(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Polls in 200 ms slices so the deadline is checked that often; the last check counts a
    // predicate made true by the final drain.
    while (!done() && std::chrono::steady_clock::now() < until) {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, 200) > 0)
            drain();
    }
    return done();
}

void NotifySocket::drain() {
    char buffer[4096];
    // One message per datagram; stops at the first empty or failed receive, would-block included.
    for (ssize_t n; (n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        m_messages.emplace_back(buffer, static_cast<std::size_t>(n));
}

std::size_t NotifySocket::count(const std::string& what) const {
    return std::size_t(std::count_if(m_messages.begin(), m_messages.end(), [&](const std::string& m) {
        return m.find(what) != std::string::npos;
    }));
}

// The first "порт" with digits wins: "…, порт 6001, …" gives 6001.
unsigned portFromStartLine(const std::string& line) {
    std::smatch match;
    static const std::regex port("порт ([0-9]+)");
    return std::regex_search(line, match, port) ? unsigned(std::stoul(match[1])) : 0;
}

unsigned metricsPortFromStartLine(const std::string& line) {
    std::smatch match;
    static const std::regex port(":([0-9]+)/metrics");
    return std::regex_search(line, match, port) ? unsigned(std::stoul(match[1])) : 0;
}

// Reads until the server closes or stays silent for 10 s, returning headers and body together; a
// failed connect or send gives empty text.
std::string httpGet(unsigned port, const std::string& target) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    std::string answer;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
            char buffer[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (::poll(&p, 1, 10000) <= 0)
                    break;
                const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                answer.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    ::close(fd);
    return answer;
}

// A line must start with the series and a space, so "x" does not match "x_total 3"; for "x 2.5"
// stod reads 2.5 and ignores anything after it.
double sample(const std::string& text, const std::string& series) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(series + " ", 0) == 0)
            return std::stod(line.substr(series.size() + 1));
    return -1;
}

} // namespace ferrow::test
