// The database settings dialog, and the whole road from its "Применить" through records sent
// over TCP to the rows in PostgreSQL (the test server of PGHOST/PGPORT/PGUSER).
#include "Base.h"
#include "DataModuleDataBase.h"
#include "DataModuleServerAction.h"
#include "LogView.h"
#include "Main.h"
#include "StoreStatusLabel.h"
#include "ShellFixture.h"
#include "TestDatabase.h"

#include <QAction>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QtTest>

#include <optional>

using namespace ferrow;
using ferrow::test::ShellFixture;

namespace {

// The five line edits that the allow-changes check box locks, in the order name, address, port,
// user, password; defaults_data lists its expected texts in this same order, and every entry is a
// QLineEdit, which the casts in defaults rely on.
QList<QWidget*> lockedControls() {
    return {formBase->edtNameDataBase, formBase->edtAddressBase, formBase->edtPortBase, formBase->edtUserName,
            formBase->edtPassword};
}

// Counts the lines in the main window's log memo. An empty text counts as zero lines; any other
// text counts one more than its newlines, so "a\nb" gives 2.
int logLineCount() {
    const QString text = formMain->Memo->toPlainText();
    return text.isEmpty() ? 0 : int(text.count(QLatin1Char('\n'))) + 1;
}

// Fills the dialog with the test server's connection data and presses "Применить".
void applyTo(const test::ServerAddress& server, const std::string& database, const std::string& user,
             const QString& password) {
    // Opens the dialog through its menu action, so the fields show what the dialog loaded before
    // they are overwritten.
    formMain->miBase->trigger();
    // Unchecking the box unlocks the edits and disables the apply button (see
    // allowChangesTogglesSixControls). Checking it again just before the click re-enables the
    // button; without that order the click would hit a disabled button.
    formBase->cbAllowChanges->setChecked(false);
    formBase->edtNameDataBase->setText(QString::fromStdString(database));
    formBase->edtAddressBase->setText(QString::fromStdString(server.host));
    formBase->edtPortBase->setText(QString::fromStdString(server.port));
    formBase->edtUserName->setText(QString::fromStdString(user));
    formBase->edtPassword->setText(password);
    formBase->cbAllowChanges->setChecked(true);
    QTest::mouseClick(formBase->sbConnectBasse, Qt::LeftButton);
}

} // namespace

// Each slot builds its own ShellFixture and starts it, so no slot depends on another's settings or
// connection. The slots that need PostgreSQL skip when the environment names no server.
class BaseDialogTest : public QObject {
    Q_OBJECT
private slots:
    void defaults_data();
    void defaults();
    void allowChangesTogglesSixControls();
    void clearAndRevealButtons();
    void closeWithChangedServerSavesWithoutConnecting();
    void applyThenRecordsLandInTheTables();
    void serverListReachesTheStoreUnchanged();
    void rejectedLoginClosesEarlierConnection();
    void missingTableKeepsConnectionOpen();

private:
    // Read from the environment on each call; an empty optional makes the database slots skip.
    std::optional<test::ServerAddress> server() const { return test::ServerAddress::fromEnvironment(); }
};

// In the row without a settings file, every field shows its built-in default. In the row with
// saved values, the [BASE] section overrides only the database name, address and port; user
// "postgres" and password "1" stay at their defaults because the section has no keys for them.
void BaseDialogTest::defaults_data() {
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QStringList>("texts");
    QTest::newRow("no settings file")
        << QByteArray() << QStringList{"postgres", "localhost", "5432", "postgres", "1"};
    QTest::newRow("saved values") << QByteArray("[BASE]\r\nNameDataBase=ferrow\r\nAddressBase=db.local\r\n"
                                                "PortBase=6543\r\n")
                                  << QStringList{"ferrow", "db.local", "6543", "postgres", "1"};
}

