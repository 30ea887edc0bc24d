// A normal close is the only receipt a Ferrow client gets: through "Выход" and through the
// listener's restart from the network dialog, in the middle of a stream of sixteen senders, every
// record whose client saw its connection closed normally is stored exactly once.
#include "ClientStream.h"
#include "DataModuleDataBase.h"
#include "DataModuleTCPServer.h"
#include "Main.h"
#include "Net.h"
#include "ShellFixture.h"
#include "TestDatabase.h"

#include <QtTest>

#include <asio.hpp>

#include <map>

using namespace ferrow;
using ferrow::test::ClientStream;
using ferrow::test::ShellFixture;

namespace {

// The client port fixed in Settings.ini, so that senders find the listener again after a restart.
std::uint16_t freePort() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    return probe.local_endpoint().port();
}

QByteArray settingsFor(const test::ServerAddress& server, const std::string& database, std::uint16_t port) {
    return "[TCP_IP]\r\nIP=127.0.0.1\r\n[TCP_PORT]\r\nPort=" + QByteArray::number(port) +
           "\r\n[BASE]\r\nNameDataBase=" + database.c_str() + "\r\nAddressBase=" + server.host.c_str() +
           "\r\nPortBase=" + server.port.c_str() + "\r\n";
}

// The login from PGUSER alone, as --connect takes it.
struct PgUser {
    PgUser() : saved(qgetenv("PGUSER")) { qputenv("PGUSER", "postgres"); }
    ~PgUser() { qputenv("PGUSER", saved); }
    QByteArray saved;
};

// FerrowServer started with --connect on a database of the test's own, its client port fixed.
struct ConnectedShell {
    explicit ConnectedShell(const test::ServerAddress& address)
        : db(address), port(freePort()), shell(settingsFor(address, db.name(), port)) {
        shell.startOptions.connect = true;
        shell.confirmAnswer = QStringLiteral("yes");
    }
    test::TestDatabase db;
    PgUser user;
    std::uint16_t port;
    ShellFixture shell;
};

// Every promised record in `value` once, and no record twice; the first failures are named.
void verifyStoredOnce(test::TestDatabase& db, const std::vector<std::string>& promised) {
    std::map<std::string, int> times;
    for (const auto& text : db.column("SELECT senddata FROM value"))
        ++times[text];
    int wrong = 0;
    for (const auto& sendData : promised) {
        const auto found = times.find(sendData);
        const int count = found == times.end() ? 0 : found->second;
        if (count != 1 && wrong++ < 5)
            qWarning("%s closed normally and stored %d times", sendData.c_str(), count);
    }
    QCOMPARE(wrong, 0);
    for (const auto& [text, count] : times)
        QVERIFY2(count == 1, (text + " stored more than once").c_str());
}

} // namespace

class ReceiptTest : public QObject {
    Q_OBJECT
private slots:
    void exitInAStreamStoresEveryNormallyClosedRecordOnce();
    void listenerRestartInAStreamStoresEveryNormallyClosedRecordOnce();
};

void ReceiptTest::exitInAStreamStoresEveryNormallyClosedRecordOnce() {
    const auto address = test::ServerAddress::fromEnvironment();
    if (!address)
        QSKIP("PGHOST is not set");
    ConnectedShell run(*address);
    auto& [db, user, port, shell] = run;
    std::vector<std::string> promised;
    {
        shell.start();
        QTRY_VERIFY_WITH_TIMEOUT(dmTCPServer->active(), 20000);
        ClientStream stream(port, 16, "exit");
        QTRY_VERIFY_WITH_TIMEOUT(stream.closedNormally() > 300, 20000);
        formMain->miExit->trigger();
        QVERIFY(shell.application().terminated());
        shell.stop(); // what the end of the event loop leads to
        stream.stop();
        promised = stream.promised();
        qInfo("Выход in a stream: %zu records closed normally, %zu reset or refused", promised.size(),
              stream.other());
    }
    shell.start(); // the journal's records are stored at the next start
    QTRY_VERIFY_WITH_TIMEOUT(std::size_t(db.count("value")) >= promised.size(), 30000);
    shell.stop();
    verifyStoredOnce(db, promised);
}

void ReceiptTest::listenerRestartInAStreamStoresEveryNormallyClosedRecordOnce() {
    const auto address = test::ServerAddress::fromEnvironment();
    if (!address)
        QSKIP("PGHOST is not set");
    ConnectedShell run(*address);
    auto& [db, user, port, shell] = run;
    shell.start();
    QTRY_VERIFY_WITH_TIMEOUT(dmTCPServer->active(), 20000);
    ClientStream stream(port, 16, "restart");
    QTRY_VERIFY_WITH_TIMEOUT(stream.closedNormally() > 300, 20000);
    // Closing the dialog saves its keys and restarts the listener, as "Применить" does.
    formMain->miNet->trigger();
    QVERIFY(formSettings->close());
    QVERIFY(dmTCPServer->active());
    const std::size_t before = stream.closedNormally();
    QTRY_VERIFY_WITH_TIMEOUT(stream.closedNormally() > before + 100, 20000); // taken again after it
    stream.stop();
    const std::vector<std::string> promised = stream.promised();
    qInfo("listener restarted in a stream: %zu records closed normally, %zu reset or refused", promised.size(),
          stream.other());
    QTRY_VERIFY_WITH_TIMEOUT(std::size_t(db.count("value")) >= promised.size(), 30000);
    verifyStoredOnce(db, promised);
}

QTEST_MAIN(ReceiptTest)
#include "ReceiptTest.moc"
