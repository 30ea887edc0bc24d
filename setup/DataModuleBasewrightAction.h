#pragma once

#include <QObject>

class QAction;

namespace ferrow {

// The tool's commands. Creating it binds the main window's menu items and the About window's
// button to these actions, so the menus work from that moment on.
class TdmActionBasewright : public QObject {
    Q_OBJECT
public:
    explicit TdmActionBasewright(QObject* parent = nullptr);

    // Shows the About window modally, centred on the main window.
    void actAboutExecute();
    // Ends the About window's modal run.
    void actCloseAboutExecute();
    // Takes the script away, then ends the program.
    void actCloseMainExecute();

    QObject* ActionList = nullptr; // owns the four actions
    QAction* actAbout = nullptr;
    QAction* actManual = nullptr; // declared with F1 but bound to nothing: this tool has no manual
    QAction* actClose = nullptr;
    QAction* actCloseMain = nullptr;

    // A menu item shows the action's text and shortcut and triggers it.
    static void bindItem(QAction* item, QAction* action);
};

extern TdmActionBasewright* dmActionBasewright;

} // namespace ferrow
