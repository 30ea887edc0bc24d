#include "DaemonSettings.h"
#include "FerrowDaemon.h"
#include "LineWriter.h"
#include "Platform.h"
#include "RotatingLog.h"
#include "SetAsideFile.h"
#include "SetAsideRetry.h"
#include "StartOptions.h"
#include "WindowsService.h"

#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

// Runs the daemon; `started` hands its stop to whoever may ask for it, `ending` takes it back
// before the daemon goes.
int serve(const ferrow::StartOptions& options, const ferrow::FerrowDaemon::LineSink& out,
          const std::function<void(ferrow::FerrowDaemon&)>& started, const std::function<void()>& ending) {
    using namespace ferrow;
    FerrowDaemon daemon(options, out);
    try {
        daemon.start();
    } catch (const StartError& error) {
        std::cerr << "ferrowd: " << error.what() << '\n';
        out(std::string("ferrowd: ") + error.what());
        return error.code();
    }
    started(daemon);
    daemon.run();
    ending();
    return 0;
}

} // namespace

int main(int argc, char* argv[]) {
    using namespace ferrow;
#ifdef _WIN32
    // Whatever is loaded from here on, by us or by a library, comes from the program's folder or
    // the system's, never from the working folder or PATH, where others may have put a DLL.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
#endif
    Platform::useUtf8Console();
    StartOptions options;
    try {
        options = StartOptions::parse(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& error) {
        std::cerr << "ferrowd: " << error.what() << '\n';
        return StartError::Usage;
    }
    if (options.help) {
        std::cout << StartOptions::usage("ferrowd", true);
        return 0;
    }
    if (options.listSetAside) {
        // Read only: a server may be running in the folder. One line a record, the newest error.
        const std::string path = Platform::currentDirectory() + Platform::separator() + "Journal" +
                                 Platform::separator() + SetAsideFile::fileName();
        try {
            FileSystem& fs = FileSystem::real();
            if (fs.exists(path))
                for (const SetAsideFile::Line& line : SetAsideRetry::records(fs.readAll(path)))
                    std::cout << SetAsideFile::line(line.entry, line.error, line.time);
        } catch (const std::exception& error) {
            std::cerr << "ferrowd: " << error.what() << '\n';
            return StartError::Unavailable;
        }
        return 0;
    }
    if (options.version) {
        std::cout << "ferrowd " FERROW_VERSION "\n";
        return 0;
    }
    try {
        if (options.installService) {
            WindowsService::install(Platform::currentDirectory(), options.serviceArguments);
            std::cout << "ferrowd: service registered (manual start), working in "
                      << Platform::currentDirectory() << '\n';
            return 0;
        }
        if (options.removeService) {
            WindowsService::remove();
            std::cout << "ferrowd: service removed\n";
            return 0;
        }
        if (options.runAsService) {
            return WindowsService::run([&](WindowsService::Control& control) {
                std::error_code ec;
                std::filesystem::current_path(
                    std::filesystem::path(
                        std::u8string(options.serviceFolder.begin(), options.serviceFolder.end())),
                    ec);
                if (ec)
                    return int(StartError::CannotCreate);
                // A service has no standard output: its lines go to ferrowd.log in its folder.
                auto file = std::make_shared<RotatingLog>("ferrowd.log");
                LineWriter log([file](const std::string& line) { file->write(line); });
                return serve(
                    options, [&log](const std::string& line) { log.write(line); },
                    [&control](FerrowDaemon& daemon) {
                        control.onStop([&daemon](const std::string& why) { daemon.stop(why); });
                        control.running();
                    },
                    [&control] { control.onStop(nullptr); });
            });
        }
    } catch (const std::exception& error) {
        std::cerr << "ferrowd: " << error.what() << '\n';
        return StartError::Unavailable;
    }
    // A reader of the output that went away costs the lines, not the process.
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
    LineWriter console(writeStandardOutput);
    const int code = serve(
        options, [&console](const std::string& line) { console.write(line); },
        [](FerrowDaemon& daemon) { WindowsService::onConsoleEnd([&daemon] { daemon.stop(); }); },
        [] { WindowsService::onConsoleEnd(nullptr); });
    WindowsService::finished();
    return code;
}
