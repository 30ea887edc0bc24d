// Basewright's window and commands, with the dialog seam and the script launcher answered in
// advance, in a working directory of the test's own.
#include "About.h"
#include "BatchScript.h"
#include "DataModuleBasewrightAction.h"
#include "Dialogs.h"
#include "Main.h"
#include "ScriptLauncher.h"
#include "Startup.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <libpq-fe.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

using namespace ferrow;

namespace {

// The variables these tests change.
const char* const kWatchedVariables[] = {"DISPLAY", "WAYLAND_DISPLAY", "PATH", "PGDATABASE"};

// Puts the variables back as they were, set (even to empty text) or unset, however the test
// ends: a value left behind would make later tests in the process depend on their order.
class EnvironmentRestorer {
public:
    // Records, for each watched variable, whether it is set and its value; the flag is needed
    // because qgetenv gives the same empty array for an unset variable and for one set to empty
    // text.
    EnvironmentRestorer() {
        for (const char* name : kWatchedVariables)
            m_saved.append({name, qEnvironmentVariableIsSet(name), qgetenv(name)});
    }
    // The restorer lives on the stack, so this runs even when a QVERIFY or QSKIP returns early;
    // variables that were set get their old value back and the others are removed again.
    ~EnvironmentRestorer() {
        for (const Saved& variable : m_saved)
            variable.wasSet ? qputenv(variable.name, variable.value) : qunsetenv(variable.name);
    }
    // Copying is deleted: a copy would restore the variables a second time when it is destroyed,
    // possibly after a later change.
    EnvironmentRestorer(const EnvironmentRestorer&) = delete;
    EnvironmentRestorer& operator=(const EnvironmentRestorer&) = delete;

private:
    // The name points into kWatchedVariables, which lives for the whole program, so no copy of the
    // text is kept.
    struct Saved {
        const char* name;
        bool wasSet;
        QByteArray value;
    };
    QList<Saved> m_saved;
};

// Gives one line per watched variable, "NAME=value" or "NAME unset", so that QCOMPARE in cleanup
// shows which variable differs; for example PATH set to /usr/bin gives "PATH=/usr/bin", and an
// absent DISPLAY gives "DISPLAY unset".
QStringList watchedEnvironment() {
    QStringList state;
    for (const char* name : kWatchedVariables)
        state.append(QLatin1String(name) + (qEnvironmentVariableIsSet(name)
                                                ? QLatin1Char('=') + QString::fromLocal8Bit(qgetenv(name))
                                                : QStringLiteral(" unset")));
    return state;
}

} // namespace

// Each slot runs between init and cleanup, inside a fresh temporary working directory, with the
// dialog responder and the script starter replaced by recorders owned by the test object.
class TestBasewrightWindow : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void windowTexts_data();
    void windowTexts();
    void windowIsFixedAtItsSize();
    void menuItemsShowTheirActions();
    void clearButtonsEmptyTheirEdits();
    void chooserFillsOrEmptiesThePath_data();
    void chooserFillsOrEmptiesThePath();
    void applyWritesTheScriptAndStartsItEachTime();
    void applyFailureShowsTheErrorAndStartsNothing();
    void closingTheWindowDeletesTheScript();
    void exitDeletesTheScriptAndEndsTheProgram();
    void aboutShowsAndClosesAgainAndAgain();
    void launcherStartsDetachedWithoutADesktop();
    void launcherPrefersATerminalOnADesktop();
    void applyCreatesTheTablesThroughTheRealClient();

