// ferrow-send: sends records to a running server, for trying it out and as load for tests and
// benchmarks.
#include "RecordSender.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

namespace {

const char* const kUsage =
    "Usage: ferrow-send [--host H] [--port P] [-n N] [-c C] [--guid G | --random-guid]\n"
    "                   [--first-name T] [--last-name T] [--middle-name T] [--date-birth dd.mm.yyyy]\n"
    "                   [--card-gender T] [--telephone T] [--email T] [--send-data T]\n"
    "                   [--timeout S] [--crlf] [--quiet]\n"
    "Sends N records (default 1) over C concurrent connections (default 1) to H:P\n"
    "(default 127.0.0.1:7), one connection per record, and waits for the server to close each.\n"
    "A record counts as delivered only when the server closes its connection normally; a reset\n"
    "(the server did not take it) and a refused connection are counted apart.\n"
    "Every record carries the same GUID unless --random-guid is given.\n"
    "Exit code: 0 when every record was delivered, 1 when any failed, 2 for bad arguments.\n";

// Accepts the text only if all of it parses as a number of T. For example, "80x" stops at 'x' and
// is rejected, and a value outside T's range makes from_chars report an error.
template <typename T> bool toNumber(const std::string& text, T& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

int main(int argc, char** argv) {
    ferrow::RecordSender::Options options;
    bool quiet = false;
    const std::map<std::string, std::size_t> fields = {
        {"--first-name", 0}, {"--last-name", 1},   {"--middle-name", 2},
        {"--date-birth", 3}, {"--card-gender", 4}, {"--telephone", 5},
        {"--email", 6},      {"--guid", 7},        {"--send-data", 8}};
    bool guidGiven = false;

    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Reads the next argv entry and advances i past it, so the loop does not treat it as an
        // option. If the option is last, it exits with code 2.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "ferrow-send: " << arg << " needs a value\n" << kUsage;
                std::exit(2);
            }
            return argv[++i];
        };
        // Every rejected numeric value ends the program here with exit code 2, before anything is
        // sent.
        auto bad = [&](const std::string& text) {
            std::cerr << "ferrow-send: bad value '" << text << "' for " << arg << "\n";
            std::exit(2);
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else if (arg == "--host") {
            options.host = value();
        } else if (arg == "--port" || arg == "-p") {
            const std::string text = value();
            // Port 0 is rejected even when it parses.
            if (!toNumber(text, options.port) || options.port == 0)
                bad(text);
        } else if (arg == "-n") {
            const std::string text = value();
            // Unlike -c, a record count of 0 is accepted.
            if (!toNumber(text, options.records))
                bad(text);
        } else if (arg == "-c") {
            const std::string text = value();
            if (!toNumber(text, options.connections) || options.connections == 0)
                bad(text);
        } else if (arg == "--timeout") {
            const std::string text = value();
            // The timeout must be greater than zero.
            if (!toNumber(text, options.timeoutSeconds) || options.timeoutSeconds <= 0)
                bad(text);
        } else if (arg == "--random-guid") {
            options.randomGuid = true;
        } else if (arg == "--crlf") {
            options.crlf = true;
        } else if (arg == "--quiet" || arg == "-q") {
            quiet = true;
        } else if (auto field = fields.find(arg); field != fields.end()) {
            // Giving the same field option twice keeps the later value.
            options.values[field->second] = value();
            guidGiven = guidGiven || field->second == 7;
        } else {
            std::cerr << "ferrow-send: unknown argument " << arg << "\n" << kUsage;
            return 2;
        }
    }
    // This check runs after the whole loop, so it catches the clash whichever of the two options
    // came first.
    if (guidGiven && options.randomGuid) {
        std::cerr << "ferrow-send: --guid and --random-guid exclude each other\n";
        return 2;
    }

    ferrow::RecordSender sender(options);
    ferrow::RecordSender::Progress progress;
    // With --quiet, progress stays default-constructed and is still passed to run.
    if (!quiet)
        progress = [&](std::size_t delivered, double seconds) {
            // The leading "\r" redraws the same stderr line on each call, and the trailing spaces
            // cover leftovers from a longer earlier line. The rate is delivered/seconds, e.g. 500
            // records after 2.0 s prints 250 records/s. It is 0 while seconds is 0, so there is no
            // division by zero.
            std::fprintf(stderr, "\r%zu/%zu records, %.0f records/s   ", delivered, options.records,
                         seconds > 0 ? delivered / seconds : 0.0);
            std::fflush(stderr);
        };
    const auto result = sender.run(progress);
    // Ends the progress line with a newline, but only when the run lasted at least one second.
    if (!quiet && result.seconds >= 1)
        std::fputc('\n', stderr);
    std::printf("%zu of %zu records delivered to %s:%u in %.3f s, %.0f records/s\n", result.delivered,
                options.records, options.host.c_str(), unsigned(options.port), result.seconds,
                result.perSecond());
    // This line is printed only when at least one record was reset or refused.
    if (result.reset || result.refused)
        std::printf("%zu reset by the server, %zu connections refused\n", result.reset, result.refused);
    // The exit code depends only on result.failed: 1 if it is non-zero, otherwise 0.
    if (result.failed) {
        std::fprintf(stderr, "ferrow-send: %zu records failed, first error: %s\n", result.failed,
                     result.firstError.c_str());
        return 1;
    }
    return 0;
}
