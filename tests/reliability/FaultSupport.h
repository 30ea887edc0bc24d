#pragma once

#include "DataModuleTCPServer.h"
#include "FinishesWithin.h"
#include "RecordKeys.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ferrow::test {

using namespace std::chrono_literals;

inline constexpr auto kDeadline = 20s;

// Polls a condition until it holds or the deadline passes; a short poll() pause keeps the loop
// from stealing the CPU that the server under test needs.
inline bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline = kDeadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        ::poll(nullptr, 0, 1);
    }
    return true;
}

// What the listener hands on: log lines and records, counted for the test to wait on.
struct Received {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<RecordValues> records;

    std::size_t lineCount() {
        std::lock_guard lock(mutex);
        return lines.size();
    }
    std::size_t recordCount() {
        std::lock_guard lock(mutex);
        return records.size();
    }
    TdmTCPServer::LogSink logSink() {
        return [this](std::string line) {
            std::lock_guard lock(mutex);
            lines.push_back(std::move(line));
        };
    }
    TdmTCPServer::RecordSink recordSink() {
        return [this](RecordValues values) {
            std::lock_guard lock(mutex);
            records.push_back(std::move(values));
        };
    }
};

// A non-blocking TCP client socket on loopback, for holding many connections from one thread.
class RawSocket {
public:
    RawSocket() = default;
    explicit RawSocket(std::uint16_t port, bool blocking = true) { connect(port, blocking); }
    ~RawSocket() { close(); }
    RawSocket(RawSocket&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    RawSocket& operator=(RawSocket&& other) noexcept {
        if (this != &other) {
            close();
            m_fd = std::exchange(other.m_fd, -1);
        }
        return *this;
    }

    // False when the connection was refused (a blocking connect) or no socket could be made.
    bool connect(std::uint16_t port, bool blocking = true) {
        close();
        m_fd = ::socket(AF_INET, SOCK_STREAM | (blocking ? 0 : SOCK_NONBLOCK), 0);
        if (m_fd < 0)
            return false;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS)
            return true;
        close();
        return false;
    }

    // Sends what the socket takes now; the number of bytes sent, -1 once the server has gone.
    long send(const void* data, std::size_t size) {
        const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0)
            return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
        return n;
    }
    long send(const std::string& bytes) { return send(bytes.data(), bytes.size()); }
    // Sends everything, waiting for room up to the deadline; false when the server went away.
    bool sendAll(std::string_view bytes, std::chrono::milliseconds deadline = kDeadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (!bytes.empty()) {
            const long n = send(bytes.data(), bytes.size());
            if (n < 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
            if (n == 0) {
                if (std::chrono::steady_clock::now() > until)
                    return false;
                pollfd p{m_fd, POLLOUT, 0};
                ::poll(&p, 1, 50);
            }
        }
        return true;
    }

    // How the server ended the connection, as a client tells: a normal close (end of stream) is
    // the receipt for its record; a reset is not.
    enum class Ending { Normal, Reset, StillOpen, Data };
    Ending endingWithin(std::chrono::milliseconds deadline = kDeadline) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            char byte;
            const ssize_t n = ::recv(m_fd, &byte, 1, MSG_DONTWAIT);
            if (n == 0)
                return Ending::Normal;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                return Ending::Reset;
            if (n > 0)
                return Ending::Data; // the server never replies
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Ending::StillOpen;
            pollfd p{m_fd, POLLIN, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
        }
    }
    // True once the server has closed the connection (end of stream or reset) without sending
    // a byte; waits at most `deadline`.
    bool closedWithin(std::chrono::milliseconds deadline = kDeadline) {
        const Ending ending = endingWithin(deadline);
        return ending == Ending::Normal || ending == Ending::Reset;
    }
    bool closedNow() { return closedWithin(0ms); }

    void shutdownWrite() { ::shutdown(m_fd, SHUT_WR); }
    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }
    int fd() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

// Opens `count` connections that send nothing. The listen queue holds only 15, and a connect
// that finds it full waits a second for its SYN to be sent again, so the crowd is opened in
// steps that the listener can accept as they come.
inline bool openIdle(std::vector<RawSocket>& sockets, std::size_t count, std::uint16_t port,
                     const std::function<std::size_t()>& accepted) {
    const std::size_t base = accepted();
    for (std::size_t i = 0; i < count; ++i) {
        sockets.emplace_back();
        if (!sockets.back().connect(port))
            return false;
        if (i % 8 == 7 && !waitUntil([&] { return accepted() >= base + i - 4; }))
            return false;
    }
    return true;
}

// JSON text for one value: quotes, backslashes and control characters escaped.
inline std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// The nine lines of a record as a Ferrow client sends them.
inline std::string wireRecord(const RecordValues& values) {
    std::string bytes;
    for (std::size_t n = 0; n < values.size(); ++n)
        bytes += "{\"" + std::string(RecordKeys[n]) + "\":" + jsonString(values[n]) + "}\r\n";
    return bytes;
}

inline RecordValues person(const std::string& guid, const std::string& sendData) {
    return {"Иван", "Петров", "Сергеевич", "05.03.1990", "М", "+7 900 123-45-67", "ivan@example.ru", guid, sendData};
}

// Sends one record on a connection of its own and waits for the server to close it; false when
// the server could not be reached or did not close the connection.
inline bool sendRecord(std::uint16_t port, const RecordValues& values) {
    RawSocket socket;
    if (!socket.connect(port))
        return false;
    return socket.sendAll(wireRecord(values)) && socket.closedWithin();
}

// The same, telling how the connection ended: Reset also for a refused connection or a send
// that the server cut off.
inline RawSocket::Ending sendRecordFor(std::uint16_t port, const RecordValues& values) {
    RawSocket socket;
    if (!socket.connect(port) || !socket.sendAll(wireRecord(values)))
        return RawSocket::Ending::Reset;
    return socket.endingWithin();
}

} // namespace ferrow::test
