#include "FerrowDaemon.h"

#include "DaemonSettings.h"
#include "DataModuleDataBase.h"
#include "DataModuleTCPServer.h"
#include "IntakeMonitor.h"
#include "IpWatch.h"
#include "MetricsEndpoint.h"
#include "Platform.h"
#include "ServiceNotifier.h"
#include "StoreStatusText.h"

#include <asio.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace ferrow {

namespace {

std::filesystem::path utf8Path(const std::string& text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// Writes one byte into a file made afresh at `probe` and removes it again. Whatever already sits
// at that name (a probe left by a crash, or a link someone planted) is removed as a name, never
// opened: through a link, the write would create or truncate a file of someone else's choosing.
std::error_code writeProbe(const std::filesystem::path& probe) {
    for (int attempt = 0; attempt < 2; ++attempt) {
#ifdef _WIN32
        const HANDLE file = CreateFileW(
            probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
            FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            const bool ok = WriteFile(file, "x", 1, &written, nullptr) && written == 1;
            const std::error_code ec(ok ? 0 : int(GetLastError()), std::system_category());
            CloseHandle(file);
            return ec;
        }
        const std::error_code ec(int(GetLastError()), std::system_category());
        if (ec.value() != ERROR_FILE_EXISTS || attempt > 0)
            return ec;
        DeleteFileW(probe.c_str());
#else
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const bool ok = ::write(fd, "x", 1) == 1;
            const std::error_code ec(ok ? 0 : errno, std::generic_category());
            ::close(fd);
            ::unlink(probe.c_str());
            return ec;
        }
        const std::error_code ec(errno, std::generic_category());
        if (ec != std::errc::file_exists || attempt > 0)
            return ec;
        ::unlink(probe.c_str());
#endif
    }
    return std::make_error_code(std::errc::file_exists);
}

// Proves the folder takes new files before anything starts, so that a folder nobody can write to
// is a start-up error instead of a journal that silently refuses every record.
void requireWritableFolder(const std::string& folder) {
    std::error_code ec;
    std::filesystem::create_directories(utf8Path(folder), ec);
    if (!ec)
        ec = writeProbe(utf8Path(folder) / ".ferrowd-write-test");
    if (ec)
        throw StartError(StartError::CannotCreate,
                         "cannot write to the folder " + folder + ": " + ec.message());
}

} // namespace

struct FerrowDaemon::Impl {
    Impl(StartOptions o, LineSink l) : options(std::move(o)), out(std::move(l)) {}

    StartOptions options;
    LineSink out;
    ServiceNotifier notifier;
    asio::io_context io;
    asio::signal_set signals{io};
    asio::steady_timer watchdog{io};
    asio::steady_timer statusCheck{io};
    bool statusCheckPending = false;
    bool stopping = false; // no new timers: the loop ends once the last lines are written
    std::string lastStatus;

    std::string journalFolder;
    std::unique_ptr<IntakeMonitor> monitor;
    std::unique_ptr<TDataModuleBase> store;
    std::atomic<TDataModuleBase*> liveStore{nullptr};
    std::unique_ptr<TdmTCPServer> listener;
    std::unique_ptr<MetricsEndpoint> metrics;

    void reportStatus() {
        if (!store)
            return;
        const std::string text = storeStatusText(store->status());
        if (text == lastStatus)
            return;
        lastStatus = text;
        out(text);
        notifier.status(text);
    }

    // State changes follow records (a drain, a refused batch) or the store's retries; the check
    // runs shortly after a record and, while the store is not settled, once a second. A settled,
    // idle store is not looked at.
    void checkStatusIn(std::chrono::milliseconds delay) {
        if (statusCheckPending || stopping)
            return;
        statusCheckPending = true;
        statusCheck.expires_after(delay);
        statusCheck.async_wait([this](std::error_code ec) {
            statusCheckPending = false;
            if (ec)
                return;
            reportStatus();
            monitor->observe();
            const StoreStatus s = store->status();
            if (s.state != StoreStatus::Connected || s.waiting > 0)
                checkStatusIn(std::chrono::seconds(1));
        });
    }

    void pingWatchdog() {
        watchdog.expires_after(notifier.pingInterval());
        watchdog.async_wait([this](std::error_code ec) {
            if (ec || stopping)
                return;
            notifier.ping();
            pingWatchdog();
        });
    }

    void waitForSignal() {
        signals.async_wait([this](std::error_code ec, int signal) {
            if (ec)
                return;
            out("Остановка по сигналу " + std::to_string(signal));
            shutDown();
        });
    }

    void shutDown() {
        if (stopping)
            return;
        stopping = true;
        notifier.stopping();
        std::error_code ignored;
        signals.cancel(ignored);
        watchdog.cancel();
        statusCheck.cancel();
    }

    // Connection threads hand their lines to the loop and return at once; the loop hands them to
    // a sink that must not block it (main's LineWriter), or signals and the watchdog would wait.
    void logLine(std::string line) {
        monitor->recordLogged();
        asio::post(io, [this, line = std::move(line)] {
            out(line);
            checkStatusIn(std::chrono::milliseconds(200));
        });
    }

