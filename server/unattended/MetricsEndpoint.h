#pragma once

#include "StartOptions.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ferrow {

// The bounds the endpoint keeps whatever its clients do.
struct MetricsLimits {
    unsigned connections = 64;
    unsigned perAddress = 8; // one client cannot take every place
    unsigned idleSeconds = 5;
    std::size_t memoryPerConnection = 16 * 1024; // the request's header lines with it
    // The text is made at most this often: a flood of scrapes costs the intake no more than
    // one scraper does.
    std::chrono::milliseconds textLifetime{1000};
};

// The HTTP endpoint for monitoring systems: GET /metrics answers the text the source gives,
// GET /health 200 while nothing is wrong and 503 with the reason otherwise; anything else 404,
// 405, 400 or 505. HTTP itself is libmicrohttpd's, with its limits: connections at once, per
// client address, idle time and memory per connection. The connections are accepted here, so that
// a process out of descriptors waits for one instead of retrying at full speed. Its own threads,
// so a flood of scrapes or of broken requests never takes time from the listener's threads.
class MetricsEndpoint {
public:
    // The source makes the metrics text; `healthProblem` says what is wrong, empty when nothing.
    // Binds at once; throws std::runtime_error with the system's reason when it cannot. An IPv6
    // address, "::" included, listens on IPv6 only.
    MetricsEndpoint(const ListenAddress& address, std::function<std::string()> metrics,
                    std::function<std::string()> healthProblem, MetricsLimits limits = {});
    ~MetricsEndpoint(); // stops accepting, cuts the open requests, ends the threads

    std::uint16_t port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ferrow