private:
    // The absolute path of the script file for the native flavour; the directory is also the
    // working directory, so this is where a click on "Применить" is expected to leave the script.
    QString scriptPath() const {
        return m_dir->filePath(QString::fromStdString(BatchScript::fileName(BatchScript::nativeFlavour())));
    }

    // Owned per test; reset in cleanup only after the previous working directory is back, so the
    // directory being removed is not the current one.
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_previousDir;
    // Every request made through the dialog seam, in order; the tests check its count, kind, title
    // and text.
    QList<Dialogs::Request> m_requests;
    // An empty list makes the responder answer with an empty string, which the chooser test treats
    // as a cancel.
    QStringList m_answers; // answers to choosers, taken in order
    // Names handed to the starter in place of really launching a script.
    QStringList m_started;
    // Made last in init, after the working directory and both seams are in place, and destroyed
    // first in cleanup, before they are undone.
    std::unique_ptr<Startup> m_startup;
    QStringList m_environment; // as the test found it
};

// The steps run in a fixed order: the directory must exist before it becomes current, and the
// environment snapshot is taken before anything can change it. A failing QVERIFY here returns
// early, and QtTest then skips the test function.
void TestBasewrightWindow::init() {
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_previousDir = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));
    m_environment = watchedEnvironment();
    m_requests.clear();
    m_answers.clear();
    m_started.clear();
    // Records each request and hands out the next queued answer, or an empty string when none is
    // queued.
    Dialogs::setResponder([this](const Dialogs::Request& r) {
        m_requests.append(r);
        return m_answers.isEmpty() ? QString() : m_answers.takeFirst();
    });
    // Only records the script name; tests that need the real launcher pass an empty function to
    // setStarter, as cleanup does.
    ScriptLauncher::setStarter(
        [this](const std::string& name) { m_started.append(QString::fromStdString(name)); });
    m_startup = std::make_unique<Startup>();
}

// Undoes init in reverse order. The environment is compared last, so a test that leaves a watched
// variable changed fails here even though its own checks passed.
void TestBasewrightWindow::cleanup() {
    m_startup.reset();
    ScriptLauncher::setStarter({});
    Dialogs::setResponder({});
    QDir::setCurrent(m_previousDir);
    m_dir.reset();
    QCOMPARE(watchedEnvironment(), m_environment);
}

// One row per QLabel object name, with the exact text the label must show, compared character for
// character, trailing blanks included.
void TestBasewrightWindow::windowTexts_data() {
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("text");
    QTest::newRow("labDescription") << "labDescription"
                                    << "Выберите путь к базе данных PostgreSQL. ";
    QTest::newRow("Label2")
        << "Label2"
        << "Для 32-разрядной версии путь будет \"C:\\Program Files (x86)\\PostgreSQL\\Номер "
           "версии\\bin\".";
    QTest::newRow("Label1")
        << "Label1"
        << "Для 64-разрядной версии этот путь будет\"C:\\Program Files\\PostgreSQL\\Номер "
           "версии\\bin\". ";
    QTest::newRow("Label3")
        << "Label3"
        << "Как только вы выберете путь к базе данных, нажмите \"Применить\", и программа "
           "автоматически создаст необходимые таблицы в базе данных.";
    QTest::newRow("labNameBase") << "labNameBase"
                                 << "Имя базы данных";
    QTest::newRow("labPathInBase") << "labPathInBase"
                                   << "Путь к базе данных";
}

// findChild matches on objectName; a missing label or one that is not a QLabel yields null, and
// the test fails there instead of crashing.
void TestBasewrightWindow::windowTexts() {
    QFETCH(QString, label);
    QFETCH(QString, text);
    auto* widget = formMain->findChild<QLabel*>(label);
    QVERIFY(widget);
    QCOMPARE(widget->text(), text);
}

