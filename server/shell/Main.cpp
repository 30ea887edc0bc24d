/*
 * Builds and runs the server's main window. The constructor lays out the status line, the log view
 * and the menus. FormCreate then reads the stored settings, size and look, and shows the window.
 * bindActions later ties each menu item to an action from the server's action module. bindItem
 * makes each item mirror its action's text, mark, enabled and visible state, and forwards clicks
 * to it, so the action holds the state. Closing is refused until allowClose has been called. The
 * stored outer size is fitted once the window manager has framed the window, either during
 * FormCreate or at the first move after it.
 */
#include "Main.h"

#include "DataModuleServerAction.h"
#include "Dialogs.h"
#include "ErrorGuard.h"
#include "LogHandOff.h"
#include "LogView.h"
#include "StoreStatusLabel.h"
#include "StyleBook.h"
#include "UnitINIFile.h"
#include "UnitThemes.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStatusBar>

namespace ferrow {

namespace {

// Adds a text-only entry to the menu, which owns the new action, and gives it an object name.
QAction* menuItem(QMenu* menu, const QString& name, const QString& text) {
    auto* item = menu->addAction(text);
    item->setObjectName(name);
    item->setIconVisibleInMenu(false);
    return item;
}

// Makes item a mirror of action. copy reapplies every mirrored property; it runs once here and
// again on each changed signal of the action, so later changes to the action reach the menu.
void bindItem(QAction* item, QAction* action) {
    auto copy = [item, action] {
        item->setText(action->text());
        item->setToolTip(action->toolTip());
        item->setStatusTip(action->statusTip());
        item->setShortcut(action->shortcut());
        item->setCheckable(action->isCheckable());
        item->setChecked(action->isChecked());
        item->setEnabled(action->isEnabled());
        item->setVisible(action->isVisible());
    };
    // The item's own mark, set while the window was created, is the shared mark from now on.
    if (action->isCheckable() || item->isCheckable())
        action->setChecked(item->isChecked());
    // Runs after the mark is shared, so the item's mark from the settings is not overwritten by
    // the action's default.
    copy();
    QObject::connect(action, &QAction::changed, item, copy);
    // A checkable item flips itself when clicked; the action's own flip and handler decide the mark.
    QObject::connect(item, &QAction::triggered, action, [item, action] {
        // Example: clicking a checked Dark item flips it to unchecked. This line puts back the
        // action's mark, then trigger flips the action, and the action's changed signal copies the
        // new mark onto the item.
        item->setChecked(action->isChecked());
        action->trigger();
    });
}

} // namespace

// Builds widgets only; settings, size, look and position are applied by FormCreate, and menu items
// do nothing until bindActions.
TformMain::TformMain(QWidget* parent) : QMainWindow(parent) {
    setObjectName(QStringLiteral("formMain"));
    setWindowTitle(QStringLiteral("Сервер"));
    resize(540, 480);

    StatusBar = new QStatusBar(this);
    StatusBar->setObjectName(QStringLiteral("StatusBar"));
    StatusBar->setSizeGripEnabled(true);
    StatusBar->setFixedHeight(22);
    setStatusBar(StatusBar);
    labIP = new QLabel(QStringLiteral("labIP"), StatusBar);
    labIP->setObjectName(QStringLiteral("labIP"));
    labIP->setWordWrap(false);
    labIP->setContentsMargins(5, 0, 0, 0);
    StatusBar->addWidget(labIP);
    labStore = new StoreStatusLabel(StatusBar);
    // Stretch factor 1 gives the store label all the width the address label leaves.
    StatusBar->addWidget(labStore, 1);

    // The log is never trimmed: it grows for the life of the process.
    Memo = new TLogView(this);
    Memo->setObjectName(QStringLiteral("Memo"));
    setCentralWidget(Memo);
    // Parented to the window, so Qt destroys it with the window.
    m_logHandOff = new LogHandOff(Memo, this);

    sbLight = new StyleBook(StyleBook::Look::Light, QStringLiteral("sbLight"), this);
    sbDark = new StyleBook(StyleBook::Look::Dark, QStringLiteral("sbDark"), this);

    MainMenu = menuBar();
    MainMenu->setObjectName(QStringLiteral("MainMenu"));
    miFile = MainMenu->addMenu(QStringLiteral("Файл"));
    miFile->setObjectName(QStringLiteral("miFile"));
    miSave = menuItem(miFile, QStringLiteral("miSave"), QStringLiteral("Сохранить как"));
    miExit = menuItem(miFile, QStringLiteral("miExit"), QStringLiteral("Выход"));
    miSettings = MainMenu->addMenu(QStringLiteral("Настройки"));
    miSettings->setObjectName(QStringLiteral("miSettings"));
    miNet = menuItem(miSettings, QStringLiteral("miNet"), QStringLiteral("Сеть"));
    miBase = menuItem(miSettings, QStringLiteral("miBase"), QStringLiteral("База"));
    miRetrySetAside =
        menuItem(miSettings, QStringLiteral("miRetrySetAside"), QStringLiteral("Повторить отложенные записи"));
    miStyle = miSettings->addMenu(QStringLiteral("Тема"));
    miStyle->setObjectName(QStringLiteral("miStyle"));
    miLight = menuItem(miStyle, QStringLiteral("miLight"), QStringLiteral("Светлая"));
    // Checkable from the start so FormCreate can set the mark from the settings before bindItem
    // makes the action follow it.
    miLight->setCheckable(true);
    miDark = menuItem(miStyle, QStringLiteral("miDark"), QStringLiteral("Темная"));
    miDark->setCheckable(true);
    miHelp = MainMenu->addMenu(QStringLiteral("Помощь"));
    miHelp->setObjectName(QStringLiteral("miHelp"));
    miManual = menuItem(miHelp, QStringLiteral("miManual"), QStringLiteral("Инструкция"));
    miAbout = menuItem(miHelp, QStringLiteral("miAbout"), QStringLiteral("О программе"));
}

TformMain::~TformMain() = default;

void TformMain::FormCreate() {
    QString theme;
    int width = 0;
    int height = 0;
    {
        SettingsINIFile = std::make_unique<TSettingsINIFile>("Settings");
        // Released on every path, also when a read throws.
        struct Release {
            std::unique_ptr<TSettingsINIFile>& held;
            ~Release() { held.reset(); }
        } release{SettingsINIFile};
        // Each read names a section, a key and a default; an empty settings file gives 640 by 480,
        // port 7 and the Light look.
        theme = QString::fromStdString(SettingsINIFile->ReadString("THEMES", "Selected", "Light"));
        width = SettingsINIFile->ReadInteger("FORM", "Width", 640);
        height = SettingsINIFile->ReadInteger("FORM", "Height", 480);
        FIpAddress = QString::fromStdString(SettingsINIFile->ReadString("TCP_IP", "IP", "127.0.0.1"));
        FPort = SettingsINIFile->ReadInteger("TCP_PORT", "Port", 7);
        FNameDataBase =
            QString::fromStdString(SettingsINIFile->ReadString("BASE", "NameDataBase", "postgres"));
        FAddressBase =
            QString::fromStdString(SettingsINIFile->ReadString("BASE", "AddressBase", "localhost"));
        FPortBase = QString::fromStdString(SettingsINIFile->ReadString("BASE", "PortBase", "5432"));
    }
    // Kept as the outer frame size; this first resize applies it to the client area, and
    // fitOuterSize corrects that once the frame is known.
    m_outerSize = QSize(width, height);
    resize(m_outerSize);

    const QStringList themes{QStringLiteral("Light"), QStringLiteral("Dark")};
    // Matching is exact and case-sensitive: "Light" checks miLight, "Dark" checks miDark, and any
    // other value leaves both unchecked, so LoadingThemes applies no style book.
    const auto index = themes.indexOf(theme, 0);
    if (index == 0)
        miLight->setChecked(true);
    else if (index == 1)
        miDark->setChecked(true);

    LoadingThemes();

    // Centres by the stored outer size: for an available area centred at (960, 520) and a 640 by
    // 480 window, the top-left goes to (640, 280). Without a primary screen the position is left
    // as it is.
    if (auto* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.center() - QPoint(width / 2, height / 2));
    }
    show();
    fitOuterSize();
    // Equal sizes right after show mean the frame is not known yet, so the refit waits for the
    // first move event.
    m_outerSizePending = frameGeometry().size() == size();
}