void BaseDialogTest::defaults() {
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, texts);
    // The empty row starts the shell with no settings bytes at all, rather than passing an empty
    // section through test::loopbackSettings.
    ShellFixture shell(settings.isEmpty() ? QByteArray() : test::loopbackSettings(settings));
    shell.start();
    formMain->miBase->trigger();

    QVERIFY(formBase->isVisible());
    QCOMPARE(formBase->windowTitle(), QStringLiteral("Настройки базы данных"));
    QStringList shown;
    // Every locked edit must show its expected text, be disabled while the box is checked, and
    // carry the "Путь" tooltip.
    for (QWidget* w : lockedControls()) {
        shown.append(static_cast<QLineEdit*>(w)->text());
        QVERIFY(!w->isEnabled());
        QCOMPARE(w->toolTip(), QStringLiteral("Путь"));
    }
    QCOMPARE(shown, texts);
    QCOMPARE(formBase->edtPassword->echoMode(), QLineEdit::Password);
    QCOMPARE(formBase->edtNameDataBase->placeholderText(), QStringLiteral("Введите имя базы"));
    QCOMPARE(formBase->edtPassword->placeholderText(), QStringLiteral("Пароль"));
    QVERIFY(formBase->cbAllowChanges->isChecked());
    QVERIFY(formBase->sbConnectBasse->isEnabled());
    QCOMPARE(formBase->sbConnectBasse->text(), QStringLiteral("Применить"));
    // Showing the dialog by itself opens no database connection.
    QVERIFY(!DataModuleBase->Connected());
}

// The six controls are the five edits plus the apply button, which is enabled exactly when the
// edits are locked.
void BaseDialogTest::allowChangesTogglesSixControls() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    formMain->miBase->trigger();

    formBase->cbAllowChanges->setChecked(false);
    for (QWidget* w : lockedControls())
        QVERIFY(w->isEnabled());
    QVERIFY(!formBase->sbConnectBasse->isEnabled());

    formBase->cbAllowChanges->setChecked(true);
    for (QWidget* w : lockedControls())
        QVERIFY(!w->isEnabled());
    QVERIFY(formBase->sbConnectBasse->isEnabled());
}

void BaseDialogTest::clearAndRevealButtons() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    formMain->miBase->trigger();
    // The clear actions are triggered with the fields unlocked.
    formBase->cbAllowChanges->setChecked(false);

    for (QAction* clear : {formBase->ebClearNameDataBase, formBase->ClearAddresBase, formBase->ClearPortBase,
                           formBase->ClearUserName})
        clear->trigger();
    QCOMPARE(formBase->edtNameDataBase->text(), QString());
    QCOMPARE(formBase->edtAddressBase->text(), QString());
    QCOMPARE(formBase->edtPortBase->text(), QString());
    QCOMPARE(formBase->edtUserName->text(), QString());

    // The reveal button is found among the password edit's child tool buttons by its default
    // action. Pressing it shows the password as plain text and releasing it hides the password
    // again, so the password is visible only while the button is held.
    QToolButton* reveal = nullptr;
    for (auto* button : formBase->edtPassword->findChildren<QToolButton*>())
        if (button->defaultAction() == formBase->PasswordEditButton)
            reveal = button;
    QVERIFY(reveal);
    QTest::mousePress(reveal, Qt::LeftButton);
    QCOMPARE(formBase->edtPassword->echoMode(), QLineEdit::Normal);
    QTest::mouseRelease(reveal, Qt::LeftButton);
    QCOMPARE(formBase->edtPassword->echoMode(), QLineEdit::Password);
}

// Closing the dialog saves the typed server fields but neither connects nor raises any message-box
// request. It also checks the allow-changes box again, so the fields come back locked.
void BaseDialogTest::closeWithChangedServerSavesWithoutConnecting() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    formMain->miBase->trigger();
    formBase->cbAllowChanges->setChecked(false);
    formBase->edtAddressBase->setText(QStringLiteral("db.example"));
    formBase->edtPassword->setText(QStringLiteral("секрет-42"));

    QVERIFY(formBase->close());

    QVERIFY(!formBase->isVisible());
    // The saved section holds only the address, database name and port, with the keys in this
    // order and the section at the end of the file; the user name and the password are not
    // written.
    QVERIFY(shell.settingsText().endsWith(
        "[BASE]\r\nAddressBase=db.example\r\nNameDataBase=postgres\r\nPortBase=5432\r\n"));
    QVERIFY(!shell.settingsText().contains(QStringLiteral("секрет-42").toUtf8()));
    QVERIFY(formBase->cbAllowChanges->isChecked());
    QVERIFY(!formBase->edtAddressBase->isEnabled());
    QVERIFY(!DataModuleBase->Connected());
    QVERIFY(shell.requests.isEmpty());

    // Shown again, it keeps what was typed rather than what the file held at start.
    formMain->miBase->trigger();
    QCOMPARE(formBase->edtAddressBase->text(), QStringLiteral("db.example"));
}