// The window is shown and exposed first, so that layout has run and the sizes and positions below
// are the ones the operator sees.
void TestBasewrightWindow::windowIsFixedAtItsSize() {
    formMain->show();
    QVERIFY(QTest::qWaitForWindowExposed(formMain));
    QCOMPARE(formMain->windowTitle(), QStringLiteral("Создать таблиц в базе данных"));
    // The client area below the menu bar is 680 by 235 pixels; the bounds checked on the button
    // further down are measured in this frame.
    QCOMPARE(formMain->centralWidget()->size(), QSize(680, 235));
    // Equal minimum and maximum sizes mean the window cannot be resized.
    QCOMPARE(formMain->minimumSize(), formMain->maximumSize());
    QVERIFY(!(formMain->windowFlags() & (Qt::WindowMaximizeButtonHint | Qt::WindowMinimizeButtonHint)));
    QVERIFY(formMain->windowFlags() & Qt::WindowCloseButtonHint);

    QCOMPARE(formMain->sbPathOk->text(), QStringLiteral("Применить"));
    // The button bar lies along the bottom edge and the button, whole and wide enough for its
    // text, at its right end.
    const QRect button(formMain->sbPathOk->mapTo(formMain->centralWidget(), QPoint()),
                       formMain->sbPathOk->size());
    // QRect::bottom is top + height - 1, so the button's last row must lie within the lowest 30
    // pixels, that is between 206 and 234.
    QVERIFY(button.bottom() < 235 && button.bottom() > 235 - 30);
    // Likewise, its rightmost column must lie between 651 and 679.
    QVERIFY(button.right() > 680 - 30 && button.right() < 680);
    QVERIFY(button.width() > formMain->sbPathOk->fontMetrics().horizontalAdvance(formMain->sbPathOk->text()));
    // Every control fits inside the client area, top to bottom in their order.
    const auto topOf = [](QWidget* w) { return w->mapTo(formMain->centralWidget(), QPoint()).y(); };
    QVERIFY(topOf(formMain->Layout2) < topOf(formMain->labNameBase));
    QVERIFY(topOf(formMain->labNameBase) < topOf(formMain->edtNameBaseData));
    QVERIFY(topOf(formMain->edtNameBaseData) < topOf(formMain->layPath));
    // The path row must end at or above the top of Layout1, so the two do not overlap.
    QVERIFY(topOf(formMain->layPath) + formMain->layPath->height() <= topOf(formMain->Layout1));
    // Label3 holds the longest text; at least two lines of height leave room for it to wrap.
    QVERIFY(formMain->Label3->height() >= 2 * formMain->Label3->fontMetrics().lineSpacing());

    QCOMPARE(formMain->edtNameBaseData->text(), QStringLiteral("postgres"));
    QCOMPARE(formMain->edtNameBaseData->placeholderText(), QStringLiteral("postgres"));
    const QString prompt = QStringLiteral("C:\\Program Files\\PostgreSQL\\Номер версии\\bin");
    QCOMPARE(formMain->edtPathInBase->text(), QString());
    QCOMPARE(formMain->edtPathInBase->placeholderText(), prompt);
    QCOMPARE(formMain->edtPathInBase->toolTip(), prompt);
    // A default QLineEdit has a maxLength of 32767, so the path edit must not set a shorter limit.
    QCOMPARE(formMain->edtPathInBase->maxLength(), QLineEdit().maxLength());
    // The chooser is an action attached to the edit, not a separate button.
    QVERIFY(formMain->edtPathInBase->actions().contains(formMain->sbPathInBaseClic));
    // Only the main window wears the style book.
    QVERIFY(!formMain->StyleBook.isEmpty());
    QCOMPARE(formMain->styleSheet(), formMain->StyleBook);
    // A window with no parent inherits no style sheet from the main window, so the About window
    // must have neither.
    QVERIFY(formAbout->styleSheet().isEmpty() && formAbout->parent() == nullptr);
}

