// FerrowServer --connect on a machine nobody watches: connected from the start with the dialog's
// saved fields and libpq's own credentials, no message box whatever the server says, and records
// stored once the server lets it in.
#include "Base.h"
#include "DataModuleDataBase.h"
#include "Main.h"
#include "ShellFixture.h"
#include "StoreStatusLabel.h"
#include "TestDatabase.h"
#include "ThrowawayCluster.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

using namespace ferrow;
using ferrow::test::ShellFixture;

namespace {

// Builds settings whose [BASE] section holds only the database name, host and port. The user name
// and password therefore come from libpq's environment and password file.
QByteArray settingsFor(const test::ServerAddress& server, const std::string& database) {
    return test::loopbackSettings(QByteArray("[BASE]\r\nNameDataBase=") + database.c_str() +
                                  "\r\nAddressBase=" + server.host.c_str() +
                                  "\r\nPortBase=" + server.port.c_str() + "\r\n");
}

// The login comes from PGUSER and the password file only, as a service's would.
struct LibpqEnvironment {
    // Saves the value of each of the four variables and whether it was set, then forces PGUSER to
    // postgres and clears PGPASSWORD and PGSERVICE. PGPASSFILE is set only when a file is given
    // and is unset otherwise.
    explicit LibpqEnvironment(const QByteArray& passFile = {}) {
        for (const char* name : {"PGUSER", "PGPASSWORD", "PGPASSFILE", "PGSERVICE"})
            saved.append({name, qgetenv(name), qEnvironmentVariableIsSet(name)});
        qputenv("PGUSER", "postgres");
        qunsetenv("PGPASSWORD");
        qunsetenv("PGSERVICE");
        if (passFile.isEmpty())
            qunsetenv("PGPASSFILE");
        else
            qputenv("PGPASSFILE", passFile);
    }
    // Restores each variable exactly as it was: a saved value is put back, and a variable that was
    // unset before is unset again.
    ~LibpqEnvironment() {
        for (const auto& s : saved)
            s.wasSet ? qputenv(s.name, s.value) : qunsetenv(s.name);
    }
    struct Saved {
        const char* name;
        QByteArray value;
        bool wasSet;
    };
    QList<Saved> saved;
};

// Sends a bare HTTP/1.0 request and reads until the server closes the stream. The result is the
// whole response: status line, headers and body.
std::string httpGet(std::uint16_t port, const std::string& target) {
    asio::ip::tcp::iostream stream("127.0.0.1", std::to_string(port));
    stream << "GET " << target << " HTTP/1.0\r\n\r\n" << std::flush;
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

} // namespace

class ConnectAtStartTest : public QObject {
    Q_OBJECT
private slots:
    void databaseDownAtStartIsPickedUpLater();
    void recordAtTheFirstMomentIsStored();
    void refusedLoginShowsInTheStatusFieldAndIsRetried();
    void operatorsDialogTakesOver();
    void metricsOfTheWindow();
};

void ConnectAtStartTest::databaseDownAtStartIsPickedUpLater() {
    if (!test::ThrowawayCluster::available())
        QSKIP("no PostgreSQL server programs");
    // The cluster runs only long enough to create the test database. It is stopped before the
    // shell starts, so the connect made at start finds no server.
    test::ThrowawayCluster cluster;
    test::TestDatabase db(cluster.address());
    cluster.stop();
    LibpqEnvironment environment;
    ShellFixture shell(settingsFor(cluster.address(), db.name()));
    shell.startOptions.connect = true;
    shell.start();

    QTRY_VERIFY_WITH_TIMEOUT(
        formMain->labStore->text().startsWith(QStringLiteral("База данных: ожидание сервера")), 10000);
    for (int n = 1; n <= 2; ++n)
        QVERIFY(test::sendRecord(shell.clientPort(), test::sampleRecord(n, "{G-1}")));
    QTRY_VERIFY_WITH_TIMEOUT(formMain->labStore->text().contains(QStringLiteral("в очереди: 2")), 10000);

    cluster.start();
    db.reopen();
    // After the restart both queued records are stored, under a single user, within 60 s.
    QTRY_COMPARE_WITH_TIMEOUT(db.count("value"), 2, 60000);
    QCOMPARE(db.count("users"), 1);
    QVERIFY2(shell.requests.isEmpty(), "a message box appeared");
}

void ConnectAtStartTest::refusedLoginShowsInTheStatusFieldAndIsRetried() {
    if (!test::ThrowawayCluster::available())
        QSKIP("no PostgreSQL server programs");
    // The cluster requires the password "right-secret", while the password file first holds a
    // wrong one.
    test::ThrowawayCluster cluster("right-secret");
    test::TestDatabase db(cluster.address());
    const QString passFile =
        QDir::temp().filePath(QStringLiteral("ferrow-pgpass-%1").arg(QCoreApplication::applicationPid()));
    // Writes one password-file line in the form host:port:database:user:password, with a wildcard
    // database. The file is made readable by its owner only, since libpq ignores a password file
    // that others can read.
    const auto writePassword = [&](const char* password) {
        std::ofstream(passFile.toStdString())
            << "127.0.0.1:" << cluster.address().port << ":*:postgres:" << password << "\n";
        QFile::setPermissions(passFile, QFile::ReadOwner | QFile::WriteOwner);
    };
    writePassword("wrong-secret");
    LibpqEnvironment environment(passFile.toLocal8Bit());
    ShellFixture shell(settingsFor(cluster.address(), db.name()));
    shell.startOptions.connect = true;
    shell.start();

    QTRY_VERIFY_WITH_TIMEOUT(
        formMain->labStore->text().contains(QStringLiteral("password authentication failed")), 10000);
    QVERIFY(formMain->labStore->text().startsWith(QStringLiteral("База данных: ожидание сервера")));
    QVERIFY(test::sendRecord(shell.clientPort(), test::sampleRecord(1, "{G-1}")));

    // Only the file changes, so the stored user proves that the retry reads the password file
    // again.
    writePassword("right-secret");
    QTRY_COMPARE_WITH_TIMEOUT(db.count("users"), 1, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(formMain->labStore->text().startsWith(QStringLiteral("База данных: подключена")),
                             10000);
    QVERIFY2(shell.requests.isEmpty(), "a message box appeared");
    // Nothing the program writes holds the password.
    QVERIFY(!shell.settingsText().contains("secret"));
    QFile::remove(passFile);
}

// A client that sends the moment the port opens, as one waiting through a restart does: its record
// is stored, so the port must not open before the store takes records.
void ConnectAtStartTest::recordAtTheFirstMomentIsStored() {
    const auto address = test::ServerAddress::fromEnvironment();
    if (!address)
        QSKIP("PGHOST is not set");
    test::TestDatabase db(*address);
    LibpqEnvironment environment;
    // Binds an ephemeral loopback port and closes the acceptor when the scope ends, giving a port
    // that was free a moment ago for the shell to listen on.
    std::uint16_t port = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
        port = probe.local_endpoint().port();
    }
    ShellFixture shell("[TCP_IP]\r\nIP=127.0.0.1\r\n[TCP_PORT]\r\nPort=" + QByteArray::number(port) +
                       "\r\n[BASE]\r\nNameDataBase=" + db.name().c_str() + "\r\nAddressBase=" +
                       address->host.c_str() + "\r\nPortBase=" + address->port.c_str() + "\r\n");
    shell.startOptions.connect = true;
    std::atomic<bool> sent{false}, giveUp{false};
    // The destructor sets giveUp and joins the thread. A failed check that returns early therefore
    // still stops the client, and this happens before sent, giveUp and the shell are destroyed.
    struct Client {
        std::atomic<bool>& giveUp;
        std::thread thread;
        ~Client() {
            giveUp = true;
            thread.join();
        }
    } client{giveUp, std::thread([&] {
                 // Tries a send every 200 µs until one succeeds; sent holds the result of the last
                 // try.
                 while (!giveUp && !(sent = test::sendRecord(port, test::sampleRecord(1, "{G-1}"))))
                     std::this_thread::sleep_for(std::chrono::microseconds(200));
             })};
    // The client is already trying when the shell starts, so its first successful send comes at
    // the moment the port opens.
    shell.start();
    QTRY_VERIFY_WITH_TIMEOUT(sent.load(), 10000);
    QTRY_COMPARE_WITH_TIMEOUT(db.count("value"), 1, 20000);
    QCOMPARE(db.count("users"), 1);
}

// Started connected to a server that is not there, the operator connects elsewhere by hand: the
// dialog's connect replaces the unattended one, and records go to the dialog's database.
void ConnectAtStartTest::operatorsDialogTakesOver() {
    const auto address = test::ServerAddress::fromEnvironment();
    if (!address)
        QSKIP("PGHOST is not set");
    test::TestDatabase db(*address);
    // Same host and database, but port 1, which the test takes to have no server.
    test::ServerAddress nowhere = *address;
    nowhere.port = "1";
    LibpqEnvironment environment;
    ShellFixture shell(settingsFor(nowhere, db.name()));
    shell.startOptions.connect = true;
    shell.start();
    QTRY_VERIFY_WITH_TIMEOUT(
        formMain->labStore->text().startsWith(QStringLiteral("База данных: ожидание сервера")), 10000);

    formMain->miBase->trigger();
    formBase->cbAllowChanges->setChecked(false);
    // Only the port and user are changed; the database name and host stay as loaded from the
    // settings.
    formBase->edtPortBase->setText(QString::fromStdString(address->port));
    formBase->edtUserName->setText(QString::fromStdString(address->user));
    formBase->cbAllowChanges->setChecked(true);
    QTest::mouseClick(formBase->sbConnectBasse, Qt::LeftButton);
    QCOMPARE(shell.texts(Dialogs::Kind::Information), QStringList{QStringLiteral("Подключение успешное")});

    QVERIFY(test::sendRecord(shell.clientPort(), test::sampleRecord(1, "{G-1}")));
    QTRY_COMPARE_WITH_TIMEOUT(db.count("users"), 1, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(formMain->labStore->text().startsWith(QStringLiteral("База данных: подключена")),
                             10000);
}

// FerrowServer --metrics without --connect: the endpoint follows the window's listener and store.
void ConnectAtStartTest::metricsOfTheWindow() {
    ShellFixture shell(test::loopbackSettings());
    // Port 0 lets the system choose a port; the port actually bound is read back from the
    // application.
    shell.startOptions.metrics = ListenAddress{"127.0.0.1", 0};
    shell.start();
    const std::uint16_t port = shell.application().metricsPort();
    QVERIFY(port != 0);
    QVERIFY(test::sendRecord(shell.clientPort(), test::sampleRecord(1, "{G-1}")));
    std::string metrics;
    // Polls until the logged counter reaches 1. The received, journaled and store-state lines are
    // then checked in the same response.
    QTRY_VERIFY_WITH_TIMEOUT((metrics = httpGet(port, "/metrics")).find("ferrow_records_logged_total 1\n") !=
                                 std::string::npos,
                             10000);
    QVERIFY2(metrics.find("ferrow_records_received_total 1\n") != std::string::npos, metrics.c_str());
    // Logged, not stored: the operator has not connected.
    QVERIFY2(metrics.find("ferrow_records_journaled_total 0\n") != std::string::npos, metrics.c_str());
    QVERIFY2(metrics.find("ferrow_store_state{state=\"not_connected\"} 1\n") != std::string::npos,
             metrics.c_str());
    // rfind at position 0 checks that the response starts with the 200 status line.
    QVERIFY(httpGet(port, "/health").rfind("HTTP/1.1 200 OK", 0) == 0);
    QVERIFY(shell.requests.isEmpty());
}

QTEST_MAIN(ConnectAtStartTest)
#include "ConnectAtStartTest.moc"
