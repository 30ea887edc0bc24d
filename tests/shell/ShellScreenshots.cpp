// Pictures of FerrowServer's windows for the README: shell_screenshots <folder>
// Run under a display, e.g. xvfb-run -s "-screen 0 1280x800x24" shell_screenshots docs/screenshots
#include "About.h"
#include "Base.h"
#include "DataModuleServerAction.h"
#include "LogHandOff.h"
#include "Main.h"
#include "Net.h"
#include "ServerApplication.h"

#include <QAction>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>

using namespace ferrow;

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    // With no folder given the program exits with 2 before touching any file.
    if (argc < 2)
        return 2;
    // The folder is resolved against the starting directory now, because the next lines move into
    // a temporary one.
    const QDir out(QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[1])));
    QTemporaryDir work;
    QDir::setCurrent(work.path());
    QFile settings(QStringLiteral("Settings.ini"));
    // Port=0 lets the system choose the listener's port, so no fixed port has to be free.
    if (!settings.open(QIODevice::WriteOnly) ||
        settings.write(
            "[TCP_IP]\r\nIP=127.0.0.1\r\n[TCP_PORT]\r\nPort=0\r\n[FORM]\r\nWidth=720\r\nHeight=420\r\n") < 0)
        return 1;
    settings.close();

    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    ServerApplication application;
    application.start();
    const QDateTime start = QDateTime::currentDateTime();
    // Six log lines seven seconds apart, dated from now, give the main window a filled log to
    // show.
    for (int i = 0; i < 6; ++i)
        formMain->logHandOff()->post(start.addSecs(i * 7).toString(QStringLiteral("dd.MM.yyyy")) +
                                     QStringLiteral(" в базу данных пришла запись в ") +
                                     start.addSecs(i * 7).toString(QStringLiteral("HH:mm:ss ")));

    int rc = 0;
    // A picture that fails to save sets the exit code to 1, but the run still goes on to the end.
    const auto save = [&](QWidget* w, const QString& name) {
        if (!w->grab().save(out.filePath(name)))
            rc = 1;
    };
    // Each picture after the event loop has painted what changed.
    QTimer::singleShot(300, [&] {
        save(formMain, QStringLiteral("server-light.png"));
        // Every window or theme change is saved 300 ms later, inside the next nested timer.
        formMain->miDark->trigger();
        QTimer::singleShot(300, [&] {
            save(formMain, QStringLiteral("server-dark.png"));
            formMain->miLight->trigger();
            formMain->miAbout->trigger();
            QTimer::singleShot(300, [&] {
                save(formAbout, QStringLiteral("server-about.png"));
                formAbout->close();
                formMain->miNet->trigger();
                QTimer::singleShot(300, [&] {
                    save(formSettings, QStringLiteral("server-network.png"));
                    formSettings->hide();
                    formMain->miBase->trigger();
                    QTimer::singleShot(300, [&] {
                        save(formBase, QStringLiteral("server-database.png"));
                        formBase->hide();
                        // The hook ends app.exec() with rc as its code, so the final result
                        // reports any picture that failed to save.
                        application.setTerminateHook([&] { QCoreApplication::exit(rc); });
                        application.terminate();
                    });
                });
            });
        });
    });
    const int result = app.exec();
    // The theme choice made here belongs to the throwaway folder only.
    return result;
}
