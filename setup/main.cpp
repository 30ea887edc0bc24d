#include "Main.h"
#include "QtTranslation.h"
#include "Startup.h"

#include <QApplication>

#if defined(_MSC_VER) && defined(_DEBUG)
#include <crtdbg.h>
#endif

int main(int argc, char* argv[]) {
#if defined(_MSC_VER) && defined(_DEBUG)
    // Report memory still allocated at exit; silent when everything was released.
    _CrtSetDbgFlag(_CrtSetDbgFlag(_CRTDBG_REPORT_FLAG) | _CRTDBG_LEAK_CHECK_DF);
#endif
    QApplication app(argc, argv);
    ferrow::installQtTranslation();
    ferrow::Startup objects;
    ferrow::formMain->show();
    return app.exec();
}
