// bench-logview: FerrowServer's windows started as the program starts them (offscreen), then
// records sent over TCP to its own listener to learn the full intake rate with the window in the
// loop, then log lines handed over at that rate from several connection threads the way the
// listener's log sink does, up to 1,000,000 lines. A heartbeat timer on the UI thread measures the
// longest gap of the event loop; the process's resident memory before and after gives the cost
// of a line. The reference is the same window with an empty log. For every stall of the loop the
// UI thread's scheduler statistics and the machine's steal time tell whether the thread was
// working, waiting for a core, or the host had taken the cores.

#include "DataModuleTCPServer.h"
#include "Dialogs.h"
#include "Globals.h"
#include "LogHandOff.h"
#include "LogView.h"
#include "Main.h"
#include "RecordSender.h"
#include "ServerApplication.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace ferrow;
using Clock = std::chrono::steady_clock;

namespace {

long rssBytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

long heapBytes() {
    return static_cast<long>(mallinfo2().uordblks);
}

// The UI thread's time on a core and its time runnable but waiting for one, and the time the
// host took from this machine's cores, all in milliseconds since boot. The files are opened once
// (on the UI thread, which /proc/thread-self names) and read again at every tick, so the
// heartbeat adds little to the thread it measures.
struct SchedulerTimes {
    double runMs = 0, waitMs = 0, stealMs = 0;
};

class SchedulerClock {
public:
    SchedulerClock()
        : m_schedstat(::open("/proc/thread-self/schedstat", O_RDONLY)),
          m_stat(::open("/proc/stat", O_RDONLY)) {}
    ~SchedulerClock() {
        for (int fd : {m_schedstat, m_stat})
            if (fd >= 0)
                ::close(fd);
    }
    SchedulerClock(const SchedulerClock&) = delete;
    SchedulerClock& operator=(const SchedulerClock&) = delete;

    SchedulerTimes now() const {
        SchedulerTimes t;
        char text[512];
        double run = 0, wait = 0;
        if (read(m_schedstat, text, sizeof text) && std::sscanf(text, "%lf %lf", &run, &wait) == 2) {
            t.runMs = run / 1e6;
            t.waitMs = wait / 1e6;
        }
        double steal = 0;
        if (read(m_stat, text, sizeof text) &&
            std::sscanf(text, "cpu %*f %*f %*f %*f %*f %*f %*f %lf", &steal) == 1)
            t.stealMs = steal * 1000.0 / double(sysconf(_SC_CLK_TCK));
        return t;
    }

private:
    // The first line of the file, from its start.
    static bool read(int fd, char* text, std::size_t size) {
        if (fd < 0)
            return false;
        const ssize_t got = ::pread(fd, text, size - 1, 0);
        if (got <= 0)
            return false;
        text[got] = '\0';
        return true;
    }

    int m_schedstat;
    int m_stat;
};

// Ticks every few milliseconds on the UI thread; a late tick is a stalled event loop. For the
// stalls it keeps where the time went: the UI thread running, the UI thread runnable but waiting
// for a core, or the host running something else on this machine's cores.
class Heartbeat {
public:
    explicit Heartbeat(int intervalMs) {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(intervalMs);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            const qint64 gap = m_clock.nsecsElapsed();
            m_clock.restart();
            const SchedulerTimes now = m_scheduler.now();
            m_longest = std::max(m_longest, gap);
            ++m_ticks;
            if (gap > 50'000'000) {
                ++m_over50;
                stalls.wallMs += gap / 1e6;
                stalls.runMs += now.runMs - m_last.runMs;
                stalls.waitMs += now.waitMs - m_last.waitMs;
                stalls.stealMs += now.stealMs - m_last.stealMs;
            }
            m_last = now;
        });
    }
    void start() {
        m_longest = 0;
        m_over50 = 0;
        m_ticks = 0;
        stalls = {};
        m_last = m_scheduler.now();
        m_clock.start();
        m_timer.start();
    }
    void stop() { m_timer.stop(); }
    double longestMs() const { return m_longest / 1e6; }
    long over50() const { return m_over50; }
    long ticks() const { return m_ticks; }
    struct {
        double wallMs = 0, runMs = 0, waitMs = 0, stealMs = 0;
    } stalls;

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    SchedulerClock m_scheduler;
    SchedulerTimes m_last;
    qint64 m_longest = 0;
    long m_over50 = 0;
    long m_ticks = 0;
};

double threadCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The calling thread's time in the kernel and its page faults so far.
struct KernelShare {
    double systemMs = 0;
    long faults = 0;
    static KernelShare now() {
        rusage usage{};
        getrusage(RUSAGE_THREAD, &usage);
        return {usage.ru_stime.tv_sec * 1e3 + usage.ru_stime.tv_usec / 1e3,
                usage.ru_minflt + usage.ru_majflt};
    }
};

// Times every event that the UI thread delivers, outermost only, and keeps the longest one with
// the UI thread's own CPU time in it: a long event with little CPU time means the thread waited
// for a core that others held, not that the work was long.
class TimingApplication : public QApplication {
public:
    using QApplication::QApplication;
    struct Longest {
        double wallMs = 0, cpuMs = 0, systemMs = 0;
        long faults = 0;
        QString what;
    };
    Longest longest, mostCpu;
    long over16Cpu = 0; // events with more than a frame's worth of CPU time
    bool recording = false;

    bool notify(QObject* receiver, QEvent* event) override {
        if (!recording || m_depth > 0) {
            ++m_depth;
            const bool result = QApplication::notify(receiver, event);
            --m_depth;
            return result;
        }
        const int type = event->type();
        const char* name = receiver->metaObject()->className();
        const QString objectName = receiver->objectName();
        ++m_depth;
        const double cpu0 = threadCpuMs();
        const KernelShare kernel0 = KernelShare::now();
        QElapsedTimer wall;
        wall.start();
        const bool result = QApplication::notify(receiver, event);
        const double wallMs = wall.nsecsElapsed() / 1e6;
        const double cpuMs = threadCpuMs() - cpu0;
        --m_depth;
        if (cpuMs > 16)
            ++over16Cpu;
        if (wallMs > longest.wallMs || cpuMs > mostCpu.cpuMs) {
            const KernelShare kernel1 = KernelShare::now();
            const Longest now{wallMs, cpuMs, kernel1.systemMs - kernel0.systemMs,
                              kernel1.faults - kernel0.faults,
                              QStringLiteral("event type %1 to %2 \"%3\"").arg(type).arg(name, objectName)};
            if (wallMs > longest.wallMs)
                longest = now;
            if (cpuMs > mostCpu.cpuMs)
                mostCpu = now;
        }
        return result;
    }

private:
    int m_depth = 0;
};

// Counts the paints of one widget.
class PaintCounter : public QObject {
public:
    long paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

// Runs the event loop, as the program's own does, until the condition holds or the time is up.
bool spinUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(10);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (condition() || Clock::now() > until)
            loop.quit();
    });
    poll.start();
    if (!condition())
        loop.exec();
    return condition();
}

void spinFor(std::chrono::milliseconds time) {
    spinUntil([] { return false; }, time);
}

} // namespace

