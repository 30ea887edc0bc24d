// FerrowServer's start-up, main window, commands, themes and About window, offscreen.
#include "About.h"
#include "Base.h"
#include "DataModuleImage.h"
#include "DataModuleServerAction.h"
#include "DataModuleTCPServer.h"
#include "LogHandOff.h"
#include "LogView.h"
#include "MachineAddresses.h"
#include "Main.h"
#include "Net.h"
#include "SheetOnShow.h"
#include "ShellFixture.h"
#include "StoreStatusLabel.h"
#include "StyleBook.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QtTest>

#include <set>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <langinfo.h>
#endif

using namespace ferrow;
using ferrow::test::ShellFixture;

namespace {

QList<QWidget*> fourForms() {
    return {formMain, formSettings, formAbout, formBase};
}

// Which style book each of the four forms wears; empty text for the default look.
QStringList formStyles() {
    QStringList styles;
    for (QWidget* form : fourForms())
        styles.append(form->property("styleBook").toString());
    return styles;
}

// A memo with no text gives an empty list, because splitting an empty text would give one empty
// line instead.
QStringList logLines() {
    const QString text = formMain->Memo->toPlainText();
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}

// The system's code page as the system itself names it, apart from the program's converter.
QByteArray systemCodePage() {
#ifdef _WIN32
    // GetACP gives the ANSI code page as a number, so a Russian Windows yields "CP1251", the name
    // the saveLog rows compare against.
    return "CP" + QByteArray::number(uint(GetACP()));
#else
    // The codeset name of the current locale, for example "UTF-8", taken from the C library rather
    // than from Qt.
    return nl_langinfo(CODESET);
#endif
}

QByteArray readFile(const QString& path) {
    QFile file(path);
    // A file that cannot be opened reads as the marker "<missing>", so a row can tell an absent
    // file from an empty one; the "cancel without file" row expects exactly this marker.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Counts the queued calls that reach an object.
class MetaCallCounter : public QObject {
public:
    // Number of MetaCall events seen so far; read after the posted events have been delivered.
    int calls = 0;
    // Qt delivers each queued slot call or queued invokeMethod as a QEvent::MetaCall, so each
    // counted event is one queued call arriving; returning false passes the event on to the object
    // unchanged.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall)
            ++calls;
        return false;
    }
};

} // namespace

// Each slot builds its own ShellFixture on the stack and starts the shell, then checks the global
// forms and modules that start-up fills in.
class MainWindowTest : public QObject {
    Q_OBJECT
private slots:
    void firstStartWithoutSettingsFile();
    void listenerThatCannotBindLeavesStatusPlaceholder();
    void themeFromSettings_data();
    void themeFromSettings();
    void windowSizeFromSettings();
    void closeBoxRefused();
    void menuAndShortcuts();
    void exitCommand_data();
    void exitCommand();
    void exitWithUnwritableSettings();
    void exitEndsTheRunningProgram();
    void windowPaintedBeforeTheDatabasePartsAreBuilt();
    void saveLog_data();
    void saveLog();
    void saveLogToUnwritablePath();
    void themeCommands_data();
    void themeCommands();
    void themeCommandWithUnwritableSettings();
    void dialogTakesTheThemesSheetWhenShown();
    void aboutShownTwiceIsTheSameWindow();
    void linkOpenerReceivesDisplayedText();
    void shortcutsReachTheirCommands();
    void recordOverTcpAppearsAsOneLogLine();
    void logHandOffBatchesEverythingPending();
    void timeSeparator_data();
    void timeSeparator();
};

