// Saves a picture of Basewright's window as it first appears: setup_screenshot <file.png>
#include "Main.h"
#include "Startup.h"

#include <QApplication>
#include <QPixmap>
#include <QTimer>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    if (argc < 2)
        return 2;
    ferrow::Startup objects;
    ferrow::formMain->show();
    int rc = 1;
    // Once the first paint has been processed the window shows what the operator sees.
    QTimer::singleShot(200, [&] {
        rc = ferrow::formMain->grab().save(QString::fromLocal8Bit(argv[1])) ? 0 : 1;
        QCoreApplication::exit(rc);
    });
    return app.exec();
}
