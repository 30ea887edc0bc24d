#include "MetricsEndpoint.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ferrow {

namespace {

using asio::ip::tcp;

constexpr std::size_t kMaxRequest = 8192;
constexpr std::size_t kMaxOpen = 64;
constexpr auto kRequestTime = std::chrono::seconds(5);

std::string response(const char* status, const std::string& contentType, const std::string& body) {
    return std::string("HTTP/1.1 ") + status + "\r\nContent-Type: " + contentType +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

} // namespace

struct MetricsEndpoint::Impl {
    Impl(std::function<std::string()> m, std::function<bool()> h)
        : metrics(std::move(m)), healthy(std::move(h)), acceptor(io) {}

    std::function<std::string()> metrics;
    std::function<bool()> healthy;
    std::atomic<std::size_t> open{0}; // before io: the requests' frames count down as io goes
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;

    std::string answer(const std::string& request) {
        const std::size_t lineEnd = request.find("\r\n");
        const std::string line = request.substr(0, lineEnd);
        const std::size_t s1 = line.find(' ');
        const std::size_t s2 = s1 == std::string::npos ? s1 : line.find(' ', s1 + 1);
        if (s2 == std::string::npos || line.compare(s2 + 1, 5, "HTTP/") != 0)
            return response("400 Bad Request", "text/plain", "bad request\n");
        const std::string method = line.substr(0, s1);
        std::string target = line.substr(s1 + 1, s2 - s1 - 1);
        target = target.substr(0, target.find('?'));
        if (target != "/metrics" && target != "/health")
            return response("404 Not Found", "text/plain", "not found\n");
        if (method != "GET" && method != "HEAD")
            return response("405 Method Not Allowed", "text/plain", "method not allowed\n");
        std::string result;
        if (target == "/metrics")
            result = response("200 OK", "text/plain; version=0.0.4; charset=utf-8", metrics());
        else if (healthy())
            result = response("200 OK", "text/plain", "ok\n");
        else
            result = response("503 Service Unavailable", "text/plain", "listener down\n");
        if (method == "HEAD")
            result.resize(result.find("\r\n\r\n") + 4);
        return result;
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        struct Count {
            std::atomic<std::size_t>& open;
            ~Count() { --open; }
        } count{open};
        asio::steady_timer deadline(io, kRequestTime);
        deadline.async_wait([&socket](std::error_code ec) {
            if (!ec) {
                std::error_code ignored;
                socket.close(ignored); // a client that sends too slowly loses its request
            }
        });
        std::string request;
        try {
            while (request.find("\r\n\r\n") == std::string::npos) {
                if (request.size() >= kMaxRequest) {
                    request.clear();
                    break;
                }
                char chunk[1024];
                const std::size_t n = co_await socket.async_read_some(
                    asio::buffer(chunk, std::min(sizeof chunk, kMaxRequest - request.size())),
                    asio::use_awaitable);
                request.append(chunk, n);
            }
            const std::string reply =
                request.empty() ? response("431 Request Header Fields Too Large", "text/plain", "too large\n")
                                : answer(request);
            co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
            // What the client sent beyond the bounded request is read and dropped before the
            // close; closing with unread bytes would reset the connection and could destroy the
            // answer before the client has read it.
            socket.shutdown(tcp::socket::shutdown_send);
            std::size_t dropped = 0;
            char sink[1024];
            while (dropped < 64 * kMaxRequest)
                dropped += co_await socket.async_read_some(asio::buffer(sink), asio::use_awaitable);
        } catch (const std::exception&) {
            // the client went away or took too long; nothing to answer
        }
        deadline.cancel();
        std::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    asio::awaitable<void> acceptLoop() {
        for (;;) {
            std::error_code ec;
            tcp::socket socket =
                co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !acceptor.is_open())
                co_return;
            if (ec)
                continue; // out of descriptors, say: the next accept may succeed
            if (open >= kMaxOpen) {
                std::error_code ignored;
                socket.close(ignored); // a flood gets no more than its share of the thread
                continue;
            }
            ++open;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }
};

MetricsEndpoint::MetricsEndpoint(const ListenAddress& address, std::function<std::string()> metrics,
                                 std::function<bool()> healthy)
    : m_impl(std::make_unique<Impl>(std::move(metrics), std::move(healthy))) {
    Impl& d = *m_impl;
    std::error_code ec;
    const asio::ip::address ip = asio::ip::make_address(address.host, ec);
    if (ec)
        throw std::runtime_error("metrics endpoint: '" + address.host + "' is not an IP address");
    const tcp::endpoint endpoint(ip, address.port);
    const std::string where = address.host + ":" + std::to_string(address.port);
    d.acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
#ifndef _WIN32
        d.acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
        d.acceptor.bind(endpoint, ec);
    }
    if (!ec)
        d.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        throw std::runtime_error("metrics endpoint: cannot listen on " + where + ": " + ec.message());
    asio::co_spawn(d.io, d.acceptLoop(), asio::detached);
    d.thread = std::thread([&d] { d.io.run(); });
}

MetricsEndpoint::~MetricsEndpoint() {
    Impl& d = *m_impl;
    asio::post(d.io, [&d] {
        std::error_code ignored;
        d.acceptor.close(ignored);
    });
    // Requests still open are cut: a scrape in progress is not worth holding the exit for.
    d.io.stop();
    if (d.thread.joinable())
        d.thread.join();
}

std::uint16_t MetricsEndpoint::port() const {
    std::error_code ec;
    return m_impl->acceptor.local_endpoint(ec).port();
}

} // namespace ferrow