void MainWindowTest::firstStartWithoutSettingsFile() {
    ShellFixture shell;
    shell.start();

    // All eight globals must be set after start(), but dmTCPServer and DataModuleBase are left out
    // of the list below, so they must not be among the application's components.
    QVERIFY(formMain && dmActionServer && formSettings && formAbout && dmImage && dmTCPServer && formBase &&
            DataModuleBase);
    // The comparison is exact: these six components, in this order, and no others.
    const QList<QObject*> owned{
        static_cast<QObject*>(formMain), dmActionServer, formSettings, formAbout, dmImage, formBase};
    QCOMPARE(shell.application().components(), owned);
    QCOMPARE(formMain->windowTitle(), QStringLiteral("Сервер"));
    QVERIFY(formMain->isVisible());
    // With no [FORM] section the window's outer frame is 640 by 480.
    QCOMPARE(formMain->frameGeometry().size(), QSize(640, 480));
    QVERIFY(formMain->miLight->isChecked());
    QVERIFY(dmActionServer->actLight->isChecked());
    QVERIFY(!formMain->miDark->isChecked());
    // Without a settings file the light theme is chosen: both of its check marks are set and all
    // four forms wear "sbLight".
    QCOMPARE(formStyles(), QStringList(4, QStringLiteral("sbLight")));
    QCOMPARE(formSettings->edtIp->text(), QStringLiteral("127.0.0.1"));
    QCOMPARE(formSettings->edtPort->text(), QStringLiteral("7"));
    QVERIFY(formMain->Memo->isReadOnly());
    QCOMPARE(logLines(), QStringList());
    QCOMPARE(formMain->labStore->text(),
             QStringLiteral("База данных: не подключена · сохранено: 0 · в очереди: 0 · отложено: 0"));

    // If another program holds port 7, start-up shows an "already in use" error and the test skips
    // instead of failing on the checks below.
    if (!shell.texts(Dialogs::Kind::Error).isEmpty() &&
        shell.texts(Dialogs::Kind::Error).first().contains(QStringLiteral("already in use")))
        QSKIP("port 7 is taken on this machine");
    if (test::mayBindLowPorts()) {
        // The second entry of listeningPorts() is the port from the settings, here the default 7.
        QCOMPARE(dmTCPServer->listeningPorts().at(1), std::uint16_t(7));
        // The address is one of this machine's by the system's own list, empty with only loopback.
        const QString status = formMain->labIP->text();
        const QString prefix = QStringLiteral("Ip адрес сервера: ");
        QVERIFY2(status.startsWith(prefix), qPrintable(status));
        const std::set<std::string> own = test::machineAddresses();
        const std::string address = status.mid(prefix.size()).toStdString();
        // The shown address must exactly match one of the machine's own addresses as text.
        QVERIFY2(own.empty() ? address.empty() : own.count(address) == 1, qPrintable(status));
        QVERIFY(shell.requests.isEmpty());
    } else {
        // Port 7 needs privileges: the error is shown and start-up goes on.
        QCOMPARE(formMain->labIP->text(), QStringLiteral("labIP"));
        QCOMPARE(shell.texts(Dialogs::Kind::Error).size(), 1);
    }
    // Start-up only reads the settings.
    QVERIFY(!QFile::exists(shell.path(QStringLiteral("Settings.ini"))));
}

void MainWindowTest::listenerThatCannotBindLeavesStatusPlaceholder() {
    // 192.0.2.1 is a documentation address that belongs to no interface here.
    ShellFixture shell("[TCP_IP]\r\nIP=192.0.2.1\r\n[TCP_PORT]\r\nPort=0\r\n");
    shell.start();

    // A failed bind gives exactly one error message, ending in a full stop, and leaves the
    // listener inactive.
    QCOMPARE(shell.texts(Dialogs::Kind::Error).size(), 1);
    QVERIFY(shell.texts(Dialogs::Kind::Error).first().endsWith(QLatin1Char('.')));
    QCOMPARE(formMain->labIP->text(), QStringLiteral("labIP"));
    QVERIFY(!dmTCPServer->active());
    // Everything after the listener was still created.
    QVERIFY(formBase && DataModuleBase);
    // The theme is still applied to all four forms after the listener failed.
    QCOMPARE(formStyles(), QStringList(4, QStringLiteral("sbLight")));
}

void MainWindowTest::themeFromSettings_data() {
    QTest::addColumn<QByteArray>("selected");
    QTest::addColumn<bool>("light");
    QTest::addColumn<bool>("dark");
    QTest::addColumn<QString>("style");
    // Theme names match case-sensitively: "dark" in lower case, an unknown name and an empty value
    // all leave both items unchecked and every form on the default look, shown by an empty style.
    QTest::newRow("Light") << QByteArray("Light") << true << false << "sbLight";
    QTest::newRow("Dark") << QByteArray("Dark") << false << true << "sbDark";
    QTest::newRow("lower-case dark") << QByteArray("dark") << false << false << "";
    QTest::newRow("junk") << QByteArray("Sepia") << false << false << "";
    QTest::newRow("empty value") << QByteArray("") << false << false << "";
}

