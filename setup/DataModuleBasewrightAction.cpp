/*
 * Creates the setup tool's actions and wires them to the main window's menu items and the About
 * window's button. Each action's triggered signal runs its execute method through guarded, with
 * the window concerned. bindItem keeps a menu item's text, shortcut and enabled state in step with
 * its action. formMain and formAbout must exist before this object is constructed, since only the
 * windows present then are bound.
 */
#include "DataModuleBasewrightAction.h"

#include "About.h"
#include "BatchScript.h"
#include "ErrorGuard.h"
#include "Main.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>

namespace ferrow {

TdmActionBasewright* dmActionBasewright = nullptr;

namespace {
QAction* makeAction(QObject* list, const QString& name, const QString& text) {
    auto* action = new QAction(text, list);
    action->setObjectName(name);
    return action;
}
} // namespace

TdmActionBasewright::TdmActionBasewright(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("dmActionBasewright"));
    ActionList = new QObject(this);
    ActionList->setObjectName(QStringLiteral("ActionList"));

    actAbout = makeAction(ActionList, QStringLiteral("actAbout"), QStringLiteral("О программе"));
    actManual = makeAction(ActionList, QStringLiteral("actManual"), QStringLiteral("Инструкция"));
    actManual->setShortcut(QKeySequence(Qt::Key_F1));
    actClose = makeAction(ActionList, QStringLiteral("actClose"), QStringLiteral("Выход"));
    actCloseMain = makeAction(ActionList, QStringLiteral("actCloseMain"), QStringLiteral("Выход"));

    connect(actAbout, &QAction::triggered, this,
            [this] { guarded(formMain, [this] { actAboutExecute(); }); });
    connect(actClose, &QAction::triggered, this,
            [this] { guarded(formAbout, [this] { actCloseAboutExecute(); }); });
    connect(actCloseMain, &QAction::triggered, this,
            [this] { guarded(formMain, [this] { actCloseMainExecute(); }); });

    if (formMain) {
        bindItem(formMain->miExit, actCloseMain);
        bindItem(formMain->miAbout, actAbout);
    }
    if (formAbout)
        formAbout->bindOk(actClose);
}

void TdmActionBasewright::bindItem(QAction* item, QAction* action) {
    // show copies the action's current state into the item once now, because the main window
    // creates its items with empty text, and again on every change.
    const auto show = [item, action] {
        item->setText(action->text());
        item->setShortcut(action->shortcut());
        item->setEnabled(action->isEnabled());
    };
    show();
    connect(action, &QAction::changed, item, show);
    // Clicking the item triggers the action, so the menu reaches the action's own handler.
    connect(item, &QAction::triggered, action, &QAction::trigger);
}

void TdmActionBasewright::actAboutExecute() {
    if (!formAbout)
        return;
    // The About window has no parent, so that the main window's style book does not reach it;
    // it is placed over the main window's centre by hand.
    if (formMain)
        formAbout->move(formMain->frameGeometry().center() - formAbout->rect().center());
    formAbout->exec();
}

void TdmActionBasewright::actCloseAboutExecute() {
    if (formAbout)
        formAbout->close();
}

void TdmActionBasewright::actCloseMainExecute() {
    // The script is deleted before quitting, so no Base.bat or Base.sh is left in the working
    // folder.
    BatchScript::remove(BatchScript::nativeFlavour());
    QApplication::quit();
}

} // namespace ferrow
