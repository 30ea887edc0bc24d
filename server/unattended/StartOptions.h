#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ferrow {

// Where the metrics endpoint listens: an IPv4 or IPv6 address and a port, as given.
struct ListenAddress {
    std::string host;
    std::uint16_t port = 0;
};

// The command line of both programs. Without options everything stays as the window always
// did: no connect at start and no metrics endpoint.
struct StartOptions {
    bool connect = false;                 // connect the store at start with libpq's own credentials
    std::optional<ListenAddress> metrics; // --metrics ADDRESS:PORT
    // --health-max-hold SECONDS: /health answers 503 once storing has been held this long; 0 never.
    unsigned healthMaxHold = 300;
    bool retrySetAside = false; // --retry-set-aside: the set-aside records back into the database
    bool listSetAside = false;  // --list-set-aside (ferrowd): print them as JSON lines and exit
    bool help = false;
    bool version = false;
    bool installService = false; // ferrowd on Windows
    bool removeService = false;
    bool runAsService = false; // started by the service control manager (--service FOLDER)
    std::string serviceFolder; // where the service works
    // What --install-service passes on to the service's command line (--metrics, say).
    std::vector<std::string> serviceArguments;

    // Throws std::invalid_argument with the text to show for an unknown option or a bad value.
    static StartOptions parse(const std::vector<std::string>& arguments);
    // "127.0.0.1:9187", "[::1]:9187"; throws std::invalid_argument.
    static ListenAddress parseListenAddress(const std::string& text);
    static std::string usage(const std::string& program, bool daemon);
};

} // namespace ferrow
