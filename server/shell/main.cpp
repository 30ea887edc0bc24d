#include "QtTranslation.h"
#include "ServerApplication.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    ferrow::installQtTranslation();
    return ferrow::runServer();
}