// Checks the menu texts, the "Инструкция" action with its F1 shortcut, and the About window's text
// and size as created, without showing anything.
void TestBasewrightWindow::menuItemsShowTheirActions() {
    QCOMPARE(formMain->miFile->title(), QStringLiteral("Файл"));
    QCOMPARE(formMain->miHelp->title(), QStringLiteral("Помощь"));
    QCOMPARE(formMain->miExit->text(), QStringLiteral("Выход"));
    QCOMPARE(formMain->miAbout->text(), QStringLiteral("О программе"));
    QCOMPARE(formAbout->sbOk->text(), QStringLiteral("Выход"));
    QCOMPARE(dmActionBasewright->actManual->text(), QStringLiteral("Инструкция"));
    QCOMPARE(dmActionBasewright->actManual->shortcut(), QKeySequence(Qt::Key_F1));
    QCOMPARE(formAbout->labAbout->text(),
             QStringLiteral("Программа создает таблицы в базе данных для работы с программой FerrowServer"));
    QCOMPARE(formAbout->size(), QSize(408, 284));
}

// The name edit starts as "postgres", so clearing it is visible without typing anything into it
// first.
void TestBasewrightWindow::clearButtonsEmptyTheirEdits() {
    formMain->edtPathInBase->setText(QStringLiteral("/usr/bin"));
    formMain->ClearEditButton->trigger();
    QCOMPARE(formMain->edtPathInBase->text(), QString());
    formMain->ClearEditButtonBase->trigger();
    QCOMPARE(formMain->edtNameBaseData->text(), QString());
}

// The answer is what the directory dialog returns; the expected text uses native separators, and
// an empty answer, that is a cancel, empties whatever was typed.
void TestBasewrightWindow::chooserFillsOrEmptiesThePath_data() {
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<QString>("after");
    QTest::newRow("picked into an empty edit")
        << ""
        << "/usr/lib/postgresql/15/bin" << QDir::toNativeSeparators("/usr/lib/postgresql/15/bin");
    QTest::newRow("picked over a typed path") << "/old"
                                              << "/opt/pg/bin" << QDir::toNativeSeparators("/opt/pg/bin");
    QTest::newRow("cancel empties a typed path") << "/old/bin"
                                                 << ""
                                                 << "";
}

// One answer is queued per row, so exactly one request must be made; the chooser opens at the file
// system root, "C:\" on Windows and "/" elsewhere.
void TestBasewrightWindow::chooserFillsOrEmptiesThePath() {
    QFETCH(QString, before);
    QFETCH(QString, answer);
    QFETCH(QString, after);
    formMain->edtPathInBase->setText(before);
    m_answers << answer;
    formMain->sbPathInBaseClic->trigger();
    QCOMPARE(formMain->edtPathInBase->text(), after);
    QCOMPARE(m_requests.size(), 1);
    QCOMPARE(m_requests[0].kind, Dialogs::Kind::Directory);
    QCOMPARE(m_requests[0].title, QStringLiteral("Выберите каталог"));
#ifdef _WIN32
    QCOMPARE(m_requests[0].startDirectory, QStringLiteral("C:\\"));
#else
    QCOMPARE(m_requests[0].startDirectory, QStringLiteral("/"));
#endif
}

// The expected script is composed with the current directory as D, which init made the temporary
// directory. The starter receives the bare file name, not a path. A second click with another name
// must rewrite the script and start it again, with no dialog in between.
void TestBasewrightWindow::applyWritesTheScriptAndStartsItEachTime() {
    const auto flavour = BatchScript::nativeFlavour();
    formMain->edtPathInBase->setText(QStringLiteral("/opt/pg/bin"));
    formMain->edtNameBaseData->setText(QStringLiteral("admin"));
    QTest::mouseClick(formMain->sbPathOk, Qt::LeftButton);

    QFile script(scriptPath());
    QVERIFY(script.open(QIODevice::ReadOnly));
    const std::string cwd = QDir::currentPath().toStdString();
    QCOMPARE(script.readAll().toStdString(), BatchScript::compose(flavour, "/opt/pg/bin", "admin", cwd));
    script.close();
    QCOMPARE(m_started, QStringList{QString::fromStdString(BatchScript::fileName(flavour))});

    formMain->edtNameBaseData->setText(QStringLiteral("postgres"));
    QTest::mouseClick(formMain->sbPathOk, Qt::LeftButton);
    QVERIFY(script.open(QIODevice::ReadOnly));
    QCOMPARE(script.readAll().toStdString(), BatchScript::compose(flavour, "/opt/pg/bin", "postgres", cwd));
    QCOMPARE(m_started.size(), 2);
    QVERIFY(m_requests.isEmpty());
}