// Example: a stored 640 by 480 and a frame that adds 2 by 30 give a client area of 638 by 450;
// with no frame yet it does nothing.
void TformMain::fitOuterSize() {
    // The stored size is the outer frame, as the exit command saves it; the frame's thickness is
    // known only once a window manager has framed the window.
    const QSize frame = frameGeometry().size() - geometry().size();
    if (!frame.isNull())
        resize(m_outerSize - frame);
}

void TformMain::moveEvent(QMoveEvent* event) {
    QMainWindow::moveEvent(event);
    // Framing moves the window once; later moves are the operator's and keep their size.
    if (m_outerSizePending) {
        m_outerSizePending = false;
        fitOuterSize();
    }
}

// A fresh TThemes applies the style book of each checked look in turn; with neither checked,
// nothing changes.
void TformMain::LoadingThemes() {
    TThemes themes;
    if (miLight->isChecked())
        themes.ChaingeStyle(sbLight);
    if (miDark->isChecked())
        themes.ChaingeStyle(sbDark);
}

// Always refuses and points the operator to File, Exit; closeEvent skips this query once
// allowClose has been called.
void TformMain::FormCloseQuery(bool& CanClose) {
    CanClose = false;
    Dialogs::information(this, QStringLiteral("Закрыть сервер можно только так выбраф Файл->Выход"));
}

void TformMain::closeEvent(QCloseEvent* event) {
    if (m_closeAllowed) {
        event->accept();
        return;
    }
    // Starts true, but FormCloseQuery sets it false before it shows its message, so if the message
    // step fails the close is still refused.
    bool canClose = true;
    guarded(this, [&] { FormCloseQuery(canClose); });
    if (canClose)
        event->accept();
    else
        event->ignore();
}

// Call after FormCreate has set the look marks, because bindItem hands each checkable item's mark
// to its action.
void TformMain::bindActions(TdmActionServer* actions) {
    bindItem(miSave, actions->actSaveLog);
    bindItem(miExit, actions->actMessageBeforeClose);
    bindItem(miNet, actions->actNet);
    bindItem(miBase, actions->actBase);
    bindItem(miLight, actions->actLight);
    bindItem(miDark, actions->actDark);
    bindItem(miManual, actions->actManual);
    bindItem(miAbout, actions->actAbout);
    bindItem(miRetrySetAside, actions->actRetrySetAside);
    // Offered while there is something to retry: the store counts the set-aside file's records
    // and the status field reads that a few times a second anyway.
    QAction* retry = actions->actRetrySetAside;
    // Setting the action's visibility emits its changed signal, and bindItem's copy carries that
    // to miRetrySetAside.
    connect(labStore, &StoreStatusLabel::refreshed, retry,
            [retry](const StoreStatus& status) { retry->setVisible(status.setAsideListed > 0); });
}

// The label does not wrap, so adjustSize widens it to fit the whole text.
void TformMain::setStatusText(const QString& text) {
    labIP->setText(text);
    labIP->adjustSize();
}

} // namespace ferrow
