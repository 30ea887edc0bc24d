/*
 * Turns the command line of the window program and of ferrowd into a StartOptions value, and
 * writes the usage text for either. parse walks the arguments once, sets a flag or value for each
 * option, and throws std::invalid_argument at the first unknown option or bad value. Each
 * --metrics value is checked by parseListenAddress before it is stored. The options a registered
 * service must see again are copied into serviceArguments, in two-word form, as they are read.
 */
#include "StartOptions.h"

#include <charconv>
#include <stdexcept>

namespace ferrow {

ListenAddress StartOptions::parseListenAddress(const std::string& text) {
    // Every address error has the same shape: the whole given text, the reason, and the expected
    // form.
    const auto bad = [&](const std::string& why) {
        return std::invalid_argument("--metrics: '" + text + "' " + why +
                                     " (expected ADDRESS:PORT, e.g. 127.0.0.1:9187)");
    };
    // The last colon splits address from port, so the colons inside a bracketed IPv6 address stay
    // with the host: "[::1]:9187" splits at the colon after the bracket. A text with no colon, or
    // starting with one, has no address.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        throw bad("has no address");
    std::string host = text.substr(0, colon);
    // A bracketed host must hold something: "[]" is too short and "[::1" lacks its closing
    // bracket. The brackets are dropped, so "[::1]" becomes "::1".
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']')
            throw bad("has an unclosed bracket");
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string::npos) {
        // An unbracketed host that still holds a colon, as in "::1:9187", is refused.
        throw bad("needs brackets around an IPv6 address");
    }
    const std::string portText = text.substr(colon + 1);
    unsigned port = 0;
    // from_chars reads only digits, so a sign, a blank or a trailing character leaves end short of
    // the text's end. A value too large for unsigned sets ec. 65536 parses but fails the bound
    // check. Port 0 is accepted.
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() || port > 65535)
        throw bad("has no port between 0 and 65535");
    return {host, static_cast<std::uint16_t>(port)};
}

StartOptions StartOptions::parse(const std::vector<std::string>& arguments) {
    StartOptions options;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& a = arguments[i];
        if (a == "--connect") {
            options.connect = true;
        } else if (a == "--metrics" || a.rfind("--metrics=", 0) == 0) {
            std::string value;
            if (a == "--metrics") {
                if (i + 1 >= arguments.size())
                    throw std::invalid_argument("--metrics needs ADDRESS:PORT, e.g. 127.0.0.1:9187");
                value = arguments[++i];
            } else {
                // "--metrics=" is ten characters long, so the value starts at index 10.
                value = a.substr(10);
            }
            options.metrics = parseListenAddress(value);
            // The value is passed on as typed, not as parsed, and always as two words:
            // "--metrics=[::1]:9187" becomes "--metrics", "[::1]:9187". With a repeated --metrics,
            // metrics keeps the last address, but every pair is appended here.
            options.serviceArguments.insert(options.serviceArguments.end(), {"--metrics", value});
        } else if (a == "--health-max-hold" || a.rfind("--health-max-hold=", 0) == 0) {
            std::string value;
            if (a == "--health-max-hold") {
                if (i + 1 >= arguments.size())
                    throw std::invalid_argument("--health-max-hold needs a number of seconds");
                value = arguments[++i];
            } else {
                // "--health-max-hold=" is eighteen characters long.
                value = a.substr(18);
            }
            unsigned seconds = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
            // Only plain digits pass. A number too large for unsigned makes from_chars report out
            // of range, which throws here as well. 0 is stored as given.
            if (value.empty() || ec != std::errc{} || end != value.data() + value.size())
                throw std::invalid_argument("--health-max-hold: '" + value + "' is not a number of seconds");
            options.healthMaxHold = seconds;
            options.serviceArguments.insert(options.serviceArguments.end(), {"--health-max-hold", value});
        } else if (a == "--retry-set-aside") {
            options.retrySetAside = true;
        } else if (a == "--list-set-aside") {
            options.listSetAside = true;
        } else if (a == "--help" || a == "-h") {
            options.help = true;
        } else if (a == "--version") {
            options.version = true;
        } else if (a == "--install-service") {
            options.installService = true;
        } else if (a == "--remove-service") {
            options.removeService = true;
        } else if (a == "--service") {
            if (i + 1 >= arguments.size())
                throw std::invalid_argument("--service needs the folder to work in");
            options.runAsService = true;
            // The next argument is taken as the folder whatever it looks like, even if it starts
            // with "--".
            options.serviceFolder = arguments[++i];
        } else {
            // Anything else stops parsing, including a stray second word after a value.
            throw std::invalid_argument("unknown option '" + a + "' (see --help)");
        }
    }
    return options;
}

// With daemon, the first line is replaced: it drops --connect and adds --list-set-aside. The
// daemon text also lists the service options on Windows and ends with the exit codes.
std::string StartOptions::usage(const std::string& program, bool daemon) {
    std::string text = "Usage: " + program +
                       " [--connect] [--retry-set-aside] [--metrics ADDRESS:PORT] [--health-max-hold SECONDS]\n";
    if (daemon) {
        text = "Usage: " + program +
               " [--retry-set-aside] [--metrics ADDRESS:PORT] [--health-max-hold SECONDS] | --list-set-aside\n"
               "Record intake server without a window. Works in the current folder (Settings.ini,\n"
               "Journal/), connects to PostgreSQL at start and logs to standard output.\n";
    } else {
        text += "  --connect               connect to PostgreSQL at start (user and password from\n"
                "                          PGUSER, PGPASSWORD, the password file or PGSERVICE)\n";
    }
    text += "  --retry-set-aside       put the records of Journal/set-aside.jsonl back on the way\n"
            "                          into the database, once their cause is mended\n";
    if (!daemon)
        text += "                          (stored at the first connect); in the window\n"
                "                          \"Настройки\" -> \"Повторить отложенные записи\"\n";
    if (daemon)
        text += "  --list-set-aside        print the set-aside records and their errors as JSON lines\n"
                "                          and exit\n";
    text += "  --metrics ADDRESS:PORT  serve /metrics (Prometheus text) and /health there; an IPv6\n"
            "                          address, [::] included, listens on IPv6 only\n"
            "  --health-max-hold SECONDS\n"
            "                          /health answers 503 once storing has waited for the database\n"
            "                          this long (default 300; 0: never for that reason); it does\n"
            "                          at once while the journal refuses records\n"
            "  --help, --version\n";
#ifdef _WIN32
    if (daemon)
        text += "  --install-service       register ferrowd as a Windows service (manual start) that\n"
                "                          works in the current folder, with the --metrics given here\n"
                "  --remove-service        unregister it\n";
#endif
    if (daemon)
        text += "Exit codes: 0 stopped by a signal or a service stop, 64 bad command line,\n"
                "78 bad Settings.ini, 73 working folder not writable, 69 port or journal in use.\n";
    return text;
}

} // namespace ferrow
