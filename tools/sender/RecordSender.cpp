/*
 * Sends records to a TCP server concurrently from one thread: run resolves the host once, then
 * spawns worker coroutines that take record indices from a shared counter until all are handed
 * out. Each worker calls sendOne, which connects, writes the record text and waits for the server
 * to close, racing the whole exchange against a per-record deadline. The result is classed as
 * delivered, reset or refused, or thrown as a failure; a refusal or failure ends that worker and
 * leaves the rest to the others. An optional progress coroutine wakes once a second until the last
 * worker cancels its timer. recordText builds the wire lines, escaping each key and value with
 * jsonString.
 */
#include "RecordSender.h"

#include "Platform.h"

#include <asio/co_spawn.hpp>
#include <asio/connect.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>
#include <system_error>
#include <variant>

namespace ferrow {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

// State of one run, on run's stack and shared by reference with every worker and the progress
// coroutine.
struct Shared {
    std::size_t total;
    // Hands out each record index once; every worker's last increment pushes it past total.
    std::atomic<std::size_t> next{0};
    std::size_t delivered = 0; // all counters are touched on the one sending thread only
    std::size_t reset = 0;
    std::size_t refused = 0;
    std::size_t failed = 0;
    std::string firstError;
};

enum class Ending { Delivered, Reset, Refused };

// These three errors count as the server resetting the connection.
bool isReset(const std::error_code& ec) {
    return ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
           ec == asio::error::connection_aborted;
}

// Counts a failure and keeps only the first message for the report.
void fail(Shared& shared, const std::string& what) {
    ++shared.failed;
    if (shared.firstError.empty())
        shared.firstError = what;
}

// Sends one record and waits until the server ends the connection: a normal close delivers it, a
// reset or a refusal is an answer too; throws on any other failure (no answer, data sent back).
asio::awaitable<Ending> sendOne(tcp::resolver::results_type endpoints, std::string text, int timeoutSeconds) {
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    asio::steady_timer deadline(executor);
    deadline.expires_after(std::chrono::seconds(timeoutSeconds));

    // The exchange reports its failure as a text: the "||" below ends early only on success, so
    // a thrown failure would wait for the deadline.
    struct Outcome {
        Ending ending = Ending::Delivered;
        std::string error;
    };
    // Captures the socket, endpoints and text by reference; it lives only within sendOne's frame.
    auto exchange = [&]() -> asio::awaitable<Outcome> {
        std::error_code ec;
        co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
        // A refusal carries a message but is not thrown below, so it reaches the worker as an
        // answer.
        if (ec == asio::error::connection_refused)
            co_return Outcome{Ending::Refused, ec.message()};
        // Other connect errors carry a message, so sendOne throws them whatever the ending.
        if (ec)
            co_return Outcome{Ending::Delivered, ec.message()};
        co_await asio::async_write(socket, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
        if (isReset(ec))
            co_return Outcome{Ending::Reset, {}};
        if (ec)
            co_return Outcome{Ending::Delivered, ec.message()};
        // The server never answers: the record is taken once it closes the connection normally.
        char byte;
        // Waits for one byte, which returns only when the server sends data or ends the
        // connection.
        const std::size_t got = co_await socket.async_read_some(
            asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
        if (got > 0)
            co_return Outcome{Ending::Delivered, "the server sent data"};
        // An orderly end of stream still asks Platform whether the socket saw a reset; a yes
        // counts as Reset.
        if (ec == asio::error::eof)
            co_return Outcome{Platform::connectionReset(static_cast<long long>(socket.native_handle()))
                                  ? Ending::Reset
                                  : Ending::Delivered,
                              {}};
        if (isReset(ec))
            co_return Outcome{Ending::Reset, {}};
        co_return Outcome{Ending::Delivered, ec.message()};
    };
    // The result is a variant: index 0 holds the exchange's Outcome, index 1 means the deadline
    // came first.
    auto result = co_await (exchange() || deadline.async_wait(asio::use_awaitable));
    if (result.index() == 1)
        throw std::runtime_error("no close from the server within " + std::to_string(timeoutSeconds) + " s");
    const Outcome& outcome = std::get<0>(result);
    // For example, {Refused, "connection refused"} is returned, while {Delivered, "the server sent
    // data"} throws.
    if (!outcome.error.empty() && outcome.ending != Ending::Refused)
        throw std::runtime_error(outcome.error);
    co_return outcome.ending;
}

asio::awaitable<void> worker(Shared& shared, const RecordSender::Options& options,
                             tcp::resolver::results_type endpoints, const std::string& fixedText) {
    for (;;) {
        const std::size_t index = shared.next++;
        if (index >= shared.total)
            co_return;
        // The text built once in run is reused unless every record needs its own GUID.
        std::string text = fixedText;
        if (options.randomGuid) {
            RecordValues values = options.values;
            // Slot 7 is the GUID, as in defaultValues.
            values[7] = RecordSender::newGuid();
            text = RecordSender::recordText(values, options.crlf);
        }
        try {
            switch (co_await sendOne(endpoints, std::move(text), options.timeoutSeconds)) {
            case Ending::Delivered:
                ++shared.delivered;
                break;
            case Ending::Reset:
                // The server is there and said no to this record: the next one may be taken.
                ++shared.reset;
                fail(shared, "connection reset by the server");
                break;
            case Ending::Refused:
                ++shared.refused;
                fail(shared, "connection refused");
                co_return; // nobody listens: the others will find the same
            }
        } catch (const std::exception& e) {
            fail(shared, e.what());
            // A server that cannot be reached would fail every further record the same way:
            // this connection gives up and leaves the rest to the others.
            co_return;
        }
    }
}

} // namespace

// Zero connections would spawn no worker and send nothing.
RecordSender::RecordSender(Options options) : m_options(std::move(options)) {
    if (m_options.connections == 0)
        m_options.connections = 1;
}

RecordSender::Result RecordSender::run(const Progress& progress) {
    // A concurrency hint of one; every coroutine runs on the thread calling io.run, which is why
    // the counters in Shared need no locking.
    asio::io_context io(1);
    Result result;
    Shared shared;
    shared.total = m_options.records;

    tcp::resolver resolver(io);
    std::error_code ec;
    // IPv4 only; a resolve failure counts every record as failed without sending any.
    const auto endpoints = resolver.resolve(tcp::v4(), m_options.host, std::to_string(m_options.port), ec);
    if (ec) {
        result.failed = m_options.records;
        result.firstError = "cannot resolve " + m_options.host + ": " + ec.message();
        return result;
    }

    const std::string text = recordText(m_options.values, m_options.crlf);
    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    // For example, 8 connections and 3 records start 3 workers; 0 records still start one, which
    // returns at once.
    std::size_t running = std::min(m_options.connections, std::max<std::size_t>(m_options.records, 1));
    asio::steady_timer ticker(io);
    for (std::size_t i = 0; i < running; ++i)
        asio::co_spawn(io, worker(shared, m_options, endpoints, text), [&](std::exception_ptr) {
            if (--running == 0)
                ticker.cancel();
        });
    if (progress) {
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                while (running > 0) {
                    ticker.expires_after(std::chrono::seconds(1));
                    std::error_code ignored;
                    co_await ticker.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
                    // Checked again after the wait, so no report follows the last worker's end.
                    if (running > 0)
                        progress(shared.delivered, elapsed());
                }
            },
            asio::detached);
    }
    // Returns once every worker and the progress coroutine have finished.
    io.run();