void MainWindowTest::themeFromSettings() {
    QFETCH(QByteArray, selected);
    QFETCH(bool, light);
    QFETCH(bool, dark);
    QFETCH(QString, style);
    // loopbackSettings takes extra sections as text, here a [THEMES] section with the row's value.
    ShellFixture shell(test::loopbackSettings("[THEMES]\r\nSelected=" + selected + "\r\n"));
    shell.start();

    QCOMPARE(formMain->miLight->isChecked(), light);
    QCOMPARE(formMain->miDark->isChecked(), dark);
    QCOMPARE(dmActionServer->actLight->isChecked(), light);
    QCOMPARE(dmActionServer->actDark->isChecked(), dark);
    // QStringList(4, style) holds four copies of the expected style, one per form in fourForms()
    // order.
    QCOMPARE(formStyles(), QStringList(4, style));
    // Lightness runs from 0 to 255; a value below 80 shows that the dark palette reached every
    // form, not only its style property.
    if (dark)
        for (QWidget* form : fourForms())
            QVERIFY(form->palette().color(QPalette::Window).lightness() < 80);
    // The store's field beside the address reads light on dark in the dark theme, dark on light otherwise.
    if (!style.isEmpty()) {
        // ensurePolished applies the style sheet now, so the palette read next comes from the
        // sheet and not from the widget's defaults.
        formMain->labStore->ensurePolished();
        const int text = formMain->labStore->palette().color(QPalette::WindowText).lightness();
        // Example: in the light theme a text lightness of 40 passes, while the dark theme needs
        // more than 150.
        QVERIFY2(dark ? text > 150 : text < 100, qPrintable(QString::number(text)));
    }
}

void MainWindowTest::windowSizeFromSettings() {
    // Width and Height in [FORM] set the outer frame size, not the client area.
    ShellFixture shell(test::loopbackSettings("[FORM]\r\nWidth=1000\r\nHeight=700\r\n"));
    shell.start();
    QCOMPARE(formMain->frameGeometry().size(), QSize(1000, 700));
}

void MainWindowTest::closeBoxRefused() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    const QByteArray before = shell.settingsText();

    // close() returns false when the close event is refused; the window stays up and only an
    // information box explains the way out.
    QVERIFY(!formMain->close());

    QVERIFY(formMain->isVisible());
    QCOMPARE(shell.texts(Dialogs::Kind::Information),
             QStringList{QStringLiteral("Закрыть сервер можно только так выбраф Файл->Выход")});
    QVERIFY(!shell.application().terminated());
    // A refused close writes nothing to the settings file, and the listener keeps running.
    QCOMPARE(shell.settingsText(), before);
    QVERIFY(dmTCPServer->active());
}

void MainWindowTest::menuAndShortcuts() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();

    QStringList menus;
    // Top-level menu titles, in menu-bar order.
    for (QAction* menu : formMain->MainMenu->actions())
        menus.append(menu->text());
    QCOMPARE(menus, (QStringList{"Файл", "Настройки", "Помощь"}));
    // The menu as the operator sees it: the set-aside retry is there only while records are.
    const auto texts = [](QMenu* menu) {
        QStringList items;
        for (QAction* item : menu->actions())
            if (item->isVisible())
                items.append(item->text());
        return items;
    };
    // Only visible items are compared, so the File menu shows just save and exit here.
    QCOMPARE(texts(formMain->miFile), (QStringList{"Сохранить как", "Выход"}));
    QCOMPARE(texts(formMain->miSettings), (QStringList{"Сеть", "База", "Тема"}));
    QCOMPARE(texts(formMain->miStyle), (QStringList{"Светлая", "Темная"}));
    QCOMPARE(texts(formMain->miHelp), (QStringList{"Инструкция", "О программе"}));
    // Ctrl+Shift+S saves the log and F1 opens the manual; shortcutsReachTheirCommands checks that
    // the keys also fire.
    QCOMPARE(formMain->miSave->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    QCOMPARE(formMain->miManual->shortcut(), QKeySequence(Qt::Key_F1));
    QCOMPARE(dmActionServer->actSaveLog->toolTip(), QStringLiteral("Сохранить log"));
    QCOMPARE(formAbout->sbOk->text(), QStringLiteral("Ок"));
}

