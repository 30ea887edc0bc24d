#include "ShellFixture.h"

#include "DataModuleTCPServer.h"
#include "Globals.h"
#include "UnitOpenURLinBrowers.h"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ferrow::test {

ShellFixture::ShellFixture(const QByteArray& settingsIni) : m_previousDirectory(QDir::currentPath()) {
    if (!m_dir.isValid())
        throw std::runtime_error("no temporary directory");
    QDir::setCurrent(m_dir.path());
    if (!settingsIni.isEmpty())
        writeSettings(settingsIni);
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
    m_application->setTerminateHook([] {});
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
    return ports.size() == 2 ? ports[1] : 0;
}

QByteArray loopbackSettings(const QByteArray& more) {
    return "[TCP_IP]\r\nIP=127.0.0.1\r\n[TCP_PORT]\r\nPort=0\r\n" + more;
}

bool sendRecord(std::uint16_t port, const RecordValues& values, const char* host) {
    std::string bytes;
    for (std::size_t n = 0; n < values.size(); ++n)
        bytes += "{\"" + std::string(RecordKeys[n]) + "\":\"" + values[n] + "\"}\n";
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &address.sin_addr);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    for (std::size_t sent = 0; ok && sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        ok = n > 0;
        sent += ok ? std::size_t(n) : 0;
    }
    // The server closes the connection once it has the record; wait for that, with a deadline.
    if (ok) {
        pollfd p{fd, POLLIN, 0};
        char byte;
        ok = ::poll(&p, 1, 10000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
    }
    ::close(fd);
    return ok;
}

PartialClient::PartialClient(std::uint16_t port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (m_fd < 0 || ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return;
    }
    const std::string lines = "{\"FirstName\":\"A\"}\n{\"LastName\":\"B\"}\n";
    ::send(m_fd, lines.data(), lines.size(), MSG_NOSIGNAL);
}

PartialClient::~PartialClient() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool PartialClient::closedByServerWithin(int milliseconds) {
    if (m_fd < 0)
        return false;
    pollfd p{m_fd, POLLIN, 0};
    char byte;
    return ::poll(&p, 1, milliseconds) == 1 && ::recv(m_fd, &byte, 1, 0) <= 0;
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
