// The database password lives only in the database dialog's field and the open connection: a
// whole run of the server that connects with it, receives a record, changes the theme, saves the
// log and exits leaves it in no file it wrote.
#include "Base.h"
#include "DataModuleDataBase.h"
#include "DataModuleServerAction.h"
#include "Main.h"
#include "ShellFixture.h"
#include "TestDatabase.h"
#include "ThrowawayCluster.h"

#include <QAction>
#include <QDirIterator>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QtTest>

using namespace ferrow;

namespace {

const QString kPassword = QStringLiteral("Zx9-s3cret-Пароль");

// Every form the password could take in a file: UTF-8, UTF-16, and the 8-bit code page.
QList<QByteArray> passwordForms() {
    QByteArray utf16(reinterpret_cast<const char*>(kPassword.utf16()), kPassword.size() * 2);
    return {kPassword.toUtf8(), utf16, kPassword.toLocal8Bit(), QByteArrayLiteral("Zx9-s3cret")};
}

} // namespace

class PasswordLeakTest : public QObject {
    Q_OBJECT
private slots:
    void passwordReachesNoFileTheServerWrites();
};

void PasswordLeakTest::passwordReachesNoFileTheServerWrites() {
    if (!test::ThrowawayCluster::available())
        QSKIP("PostgreSQL server programs not installed");
    test::ThrowawayCluster cluster(kPassword.toStdString()); // TCP logins need the password
    const test::ServerAddress address = cluster.address();
    test::TestDatabase database(address);

    test::ShellFixture shell(test::loopbackSettings());
    shell.start();
    formBase->edtNameDataBase->setText(QString::fromStdString(database.name()));
    formBase->edtAddressBase->setText(QString::fromStdString(address.host));
    formBase->edtPortBase->setText(QString::fromStdString(address.port));
    formBase->edtUserName->setText(QString::fromStdString(address.user));
    formBase->edtPassword->setText(kPassword);
    formBase->sbConnectBasse->click();
    QVERIFY2(DataModuleBase->Connected(), "the connect with the password failed");

    QVERIFY(test::sendRecord(shell.clientPort(), test::sampleRecord(1, "{PW}")));
    QTRY_VERIFY_WITH_TIMEOUT(!formMain->Memo->toPlainText().isEmpty(), 10000);
    DataModuleBase->waitIdle();
    QCOMPARE(database.count("users"), 1);

    dmActionServer->actDark->trigger();
    shell.savePath = shell.path(QStringLiteral("log.txt"));
    dmActionServer->actSaveLog->trigger();
    shell.confirmAnswer = QStringLiteral("yes");
    dmActionServer->actMessageBeforeClose->trigger();
    shell.stop();

    QStringList scanned;
    QDirIterator files(shell.path(QString()), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        const QByteArray bytes = file.readAll();
        for (const QByteArray& form : passwordForms())
            QVERIFY2(!bytes.contains(form), qPrintable(QStringLiteral("the password is in ") + path));
        scanned.append(QFileInfo(path).fileName());
    }
    // The files that the run wrote were there to be searched.
    QVERIFY2(scanned.contains(QStringLiteral("Settings.ini")), qPrintable(scanned.join(QLatin1Char(' '))));
    QVERIFY2(scanned.contains(QStringLiteral("log.txt")), qPrintable(scanned.join(QLatin1Char(' '))));
}

QTEST_MAIN(PasswordLeakTest)
#include "PasswordLeakTest.moc"
