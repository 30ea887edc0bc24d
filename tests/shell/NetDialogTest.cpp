// The network settings dialog: its controls, the edits' filters, and every way out of it, which
// saves both values and restarts the listener.
#include "DataModuleServerAction.h"
#include "DataModuleTCPServer.h"
#include "IpWatch.h"
#include "LogView.h"
#include "Main.h"
#include "Net.h"
#include "Platform.h"
#include "ShellFixture.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>


using namespace ferrow;
using ferrow::test::ShellFixture;

namespace {

// Unticks "Разрешить изменения" so the edits take input.
void allowChanges() {
    // The dialog is opened through the menu first; unticking the box then enables the edits and
    // the search button and disables Apply.
    formMain->miNet->trigger();
    formSettings->cbAllowChanges->setChecked(false);
}

// The exact text of the two network sections of Settings.ini, CR LF line ends included, so a test
// can compare the whole file.
QByteArray networkKeys(const QByteArray& ip, const QByteArray& port) {
    return "[TCP_IP]\r\nIP=" + ip + "\r\n[TCP_PORT]\r\nPort=" + port + "\r\n";
}

} // namespace

class NetDialogTest : public QObject {
    Q_OBJECT
private slots:
    void initialState();
    void startupTextsPassTheFilters();
    void filters_data();
    void filters();
    void allowChangesTogglesFourControls();
    void searchFillsTheWatchersAddress();
    void closeWithoutChangesRewritesAndRestarts();
    void applyRestartsOnTheNewPort_data();
    void applyRestartsOnTheNewPort();
    void emptyPortKeepsDialogOpen_data();
    void emptyPortKeepsDialogOpen();
    void addressNotOnThisMachine();
};

void NetDialogTest::initialState() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    TformSettings* d = formSettings;

    QVERIFY(!d->isVisible());
    // The dialog opens as a modal window from the network menu item and shows the address and port
    // from the settings.
    formMain->miNet->trigger();
    QVERIFY(d->isVisible());
    QVERIFY(d->isModal());
    QCOMPARE(d->windowTitle(), QStringLiteral("Настройка сервера"));
    QCOMPARE(d->edtIp->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(d->edtPort->text(), QStringLiteral("0"));
    // The box is ticked on opening, so the edits and the search button are locked while Apply is
    // enabled.
    QVERIFY(d->cbAllowChanges->isChecked());
    QCOMPARE(d->cbAllowChanges->text(), QStringLiteral("Разрешить изменения"));
    QVERIFY(!d->edtIp->isEnabled());
    QVERIFY(!d->edtPort->isEnabled());
    QVERIFY(!d->btnSearchIP->isEnabled());
    QVERIFY(d->sbApply->isEnabled());
    QCOMPARE(d->sbApply->text(), QStringLiteral("Применить"));
    QCOMPARE(d->edtIp->toolTip(), QStringLiteral("Введите IP адрес сервера"));
    QCOMPARE(d->edtPort->toolTip(), QStringLiteral("Введите порт сервера"));
    QCOMPARE(d->btnSearchIP->toolTip(), QStringLiteral("Определить ip компьютера"));
    // The port edit's placeholder shows 7, the default port.
    QCOMPARE(d->edtPort->placeholderText(), QStringLiteral("7"));
    QVERIFY(!d->edtIp->placeholderText().isEmpty());
    // The dialog already wears the light theme's style from start-up.
    QCOMPARE(d->property("styleBook").toString(), QStringLiteral("sbLight"));
}

void NetDialogTest::startupTextsPassTheFilters() {
    // Values from the settings pass the same filters as typed text: "localhost" has no digits or
    // dots and becomes empty, and "-5" loses its minus sign.
    ShellFixture shell(networkKeys("localhost", "-5"));
    shell.start();
    QCOMPARE(formSettings->edtIp->text(), QString());
    QCOMPARE(formSettings->edtPort->text(), QStringLiteral("5"));
}

