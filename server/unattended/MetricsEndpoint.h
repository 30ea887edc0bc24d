#pragma once

#include "StartOptions.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ferrow {

// A small HTTP/1.1 endpoint for monitoring systems: GET /metrics answers the text the source
// gives, GET /health 200 while healthy() holds and 503 otherwise; anything else 404, 405 or 400.
// One thread of its own, so a flood of scrapes or of broken requests never takes time from the
// listener's threads; every request is bounded in size and time and answered with the connection
// closed.
class MetricsEndpoint {
public:
    // Binds at once; throws std::runtime_error with the system's reason when it cannot.
    MetricsEndpoint(const ListenAddress& address, std::function<std::string()> metrics,
                    std::function<bool()> healthy);
    ~MetricsEndpoint(); // closes the socket and every open request, then ends the thread

    std::uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ferrow
