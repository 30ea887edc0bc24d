/*
 * Gives each shell test a temporary working directory with its own Settings.ini, records every
 * modal dialog and link opening through callbacks, and runs a ServerApplication whose terminate
 * hook does nothing. The constructor changes the current directory and installs the callbacks
 * before any start(). The destructor stops the application before removing them and restoring the
 * directory. The free helpers reach the listener from outside: sendRecord writes a whole record
 * and waits for the server's close, and PartialClient sends two fields and stops.
 */
#include "ShellFixture.h"

#include "DataModuleTCPServer.h"
#include "Globals.h"
#include "TestClient.h"
#include "UnitOpenURLinBrowers.h"

#include <QDir>
#include <QFile>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <chrono>
#include <stdexcept>

namespace ferrow::test {

ShellFixture::ShellFixture(const QByteArray& settingsIni) : m_previousDirectory(QDir::currentPath()) {
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary directory");
    // The application opens Settings.ini by a relative name, so from here on it resolves inside
    // the temporary directory.
    QDir::setCurrent(m_dir.path());
    if (!settingsIni.isEmpty())
        writeSettings(settingsIni);
    // Each request is appended before it is answered: a confirmation gets confirmAnswer, a save
    // dialog gets savePath, and any other kind gets an empty string.
    Dialogs::setResponder([this](const Dialogs::Request& request) {
        requests.append(request);
        switch (request.kind) {
        case Dialogs::Kind::Confirmation:
            return confirmAnswer;
        case Dialogs::Kind::SaveFile:
            return savePath;
        default:
            return QString();
        }
    });
    TBrowser::setOpener([this](const QString& text) { opened.append(text); });
}

ShellFixture::~ShellFixture() {
    stop();
    Dialogs::setResponder({});
    TBrowser::setOpener({});
    QDir::setCurrent(m_previousDirectory);
}

void ShellFixture::start() {
    m_application = std::make_unique<ServerApplication>();
    // An empty hook means terminate() does not end the test's own event loop, so a test can check
    // the result and call stop() itself.
    m_application->setTerminateHook([] {});
    m_application->setStartOptions(startOptions);
    m_application->start();
}

void ShellFixture::stop() {
    m_application.reset();
}

QByteArray ShellFixture::settingsText() const {
    QFile file(path(QStringLiteral("Settings.ini")));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

void ShellFixture::writeSettings(const QByteArray& text) const {
    QFile file(path(QStringLiteral("Settings.ini")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size())
        throw std::runtime_error("cannot write Settings.ini");
}

QStringList ShellFixture::texts(Dialogs::Kind kind) const {
    QStringList result;
    for (const auto& request : requests)
        if (request.kind == kind)
            result.append(request.text);
    return result;
}

std::uint16_t ShellFixture::clientPort() const {
    if (!dmTCPServer)
        return 0;
    const auto ports = dmTCPServer->listeningPorts();
    // The listener runs only when there are two ports; the second is the one clients reach, and
    // any other count gives 0.
    return ports.size() == 2 ? ports[1] : 0;
}

QByteArray loopbackSettings(const QByteArray& more) {
    return "[TCP_IP]\r\nIP=127.0.0.1\r\n[TCP_PORT]\r\nPort=0\r\n" + more;
}

bool mayBindLowPorts() {
#ifdef _WIN32
    return true;
#else
    return ::geteuid() == 0;
#endif
}

bool sendRecord(std::uint16_t port, const RecordValues& values, const char* host) {
    std::string bytes;
    for (std::size_t n = 0; n < values.size(); ++n)
        bytes += "{\"" + std::string(RecordKeys[n]) + "\":\"" + values[n] + "\"}\n";
    try {
        TestClient client(port, host);
        client.send(bytes);
        // The server closes the connection once it has the record; wait for that, with a deadline.
        return client.closedWithin(std::chrono::seconds(10));
    } catch (const std::runtime_error&) {
        return false;
    }
}

PartialClient::PartialClient(std::uint16_t port) {
    try {
        m_client = std::make_unique<TestClient>(port);
    } catch (const std::runtime_error&) {
        return;
    }
    m_client->send("{\"FirstName\":\"A\"}\n{\"LastName\":\"B\"}\n");
}

PartialClient::~PartialClient() = default;

bool PartialClient::closedByServerWithin(int milliseconds) {
    return m_client && m_client->closedWithin(std::chrono::milliseconds(milliseconds));
}

RecordValues sampleRecord(int n, const std::string& guid) {
    const std::string k = std::to_string(n);
    return {"Имя" + k,
            "Фамилия" + k,
            "Отчество" + k,
            "05.03.1990",
            "М",
            "+7 900 000-00-" + k,
            "person" + k + "@example.ru",
            guid,
            "пульс 7" + k};
}

} // namespace ferrow::test
