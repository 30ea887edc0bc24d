#pragma once

#include "Globals.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

class QAction;

namespace ferrow {

class TSettingsINIFile;
class TThemes;

// Every menu command of the server, as actions that menu items and buttons are bound to.
class TdmActionServer : public QObject {
    Q_OBJECT
public:
    explicit TdmActionServer(QObject* parent = nullptr);
    ~TdmActionServer() override;

    QList<QAction*> ActionList;
    QAction* actNet = nullptr;
    QAction* actDark = nullptr;
    QAction* actLight = nullptr;
    QAction* actAbout = nullptr;
    QAction* actCloseAbout = nullptr;
    struct SaveDialogSettings {
        QString Filter;
        QString DefaultExt;
    } SaveDialog;
    QAction* actSaveLog = nullptr;
    QAction* actMessageBeforeClose = nullptr;
    QAction* actBase = nullptr;
    QAction* actManual = nullptr;
    // Offered only while the journal's set-aside file lists records (the main window's status
    // field shows and hides it).
    QAction* actRetrySetAside = nullptr;

    void actNetExecute();
    void actDarkExecute();
    void actLightExecute();
    void actAboutExecute();
    void actCloseAboutExecute();
    void actSaveLogExecute();
    void actMessageBeforeCloseExecute();
    void actBaseExecute();
    void actManualExecute();
    void actRetrySetAsideExecute();

    // The log's lines as the saved file holds them: joined by CR LF, no break after the last,
    // in the system code page.
    static std::string logFileBytes(const QStringList& lines);

private:
    QAction* addAction(const QString& name, const QString& text, void (TdmActionServer::*handler)());
    void switchTheme(bool dark);

    std::unique_ptr<TSettingsINIFile> SettingsINIFile;
    std::unique_ptr<TThemes> Themes;
};

} // namespace ferrow
