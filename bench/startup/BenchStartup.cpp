// bench-startup: each run starts fresh processes of this program, one that brings up FerrowServer
// exactly as its main() does, one that shows a bare Qt main window and one that shows the same
// window with one line of text, and times each from the spawn to its window's first paint, which
// the child reports through a pipe.

#include "BenchSupport.h"
#include "ServerApplication.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QWidget>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace ferrow::bench;

using Clock = std::chrono::steady_clock;

// In the child: the first paint of the watched window, reported once the whole frame is done,
// that is when the delivery that painted the window (an expose or an update request, which paints
// the window and then its children and flushes them) returns. Waiting for the event loop's next
// turn instead would also count whatever the program does after painting before it gets there.
class FirstFrame : public QApplication {
public:
    FirstFrame(int& argc, char** argv, int fd, QString windowName)
        : QApplication(argc, argv), m_fd(fd), m_name(std::move(windowName)) {}

    bool notify(QObject* receiver, QEvent* event) override {
        if (!m_painted && event->type() == QEvent::Paint) {
            auto* widget = qobject_cast<QWidget*>(receiver);
            if (widget && widget->isWindow() && (m_name.isEmpty() || widget->objectName() == m_name))
                m_painted = true;
        }
        ++m_depth;
        const bool result = QApplication::notify(receiver, event);
        if (--m_depth == 0 && m_painted) {
            (void)!::write(m_fd, "p", 1);
            ::_exit(0);
        }
        return result;
    }

private:
    int m_fd;
    QString m_name;
    bool m_painted = false;
    int m_depth = 0;
};

int child(const std::string& mode, int fd, int argc, char** argv) {
    FirstFrame app(argc, argv, fd, mode == "server" ? QStringLiteral("formMain") : QString());
    if (mode == "server")
        return ferrow::runServer();
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Сервер"));
    window.resize(640, 480);
    // The bare window draws no text at all; the second reference shows one line, so that it pays
    // for the fonts as every window with text does.
    if (mode == "text")
        window.setCentralWidget(new QLabel(QStringLiteral("Ip адрес сервера: 127.0.0.1")));
    window.show();
    return QApplication::exec();
}

// Milliseconds from the spawn to the child's report; negative when it never came.
double timeOne(const std::string& self, const std::string& mode, const std::string& directory) {
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const std::string fd = std::to_string(fds[1]);
    std::vector<char*> args{const_cast<char*>(self.c_str()), const_cast<char*>("--child"),
                            const_cast<char*>(mode.c_str()), const_cast<char*>(fd.c_str()), nullptr};
    pid_t pid = 0;
    const auto start = Clock::now();
    const int failed = posix_spawn(&pid, self.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    double ms = -1;
    if (!failed) {
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        if (::poll(&p, 1, 30000) == 1 && ::read(fds[0], &c, 1) == 1)
            ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        else
            ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    ::close(fds[0]);
    return ms;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--child") == 0)
        return child(argv[2], std::atoi(argv[3]), argc, argv);

    int runs = 15;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::printf("Usage: bench-startup [--runs N]\n"
                        "  the platform is QT_QPA_PLATFORM's (offscreen when unset)\n");
            return arg == "--help" ? 0 : 2;
        }
    }
    if (!std::getenv("QT_QPA_PLATFORM"))
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();

    // The server runs in a folder of its own whose Settings.ini puts the listener on a port the
    // system picks, so no run collides with another program.
    char folder[] = "/tmp/bench-startup.XXXXXX";
    if (!::mkdtemp(folder))
        return 1;
    std::ofstream(std::string(folder) + "/Settings.ini")
        << "[TCP_IP]\r\nIP=127.0.0.1\r\n[TCP_PORT]\r\nPort=0\r\n";

    for (const char* mode : {"bare", "text", "server"}) // the libraries into the page cache
        timeOne(self, mode, folder);
    std::printf("bench-startup: spawn to first paint of the main window, %d runs each, %s platform\n", runs,
                std::getenv("QT_QPA_PLATFORM"));
    std::printf("%5s %10s %10s %10s %8s %8s\n", "run", "bare ms", "text ms", "server ms", "/bare", "/text");
    std::vector<double> bare, text, server, ratios, textRatios;
    for (int run = 0; run < runs; ++run) {
        // A different order each run, so that drift on a shared machine hits all three alike.
        static const char* const orders[3][3] = {
            {"bare", "text", "server"}, {"server", "bare", "text"}, {"text", "server", "bare"}};
        double b = 0, t = 0, s = 0;
        for (const char* mode : orders[run % 3]) {
            const double ms = timeOne(self, mode, folder);
            (mode[0] == 'b' ? b : mode[0] == 't' ? t : s) = ms;
        }
        if (b <= 0 || t <= 0 || s <= 0) {
            std::fprintf(stderr, "bench-startup: a child never painted its window\n");
            std::filesystem::remove_all(folder);
            return 1;
        }
        bare.push_back(b);
        text.push_back(t);
        server.push_back(s);
        ratios.push_back(s / b);
        textRatios.push_back(s / t);
        std::printf("%5d %10.1f %10.1f %10.1f %7.2fx %7.2fx\n", run + 1, b, t, s, s / b, s / t);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(folder);
    // A program that shows text has to load a font, which the bare window never does: the window
    // with one line of text is the reference the target is set against.
    std::printf("median %8.1f %10.1f %10.1f %7.2fx %7.2fx (medians of the per-run ratios; target <= 1.5x "
                "text)\n",
                median(bare), median(text), median(server), median(ratios), median(textRatios));
    std::printf("RESULT startup_bare_ms %.1f\nRESULT startup_text_ms %.1f\nRESULT startup_server_ms %.1f\n"
                "RESULT startup_ratio %.2f\nRESULT startup_text_ratio %.2f\n",
                median(bare), median(text), median(server), median(ratios), median(textRatios));
    return 0;
}
