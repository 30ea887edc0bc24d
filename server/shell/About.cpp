/*
 * Builds the About window with its description, binds OK to the close action when dmActionServer
 * exists, and loads the main window's themes on creation.
 */
#include "About.h"

#include "DataModuleServerAction.h"
#include "Main.h"

#include <QPushButton>

namespace ferrow {

TformAbout::TformAbout(QWidget* parent)
    : TformAboutBase(QStringLiteral("Программа разработана для получения данных из программы Ferrow и "
                                    "сохранения в базу данных"),
                     QStringLiteral("Panel1"), parent) {
    if (dmActionServer)
        bindOk(dmActionServer->actCloseAbout);
}

void TformAbout::FormCreate() {
    formMain->LoadingThemes();
}

} // namespace ferrow