void MainWindowTest::exitCommand_data() {
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("ends");
    QTest::newRow("No") << "no" << false;
    // A box closed without an answer gives empty text, and this is handled like "no": the program
    // keeps running and writes no [FORM] section.
    QTest::newRow("box closed without an answer") << "" << false;
    QTest::newRow("Yes") << "yes" << true;
}

void MainWindowTest::exitCommand() {
    QFETCH(QString, answer);
    QFETCH(bool, ends);
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    // Resized first, so the saved size differs from the 640 by 480 default and the restart below
    // proves that it was read back.
    formMain->resize(800, 600);
    const QSize outer = formMain->frameGeometry().size();
    // The answer the fixture gives to the next confirmation box.
    shell.confirmAnswer = answer;

    formMain->miExit->trigger();

    QCOMPARE(shell.texts(Dialogs::Kind::Confirmation),
             QStringList{QStringLiteral("Вы точно хотите остановить сервер?")});
    // Only "yes" terminates the application.
    QCOMPARE(shell.application().terminated(), ends);
    const QByteArray settings = shell.settingsText();
    if (ends) {
        // The [FORM] section must close the file, holding the outer width and height captured
        // before the exit.
        const QByteArray expected = QStringLiteral("[FORM]\r\nWidth=%1\r\nHeight=%2\r\n")
                                        .arg(outer.width())
                                        .arg(outer.height())
                                        .toLatin1();
        QVERIFY2(settings.endsWith(expected), settings.constData());
        // The next start opens at the saved size.
        shell.stop();
        // Stopping and starting the shell again reads the file that was just written.
        shell.start();
        QCOMPARE(formMain->frameGeometry().size(), outer);
    } else {
        QVERIFY(!settings.contains("FORM"));
        QVERIFY(formMain->isVisible());
    }
}

void MainWindowTest::exitWithUnwritableSettings() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    // A directory in the file's place: every write fails.
    QVERIFY(QFile::remove(shell.path(QStringLiteral("Settings.ini"))));
    QVERIFY(QDir(shell.path({})).mkdir(QStringLiteral("Settings.ini")));
    shell.confirmAnswer = QStringLiteral("yes");

    formMain->miExit->trigger();

    // When the settings cannot be saved the exit is abandoned, even after a "yes".
    QVERIFY(!shell.application().terminated());
    // Start-up may have shown an error of its own (port 7 needs root and may be taken).
    const QStringList errors =
        shell.texts(Dialogs::Kind::Error).filter(QStringLiteral("Unable to write to "));
    // There must be exactly one write error, starting with "Unable to write to " and ending with a
    // full stop.
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.last().startsWith(QStringLiteral("Unable to write to ")), qPrintable(errors.last()));
    QVERIFY(errors.last().endsWith(QLatin1Char('.')));
}

void MainWindowTest::exitEndsTheRunningProgram() {
    ShellFixture shell(test::loopbackSettings());
    shell.confirmAnswer = QStringLiteral("yes");
    // Queued for the first turn of the event loop that runServer starts, so the exit command runs
    // against a fully started program.
    QTimer::singleShot(0, [] { formMain->miExit->trigger(); });
    // A deadline, so a program that does not end fails instead of hanging.
    QTimer deadline;
    deadline.setSingleShot(true);
    // Exit code 99 makes the comparison below fail with a clear value if the program is still
    // running after 20 seconds.
    QObject::connect(&deadline, &QTimer::timeout, [] { QCoreApplication::exit(99); });
    deadline.start(20000);

    // runServer returns the event loop's exit code; 0 means the program ended through the exit
    // command.
    QCOMPARE(runServer(), 0);

    // Everything was taken down, the listener first.
    QVERIFY(!formMain && !dmTCPServer && !DataModuleBase && !formBase);
    // The window size was saved on the way out.
    QVERIFY(shell.settingsText().contains("[FORM]\r\nWidth="));
}

