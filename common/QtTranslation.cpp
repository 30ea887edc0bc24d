#include "QtTranslation.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace ferrow {

bool installQtTranslation() {
    // The program's language, not the system's: the interface is Russian on any system.
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    const QString places[] = {QCoreApplication::applicationDirPath() + QStringLiteral("/translations"),
                              QLibraryInfo::path(QLibraryInfo::TranslationsPath)};
    // Owned by the application, so it lives exactly as long as the texts it translates.
    auto* translator = new QTranslator(QCoreApplication::instance());
    for (const QString& place : places) {
        if (translator->load(russian, QStringLiteral("qtbase"), QStringLiteral("_"), place) &&
            QCoreApplication::installTranslator(translator))
            return true;
    }
    delete translator;
    return false;
}

} // namespace ferrow
