#include "DataModuleTCPServer.h"

#include "IpWatch.h"
#include "Platform.h"
#include "RecordAssembler.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace ferrow {

namespace {

using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Acceptor = asio::basic_socket_acceptor<tcp, Strand>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock,
                                         asio::wait_traits<std::chrono::steady_clock>, Strand>;

constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// After this many connections open at once, the memory they took goes back to the system when
// the last of them has ended.
constexpr std::size_t kCrowd = 1024;

// The platform's integer conversion: a signed 32-bit decimal number and nothing else.
std::int32_t toInteger(const std::string& text) {
    std::int32_t value = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    if (first != last && *first == '+' && last - first > 1 && first[1] != '-')
        ++first;
    const auto [end, ec] = std::from_chars(first, last, value, 10);
    if (text.empty() || ec != std::errc() || end != last)
        throw std::runtime_error("'" + text + "' is not a valid integer value for Integer type");
    return value;
}

// Asio reports Winsock's codes in a category of its own that knows no portable condition.
#ifdef _WIN32
constexpr int kAddressNotAvailable = WSAEADDRNOTAVAIL;
#else
constexpr int kAddressNotAvailable = EADDRNOTAVAIL;
#endif
bool isSocketError(const std::error_code& ec, std::errc condition, int socketError) {
    return ec == condition || (ec.category() == asio::system_category() && ec.value() == socketError);
}

std::string bindError(const std::string& what, const tcp::endpoint& where, const std::error_code& ec) {
    std::string reason = isSocketError(ec, std::errc::address_in_use, asio::error::address_in_use)
                             ? "address and port are already in use"
                         : isSocketError(ec, std::errc::address_not_available, kAddressNotAvailable)
                             ? "the address does not belong to this machine"
                             : ec.message();
    return "Could not " + what + " " + where.address().to_string() + ":" + std::to_string(where.port()) +
           ": " + reason;
}

// A client whose machine vanished is noticed after about two minutes instead of hours.
template <typename S> void enableKeepAlive(S& socket) {
    std::error_code ec;
    socket.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(__linux__)
    const int fd = socket.native_handle();
    int idle = 60, interval = 10, count = 6;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

// Every accepted connection closes abortively unless the server lifts that for a normal close: a
// kill then resets them all, where the kernel would otherwise end each one whose bytes were all
// read with the same FIN that tells a client its record is kept.
template <typename S> void endConnection(S& socket, bool normally) {
    if (!socket.is_open())
        return;
    Platform::setAbortiveClose(static_cast<long long>(socket.native_handle()), !normally);
    std::error_code ec;
    socket.close(ec);
}
template <typename S> void closeNormally(S& socket) {
    endConnection(socket, true);
}
template <typename S> void resetConnection(S& socket) {
    endConnection(socket, false);
}

} // namespace

struct TdmTCPServer::Impl {
    struct Listening {
        explicit Listening(asio::io_context& io)
            : strand(asio::make_strand(io)), acceptor(strand), pause(strand) {}
        Strand strand;
        Acceptor acceptor;
        Timer pause;
    };
    // Touched only on its own strand, but settled from the journal's writer.
    struct Connection : Receipt::Target, std::enable_shared_from_this<Connection> {
        Connection(Socket s, Impl& i) : socket(std::move(s)), impl(i) {}
        void settle(bool durable) override {
            asio::post(socket.get_executor(), [self = shared_from_this(), durable] { self->impl.finish(*self, durable); });
        }
        Socket socket;
        Impl& impl;
        std::uint64_t id = 0;
        bool stopping = false; // the server is being switched off: no more waiting for bytes
        bool waiting = false;  // the record is complete and waits for its receipt
    };

    Impl(LogSink l, RecordSink s) : log(std::move(l)), store(std::move(s)) {}
    Impl(LogSink l, JournalGate g, DurableSink d)
        : log(std::move(l)), journals(std::move(g)), durableStore(std::move(d)) {}

    LogSink log;
    RecordSink store;
    JournalGate journals;
    DurableSink durableStore;
    std::atomic<char> timeSeparator{':'};

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::vector<std::thread> threads;
    std::unordered_set<std::thread::id> threadIds; // filled before any work runs, then read-only
    IpWatch watch;

    mutable std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
    std::string lastAddress;
    std::optional<std::uint16_t> lastPort;
    std::vector<std::shared_ptr<Listening>> listening;
    std::vector<std::uint16_t> ports;
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> connections;
    std::uint64_t nextId = 0;
    std::size_t crowd = 0; // most connections open at once since memory was last released
    std::size_t liveTasks = 0; // accept loops and handlers still running
    std::atomic<std::size_t> acceptFailures{0};
    std::atomic<std::uint64_t> records{0};
    std::atomic<std::uint64_t> closedEarly{0};
    std::atomic<std::uint64_t> malformed{0};