    void takeDown() {
        if (listener) {
            listener->IdIPWatch().setActive(false);
            listener->setActive(false);
        }
        if (monitor)
            monitor->detach();
        metrics.reset();
        liveStore = nullptr;
        listener.reset();
        // The store stores or keeps in the journal what it holds; nothing is thrown away.
        store.reset();
    }
};

FerrowDaemon::FerrowDaemon(StartOptions options, LineSink out)
    : m_impl(std::make_unique<Impl>(std::move(options), std::move(out))) {}

FerrowDaemon::~FerrowDaemon() {
    m_impl->takeDown();
}

void FerrowDaemon::start() {
    Impl& d = *m_impl;
    // Caught from here on, so a stop that comes as soon as the manager hears READY is an orderly
    // one; asio keeps a signal that arrives before the loop waits for it.
    d.signals.add(SIGINT);
    d.signals.add(SIGTERM);
#ifdef SIGBREAK
    d.signals.add(SIGBREAK);
#endif
    try {
        const DaemonSettings settings = DaemonSettings::load();
        const std::string folder = Platform::currentDirectory();
        d.journalFolder = folder + Platform::separator() + "Journal";
        requireWritableFolder(folder);
        requireWritableFolder(d.journalFolder);
        d.monitor = std::make_unique<IntakeMonitor>(d.journalFolder);
        d.monitor->setHoldLimit(std::chrono::seconds(d.options.healthMaxHold));

        d.store = std::make_unique<TDataModuleBase>();
        d.store->openJournal(d.journalFolder);
        const JournalState journal = d.store->status().journal;
        if (journal.problem == JournalState::InUse)
            throw StartError(StartError::Unavailable,
                             "the journal " + d.journalFolder + " is in use by another running server");
        if (journal.problem != JournalState::None)
            throw StartError(StartError::CannotCreate,
                             "the journal " + d.journalFolder + " cannot be written: " + journal.problemText);
        if (d.options.retrySetAside) {
            // A failure leaves the records set aside: it is told, and the server serves anyway.
            try {
                d.out("Отложенные записи снова в очереди: " + std::to_string(d.store->retrySetAside()));
            } catch (const std::exception& error) {
                d.out(std::string("Отложенные записи не повторены: ") + error.what());
            }
        }
        d.store->connectWhenReachable(settings.nameDataBase, settings.addressBase, settings.portBase);
        d.liveStore = d.store.get();

        d.listener = std::make_unique<TdmTCPServer>(
            [&d](std::string line) { d.logLine(std::move(line)); },
            [&d] {
                const TDataModuleBase* store = d.liveStore.load();
                return store && store->journals();
            },
            [&d](RecordValues values, Receipt receipt) {
                if (TDataModuleBase* store = d.liveStore.load()) {
                    d.monitor->recordHanded();
                    store->submitRecord(std::move(values), std::move(receipt));
                } else {
                    d.monitor->recordWithoutStore();
                }
            });
        std::string status;
        try {
            status = d.listener->DataModuleCreate(settings.ip, settings.port);
        } catch (const std::exception& error) {
            throw StartError(StartError::Unavailable,
                             "cannot listen on port " + settings.port + ": " + error.what());
        }
        // The address watcher only serves the window's status line; here it would wake the
        // process twice a second for nothing.
        d.listener->IdIPWatch().setActive(false);
        d.monitor->attach(d.listener.get(), d.store.get());

        if (d.options.metrics) {
            IntakeMonitor* monitor = d.monitor.get();
            try {
                d.metrics = std::make_unique<MetricsEndpoint>(
                    *d.options.metrics, [monitor] { return metricsText(monitor->snapshot()); },
                    [monitor] { return monitor->healthProblem(); });
            } catch (const std::exception& error) {
                throw StartError(StartError::Unavailable, error.what());
            }
        }

        const auto ports = d.listener->listeningPorts();
        status += ", порт " + std::to_string(ports.size() > 1 ? ports[1] : 0);
        if (d.metrics)
            status += ", метрики http://" + d.options.metrics->host + ":" +
                      std::to_string(d.metrics->port()) + "/metrics";
        d.out(status);
        d.reportStatus();
        d.notifier.ready(status);
    } catch (...) {
        d.takeDown();
        throw;
    }

    d.waitForSignal();
    if (d.notifier.pingInterval().count() > 0)
        d.pingWatchdog();
    d.checkStatusIn(std::chrono::milliseconds(0));
}

void FerrowDaemon::run() {
    Impl& d = *m_impl;
    d.io.run();
    // No more records: the lines of the last ones are still queued for the loop.
    if (d.listener) {
        d.listener->setActive(false);
    }
    d.io.restart();
    d.io.poll();
    d.reportStatus();
}

void FerrowDaemon::stop(std::string why) {
    asio::post(m_impl->io, [this, why = std::move(why)] {
        if (!why.empty() && !m_impl->stopping)
            m_impl->out(why);
        m_impl->shutDown();
    });
}

} // namespace ferrow