// The operator sees the main window, with the listener's address in its status line, while the
// database dialog and the store are still being built.
void MainWindowTest::windowPaintedBeforeTheDatabasePartsAreBuilt() {
    // An application-wide filter that records, at formMain's first Paint event only, the status
    // label's text and whether the database dialog or the store module already existed.
    struct FirstPaint : QObject {
        bool painted = false;
        QString status;
        bool databasePartsExisted = false;
        bool eventFilter(QObject* watched, QEvent* event) override {
            if (!painted && event->type() == QEvent::Paint && watched == formMain) {
                painted = true;
                status = formMain->labIP->text();
                databasePartsExisted = formBase || DataModuleBase;
            }
            // Returning false leaves every event to its receiver; the filter only watches.
            return false;
        }
    } watch;
    // Installed before start() so that it sees the very first paint, and removed right after,
    // because the struct lives on the stack.
    qApp->installEventFilter(&watch);
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    qApp->removeEventFilter(&watch);

    QVERIFY(watch.painted);
    QVERIFY2(watch.status.startsWith(QStringLiteral("Ip адрес сервера: ")), qPrintable(watch.status));
    // At the first paint neither database part existed, yet both exist once start() has returned.
    QVERIFY(!watch.databasePartsExisted);
    QVERIFY(formBase && DataModuleBase);
}

void MainWindowTest::saveLog_data() {
    QTest::addColumn<QStringList>("lines");
    QTest::addColumn<QByteArray>("oldContent");
    QTest::addColumn<bool>("cancel");
    QTest::addColumn<QByteArray>("expected");
    const QString first = QStringLiteral("05.03.2024 в базу данных пришла запись в 14:07:09 ");
    const QString second = QStringLiteral("05.03.2024 в базу данных пришла запись в 14:07:10 ");
    // The saved log is in the system's code page: UTF-8 under the test's locale, 1251 on a
    // Russian Windows. The bytes are written out here, so that a converter that gets them wrong
    // cannot make its own expectation.
    const QByteArray codePage = systemCodePage();
    // The expected bytes of the whole saved file when both log lines are present.
    QByteArray both;
    // The lines are joined by CR LF, with no line break after the last one.
    if (codePage == "UTF-8")
        both = "05.03.2024 в базу данных пришла запись в 14:07:09 \r\n"
               "05.03.2024 в базу данных пришла запись в 14:07:10 ";
    else if (codePage == "CP1251")
        both = "05.03.2024 \xE2 \xE1\xE0\xE7\xF3 \xE4\xE0\xED\xED\xFB\xF5 \xEF\xF0\xE8\xF8\xEB\xE0 "
               "\xE7\xE0\xEF\xE8\xF1\xFC \xE2 14:07:09 \r\n"
               "05.03.2024 \xE2 \xE1\xE0\xE7\xF3 \xE4\xE0\xED\xED\xFB\xF5 \xEF\xF0\xE8\xF8\xEB\xE0 "
               "\xE7\xE0\xEF\xE8\xF1\xFC \xE2 14:07:10 ";
    else
        QSKIP(qPrintable("no saved log written out for the code page " + codePage));
    QTest::newRow("two lines") << QStringList{first, second} << QByteArray() << false << both;
    // An empty log still creates the file, and leaves it empty rather than absent.
    QTest::newRow("empty log") << QStringList() << QByteArray() << false << QByteArray("");
    // A longer old file must be fully replaced, so that no old bytes survive past the end of the
    // new text.
    QTest::newRow("existing file replaced")
        << QStringList{first, second} << QByteArray("an older and much longer content\r\n\r\n\r\n") << false
        << both;
    // Cancelling leaves an existing file's content as it was, and leaves an absent file absent.
    QTest::newRow("cancel") << QStringList{first} << QByteArray("kept") << true << QByteArray("kept");
    QTest::newRow("cancel without file")
        << QStringList{first} << QByteArray() << true << QByteArray("<missing>");
}