    void taskEnded() {
        std::lock_guard lock(mutex);
        if (--liveTasks == 0)
            ended.notify_all();
    }

    void start(const std::string& address, std::uint16_t port);
    void stop();
    asio::awaitable<void> acceptLoop(std::shared_ptr<Listening> l);
    asio::awaitable<void> AcceptText(std::shared_ptr<Connection> c);
    void IdTCPServerConnect(Socket socket);
    void finish(Connection& c, bool durable);
    void connectionEnded(std::uint64_t id);
};

void TdmTCPServer::Impl::start(const std::string& address, std::uint16_t port) {
    // Binding 1: the address text at a port the system picks; binding 2: every address at the
    // configured port.
    asio::ip::address_v4 first = asio::ip::address_v4::any();
    if (!address.empty()) {
        std::error_code ec;
        first = asio::ip::make_address_v4(address, ec);
        if (ec)
            throw std::runtime_error("Could not bind socket: '" + address + "' is not an IPv4 address");
    }
    const tcp::endpoint endpoints[] = {{first, 0}, {asio::ip::address_v4::any(), port}};

    // All or nothing: every socket is bound before any listens, and a failure drops them all.
    std::vector<std::shared_ptr<Listening>> opened;
    for (const auto& endpoint : endpoints) {
        auto l = std::make_shared<Listening>(io);
        std::error_code ec;
        l->acceptor.open(tcp::v4(), ec);
        if (ec)
            throw std::runtime_error(bindError("open a socket for", endpoint, ec));
#ifndef _WIN32
        // The server closes connections first, so the port collects TIME_WAIT entries; without
        // this a restart right after traffic would fail with "address in use". (On Windows the
        // option would let another program take over the port, so it stays off there.)
        l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
        l->acceptor.bind(endpoint, ec);
        if (ec)
            throw std::runtime_error(bindError("bind socket to", endpoint, ec));
        opened.push_back(std::move(l));
    }
    // A mended fault: with a queue of 15 the system dropped the connection attempts of any burst
    // of more than about 16 clients, and each dropped client waited a full second before trying
    // again. A burst of clients is this server's normal load, so every binding gets the longest
    // queue the system allows.
    const int queue = Platform::listenQueueLimit();
    std::vector<std::uint16_t> bound;
    for (std::size_t i = 0; i < opened.size(); ++i) {
        std::error_code ec;
        opened[i]->acceptor.listen(queue, ec);
        if (ec)
            throw std::runtime_error(bindError("listen on", endpoints[i], ec));
        opened[i]->acceptor.non_blocking(true, ec); // lets the accept loop drain the queue
        bound.push_back(opened[i]->acceptor.local_endpoint(ec).port());
    }

    std::lock_guard lock(mutex);
    running = true;
    ports = std::move(bound);
    listening = opened;
    for (auto& l : opened) {
        ++liveTasks;
        asio::co_spawn(l->strand, acceptLoop(l), [this](std::exception_ptr) { taskEnded(); });
    }
}

void TdmTCPServer::Impl::stop() {
    if (threadIds.count(std::this_thread::get_id()))
        throw std::logic_error("The listener cannot be stopped from one of its own threads");
    std::unique_lock lock(mutex);
    running = false;
    // Sockets are only touched on their own strand, so the switch-off is posted there. Accepting
    // stops first; then a handler waiting for a line reads what has arrived without waiting again:
    // a record that is complete is served as usual, anything less is cut with a reset. A record
    // that waits for its receipt gets it from the journal, which is still writing.
    for (auto& l : listening)
        asio::post(l->strand, [l] {
            std::error_code ec;
            l->acceptor.close(ec);
            l->pause.cancel();
        });
    for (auto& [id, c] : connections)
        asio::post(c->socket.get_executor(), [c] {
            c->stopping = true;
            std::error_code ec;
            c->socket.cancel(ec);
        });
    listening.clear();
    ports.clear();
    ended.wait(lock, [this] { return liveTasks == 0; });
}

asio::awaitable<void> TdmTCPServer::Impl::acceptLoop(std::shared_ptr<Listening> l) {
    for (;;) {
        bool failed = false;
        try {
            std::error_code ec;
            Socket socket = co_await l->acceptor.async_accept(asio::make_strand(io),
                                                              asio::redirect_error(asio::use_awaitable, ec));
            if (!l->acceptor.is_open() || ec == asio::error::operation_aborted)
                co_return;
            if (!ec) {
                IdTCPServerConnect(std::move(socket));
                // Take whatever is already waiting before going back to the reactor: a burst
                // is then accepted in one turn instead of one reactor wake-up per client.
                for (int drained = 0; drained < 64; ++drained) {
                    Socket next(asio::make_strand(io));
                    l->acceptor.accept(next, ec);
                    if (ec)
                        break;
                    IdTCPServerConnect(std::move(next));
                }
            } else {
                failed = ec != asio::error::connection_aborted;
            }
        } catch (const std::exception&) {
            failed = true; // out of memory, say: the loop must not end because of it
        }
        if (!l->acceptor.is_open())
            co_return;
        if (failed) {
            // Out of descriptors (EMFILE, ENFILE) or another failure that could repeat at once:
            // pause instead of spinning; open connections keep working and accepting resumes
            // by itself once descriptors are free again.
            ++acceptFailures;
            l->pause.expires_after(kAcceptPause);
            std::error_code ignored;
            co_await l->pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
    }
}

// Runs first thing for every accepted connection: registers it, so that switching the server off
// can close it, and starts its handler.
void TdmTCPServer::Impl::IdTCPServerConnect(Socket socket) {
    std::error_code ec;
    socket.non_blocking(true, ec);
    enableKeepAlive(socket);
    Platform::setAbortiveClose(static_cast<long long>(socket.native_handle()), true);
    auto c = std::make_shared<Connection>(std::move(socket), *this);
    {
        std::lock_guard lock(mutex);
        if (!running) { // accepted just as the server was switched off
            resetConnection(c->socket);
            return;
        }
        c->id = nextId++;
        connections.emplace(c->id, c);
        crowd = std::max(crowd, connections.size());
        ++liveTasks;
    }
    auto executor = c->socket.get_executor();
    // The handler ends its task itself, or leaves that to finish() once the receipt has come.
    asio::co_spawn(executor, AcceptText(std::move(c)), asio::detached);
}

// On the connection's strand, once the store has settled the record's receipt.
void TdmTCPServer::Impl::finish(Connection& c, bool durable) {
    if (!c.waiting)
        return;
    c.waiting = false;
    durable ? closeNormally(c.socket) : resetConnection(c.socket);
    connectionEnded(c.id);
}

void TdmTCPServer::Impl::connectionEnded(std::uint64_t id) {
    bool release = false;
    {
        std::lock_guard lock(mutex);
        connections.erase(id);
        if (connections.empty() && crowd >= kCrowd) {
            crowd = 0;
            release = true;
        }
    }
    if (release)
        Platform::releaseFreeMemory();
    taskEnded();
}

// Reads what the connection has ready into the record without waiting. An ordinary function, so
// the chunk lives on the thread's stack: a connection that waits holds no read buffer at all,
// and the record's own buffer grows only by what actually arrived.
static std::size_t readReady(Socket& socket, RecordAssembler& record, std::error_code& ec) {
    char chunk[4096];
    const std::size_t count =
        socket.read_some(asio::buffer(chunk, std::min(sizeof chunk, record.room())), ec);
    if (!ec)
        record.append(chunk, count);
    return count;
}

asio::awaitable<void> TdmTCPServer::Impl::AcceptText(std::shared_ptr<Connection> c) {
    std::optional<RecordValues> values;
    bool cut = false; // switched off before the record was complete
    {
        RecordAssembler record;
        try {
            while (!record.complete()) {
                // Clients send at once after connecting, so try reading before waiting.
                std::error_code ec;
                readReady(c->socket, record, ec);
                if (ec == asio::error::would_block || ec == asio::error::try_again) {
                    if (c->stopping) {
                        cut = true;
                        break;
                    }
                    std::error_code waited;
                    co_await c->socket.async_wait(tcp::socket::wait_read,
                                                  asio::redirect_error(asio::use_awaitable, waited));
                    // A wait cancelled by the switch-off goes round once more for what has come.
                    if (waited && !c->stopping)
                        break;
                } else if (ec) { // the client closed early
                    break;
                }
            }
            if (record.complete())
                values = record.values();
            else
                closedEarly.fetch_add(1, std::memory_order_relaxed);
        } catch (const std::exception&) {
            // A malformed record ends only its own connection, silently.
            malformed.fetch_add(1, std::memory_order_relaxed);
        }
    }
    if (!values) {
        // Nothing is ever sent. A client that broke the protocol or left early sees the close it
        // always saw; one whose record the switch-off cut short must not take it for a receipt.
        cut ? resetConnection(c->socket) : closeNormally(c->socket);
        connectionEnded(c->id);
        co_return;
    }
    records.fetch_add(1, std::memory_order_relaxed);
    try {
        if (durableStore && journals && journals()) {
            // The close waits for the receipt; the log line keeps its place before the store.
            c->waiting = true;
            Receipt receipt(c); // settles as refused if anything below throws
            if (log)
                log(TdmTCPServer::logLine(timeSeparator.load()));
            durableStore(std::move(*values), std::move(receipt));
            co_return; // finish() ends the connection
        }
        closeNormally(c->socket);
        if (log)
            log(TdmTCPServer::logLine(timeSeparator.load()));
        if (durableStore)
            durableStore(std::move(*values), Receipt());
        else if (store)
            store(std::move(*values));
    } catch (const std::exception&) {
        if (c->waiting)
            co_return; // the dropped receipt resets the connection and ends it
    }
    closeNormally(c->socket);
    connectionEnded(c->id);
}

TdmTCPServer::Counters TdmTCPServer::counters() const {
    return {m_impl->records.load(), m_impl->closedEarly.load(), m_impl->malformed.load()};
}

TdmTCPServer::TdmTCPServer(LogSink log, RecordSink store)
    : m_impl(std::make_unique<Impl>(std::move(log), std::move(store))) {
    startThreads();
}

TdmTCPServer::TdmTCPServer(LogSink log, JournalGate journals, DurableSink store)
    : m_impl(std::make_unique<Impl>(std::move(log), std::move(journals), std::move(store))) {
    startThreads();
}

void TdmTCPServer::startThreads() {
    Platform::raiseOpenFileLimit();
    const unsigned cores = std::thread::hardware_concurrency();
    const std::size_t count = std::clamp<std::size_t>(cores, 2, 4);
    auto& impl = *m_impl;
    impl.work.emplace(impl.io.get_executor());
    // No work is queued before the constructor returns, so the ids are known before any
    // handler could ask.
    for (std::size_t i = 0; i < count; ++i) {
        impl.threads.emplace_back([&impl] {
            // A failure that escapes one handler (a resource running out inside Asio) must not
            // end the process or the thread: the thread goes back to serving the others.
            for (;;) {
                try {
                    impl.io.run();
                    return;
                } catch (const std::exception&) {
                }
            }
        });
        impl.threadIds.insert(impl.threads.back().get_id());
    }
    impl.watch.setActive(true);
}

TdmTCPServer::~TdmTCPServer() {
    m_impl->watch.setActive(false);
    m_impl->stop();
    m_impl->work.reset();
    m_impl->io.stop();
    for (auto& t : m_impl->threads)
        t.join();
}

void TdmTCPServer::AddIPAndPort(const std::string& AIP, const std::string& APort) {
    const auto port = static_cast<std::uint16_t>(toInteger(APort) & 0xFFFF);
    if (active()) {
        m_impl->watch.setActive(false);
        m_impl->stop();
    }
    {
        std::lock_guard lock(m_impl->mutex);
        m_impl->lastAddress = AIP;
        m_impl->lastPort = port;
    }
    m_impl->start(AIP, port);
    m_impl->watch.setActive(true);
}

std::string TdmTCPServer::DataModuleCreate(const std::string& AIP, const std::string& APort) {
    AddIPAndPort(AIP, APort);
    return statusText(LocalIP());
}

void TdmTCPServer::setActive(bool activeNow) {
    if (!activeNow) {
        m_impl->watch.setActive(false);
        m_impl->stop();
        return;
    }
    if (active())
        return;
    std::string address;
    std::optional<std::uint16_t> port;
    {
        std::lock_guard lock(m_impl->mutex);
        address = m_impl->lastAddress;
        port = m_impl->lastPort;
    }
    if (!port)
        throw std::runtime_error("The server has no bindings");
    m_impl->start(address, *port);
}

bool TdmTCPServer::active() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->running;
}

IpWatch& TdmTCPServer::IdIPWatch() {
    return m_impl->watch;
}

std::vector<std::uint16_t> TdmTCPServer::listeningPorts() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->ports;
}

std::size_t TdmTCPServer::openConnections() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->connections.size();
}

std::size_t TdmTCPServer::acceptFailures() const {
    return m_impl->acceptFailures.load();
}

std::size_t TdmTCPServer::threadCount() const {
    return m_impl->threads.size();
}

std::string TdmTCPServer::LocalIP() {
    return Platform::localIPv4();
}

std::string TdmTCPServer::statusText(const std::string& ip) {
    return "Ip адрес сервера: " + ip;
}

std::string TdmTCPServer::logLine(char timeSeparator) {
    const std::tm local = Platform::localTime(std::time(nullptr));
    char text[96];
    std::snprintf(text, sizeof text, "%02d.%02d.%04d в базу данных пришла запись в %02d%c%02d%c%02d ",
                  local.tm_mday, local.tm_mon + 1, local.tm_year + 1900, local.tm_hour, timeSeparator,
                  local.tm_min, timeSeparator, local.tm_sec);
    return text;
}

void TdmTCPServer::setTimeSeparator(char separator) {
    m_impl->timeSeparator = separator;
}

} // namespace ferrow
