#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ferrow::test {

#ifdef _WIN32
using Descriptor = SOCKET;
constexpr Descriptor kNoSocket = INVALID_SOCKET;
inline int pollSockets(pollfd* p, unsigned long n, int timeout) {
    return ::WSAPoll(p, n, timeout);
}
inline void closeSocket(Descriptor s) {
    ::closesocket(s);
}
constexpr int kSendFlags = 0;
#else
using Descriptor = int;
constexpr Descriptor kNoSocket = -1;
inline int pollSockets(pollfd* p, nfds_t n, int timeout) {
    return ::poll(p, n, timeout);
}
inline void closeSocket(Descriptor s) {
    ::close(s);
}
constexpr int kSendFlags = MSG_NOSIGNAL; // a closed peer is the test's concern, not a signal
#endif

// A plain blocking TCP client for the listener tests; every wait on it has a deadline.
class TestClient {
public:
    explicit TestClient(std::uint16_t port, const char* host = "127.0.0.1") {
#ifdef _WIN32
        // The listener under test has started Winsock already; this keeps the count balanced.
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd == kNoSocket)
            throw std::runtime_error("socket failed");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        ::inet_pton(AF_INET, host, &address.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            closeSocket(m_fd);
            throw std::runtime_error("connect failed");
        }
    }
    ~TestClient() {
        close();
#ifdef _WIN32
        ::WSACleanup();
#endif
    }
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    // False when the server had reset the connection (or gone) before everything was sent. The
    // error is the reset's only trace: once a send has reported it, a read sees a plain end.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const auto n = ::send(m_fd, bytes.data(), static_cast<int>(bytes.size()), kSendFlags);
            if (n <= 0)
                return false; // the server may already have closed; what it does then is the test's concern
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    // How the server ended the connection, as its client tells: a normal close (end of stream)
    // is the receipt for a record, a reset is not. StillOpen when neither came within the deadline.
    enum class Ending { Normal, Reset, StillOpen };
    Ending endingWithin(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return Ending::StillOpen;
            pollfd p{m_fd, POLLIN, 0};
            if (pollSockets(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            // Wine's recv gives a plain end of stream after a reset; its poll still tells.
            if (p.revents & POLLERR)
                return Ending::Reset;
            char byte;
            const auto n = ::recv(m_fd, &byte, 1, 0);
            if (n > 0) {
                m_received = true;
                continue;
            }
            return n == 0 ? Ending::Normal : Ending::Reset;
        }
    }

    // True when the server closes the connection within the deadline without having sent a
    // single byte (end of stream or a reset both count as closed).
    bool closedWithin(std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
        return endingWithin(deadline) != Ending::StillOpen && !m_received;
    }

    // True while the server keeps the connection open (nothing to read, no end of stream).
    bool stillOpen() {
        pollfd p{m_fd, POLLIN, 0};
        return pollSockets(&p, 1, 0) == 0;
    }

    void close() {
        if (m_fd != kNoSocket)
            closeSocket(m_fd);
        m_fd = kNoSocket;
    }

private:
    Descriptor m_fd = kNoSocket;
    bool m_received = false;
};

// A loopback port the test keeps for itself. Bound and not listening, it refuses every
// connection, and the system gives it to no listener that asks for a free port (as every other
// test's listener does); listening, it is a port in use. Other tests run beside this one, so a
// port let go is let go only for the very next call to bind it again.
class PortHold {
public:
    explicit PortHold(std::uint16_t port = 0, bool listening = false) {
#ifdef _WIN32
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
#endif
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (m_fd == kNoSocket)
            throw std::runtime_error("socket failed");
#ifndef _WIN32
        // As the listener does: a port its connections left in TIME_WAIT binds only so.
        const int on = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
#endif
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            (listening && ::listen(m_fd, 4) != 0) ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            release();
            throw std::runtime_error("cannot hold port " + std::to_string(port));
        }
        m_port = ntohs(address.sin_port);
    }
    ~PortHold() {
        release();
#ifdef _WIN32
        ::WSACleanup();
#endif
    }
    PortHold(const PortHold&) = delete;
    PortHold& operator=(const PortHold&) = delete;

    std::uint16_t port() const {
        return m_port;
    }
    void release() {
        if (m_fd != kNoSocket)
            closeSocket(m_fd);
        m_fd = kNoSocket;
    }

private:
    Descriptor m_fd = kNoSocket;
    std::uint16_t m_port = 0;
};

} // namespace ferrow::test