void MainWindowTest::saveLog() {
    QFETCH(QStringList, lines);
    QFETCH(QByteArray, oldContent);
    QFETCH(bool, cancel);
    QFETCH(QByteArray, expected);
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    // The file is compared right after the save, so flush() must bring the posted lines into the
    // memo before the menu command runs.
    for (const QString& line : lines)
        formMain->logHandOff()->post(line);
    formMain->logHandOff()->flush();
    const QString target = shell.path(QStringLiteral("log.txt"));
    // The old content is written before the save, so the "existing file replaced" row has
    // something to overwrite.
    if (!oldContent.isEmpty()) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(oldContent);
    }
    // An empty path is what the save dialog returns when it is cancelled.
    shell.savePath = cancel ? QString() : target;

    formMain->miSave->trigger();

    // Exactly one save-file request, for .txt files, with "txt" as the default suffix.
    QCOMPARE(shell.requests.size(), 1);
    QCOMPARE(shell.requests.first().kind, Dialogs::Kind::SaveFile);
    QCOMPARE(shell.requests.first().filter, QStringLiteral("Text (*.txt)"));
    QCOMPARE(shell.requests.first().defaultSuffix, QStringLiteral("txt"));
    QCOMPARE(readFile(target), expected);
}

void MainWindowTest::saveLogToUnwritablePath() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    // The path lies inside a folder that does not exist, so the file cannot be created.
    shell.savePath = shell.path(QStringLiteral("no such folder/log.txt"));

    formMain->miSave->trigger();

    const QStringList errors = shell.texts(Dialogs::Kind::Error);
    QCOMPARE(errors.size(), 1);
    // The error text starts with "Cannot create file", the quoted path, then a full stop and a
    // space.
    QVERIFY2(errors.first().startsWith(QStringLiteral("Cannot create file \"") + shell.savePath + "\". "),
             qPrintable(errors.first()));
}

void MainWindowTest::themeCommands_data() {
    QTest::addColumn<QByteArray>("startTheme");
    QTest::addColumn<QString>("item");
    QTest::addColumn<bool>("light");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("style");
    // Each row starts from one theme, triggers one menu item by object name, and expects the check
    // marks, the saved Selected value and the forms' style.
    QTest::newRow("dark from light") << QByteArray("Light") << "miDark" << false << "Dark"
                                     << "sbDark";
    QTest::newRow("light from dark") << QByteArray("Dark") << "miLight" << true << "Light"
                                     << "sbLight";
    // Choosing the theme that is already selected still writes it and leaves it checked.
    QTest::newRow("light again") << QByteArray("Light") << "miLight" << true << "Light"
                                 << "sbLight";
    // An unknown starting theme leaves nothing checked; choosing dark then checks that item alone.
    QTest::newRow("dark from no theme") << QByteArray("junk") << "miDark" << false << "Dark"
                                        << "sbDark";
}

void MainWindowTest::themeCommands() {
    QFETCH(QByteArray, startTheme);
    QFETCH(QString, item);
    QFETCH(bool, light);
    QFETCH(QString, written);
    QFETCH(QString, style);
    ShellFixture shell(test::loopbackSettings("[THEMES]\r\nSelected=" + startTheme + "\r\n"));
    shell.start();

    // findChild finds the menu action by its objectName among formMain's children.
    formMain->findChild<QAction*>(item)->trigger();

    QCOMPARE(formMain->miLight->isChecked(), light);
    QCOMPARE(formMain->miDark->isChecked(), !light);
    QCOMPARE(dmActionServer->actLight->isChecked(), light);
    QCOMPARE(dmActionServer->actDark->isChecked(), !light);
    // Selected is saved at once, without waiting for an exit.
    QVERIFY(shell.settingsText().contains("Selected=" + written.toLatin1() + "\r\n"));
    QCOMPARE(formStyles(), QStringList(4, style));
    // A theme change asks for no dialog.
    QVERIFY(shell.requests.isEmpty());
}

