#pragma once

#include "Globals.h"
#include "LogView.h"

#include <QMainWindow>
#include <QString>

#include <cstdint>
#include <memory>

class QAction;
class QLabel;
class QMenu;
class QMenuBar;
class QStatusBar;

namespace ferrow {

class LogHandOff;
class StoreStatusLabel;
class StyleBook;
class TSettingsINIFile;

// The server's main window: the log, the status line with the server's address, the menu and
// the two looks.
class TformMain : public QMainWindow {
    Q_OBJECT
public:
    explicit TformMain(QWidget* parent = nullptr);
    ~TformMain() override;

    QStatusBar* StatusBar = nullptr;
    TLogView* Memo = nullptr;
    QMenuBar* MainMenu = nullptr;
    QMenu* miFile = nullptr;
    QMenu* miSettings = nullptr;
    QMenu* miHelp = nullptr;
    QAction* miExit = nullptr;
    QAction* miNet = nullptr;
    QMenu* miStyle = nullptr;
    QAction* miLight = nullptr;
    QAction* miDark = nullptr;
    QAction* miAbout = nullptr;
    QAction* miSave = nullptr;
    QLabel* labIP = nullptr;
    StoreStatusLabel* labStore = nullptr; // the record store's state beside the address
    StyleBook* sbLight = nullptr;
    StyleBook* sbDark = nullptr;
    QAction* miBase = nullptr;
    QAction* miManual = nullptr;
    QAction* miRetrySetAside = nullptr;

    // Read once from the settings at creation; the dialogs copy them when they are created.
    QString FIpAddress;
    std::int32_t FPort = 0;
    QString FNameDataBase;
    QString FAddressBase;
    QString FPortBase;

    void FormCreate();
    void FormCloseQuery(bool& CanClose);
    void LoadingThemes();

    // Each menu item takes text, hint, shortcut and check mark from its action and invokes it.
    void bindActions(TdmActionServer* actions);
    // The status line's text; the label sizes to it.
    void setStatusText(const QString& text);
    // Where connection threads hand their log lines.
    LogHandOff* logHandOff() const { return m_logHandOff; }
    // Lets the window close while the program ends.
    void allowClose() { m_closeAllowed = true; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void fitOuterSize();

    std::unique_ptr<TSettingsINIFile> SettingsINIFile;
    LogHandOff* m_logHandOff = nullptr;
    QSize m_outerSize;
    bool m_outerSizePending = false;
    bool m_closeAllowed = false;
};

} // namespace ferrow
