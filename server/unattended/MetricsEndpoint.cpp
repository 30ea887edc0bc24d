#include "MetricsEndpoint.h"

#include <asio.hpp>
#include <microhttpd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#ifndef _WIN32
#include <sys/socket.h>
#endif

namespace ferrow {

namespace {

using asio::ip::tcp;

// How long the endpoint waits for a descriptor (or memory) before it tries to accept again.
constexpr auto kAcceptPause = std::chrono::milliseconds(250);

bool startsWithCaseless(const std::string& text, const char* prefix) {
    const std::size_t n = std::strlen(prefix);
    if (text.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    return true;
}

// The path of a request target; an absolute-form target ("http://host:port/metrics", which
// proxies send) names the same resource as its path.
std::string targetPath(const char* url) {
    std::string target = url ? url : "";
    for (const char* scheme : {"http://", "https://"}) {
        if (startsWithCaseless(target, scheme)) {
            const std::size_t slash = target.find('/', std::strlen(scheme));
            return slash == std::string::npos ? "/" : target.substr(slash);
        }
    }
    return target;
}

MHD_Result reply(MHD_Connection* connection, unsigned status, const char* contentType, const std::string& body,
                 const char* allow = nullptr) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
    // One request a connection: a scraper that keeps its connection would hold a place for nothing.
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONNECTION, "close");
    if (allow)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

#ifdef _WIN32
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;
#endif

enum class AcceptFailure { TryLater, Wait };

// Why an accept failed: nothing waiting (or a client gone before we took it) is tried again at the
// next readiness; anything else (out of descriptors, of memory, of buffers) waits a while.
AcceptFailure classifyAcceptError() {
#ifdef _WIN32
    const int error = WSAGetLastError();
    if (error == WSAEWOULDBLOCK || error == WSAECONNRESET || error == WSAEINTR)
        return AcceptFailure::TryLater;
#else
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED || error == EPROTO)
        return AcceptFailure::TryLater;
#endif
    return AcceptFailure::Wait;
}

} // namespace

struct MetricsEndpoint::Impl {
    Impl(std::function<std::string()> m, std::function<std::string()> h, MetricsLimits l)
        : metrics(std::move(m)), healthProblem(std::move(h)), limits(l), acceptor(io), pause(io) {}

    std::function<std::string()> metrics;
    std::function<std::string()> healthProblem;
    const MetricsLimits limits;

    std::mutex textMutex;
    std::string text;
    std::chrono::steady_clock::time_point madeAt;
    bool made = false;

    MHD_Daemon* daemon = nullptr;
    asio::io_context io;
    tcp::acceptor acceptor;
    asio::steady_timer pause;
    std::thread thread;

    std::string currentText() {
        std::lock_guard lock(textMutex);
        const auto now = std::chrono::steady_clock::now();
        if (!made || now - madeAt >= limits.textLifetime) {
            text = metrics();
            madeAt = now;
            made = true;
        }
        return text;
    }

    MHD_Result answer(MHD_Connection* connection, const char* url, const char* method) {
        const std::string path = targetPath(url);
        if (path != "/metrics" && path != "/health")
            return reply(connection, MHD_HTTP_NOT_FOUND, "text/plain", "not found\n");
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return reply(connection, MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", "method not allowed\n",
                         "GET, HEAD");
        if (path == "/metrics")
            return reply(connection, MHD_HTTP_OK, "text/plain; version=0.0.4; charset=utf-8", currentText());
        const std::string problem = healthProblem();
        if (problem.empty())
            return reply(connection, MHD_HTTP_OK, "text/plain", "ok\n");
        return reply(connection, MHD_HTTP_SERVICE_UNAVAILABLE, "text/plain; charset=utf-8", problem + "\n");
    }

    static MHD_Result handle(void* self, MHD_Connection* connection, const char* url, const char* method,
                             const char* /*version*/, const char* /*upload*/, std::size_t* /*uploadSize*/,
                             void** /*state*/) {
        try {
            return static_cast<Impl*>(self)->answer(connection, url, method);
        } catch (const std::exception&) {
            return MHD_NO; // the library closes the connection
        }
    }

    void handOver(NativeSocket socket, const sockaddr_storage& from, socklen_t length) {
        // The library applies its limits and closes what it does not take.
        MHD_add_connection(daemon, socket, reinterpret_cast<const sockaddr*>(&from), length);
    }

#ifndef _WIN32
    // Takes every connection that is waiting and hands it to the library.
    void acceptNext() {
        acceptor.async_wait(tcp::acceptor::wait_read, [this](std::error_code ec) {
            if (ec)
                return; // closed
            for (;;) {
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                const NativeSocket socket = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&from),
                                                      &length, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (socket == kNoSocket) {
                    if (classifyAcceptError() == AcceptFailure::TryLater) {
                        acceptNext();
                    } else {
                        // Out of descriptors the listening socket stays readable; trying again at
                        // once would spin. A descriptor freed elsewhere lets the next try succeed.
                        pause.expires_after(kAcceptPause);
                        pause.async_wait([this](std::error_code waitError) {
                            if (!waitError)
                                acceptNext();
                        });
                    }
                    return;
                }
                handOver(socket, from, length);
            }
        });
    }

    void start() {
        acceptNext();
        thread = std::thread([this] { io.run(); });
    }

    void stop() {
        asio::post(io, [this] {
            std::error_code ignored;
            acceptor.close(ignored);
            pause.cancel();
        });
        if (thread.joinable())
            thread.join();
    }