// A dialog off screen wears its theme's colours at once and takes the theme's sheet when it is
// shown, also after the theme changed while it was hidden; the main window takes both at once.
void MainWindowTest::dialogTakesTheThemesSheetWhenShown() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    const QList<QWidget*> dialogs{formSettings, formAbout, formBase};
    // The main window gets the sheet at start-up, while the three dialogs only hold it as pending
    // until they are shown.
    QCOMPARE(formMain->styleSheet(), formMain->sbLight->styleSheet());
    for (QWidget* dialog : dialogs)
        QCOMPARE(SheetOnShow::pendingFor(dialog), formMain->sbLight->styleSheet());

    formMain->miDark->trigger();

    QCOMPARE(formMain->styleSheet(), formMain->sbDark->styleSheet());
    for (QWidget* dialog : dialogs) {
        QCOMPARE(SheetOnShow::pendingFor(dialog), formMain->sbDark->styleSheet());
        // While still hidden, each dialog already has the dark palette.
        QVERIFY(dialog->palette().color(QPalette::Window).lightness() < 80);
    }

    formSettings->show();

    // Showing the dialog applies its pending sheet and clears it.
    QCOMPARE(formSettings->styleSheet(), formMain->sbDark->styleSheet());
    QCOMPARE(SheetOnShow::pendingFor(formSettings), QString());
    QVERIFY(formSettings->palette().color(QPalette::Window).lightness() < 80);
    // The sheet's colour for labels reached the dialog's label: light text on the dark window.
    formSettings->labIp->ensurePolished();
    const int text = formSettings->labIp->palette().color(QPalette::WindowText).lightness();
    QVERIFY2(text > 150, qPrintable(QString::number(text)));
    formSettings->hide();
}

void MainWindowTest::themeCommandWithUnwritableSettings() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    const int errorsBefore = shell.texts(Dialogs::Kind::Error).size();
    // A directory in the file's place: every write fails.
    QVERIFY(QFile::remove(shell.path(QStringLiteral("Settings.ini"))));
    QVERIFY(QDir(shell.path({})).mkdir(QStringLiteral("Settings.ini")));

    formMain->miDark->trigger();

    // The marks have moved, the look has not.
    QVERIFY(formMain->miDark->isChecked());
    QVERIFY(!formMain->miLight->isChecked());
    // The write failed, so the look stays on sbLight on all four forms even though the check marks
    // have moved.
    QCOMPARE(formStyles(), QStringList(4, QStringLiteral("sbLight")));
    const QStringList errors = shell.texts(Dialogs::Kind::Error);
    // Counted against the errors before the switch, because start-up may have shown errors of its
    // own.
    QCOMPARE(errors.size(), errorsBefore + 1);
    QVERIFY(errors.last().startsWith(QStringLiteral("Unable to write to ")));
}

void MainWindowTest::aboutShownTwiceIsTheSameWindow() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    // The pointer is kept to check below that a second showing reuses the same window.
    TformAbout* const about = formAbout;
    QVERIFY(!about->isVisible());

    formMain->miAbout->trigger();
    QVERIFY(about->isVisible());
    QVERIFY(about->isModal());
    QCOMPARE(about->windowTitle(), QStringLiteral("О программе"));
    QCOMPARE(about->labAbout->text(),
             QStringLiteral("Программа разработана для получения данных из программы "
                            "Ferrow и сохранения в базу данных"));
    // Clicking Ok hides the window, while the global formAbout still points to it.
    QTest::mouseClick(about->sbOk, Qt::LeftButton);
    QVERIFY(!about->isVisible());

    formMain->miDark->trigger();
    formMain->miAbout->trigger();
    QCOMPARE(formAbout, about);
    QVERIFY(about->isVisible());
    // The theme changed while the window was hidden, and the window shows with the dark style.
    QCOMPARE(about->property("styleBook").toString(), QStringLiteral("sbDark"));
    // The close action hides the window just as Ok does.
    dmActionServer->actCloseAbout->trigger();
    QVERIFY(!about->isVisible());
}

void MainWindowTest::linkOpenerReceivesDisplayedText() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    formMain->miAbout->trigger();
    formAbout->txtURL->setText(QStringLiteral("  https://example.org/путь?x=1  "));

    // Clicking the text opens it exactly as displayed, with its leading and trailing spaces; the
    // manual command opens "Manual.chm".
    QTest::mouseClick(formAbout->txtURL, Qt::LeftButton);
    formMain->miManual->trigger();

    QCOMPARE(shell.opened, (QStringList{"  https://example.org/путь?x=1  ", "Manual.chm"}));
    // Neither of the two opens asks for a dialog.
    QVERIFY(shell.requests.isEmpty());
}