void NetDialogTest::filters_data() {
    // Each row names an edit by object name, a way of entering the text (type, paste or set by the
    // program), the input, and the text that must result.
    QTest::addColumn<QString>("edit");
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("expected");
    // The address edit keeps only digits and dots, at most 15 of them.
    QTest::newRow("ip typed letters dropped") << "edtIp"
                                              << "type"
                                              << "1a9b2.16x8.0.1"
                                              << "192.168.0.1";
    QTest::newRow("ip typed at most 15") << "edtIp"
                                         << "type"
                                         << "1234567890123456789"
                                         << "123456789012345";
    QTest::newRow("ip pasted") << "edtIp"
                               << "paste"
                               << "abc192.168.001.100xyz!"
                               << "192.168.001.100";
    QTest::newRow("ip set by program") << "edtIp"
                                       << "set"
                                       << "localhost"
                                       << "";
    // The filtered text is cut at 15 characters, which keeps the trailing dot of
    // "10.10.10.10.10.".
    QTest::newRow("ip set, long") << "edtIp"
                                  << "set"
                                  << "10.10.10.10.10.10.10"
                                  << "10.10.10.10.10.";
    // The port edit keeps only ASCII digits, at most 8 of them.
    QTest::newRow("port typed dot dropped") << "edtPort"
                                            << "type"
                                            << "70.0x0"
                                            << "7000";
    QTest::newRow("port typed at most 8") << "edtPort"
                                          << "type"
                                          << "1234567890"
                                          << "12345678";
    // The minus sign, the letters, the spaces and the full-width digits are all dropped, which
    // leaves "5".
    QTest::newRow("port pasted") << "edtPort"
                                 << "paste"
                                 << "-5 port\u00a0１２"
                                 << "5";
    // Filtering comes before the cut: the 18 characters reduce to nine digits and then to
    // "12345678", whereas cutting first would leave only "1234".
    QTest::newRow("port set by program, filter before cut") << "edtPort"
                                                            << "set"
                                                            << "a1b2c3d4e5f6g7h8i9"
                                                            << "12345678";
}

void NetDialogTest::filters() {
    QFETCH(QString, edit);
    QFETCH(QString, how);
    QFETCH(QString, input);
    QFETCH(QString, expected);
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    allowChanges();
    auto* field = formSettings->findChild<QLineEdit*>(edit);
    // Cleared so that the row's input makes up the whole text instead of being added to the value
    // already shown.
    field->clear();

    if (how == QLatin1String("type")) {
        QTest::keyClicks(field, input);
    } else if (how == QLatin1String("paste")) {
        // The paste goes through the system clipboard, so the filter sees the text as one
        // insertion.
        QGuiApplication::clipboard()->setText(input);
        field->paste();
    } else {
        field->setText(input);
    }

    QCOMPARE(field->text(), expected);
}

void NetDialogTest::allowChangesTogglesFourControls() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    TformSettings* d = formSettings;
    formMain->miNet->trigger();

    // Unticking enables the three input controls and disables Apply; ticking again reverses both.
    d->cbAllowChanges->setChecked(false);
    QVERIFY(d->edtIp->isEnabled() && d->edtPort->isEnabled() && d->btnSearchIP->isEnabled());
    QVERIFY(!d->sbApply->isEnabled());

    d->cbAllowChanges->setChecked(true);
    QVERIFY(!d->edtIp->isEnabled() && !d->edtPort->isEnabled() && !d->btnSearchIP->isEnabled());
    QVERIFY(d->sbApply->isEnabled());
}

void NetDialogTest::searchFillsTheWatchersAddress() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    allowChanges();
    // A different address is set first so that the button's effect can be seen.
    formSettings->edtIp->setText(QStringLiteral("1.1.1.1"));
    const std::string address = Platform::localIPv4();
    // The IP watcher reports its address some time after start-up, so the test waits up to five
    // seconds until it matches the platform's local IPv4 address.
    QTRY_COMPARE_WITH_TIMEOUT(dmTCPServer->IdIPWatch().CurrentIP(), address, 5000);

    // The search button copies the watcher's current address into the edit.
    formSettings->btnSearchIP->trigger();

    QCOMPARE(formSettings->edtIp->text(), QString::fromStdString(address));
}

void NetDialogTest::closeWithoutChangesRewritesAndRestarts() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    const std::uint16_t before = shell.clientPort();
    // A connection left open before the dialog opens; closing the dialog restarts the listener,
    // which must drop this connection.
    test::PartialClient waiting(before);
    QVERIFY(waiting.connected());
    // A wait of zero shows the connection is still live before the restart.
    QVERIFY(!waiting.closedByServerWithin(0));
    // The file is removed so that its rewrite on close can be seen.
    QFile::remove(shell.path(QStringLiteral("Settings.ini")));
    formMain->miNet->trigger();

    QVERIFY(formSettings->close());

    QVERIFY(!formSettings->isVisible());
    // Closing without edits writes both sections back with the values shown.
    QCOMPARE(shell.settingsText(), networkKeys("127.0.0.1", "0"));
    QVERIFY(waiting.closedByServerWithin(10000));
    QVERIFY(dmTCPServer->active());
    QVERIFY(dmTCPServer->IdIPWatch().Active());
    // The port is read again, because port 0 lets the system choose a new one on each restart.
    QVERIFY(test::sendRecord(shell.clientPort(), test::sampleRecord(1, "g")));
    QVERIFY(shell.requests.isEmpty());
}

void NetDialogTest::applyRestartsOnTheNewPort_data() {
    QTest::addColumn<QString>("portText");
    QTest::addColumn<QByteArray>("saved");
    QTest::addColumn<int>("listened");
    QTest::addColumn<bool>("needsRoot");
    // "0777" is saved as 777, without the leading zero.
    QTest::newRow("leading zero") << "0777" << QByteArray("777") << 777 << true;
    // 70000 is saved as typed, but the listener uses it modulo 65536: 70000 − 65536 = 4464.
    QTest::newRow("beyond 16 bits") << "70000" << QByteArray("70000") << 4464 << false;
    // With port 0 the system picks the port, so -1 skips the port comparison.
    QTest::newRow("system's choice") << "0" << QByteArray("0") << -1 << false;
}

