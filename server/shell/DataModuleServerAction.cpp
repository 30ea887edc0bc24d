/*
 * Builds the server's menu commands as QActions and runs each handler through guarded with
 * formMain. The handlers open the global forms window-modally, switch themes, save the log,
 * confirm shutdown, open the manual and requeue set-aside records. The settings file and theme
 * helpers exist only while a command runs, held through Held. The globals a handler uses must be
 * set before its action fires.
 */
#include "DataModuleServerAction.h"

#include "About.h"
#include "Base.h"
#include "CodePage.h"
#include "DataModuleDataBase.h"
#include "Dialogs.h"
#include "ErrorGuard.h"
#include "LogHandOff.h"
#include "LogView.h"
#include "Main.h"
#include "Net.h"
#include "ServerApplication.h"
#include "StoreStatusLabel.h"
#include "StyleBook.h"
#include "UnitINIFile.h"
#include "UnitOpenURLinBrowers.h"
#include "UnitThemes.h"

#include <QAction>
#include <QFile>

#include <stdexcept>

namespace ferrow {

namespace {

// Holds a short-lived helper in its member for one command and releases it on every path.
template <class T> struct Held {
    // This is a reference to the owner's member, so the helper lives in that member. The Held must
    // not outlive it.
    std::unique_ptr<T>& slot;
    template <class... A> explicit Held(std::unique_ptr<T>& s, A&&... args) : slot(s) {
        // This replaces any helper the slot still held.
        slot = std::make_unique<T>(std::forward<A>(args)...);
    }
    // The slot is released on scope exit, including when a call on the helper throws.
    ~Held() { slot.reset(); }
    T* operator->() const { return slot.get(); }
};

// Shows a dialog window-modal without a nested event loop: the command returns at once and the
// main window takes no input until the dialog is closed.
void showModal(QWidget* dialog) {
    dialog->setWindowModality(Qt::ApplicationModal);
    // show() returns at once, unlike exec(), so the command finishes before the dialog closes.
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
}

} // namespace

TdmActionServer::TdmActionServer(QObject* parent) : QObject(parent) {
    setObjectName(QStringLiteral("dmActionServer"));
    // Each action is added to ActionList in the order built here.
    actNet = addAction(QStringLiteral("actNet"), QStringLiteral("Сеть"), &TdmActionServer::actNetExecute);
    actDark =
        addAction(QStringLiteral("actDark"), QStringLiteral("Темная"), &TdmActionServer::actDarkExecute);
    actDark->setCheckable(true);
    actLight =
        addAction(QStringLiteral("actLight"), QStringLiteral("Светлая"), &TdmActionServer::actLightExecute);
    actLight->setCheckable(true);
    actAbout = addAction(QStringLiteral("actAbout"), QStringLiteral("О программе"),
                         &TdmActionServer::actAboutExecute);
    actCloseAbout = addAction(QStringLiteral("actCloseAbout"), QStringLiteral("Ок"),
                              &TdmActionServer::actCloseAboutExecute);
    // These two values are what actSaveLogExecute passes to Dialogs::saveFileName.
    SaveDialog.Filter = QStringLiteral("Text (*.txt)");
    SaveDialog.DefaultExt = QStringLiteral("txt");
    actSaveLog = addAction(QStringLiteral("actSaveLog"), QStringLiteral("Сохранить как"),
                           &TdmActionServer::actSaveLogExecute);
    actSaveLog->setToolTip(QStringLiteral("Сохранить log"));
    actSaveLog->setStatusTip(QStringLiteral("Сохранить log"));
    // Ctrl+Shift+S: the Command modifier cannot be typed on Windows or Linux.
    actSaveLog->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    actMessageBeforeClose = addAction(QStringLiteral("actMessageBeforeClose"), QStringLiteral("Выход"),
                                      &TdmActionServer::actMessageBeforeCloseExecute);
    actBase = addAction(QStringLiteral("actBase"), QStringLiteral("База"), &TdmActionServer::actBaseExecute);
    actManual = addAction(QStringLiteral("actManual"), QStringLiteral("Инструкция"),
                          &TdmActionServer::actManualExecute);
    actManual->setShortcut(QKeySequence(Qt::Key_F1));
    actRetrySetAside = addAction(QStringLiteral("actRetrySetAside"), QStringLiteral("Повторить отложенные записи"),
                                 &TdmActionServer::actRetrySetAsideExecute);
    // actRetrySetAside starts hidden, so it stays unseen until something shows it.
    actRetrySetAside->setVisible(false);
}

TdmActionServer::~TdmActionServer() = default;

QAction* TdmActionServer::addAction(const QString& name, const QString& text,
                                    void (TdmActionServer::*handler)()) {
    // The action is parented to this object and is deleted with it.
    auto* action = new QAction(text, this);
    action->setObjectName(name);
    action->setToolTip(QString());
    connect(action, &QAction::triggered, this,
            [this, handler] { guarded(formMain, [this, handler] { (this->*handler)(); }); });
    ActionList.append(action);
    return action;
}

void TdmActionServer::actNetExecute() {
    showModal(formSettings);
}

void TdmActionServer::actBaseExecute() {
    showModal(formBase);
}

void TdmActionServer::actAboutExecute() {
    showModal(formAbout);
}

void TdmActionServer::actCloseAboutExecute() {
    formAbout->close();
}

void TdmActionServer::actDarkExecute() {
    switchTheme(true);
}

void TdmActionServer::actLightExecute() {
    switchTheme(false);
}

void TdmActionServer::switchTheme(bool dark) {
    // Both boxes are set here, so exactly one of the pair stays checked even after a click toggles
    // the checkable action itself.
    actLight->setChecked(!dark);
    actDark->setChecked(dark);
    {
        // The inner scope releases the settings file before the theme helper is created and the
        // style changes.
        Held<TSettingsINIFile> settings(SettingsINIFile, "Settings");
        settings->WriteString("THEMES", "Selected", dark ? "Dark" : "Light");
    }
    Held<TThemes> themes(Themes);
    themes->ChaingeStyle(dark ? formMain->sbDark : formMain->sbLight);
}

std::string TdmActionServer::logFileBytes(const QStringList& lines) {
    // The lines are joined by CR LF with none after the last, then converted from UTF-8; {"a","b"}
    // becomes "a\r\nb".
    return CodePage::fromUtf8(lines.join(QStringLiteral("\r\n")).toStdString());
}

void TdmActionServer::actSaveLogExecute() {
    const QString path = Dialogs::saveFileName(formMain, SaveDialog.Filter, SaveDialog.DefaultExt);
    // An empty path means the dialog was cancelled, so nothing is written.
    if (path.isEmpty())
        return;
    const std::string bytes = logFileBytes(formMain->Memo->lines());
    QFile file(path);
    // Truncate keeps a shorter log from leaving the old file's tail behind.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw std::runtime_error(
            QStringLiteral("Cannot create file \"%1\". %2").arg(path, file.errorString()).toStdString());
    // A short write or a failed flush both count as failure. The exception carries the path and
    // Qt's error text out through guarded.
    if (file.write(bytes.data(), qint64(bytes.size())) != qint64(bytes.size()) || !file.flush())
        throw std::runtime_error(
            QStringLiteral("Cannot write file \"%1\". %2").arg(path, file.errorString()).toStdString());
}

void TdmActionServer::actMessageBeforeCloseExecute() {
    if (!Dialogs::confirm(formMain, QStringLiteral("Вы точно хотите остановить сервер?")))
        return;
    {
        Held<TSettingsINIFile> settings(SettingsINIFile, "Settings");
        // frameGeometry includes the window frame, so the saved width and height are the outer
        // size.
        const QRect outer = formMain->frameGeometry();
        settings->WriteInteger("FORM", "Width", outer.width());
        settings->WriteInteger("FORM", "Height", outer.height());
    }
    // terminate is called only after the settings block has closed and released the file.
    ServerApplication::instance()->terminate();
}

void TdmActionServer::actManualExecute() {
    TBrowser browser;
    // The manual is opened by a relative name.
    browser.OpenURL(QStringLiteral("Manual.chm"));
}

void TdmActionServer::actRetrySetAsideExecute() {
    // The number of records put back in the queue is reported through the log hand-off.
    const std::uint64_t journaled = DataModuleBase->retrySetAside();
    formMain->logHandOff()->post(QStringLiteral("Отложенные записи снова в очереди: %1").arg(journaled));
    // The item follows the file at once rather than at the field's next look.
    formMain->labStore->refresh();
}

} // namespace ferrow