// A directory named like the script makes opening the file for writing fail. The test expects a
// single error dialog with the system's text, nothing started and the window still enabled.
void TestBasewrightWindow::applyFailureShowsTheErrorAndStartsNothing() {
    // A directory where the script should go cannot be opened for writing, even by root.
    QVERIFY(QDir(m_dir->path())
                .mkdir(QString::fromStdString(BatchScript::fileName(BatchScript::nativeFlavour()))));
    QTest::mouseClick(formMain->sbPathOk, Qt::LeftButton);
    QCOMPARE(m_requests.size(), 1);
    QCOMPARE(m_requests[0].kind, Dialogs::Kind::Error);
    QCOMPARE(m_requests[0].text, QStringLiteral("File access denied."));
    QVERIFY(m_started.isEmpty());
    QVERIFY(formMain->isEnabled());

    // The next press starts again from the beginning.
    QVERIFY(QDir(m_dir->path())
                .rmdir(QString::fromStdString(BatchScript::fileName(BatchScript::nativeFlavour()))));
    // With the obstacle gone, one more click must write and start normally, so a failure leaves
    // nothing behind that blocks the next press.
    QTest::mouseClick(formMain->sbPathOk, Qt::LeftButton);
    QCOMPARE(m_started.size(), 1);
}

void TestBasewrightWindow::closingTheWindowDeletesTheScript() {
    formMain->show();
    QTest::mouseClick(formMain->sbPathOk, Qt::LeftButton);
    QVERIFY(QFile::exists(scriptPath()));
    // close() returns true only when the close event was accepted; the script must be gone once it
    // returns.
    QVERIFY(formMain->close());
    QVERIFY(!QFile::exists(scriptPath()));
}

void TestBasewrightWindow::exitDeletesTheScriptAndEndsTheProgram() {
    formMain->show();
    QTest::mouseClick(formMain->sbPathOk, Qt::LeftButton);
    QVERIFY(QFile::exists(scriptPath()));
    // A zero timeout queues the trigger, so "Выход" runs inside the event loop entered below
    // rather than before it exists.
    QTimer::singleShot(0, formMain->miExit, &QAction::trigger);
    // Should "Выход" fail to end the event loop, the test ends it with another code.
    QTimer deadline;
    deadline.setSingleShot(true);
    // After 10 seconds the loop is ended with code 1, so a failed exit shows up as a failed
    // QCOMPARE instead of a hang.
    connect(&deadline, &QTimer::timeout, qApp, [] { QCoreApplication::exit(1); });
    deadline.start(10000);
    // exec() returns the code passed to exit(); 0 is expected from the exit path.
    QCOMPARE(QCoreApplication::exec(), 0);
    QVERIFY(!QFile::exists(scriptPath()));
}

// Two rounds show that the About window can be opened again after it has been closed once.
void TestBasewrightWindow::aboutShowsAndClosesAgainAndAgain() {
    formMain->show();
    for (int round = 0; round < 2; ++round) {
        bool shownModally = false;
        // The zero timeout fires inside the modal loop that the trigger below enters; it records
        // whether the window is visible and modal at that moment and then presses its button.
        QTimer::singleShot(0, formAbout, [&] {
            shownModally = formAbout->isVisible() && formAbout->isModal();
            QTest::mouseClick(formAbout->sbOk, Qt::LeftButton);
        });
        // Never block: a window still open after the deadline is closed by the test.
        QTimer::singleShot(10000, formAbout, [] { formAbout->reject(); });
        // The test expects trigger() to return only after the dialog has closed, so the lambda has
        // already run by the next check.
        formMain->miAbout->trigger();
        QVERIFY(shownModally);
        QVERIFY(!formAbout->isVisible());
    }
}