void NetDialogTest::applyRestartsOnTheNewPort() {
    QFETCH(QString, portText);
    QFETCH(QByteArray, saved);
    QFETCH(int, listened);
    QFETCH(bool, needsRoot);
    if (needsRoot && !test::mayBindLowPorts())
        QSKIP("ports below 1024 need root");
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    allowChanges();
    formSettings->edtPort->setText(portText);
    // Apply is enabled only while the box is ticked, so the box is ticked again before the click.
    formSettings->cbAllowChanges->setChecked(true);

    QTest::mouseClick(formSettings->sbApply, Qt::LeftButton);

    // Other test programs may hold a fixed port while this one runs.
    if (!shell.requests.isEmpty() && shell.requests.first().text.contains(QStringLiteral("already in use")))
        QSKIP("the port is taken on this machine");
    // Any request here is an error box, and its text is printed on failure.
    QVERIFY2(shell.requests.isEmpty(),
             shell.requests.isEmpty() ? "" : qPrintable(shell.requests.first().text));
    QVERIFY(!formSettings->isVisible());
    QVERIFY(shell.settingsText().contains("[TCP_PORT]\r\nPort=" + saved + "\r\n"));
    const auto ports = dmTCPServer->listeningPorts();
    // Two listening ports, the second being the one from the dialog.
    QCOMPARE(ports.size(), std::size_t(2));
    if (listened >= 0)
        QCOMPARE(int(ports[1]), listened);
    // A record sent to the new port must reach the log within ten seconds.
    QVERIFY(test::sendRecord(ports[1], test::sampleRecord(1, "g")));
    QTRY_VERIFY_WITH_TIMEOUT(!formMain->Memo->toPlainText().isEmpty(), 10000);
    // After the save the dialog is back in its locked state.
    QVERIFY(formSettings->cbAllowChanges->isChecked());
    QVERIFY(!formSettings->edtPort->isEnabled());
    QVERIFY(formSettings->sbApply->isEnabled());
}

void NetDialogTest::emptyPortKeepsDialogOpen_data() {
    QTest::addColumn<bool>("byApply");
    // Both ways out of the dialog run the same save.
    QTest::newRow("Применить") << true;
    QTest::newRow("close box") << false;
}

void NetDialogTest::emptyPortKeepsDialogOpen() {
    QFETCH(bool, byApply);
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    const auto portsBefore = dmTCPServer->listeningPorts();
    allowChanges();
    formSettings->edtIp->setText(QStringLiteral("127.0.0.2"));
    formSettings->edtPort->clear();
    formSettings->cbAllowChanges->setChecked(true);

    if (byApply)
        QTest::mouseClick(formSettings->sbApply, Qt::LeftButton);
    else
        QVERIFY(!formSettings->close());

    QVERIFY(formSettings->isVisible());
    // An empty port fails the integer conversion with this message, and the dialog stays open.
    QCOMPARE(shell.texts(Dialogs::Kind::Error),
             QStringList{QStringLiteral("'' is not a valid integer value for Integer type.")});
    // The address was saved before the port failed; the listener was not touched.
    QCOMPARE(shell.settingsText(), networkKeys("127.0.0.2", "0"));
    // The listener keeps the same ports it had before the attempt.
    QCOMPARE(dmTCPServer->listeningPorts(), portsBefore);
    // The box is ticked again here, while after a failed bind in addressNotOnThisMachine it stays
    // unticked.
    QVERIFY(formSettings->cbAllowChanges->isChecked());
}

void NetDialogTest::addressNotOnThisMachine() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    allowChanges();
    // TEST-NET-3: documentation only, never an interface's address.
    formSettings->edtIp->setText(QStringLiteral("203.0.113.9"));
    // Port 0 is used so that only the address can make the bind fail.
    formSettings->edtPort->setText(QStringLiteral("0"));

    // The close is refused because the listener could not start.
    QVERIFY(!formSettings->close());

    QVERIFY(formSettings->isVisible());
    QCOMPARE(shell.texts(Dialogs::Kind::Error).size(), 1);
    // The settings were written before the bind failed, so the file holds the rejected address.
    QCOMPARE(shell.settingsText(), networkKeys("203.0.113.9", "0"));
    // After the failure both the listener and the IP watcher are stopped.
    QVERIFY(!dmTCPServer->active());
    QVERIFY(!dmTCPServer->IdIPWatch().Active());
    // Still unticked: the failed save did not reach the box.
    QVERIFY(!formSettings->cbAllowChanges->isChecked());
}

// QTEST_MAIN supplies main() together with the application object the dialog needs.
QTEST_MAIN(NetDialogTest)
#include "NetDialogTest.moc"
