/*
 * Builds the main window, the About window and the command module in that order, publishing each
 * through its global pointer; the destructor tears them down in reverse, clearing each global
 * before freeing its object.
 */
#include "Startup.h"

#include "About.h"
#include "DataModuleBasewrightAction.h"
#include "Main.h"

#include <QGuiApplication>
#include <QScreen>

namespace ferrow {

Startup::Startup() {
    m_main = std::make_unique<TformMain>();
    formMain = m_main.get();
    // Without a primary screen the window keeps Qt's own placement.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        formMain->move(screen->availableGeometry().center() - formMain->rect().center());

    m_about = std::make_unique<TformAbout>();
    formAbout = m_about.get();

    // The menus and the About button work once the commands exist.
    m_actions = std::make_unique<TdmActionBasewright>();
    dmActionBasewright = m_actions.get();
}

Startup::~Startup() {
    dmActionBasewright = nullptr;
    m_actions.reset();
    formAbout = nullptr;
    m_about.reset();
    formMain = nullptr;
    m_main.reset();
}

} // namespace ferrow