// A successful apply shows one "Подключение успешное" box, hides the dialog, connects, and saves
// the three server fields without the password.
void BaseDialogTest::applyThenRecordsLandInTheTables() {
    const auto address = server();
    if (!address)
        QSKIP("PGHOST is not set");
    test::TestDatabase db(*address);
    ShellFixture shell(test::loopbackSettings());
    shell.start();

    applyTo(*address, db.name(), address->user, QStringLiteral("пароль-не-хранится"));

    QCOMPARE(shell.texts(Dialogs::Kind::Information), QStringList{QStringLiteral("Подключение успешное")});
    QVERIFY(!formBase->isVisible());
    QVERIFY(DataModuleBase->Connected());
    const QByteArray settings = shell.settingsText();
    QVERIFY(settings.contains(QByteArray("[BASE]\r\nAddressBase=") + address->host.c_str() +
                              "\r\nNameDataBase=" + db.name().c_str() +
                              "\r\nPortBase=" + address->port.c_str() + "\r\n"));
    QVERIFY(!settings.contains(QStringLiteral("пароль-не-хранится").toUtf8()));

    // The first record of the run makes the person; records with its GUID add values.
    const std::uint16_t port = shell.clientPort();
    // Record 1 with {G-1} creates the user and one value. Record 2 with {G-2} only reaches the
    // log, which is why the wait is on the line count rather than on a table. Record 3 with {G-1}
    // adds a second value. The run ends with 1 user, 2 values and 3 log lines.
    QVERIFY(test::sendRecord(port, test::sampleRecord(1, "{G-1}")));
    QTRY_COMPARE_WITH_TIMEOUT(db.count("value"), 1, 10000);
    QVERIFY(test::sendRecord(port, test::sampleRecord(2, "{G-2}")));
    QTRY_COMPARE_WITH_TIMEOUT(logLineCount(), 2, 10000);
    QVERIFY(test::sendRecord(port, test::sampleRecord(3, "{G-1}")));
    QTRY_COMPARE_WITH_TIMEOUT(db.count("value"), 2, 10000);
    // Waits for the store to finish its pending work before the tables and the label are read.
    DataModuleBase->waitIdle();

    // The store may be quicker than the UI's next turn, which appends the last log line.
    QTRY_COMPARE_WITH_TIMEOUT(logLineCount(), 3, 10000);
    QCOMPARE(
        db.column(
            "SELECT firstname || '|' || lastname || '|' || middlename || '|' || datebirth::text || '|' ||"
            " cardgender || '|' || telephone || '|' || email || '|' || guid FROM users"),
        (std::vector<std::string>{
            "Имя1|Фамилия1|Отчество1|1990-03-05|М|+7 900 000-00-1|person1@example.ru|{G-1}"}));
    QCOMPARE(db.column("SELECT guid || '|' || senddata FROM value ORDER BY id"),
             (std::vector<std::string>{"{G-1}|пульс 71", "{G-1}|пульс 73"}));
    // {G-2} is not the run's person: it is logged, writes no row and counts as stored nowhere.
    QTRY_COMPARE_WITH_TIMEOUT(formMain->labStore->text(),
                              QStringLiteral("База данных: подключена · сохранено: 2 · в очереди: 0 · отложено: 0"),
                              5000);
}

// A primary and its standby are named as libpq takes them, "db1,db2" and a port for each: typed
// into the fields, saved as typed, and passed on as one list. Nothing listens at the first
// address, so the connect only succeeds if libpq got the whole list and went on to the second.
void BaseDialogTest::serverListReachesTheStoreUnchanged() {
    const auto address = server();
    if (!address)
        QSKIP("PGHOST is not set");
    test::TestDatabase db(*address);
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    const QString hosts = QStringLiteral("127.0.0.3,") + QString::fromStdString(address->host);
    const QString ports = QStringLiteral("1,") + QString::fromStdString(address->port);

    formMain->miBase->trigger();
    formBase->cbAllowChanges->setChecked(false);
    formBase->edtNameDataBase->setText(QString::fromStdString(db.name()));
    formBase->edtAddressBase->clear();
    // keyClicks types each character through the edit's input handling; the comparisons below
    // prove that the commas survive it.
    QTest::keyClicks(formBase->edtAddressBase, hosts);
    formBase->edtPortBase->clear();
    QTest::keyClicks(formBase->edtPortBase, ports);
    formBase->edtUserName->setText(QString::fromStdString(address->user));
    // This test passes the server's real password, unlike the applyTo calls elsewhere in this
    // file.
    formBase->edtPassword->setText(QString::fromStdString(address->password));
    QCOMPARE(formBase->edtAddressBase->text(), hosts);
    QCOMPARE(formBase->edtPortBase->text(), ports);
    formBase->cbAllowChanges->setChecked(true);
    QTest::mouseClick(formBase->sbConnectBasse, Qt::LeftButton);

    QCOMPARE(shell.texts(Dialogs::Kind::Information), QStringList{QStringLiteral("Подключение успешное")});
    QVERIFY(shell.settingsText().contains("AddressBase=" + hosts.toUtf8() + "\r\n"));
    QVERIFY(shell.settingsText().contains("PortBase=" + ports.toUtf8() + "\r\n"));
    // A stored record shows that the store uses the connection made from the listed servers.
    QVERIFY(test::sendRecord(shell.clientPort(), test::sampleRecord(1, "{G-1}")));
    QTRY_COMPARE_WITH_TIMEOUT(db.count("value"), 1, 10000);
}