void MainWindowTest::shortcutsReachTheirCommands() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    // Shortcuts fire only in an active window, so the test waits until formMain is active before
    // sending the keys.
    formMain->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(formMain));

    QTest::keyClick(formMain, Qt::Key_F1);
    QTest::keyClick(formMain, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);

    // F1 opened the manual, and Ctrl+Shift+S asked for a file to save to.
    QCOMPARE(shell.opened, QStringList{QStringLiteral("Manual.chm")});
    QCOMPARE(shell.requests.size(), 1);
    QCOMPARE(shell.requests.first().kind, Dialogs::Kind::SaveFile);
}

void MainWindowTest::recordOverTcpAppearsAsOneLogLine() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    // The port the listener took; zero would mean there is no listener.
    const std::uint16_t port = shell.clientPort();
    QVERIFY(port != 0);

    QVERIFY(test::sendRecord(port, test::sampleRecord(1, "{A}")));

    // The line arrives on a later turn of the event loop, so the check retries for up to ten
    // seconds.
    QTRY_COMPARE_WITH_TIMEOUT(logLines().size(), 1, 10000);
    // The expected form is a date as dd.mm.yyyy, the fixed text, a time as hh:mm:ss and a trailing
    // space.
    static const QRegularExpression line(
        QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} в базу данных пришла запись в \\d\\d:\\d\\d:\\d\\d $"));
    QVERIFY2(line.match(logLines().first()).hasMatch(), qPrintable(logLines().first()));
}

void MainWindowTest::logHandOffBatchesEverythingPending() {
    ShellFixture shell(test::loopbackSettings());
    shell.start();
    // 4 threads posting 2000 lines each give 8000 lines, all of which must land in the memo.
    constexpr int threads = 4;
    constexpr int perThread = 2000;
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                formMain->logHandOff()->post(QStringLiteral("%1 %2").arg(t).arg(i));
        });
    // Every poster is joined before the counter is installed, so every post is already pending.
    for (auto& poster : posters)
        poster.join();

    // Everything that arrived before this turn of the event loop lands in that one turn, by one
    // queued call.
    MetaCallCounter counter;
    formMain->logHandOff()->installEventFilter(&counter);
    // Delivers only the MetaCall events posted to the hand-off object; that single delivery must
    // carry all 8000 lines.
    QCoreApplication::sendPostedEvents(formMain->logHandOff(), QEvent::MetaCall);
    QCOMPARE(counter.calls, 1);
    const QStringList lines = logLines();
    QCOMPARE(lines.size(), threads * perThread);
    // Each thread's lines stay whole and in their order.
    QList<int> next(threads, 0);
    for (const QString& l : lines) {
        const QStringList parts = l.split(QLatin1Char(' '));
        QCOMPARE(parts.size(), 2);
        const int t = parts[0].toInt();
        QCOMPARE(parts[1].toInt(), next[t]++);
    }
}

void MainWindowTest::timeSeparator_data() {
    QTest::addColumn<QString>("format");
    QTest::addColumn<char>("separator");
    // The separator is the character after the hour field, so "h.mm AP" gives '.'; a quoted letter
    // after the hour, a format without an hour, and an hour at the end all give ':'.
    QTest::newRow("HH:mm") << "HH:mm" << ':';
    QTest::newRow("h.mm AP") << "h.mm AP" << '.';
    QTest::newRow("quoted letter") << "HH'h'mm" << ':';
    QTest::newRow("no hour") << "mm:ss" << ':';
    QTest::newRow("hour last") << "mm HH" << ':';
}

void MainWindowTest::timeSeparator() {
    QFETCH(QString, format);
    QFETCH(char, separator);
    QCOMPARE(ServerApplication::timeSeparatorOf(format), separator);
}

QTEST_MAIN(MainWindowTest)
#include "MainWindowTest.moc"
