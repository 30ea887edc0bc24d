// Qt's own texts in Russian: the real exit confirmation, not the seam, shows "Да" and "Нет".
#include "Dialogs.h"
#include "QtTranslation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QtTest>

using ferrow::Dialogs;

class TestQtTranslation : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(ferrow::installQtTranslation()); }

    void confirmationButtonsReadRussian() {
        Dialogs::setResponder({});
        QString yes, no;
        bool answered = false;
        QTimer::singleShot(0, this, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            yes = box->button(QMessageBox::Yes)->text().remove(QLatin1Char('&'));
            no = box->button(QMessageBox::No)->text().remove(QLatin1Char('&'));
            answered = true;
            box->button(QMessageBox::No)->click();
        });
        // Never block: a box still open after the deadline is closed by the test.
        QTimer::singleShot(10000, this, [] {
            if (auto* w = QApplication::activeModalWidget())
                w->close();
        });
        const bool confirmed = Dialogs::confirm(nullptr, QStringLiteral("Вы точно хотите остановить сервер?"));
        QVERIFY(answered);
        QCOMPARE(yes, QStringLiteral("Да"));
        QCOMPARE(no, QStringLiteral("Нет"));
        QVERIFY(!confirmed);
    }
};

QTEST_MAIN(TestQtTranslation)
#include "QtTranslationTest.moc"