int main(int argc, char** argv) {
    long lines = 1'000'000;
    double rate = 0; // lines per second; 0: the intake rate measured first
    int producers = 8;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--lines" && i + 1 < argc)
            lines = std::atol(argv[++i]);
        else if (arg == "--rate" && i + 1 < argc)
            rate = std::atof(argv[++i]);
        else if (arg == "--producers" && i + 1 < argc)
            producers = std::max(1, std::atoi(argv[++i]));
        else {
            std::printf("Usage: bench-logview [--lines N] [--rate LINES_PER_S] [--producers N]\n"
                        "  without --rate, lines arrive at the records/s that the window's own listener\n"
                        "  takes in from 8 senders, measured first in the same run\n");
            return arg == "--help" ? 0 : 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TimingApplication app(argc, argv);

    QTemporaryDir dir;
    QDir::setCurrent(dir.path());
    {
        QFile settings(QStringLiteral("Settings.ini"));
        if (!settings.open(QIODevice::WriteOnly) ||
            settings.write("[TCP_IP]\r\nIP=127.0.0.1\r\n[TCP_PORT]\r\nPort=0\r\n") < 0)
            return 1;
    }
    // No modal box may ever wait for a person here.
    Dialogs::setResponder([](const Dialogs::Request&) { return QString(); });

    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    ServerApplication application;
    application.setTerminateHook([] {});
    application.start();
    TLogView* memo = formMain->Memo;
    LogHandOff* handOff = formMain->logHandOff();
    spinFor(std::chrono::milliseconds(500));

    Heartbeat heartbeat(5);

    // Reference: the shown window with an empty log, idle.
    heartbeat.start();
    spinFor(std::chrono::milliseconds(2000));
    heartbeat.stop();
    const double emptyLongest = heartbeat.longestMs();
    malloc_trim(0);
    const long rss0 = rssBytes(), heap0 = heapBytes();

    // The full intake rate with this window in the loop: real records through its listener. The
    // events are timed over the same span as the heartbeat, so that a gap in it can be found
    // among them.
    heartbeat.start();
    app.recording = true;
    const std::uint16_t port = dmTCPServer->listeningPorts().at(1);
    std::atomic<bool> sent{false};
    RecordSender::Result calibration;
    std::thread sender([&] {
        RecordSender::Options options;
        options.port = port;
        options.records = 5000;
        options.connections = 8;
        calibration = RecordSender(options).run();
        sent = true;
    });
    spinUntil([&] { return sent.load(); }, std::chrono::seconds(120));
    sender.join();
    spinUntil([&] { return memo->lineCount() >= long(calibration.delivered); }, std::chrono::seconds(10));
    const double intakeRate = calibration.perSecond();
    if (rate <= 0)
        rate = intakeRate;
    const long calibrationLines = memo->lineCount();

    // The flood: each producer hands over its share at the paced rate, as the listener's sink
    // does on connection threads.
    const long toPost = std::max(0L, lines - calibrationLines);
    std::vector<std::thread> threads;
    PaintCounter viewPaints;
    memo->viewport()->installEventFilter(&viewPaints);
    const auto start = Clock::now();
    const double uiCpu0 = threadCpuMs();
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            const long mine = toPost / producers + (p < toPost % producers ? 1 : 0);
            const double perSecond = rate / producers;
            long posted = 0;
            while (posted < mine) {
                const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
                const long due = std::min(mine, long(elapsed * perSecond) + 1);
                for (; posted < due; ++posted)
                    handOff->post(QString::fromStdString(TdmTCPServer::logLine()));
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    const bool complete = spinUntil([&] { return memo->lineCount() >= lines; }, std::chrono::seconds(1800));
    const double floodSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    // This is the UI thread: its own CPU time over the flood, as a share of one core.
    const double uiCpuPercent = (threadCpuMs() - uiCpu0) / (floodSeconds * 10);
    const double paintsPerSecond = viewPaints.paints / floodSeconds;
    for (auto& t : threads)
        t.join();
    spinFor(std::chrono::milliseconds(500));
    heartbeat.stop();
    app.recording = false;
    const long shown = memo->lineCount();
    malloc_trim(0);
    const long rss1 = rssBytes(), heap1 = heapBytes();

    const double perLine = double(rss1 - rss0) / shown;
    std::printf("bench-logview: %ld lines into the main window's log (%s platform)\n", shown,
                qPrintable(QGuiApplication::platformName()));
    std::printf("  intake rate with the window in the loop: %.0f records/s (%zu records, 8 senders)\n",
                intakeRate, calibration.delivered);
    std::printf("  lines handed over at:                    %.0f lines/s by %d threads (%.0f s, %.0f lines/s "
                "reached)\n",
                rate, producers, floodSeconds, (shown - calibrationLines) / floodSeconds);
    std::printf("  every line shown:                        %s\n", complete && shown == lines ? "yes" : "NO");
    std::printf("  resident memory, empty log:              %.1f MiB\n", rss0 / 1048576.0);
    std::printf("  resident memory, full log:               %.1f MiB\n", rss1 / 1048576.0);
    std::printf("  per line: resident %.0f B, heap %.0f B (target <= 200 B)\n", perLine,
                double(heap1 - heap0) / shown);
    std::printf("  UI thread's CPU during the flood:        %.1f %% of one core (target < 30 %%)\n",
                uiCpuPercent);
    std::printf("  repaints of the log during the flood:    %.1f per second (%ld)\n", paintsPerSecond,
                viewPaints.paints);
    std::printf("  longest event-loop gap, empty log idle:  %.1f ms\n", emptyLongest);
    std::printf("  longest event-loop gap, intake+flood:    %.1f ms (%ld gaps over 50 ms of %ld ticks; "
                "target <= 50)\n",
                heartbeat.longestMs(), heartbeat.over50(), heartbeat.ticks());
    std::printf("  in those gaps (%.0f ms): the UI thread ran %.0f ms, waited for a core %.0f ms; the host "
                "took %.0f ms of this machine's cores\n",
                heartbeat.stalls.wallMs, heartbeat.stalls.runMs, heartbeat.stalls.waitMs,
                heartbeat.stalls.stealMs);
    std::printf("  longest single event on the UI thread:   %.1f ms, of it %.1f ms on the CPU (%s)\n",
                app.longest.wallMs, app.longest.cpuMs, qPrintable(app.longest.what));
    std::printf(
        "  most CPU in a single event on it:        %.1f ms (%.1f ms of it in the kernel, %ld page faults), "
        "%.1f ms from start to end (%s)\n",
        app.mostCpu.cpuMs, app.mostCpu.systemMs, app.mostCpu.faults, app.mostCpu.wallMs,
        qPrintable(app.mostCpu.what));
    std::printf("  events with more than 16 ms of CPU:      %ld\n", app.over16Cpu);
    std::printf(
        "RESULT logview_event_ms %.1f\nRESULT logview_event_cpu_ms %.1f\nRESULT logview_most_cpu_ms %.1f\n",
        app.longest.wallMs, app.longest.cpuMs, app.mostCpu.cpuMs);
    std::printf(
        "RESULT logview_lines %ld\nRESULT logview_rate %.0f\nRESULT logview_bytes_per_line %.0f\n"
        "RESULT logview_heap_per_line %.0f\nRESULT logview_gap_empty_ms %.1f\nRESULT logview_gap_ms %.1f\n"
        "RESULT logview_gaps_over_50 %ld\nRESULT logview_ui_cpu_percent %.1f\n"
        "RESULT logview_repaints_per_s %.1f\nRESULT logview_stall_ms %.0f\nRESULT logview_stall_run_ms %.0f\n"
        "RESULT logview_stall_wait_ms %.0f\nRESULT logview_stall_steal_ms %.0f\n",
        shown, rate, perLine, double(heap1 - heap0) / shown, emptyLongest, heartbeat.longestMs(),
        heartbeat.over50(), uiCpuPercent, paintsPerSecond, heartbeat.stalls.wallMs, heartbeat.stalls.runMs,
        heartbeat.stalls.waitMs, heartbeat.stalls.stealMs);
    std::fflush(stdout);
    // Tearing a million-line log down is not what is measured.
    _exit(0);
}
