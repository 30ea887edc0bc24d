#pragma once

#include <QMainWindow>

class QAction;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QMenuBar;
class QPushButton;

namespace ferrow {

// Basewright's one window: the client's directory and the name for -U, and "Применить", which
// writes the setup script into the working directory and starts it.
class TformMain : public QMainWindow {
    Q_OBJECT
public:
    explicit TformMain(QWidget* parent = nullptr);

    // The directory chooser; a cancel empties the path, even one that was there before.
    void sbPathInBaseClicClick();
    // Writes the script and starts it; a failed file step throws and nothing is started.
    void sbPathOkClick();
    // Takes the script away when the window closes; a missing or locked file is no error.
    void FormClose();

    QLineEdit* edtPathInBase = nullptr;
    QLabel* labPathInBase = nullptr;
    QPushButton* sbPathOk = nullptr;
    QString StyleBook; // this window's own style sheet; no other window uses it
    QMenuBar* MainMenu = nullptr;
    QMenu* miFile = nullptr;
    QAction* miExit = nullptr;
    QMenu* miHelp = nullptr;
    QAction* miAbout = nullptr;
    QAction* ClearEditButton = nullptr;
    QLabel* labDescription = nullptr;
    QWidget* layPath = nullptr;
    QWidget* layPathEdit = nullptr;
    QFrame* Panel = nullptr;
    QLabel* Label1 = nullptr;
    QLabel* Label2 = nullptr;
    QLabel* Label3 = nullptr;
    QWidget* Layout2 = nullptr;
    QWidget* Layout1 = nullptr;
    QLabel* labNameBase = nullptr;
    QLineEdit* edtNameBaseData = nullptr;
    QAction* ClearEditButtonBase = nullptr;
    QAction* sbPathInBaseClic = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createInstructions(QWidget* client);
    void createNameEdit(QWidget* client);
    void createPathEdit(QWidget* client);
    void createButtonBar(QWidget* client);
    void createMenu();
};

extern TformMain* formMain;

} // namespace ferrow
