// Records the database refused for a cause that is mended later: the menu command that offers
// them again only while there are any, and FerrowServer --retry-set-aside at start.
#include "DataModuleDataBase.h"
#include "DataModuleServerAction.h"
#include "LogView.h"
#include "Main.h"
#include "ShellFixture.h"
#include "StoreStatusLabel.h"
#include "TestDatabase.h"

#include <QAction>
#include <QMenu>
#include <QtTest>

#include <optional>

using namespace ferrow;
using ferrow::test::ShellFixture;

namespace {

// --connect logs in with the test environment's PGUSER and PGPASSWORD.
QByteArray settingsFor(const test::ServerAddress& server, const std::string& database) {
    return test::loopbackSettings(QByteArray("[BASE]\r\nNameDataBase=") + database.c_str() +
                                  "\r\nAddressBase=" + server.host.c_str() +
                                  "\r\nPortBase=" + server.port.c_str() + "\r\n");
}

bool offered() {
    return formMain->miRetrySetAside->isVisible() && formMain->miSettings->actions().contains(formMain->miRetrySetAside);
}

} // namespace

class RetrySetAsideTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void menuCommandOffersTheRecordsOnlyWhileThereAreAny();
    void startOptionStoresThemAtTheConnect();

private:
    // A run whose store reads dates as "M/d/yy": a Russian date is set aside, as under a locale
    // that is not Russian.
    void setOneAside(ShellFixture& shell);

    std::optional<test::ServerAddress> m_address;
    std::unique_ptr<test::TestDatabase> m_db;
};

void RetrySetAsideTest::init() {
    m_address = test::ServerAddress::fromEnvironment();
    if (!m_address)
        QSKIP("PGHOST is not set");
    m_db = std::make_unique<test::TestDatabase>(*m_address);
}

void RetrySetAsideTest::cleanup() {
    m_db.reset();
}

void RetrySetAsideTest::setOneAside(ShellFixture& shell) {
    DataModuleBase->setShortDateFormat("M/d/yy");
    QTRY_COMPARE_WITH_TIMEOUT(DataModuleBase->status().state, StoreStatus::Connected, 20000);
    QVERIFY(test::sendRecord(shell.clientPort(), test::sampleRecord(1, "{G-1}")));
    QTRY_COMPARE_WITH_TIMEOUT(DataModuleBase->status().setAside, std::uint64_t(1), 20000);
    QCOMPARE(m_db->count("users"), 0);
}

void RetrySetAsideTest::menuCommandOffersTheRecordsOnlyWhileThereAreAny() {
    ShellFixture shell(settingsFor(*m_address, m_db->name()));
    shell.startOptions.connect = true;
    shell.start();
    QVERIFY(!offered());

    setOneAside(shell);
    QTRY_VERIFY(offered());
    // Still refused: it comes back with its error, and the command is offered again.
    dmActionServer->actRetrySetAside->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(DataModuleBase->status().retried, std::uint64_t(1), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(DataModuleBase->status().setAside, std::uint64_t(2), 20000);
    QTRY_VERIFY(offered());
    QCOMPARE(m_db->count("users"), 0);

    DataModuleBase->setShortDateFormat("dd.MM.yyyy"); // mended
    formMain->miRetrySetAside->trigger();             // as the menu item is clicked
    QTRY_COMPARE_WITH_TIMEOUT(m_db->count("value"), 1, 20000);
    QCOMPARE(m_db->column("SELECT datebirth::text FROM users"), std::vector<std::string>{"1990-03-05"});
    QTRY_VERIFY(!offered());
    QTRY_VERIFY(formMain->labStore->text().contains(
        QStringLiteral("отложено: 2 · повторено отложенных: 2 (сохранено: 1)")));
    QTRY_VERIFY(formMain->Memo->lines().contains(QStringLiteral("Отложенные записи снова в очереди: 1")));
    QVERIFY2(shell.requests.isEmpty(), qPrintable(shell.requests.value(0).text));

    // Nothing left to retry: the command stores nothing twice.
    DataModuleBase->retrySetAside();
    DataModuleBase->waitIdle();
    QCOMPARE(m_db->count("users"), 1);
    QCOMPARE(m_db->count("value"), 1);
}

void RetrySetAsideTest::startOptionStoresThemAtTheConnect() {
    ShellFixture shell(settingsFor(*m_address, m_db->name()));
    shell.startOptions.connect = true;
    shell.start();
    setOneAside(shell);
    shell.stop();

    // The next start reads dates the Russian way again (the test's locale) and retries.
    shell.startOptions.retrySetAside = true;
    shell.start();
    QTRY_COMPARE_WITH_TIMEOUT(m_db->count("value"), 1, 20000);
    QCOMPARE(m_db->count("users"), 1);
    QTRY_VERIFY(formMain->Memo->lines().contains(QStringLiteral("Отложенные записи снова в очереди: 1")));
    QTRY_VERIFY(formMain->labStore->text().contains(QStringLiteral("повторено отложенных: 1 (сохранено: 1)")));
    QTRY_VERIFY(!offered());
    QVERIFY(shell.requests.isEmpty());
}

QTEST_MAIN(RetrySetAsideTest)
#include "RetrySetAsideTest.moc"
