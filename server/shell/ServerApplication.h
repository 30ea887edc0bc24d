#pragma once

#include "Globals.h"
#include "StartOptions.h"

#include <QList>
#include <QObject>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

namespace ferrow {

// Brings the server up in its fixed order and takes it down again: owns the eight forms and
// data modules for the run.
class ServerApplication {
public:
    ServerApplication();
    ~ServerApplication(); // the listener stops first, so no handler outlives the log or the store

    ServerApplication(const ServerApplication&) = delete;
    ServerApplication& operator=(const ServerApplication&) = delete;

    static ServerApplication* instance();

    // The command line's choices; set before start(). Without any the program starts as it always
    // did: unconnected and without a metrics endpoint.
    void setStartOptions(const StartOptions& options) { m_options = options; }

    // Creates the eight objects in order; a data module's creation error is shown and start-up
    // goes on. Needs a QApplication.
    void start();

    // The components the application owns, in creation order (the forms and the Qt data modules).
    const QList<QObject*>& components() const { return m_components; }

    // Where the metrics endpoint listens; 0 without one.
    std::uint16_t metricsPort() const;

    // Ends the program: the main window may close and the event loop is told to end.
    void terminate();
    bool terminated() const { return m_terminated; }
    // Replaces how the event loop is ended (tests keep their own loop running).
    void setTerminateHook(std::function<void()> hook) { m_terminateHook = std::move(hook); }

    // The time separator of a locale's time format: the character after the hour field, ':'
    // where there is none.
    static char timeSeparatorOf(const QString& timeFormat);

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    QList<QObject*> m_components;
    StartOptions m_options;
    bool m_terminated = false;
    std::function<void()> m_terminateHook;
};

// Runs FerrowServer in an existing QApplication until "Выход" ends it; returns the exit code.
int runServer(const StartOptions& options = {});

} // namespace ferrow
