#pragma once

#include "StartOptions.h"

#include <functional>
#include <memory>
#include <string>

namespace ferrow {

// The headless server: the listener, the store with its journal and the settings file of
// FerrowServer, wired without a window. It works in the current folder (Settings.ini, Journal/),
// connects the store at start with libpq's own credentials, writes every log line and every change
// of the store's state as a line of its own, and ends like "Выход" on SIGTERM or SIGINT (on
// Windows Ctrl+C, Ctrl+Break, closing the console) or on stop().
class FerrowDaemon {
public:
    using LineSink = std::function<void(const std::string& line)>;

    FerrowDaemon(StartOptions options, LineSink out);
    ~FerrowDaemon(); // the listener stops first, then the store writes what it holds

    FerrowDaemon(const FerrowDaemon&) = delete;
    FerrowDaemon& operator=(const FerrowDaemon&) = delete;

    // Brings everything up and tells the service manager it is ready. Throws StartError with the
    // exit code; then whatever it had started is taken down again.
    void start();
    // Serves until a signal or stop(); returns after the listener has stopped.
    void run();
    // From any thread (a service control handler, say); `why`, when given, is logged first.
    void stop(std::string why = {});

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace ferrow