    result.seconds = elapsed();
    result.delivered = shared.delivered;
    result.reset = shared.reset;
    result.refused = shared.refused;
    // Records that no connection was left to send count as failed too.
    result.failed = shared.total - shared.delivered;
    result.firstError = shared.firstError;
    return result;
}

RecordValues RecordSender::defaultValues() {
    return {"Иван",
            "Петров",
            "Сергеевич",
            "14.02.1985",
            "М",
            "+7 (912) 345-67-89",
            "i.petrov@example.ru",
            newGuid(),
            "Давление 120/80, пульс 72"};
}

std::string RecordSender::newGuid() {
    // Each thread seeds its own generator once from random_device.
    thread_local std::mt19937_64 random{std::random_device{}()};
    const std::uint64_t high = random(), low = random();
    unsigned char b[16];
    // Splits the two 64-bit values most significant byte first: b[0] is high's top byte, b[8]
    // low's.
    for (int i = 0; i < 8; ++i) {
        b[i] = static_cast<unsigned char>(high >> (56 - 8 * i));
        b[8 + i] = static_cast<unsigned char>(low >> (56 - 8 * i));
    }
    b[6] = (b[6] & 0x0F) | 0x40; // version 4
    b[8] = (b[8] & 0x3F) | 0x80; // RFC 4122 variant
    // 32 hex digits, 4 hyphens and 2 braces make 38 characters plus the terminator.
    char text[39];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

std::string RecordSender::jsonString(std::string_view text) {
    std::string out = "\"";
    // Read as unsigned so UTF-8 bytes of 0x80 and above are copied unchanged rather than seen as
    // negative controls.
    for (const unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char escaped[7];
                std::snprintf(escaped, sizeof escaped, "\\u%04X", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string RecordSender::recordText(const RecordValues& values, bool crlf) {
    std::string text;
    for (std::size_t n = 0; n < values.size(); ++n)
        text += "{" + jsonString(RecordKeys[n]) + ":" + jsonString(values[n]) + "}" + (crlf ? "\r\n" : "\n");
    return text;
}

} // namespace ferrow