void TestBasewrightWindow::launcherStartsDetachedWithoutADesktop() {
#ifdef _WIN32
    QSKIP("Windows opens the script through the shell");
#else
    // An empty starter restores the real launch path for this test.
    ScriptLauncher::setStarter({});
    // Declared before the variables are removed, so its destructor puts them back when the
    // function returns.
    const EnvironmentRestorer restorer;
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    // The marker path is absolute because the script first changes to /.
    const QString marker = m_dir->filePath(QStringLiteral("started"));
    QFile script(m_dir->filePath(QStringLiteral("Base.sh")));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("cd /\necho started > '%1'\n").arg(marker).toUtf8());
    script.close();
    // The name is relative to the working directory, which holds the script.
    ScriptLauncher::start("Base.sh");
    // The launched script runs independently of the test, so its marker file is polled for up to
    // 10 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(marker), 10000);
#endif
}

// A fake xterm in a private bin directory, with PATH reduced to that directory, decides what
// terminalCommand may find. With DISPLAY set it must return the terminal, its -e option, /bin/sh
// and the script; with neither DISPLAY nor WAYLAND_DISPLAY set it must return an empty vector.
void TestBasewrightWindow::launcherPrefersATerminalOnADesktop() {
#ifdef _WIN32
    QSKIP("Windows opens the script through the shell");
#else
    const EnvironmentRestorer restorer;
    const QString bin = m_dir->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(bin));
    QFile terminal(bin + QStringLiteral("/xterm"));
    QVERIFY(terminal.open(QIODevice::WriteOnly));
    terminal.write("#!/bin/sh\n");
    terminal.close();
    // The file only has to exist and be executable by its owner; its content is never run.
    terminal.setPermissions(QFile::ReadOwner | QFile::ExeOwner);

    qputenv("PATH", bin.toUtf8());
    qputenv("DISPLAY", ":99");
    const auto withDesktop = ScriptLauncher::terminalCommand("/srv/setup/Base.sh");
    qunsetenv("DISPLAY");
    qunsetenv("WAYLAND_DISPLAY");
    const auto withoutDesktop = ScriptLauncher::terminalCommand("/srv/setup/Base.sh");

    const std::vector<std::string> expected{(bin + QStringLiteral("/xterm")).toStdString(), "-e", "/bin/sh",
                                            "/srv/setup/Base.sh"};
    QVERIFY(withDesktop == expected);
    QVERIFY(withoutDesktop.empty());
#endif
}

namespace {
using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// An empty name passes a null dbname, which libpq treats as absent, so the database comes from
// PGDATABASE or its defaults. connect_timeout is 10 seconds; the options silence server notices
// below warning level. PQfinish runs when the pointer goes out of scope, whether or not the
// connection succeeded.
Connection connectTo(const QByteArray& database) {
    const char* keys[] = {"dbname", "connect_timeout", "options", nullptr};
    const char* values[] = {database.isEmpty() ? nullptr : database.constData(), "10",
                            "-c client_min_messages=warning", nullptr};
    return Connection(PQconnectdbParams(keys, values, 1), &PQfinish);
}

// True for a command or a query that succeeded; the result is cleared on return either way.
bool run(PGconn* c, const QByteArray& sql) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(c, sql.constData()), &PQclear);
    return PQresultStatus(r.get()) == PGRES_COMMAND_OK || PQresultStatus(r.get()) == PGRES_TUPLES_OK;
}