// The first apply connects. The requests are then cleared, so only the second apply's message
// boxes are counted.
void BaseDialogTest::rejectedLoginClosesEarlierConnection() {
    const auto address = server();
    if (!address)
        QSKIP("PGHOST is not set");
    test::TestDatabase db(*address);
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    applyTo(*address, db.name(), address->user, QStringLiteral("x"));
    QVERIFY(DataModuleBase->Connected());
    shell.requests.clear();

    // The test server trusts every password, so the login is refused through an unknown role.
    applyTo(*address, db.name(), "no_such_role_here", QStringLiteral("x"));

    // The refused login shows no success box and exactly one database error naming the role. It
    // also leaves the store disconnected, so the earlier working connection is not kept.
    QCOMPARE(shell.texts(Dialogs::Kind::Information), QStringList());
    const QStringList errors = shell.texts(Dialogs::Kind::DatabaseError);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().contains(QStringLiteral("no_such_role_here")), qPrintable(errors.first()));
    QVERIFY(!DataModuleBase->Connected());
    QVERIFY(!formBase->isVisible());
    // Saved before the connect was tried.
    QVERIFY(shell.settingsText().contains(QByteArray("NameDataBase=") + db.name().c_str()));

    // A record sent after the failed connect still reaches the log, but no users row is written.
    QVERIFY(test::sendRecord(shell.clientPort(), test::sampleRecord(1, "{G-1}")));
    QTRY_COMPARE_WITH_TIMEOUT(logLineCount(), 1, 10000);
    DataModuleBase->waitIdle();
    QCOMPARE(db.count("users"), 0);
}

// The database starts with only the value table, so the store's setup after connecting meets an
// undefined-table error (SQLSTATE 42P01).
void BaseDialogTest::missingTableKeepsConnectionOpen() {
    const auto address = server();
    if (!address)
        QSKIP("PGHOST is not set");
    test::TestDatabase db(*address, "CREATE TABLE value (id serial PRIMARY KEY, guid text, senddata text);");
    ShellFixture shell(test::loopbackSettings());
    shell.start();

    applyTo(*address, db.name(), address->user, QStringLiteral("x"));

    QCOMPARE(shell.texts(Dialogs::Kind::Information), QStringList());
    const QStringList errors = shell.texts(Dialogs::Kind::DatabaseError);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().contains(QStringLiteral("42P01")), qPrintable(errors.first()));
    // The connection stays open even though the error was reported.
    QVERIFY(DataModuleBase->Connected());
    QVERIFY(!formBase->isVisible());

    // A record waits in the journal while the table is missing, and the field says why.
    QVERIFY(test::sendRecord(shell.clientPort(), test::sampleRecord(1, "{G-1}")));
    QTRY_VERIFY_WITH_TIMEOUT(formMain->labStore->text().startsWith(QStringLiteral("База данных: ожидание сервера")),
                             10000);
    QVERIFY2(formMain->labStore->text().contains(QStringLiteral("в очереди: 1")), qPrintable(formMain->labStore->text()));
    QVERIFY2(formMain->labStore->text().contains(QStringLiteral("ошибка: ")) &&
                 formMain->labStore->text().contains(QStringLiteral("users")),
             qPrintable(formMain->labStore->text()));

    // The operator creates the table; the record is stored without anyone reconnecting.
    db.sql().exec("CREATE TABLE users (id serial PRIMARY KEY, firstname text, lastname text, middlename text,"
                  " datebirth date, cardgender text, telephone text, email text, guid text)");
    QTRY_COMPARE_WITH_TIMEOUT(db.count("users"), 1, 15000);
    QTRY_VERIFY_WITH_TIMEOUT(formMain->labStore->text().startsWith(
                                 QStringLiteral("База данных: подключена · сохранено: 1 · в очереди: 0")),
                             5000);
    // The queued record also writes exactly one value row.
    QCOMPARE(db.count("value"), 1);
}

QTEST_MAIN(BaseDialogTest)
#include "BaseDialogTest.moc"