#else
    // Asio's wait for readiness on Windows is a zero-byte receive, which a listening socket never
    // completes; so the waiting connections are announced by an event instead.
    HANDLE stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WSAEVENT acceptEvent = WSACreateEvent();

    void acceptLoop() {
        const SOCKET listener = acceptor.native_handle();
        WSAEventSelect(listener, acceptEvent, FD_ACCEPT);
        for (;;) {
            const HANDLE events[2] = {stopEvent, acceptEvent};
            if (WaitForMultipleObjects(2, events, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
                return;
            WSAResetEvent(acceptEvent);
            for (;;) {
                sockaddr_storage from{};
                socklen_t length = sizeof from;
                const SOCKET socket = ::accept(listener, reinterpret_cast<sockaddr*>(&from), &length);
                if (socket == INVALID_SOCKET) {
                    if (classifyAcceptError() == AcceptFailure::TryLater)
                        break;
                    // Out of sockets or memory: wait before the next try instead of spinning.
                    if (WaitForSingleObject(stopEvent, DWORD(kAcceptPause.count())) == WAIT_OBJECT_0)
                        return;
                    continue;
                }
                // An accepted socket inherits the listener's event selection; the library polls it.
                WSAEventSelect(socket, nullptr, 0);
                handOver(socket, from, length);
            }
        }
    }

    void start() { thread = std::thread([this] { acceptLoop(); }); }

    void stop() {
        SetEvent(stopEvent);
        if (thread.joinable())
            thread.join();
        std::error_code ignored;
        acceptor.close(ignored);
        WSACloseEvent(acceptEvent);
        CloseHandle(stopEvent);
    }
#endif
};

MetricsEndpoint::MetricsEndpoint(const ListenAddress& address, std::function<std::string()> metrics,
                                 std::function<std::string()> healthProblem, MetricsLimits limits)
    : m_impl(std::make_unique<Impl>(std::move(metrics), std::move(healthProblem), limits)) {
    Impl& d = *m_impl;
    std::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address.host, ec);
    if (ec)
        throw std::runtime_error("metrics endpoint: '" + address.host + "' is not an IP address");
    const tcp::endpoint endpoint(ip, address.port);
    const std::string where = address.host + ":" + std::to_string(address.port);
    d.acceptor.open(endpoint.protocol(), ec);
    if (!ec && ip.is_v6())
        d.acceptor.set_option(asio::ip::v6_only(true), ec); // never IPv4 clients unannounced
    if (!ec) {
#ifndef _WIN32
        d.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
        d.acceptor.bind(endpoint, ec);
    }
    if (!ec)
        d.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
        d.acceptor.non_blocking(true, ec); // the accepts below must not block the thread
    if (ec)
        throw std::runtime_error("metrics endpoint: cannot listen on " + where + ": " + ec.message());

    // poll(), not epoll: with the edge-triggered epoll the library never reads the end of a client
    // that sent a few bytes and its close in one go, and holds that place until the idle timeout,
    // so a flood of such clients would shut a scraper on the same address out. Not select()
    // either: the process may hold more descriptors than FD_SETSIZE.
    const unsigned polling = MHD_is_feature_supported(MHD_FEATURE_POLL) == MHD_YES
                                 ? MHD_USE_POLL_INTERNAL_THREAD
                                 : MHD_USE_INTERNAL_POLLING_THREAD;
    d.daemon = MHD_start_daemon(
        polling | MHD_USE_NO_LISTEN_SOCKET | MHD_USE_ITC, 0, nullptr, nullptr,
        &Impl::handle, &d, MHD_OPTION_CONNECTION_LIMIT, limits.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
        limits.perAddress, MHD_OPTION_CONNECTION_TIMEOUT, limits.idleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        limits.memoryPerConnection, MHD_OPTION_END);
    if (!d.daemon)
        throw std::runtime_error("metrics endpoint: cannot start the HTTP server on " + where);
    d.start();
}

MetricsEndpoint::~MetricsEndpoint() {
    m_impl->stop();
    // Requests still open are cut: a scrape in progress is not worth holding the exit for.
    MHD_stop_daemon(m_impl->daemon);
}

std::uint16_t MetricsEndpoint::port() const {
    std::error_code ec;
    return m_impl->acceptor.local_endpoint(ec).port();
}

} // namespace ferrow
