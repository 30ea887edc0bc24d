#pragma once

#include "Dialogs.h"
#include "RecordKeys.h"
#include "ServerApplication.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <memory>

namespace ferrow::test {

class TestClient;

// Whether this process may listen on a port below 1024: Windows has no such privilege; elsewhere
// only root may.
bool mayBindLowPorts();

// One run of FerrowServer's windows for one test: a working directory of its own (Settings.ini
// lives there), every modal box answered and recorded, the link opener captured, and the event
// loop's end replaced by a flag.
class ShellFixture {
public:
    // settingsIni: the file's text before start; empty means no file at all.
    explicit ShellFixture(const QByteArray& settingsIni = {});
    ~ShellFixture();

    void start();
    // The command line the run starts with (set before start()).
    StartOptions startOptions;
    // Takes the windows down as the end of the program does.
    void stop();
    ServerApplication& application() { return *m_application; }

    QString path(const QString& name) const { return m_dir.filePath(name); }
    QByteArray settingsText() const;
    void writeSettings(const QByteArray& text) const;

    // What the modal boxes were asked, in order.
    QList<Dialogs::Request> requests;
    QStringList texts(Dialogs::Kind kind) const;
    // Answers: confirmation ("yes" or anything else) and the save dialog's path.
    QString confirmAnswer;
    QString savePath;
    // What the link opener was given.
    QStringList opened;

    // The port clients reach (binding 2) while the listener runs.
    std::uint16_t clientPort() const;

private:
    QTemporaryDir m_dir;
    QString m_previousDirectory;
    std::unique_ptr<ServerApplication> m_application;
};

// Settings.ini text with the listener on the loopback address and a port the system picks.
QByteArray loopbackSettings(const QByteArray& more = {});

// Sends one record over TCP as a Ferrow client does and waits until the server has closed the
// connection; false when the server could not be reached.
bool sendRecord(std::uint16_t port, const RecordValues& values, const char* host = "127.0.0.1");

// A client that connects and sends the first lines of a record, then waits: the server keeps it
// open until the listener stops.
class PartialClient {
public:
    explicit PartialClient(std::uint16_t port);
    ~PartialClient();
    PartialClient(const PartialClient&) = delete;
    PartialClient& operator=(const PartialClient&) = delete;
    bool connected() const { return m_client != nullptr; }
    // True when the server closes the connection within the deadline.
    bool closedByServerWithin(int milliseconds);

private:
    std::unique_ptr<TestClient> m_client;
};

// A record whose values are unique to n.
RecordValues sampleRecord(int n, const std::string& guid);

} // namespace ferrow::test