// to_regclass yields NULL for a missing table, so the single value is "t" only when both
// public.users and public.value exist.
bool bothTablesExist(PGconn* c) {
    std::unique_ptr<PGresult, decltype(&PQclear)> r(
        PQexec(c,
               "SELECT to_regclass('public.users') IS NOT NULL AND to_regclass('public.value') IS NOT NULL"),
        &PQclear);
    return PQresultStatus(r.get()) == PGRES_TUPLES_OK && QByteArray(PQgetvalue(r.get(), 0, 0)) == "t";
}

// The first PATH entry holding an executable psql, or an empty string when there is none; empty
// entries are skipped.
QString psqlDirectory() {
    for (const QString& dir : qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts))
        if (::access(QFile::encodeName(dir + QStringLiteral("/psql")).constData(), X_OK) == 0)
            return dir;
    return {};
}
} // namespace

// The whole road with the real launcher: "Применить" writes the script, starts it detached, and
// psql, reaching the test server through its standard variables, creates both tables.
void TestBasewrightWindow::applyCreatesTheTablesThroughTheRealClient() {
#ifdef _WIN32
    QSKIP("runs the POSIX flavour");
#else
    // Skips when no test server is configured through PGHOST.
    if (qEnvironmentVariableIsEmpty("PGHOST"))
        QSKIP("PGHOST is not set: no test PostgreSQL");
    const QString psql = psqlDirectory();
    if (psql.isEmpty())
        QSKIP("psql is not on the PATH");

    // The process id makes the name differ between runs happening at the same time; any leftover
    // database of the same name is dropped before it is created.
    const QByteArray database = "basewright_window_" + QByteArray::number(::getpid());
    // The administrative connection uses the default database, so it does not depend on the test
    // database.
    auto admin = connectTo({});
    QVERIFY2(PQstatus(admin.get()) == CONNECTION_OK, PQerrorMessage(admin.get()));
    QVERIFY(run(admin.get(), "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)"));
    QVERIFY(run(admin.get(), "CREATE DATABASE " + database));
    // The destructor drops the database however the test ends. It is declared after admin, so it
    // runs before that connection is closed.
    struct Drop {
        PGconn* admin;
        QByteArray database;
        ~Drop() { run(admin, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)"); }
    } drop{admin.get(), database};

    // The script refers to the SQL files in its working directory, so they are copied there.
    for (const char* sql : {"Users.sql", "Values.sql"})
        QVERIFY(QFile::copy(QStringLiteral(BASEWRIGHT_SQL_DIR "/") + QLatin1String(sql),
                            m_dir->filePath(QLatin1String(sql))));

    {
        // Inside this block the starter is the real one and PGDATABASE points at the test
        // database, which the started script inherits. DISPLAY and WAYLAND_DISPLAY are removed so
        // the launcher starts the script detached rather than in a terminal. The restorer resets
        // all watched variables when the block ends, after the click.
        const EnvironmentRestorer restorer;
        qputenv("PGDATABASE", database); // the started script inherits the program's environment
        qunsetenv("DISPLAY");
        qunsetenv("WAYLAND_DISPLAY");
        ScriptLauncher::setStarter({});
        formMain->edtPathInBase->setText(psql);
        // The user name comes from PGUSER, or "postgres" when that is unset.
        formMain->edtNameBaseData->setText(qEnvironmentVariable("PGUSER", QStringLiteral("postgres")));
        QTest::mouseClick(formMain->sbPathOk, Qt::LeftButton);
    }
    // No dialog means writing and starting both succeeded.
    QVERIFY(m_requests.isEmpty());

    auto db = connectTo(database);
    QVERIFY2(PQstatus(db.get()) == CONNECTION_OK, PQerrorMessage(db.get()));
    // The script runs detached, so the tables are polled for up to 30 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(bothTablesExist(db.get()), 30000);
#endif
}

// QTEST_MAIN supplies main(): it creates the QApplication and runs every private slot with init
// and cleanup around each one.
QTEST_MAIN(TestBasewrightWindow)
#include "BasewrightWindowTest.moc"
