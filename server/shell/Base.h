#pragma once

#include "Globals.h"

#include <QDialog>

#include <memory>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace ferrow {

class TSettingsINIFile;

// The PostgreSQL connection data. Closing saves the name, server and port; "Применить" also
// reconnects the record store. The user name and password are kept in the edits only.
class TformBase : public QDialog {
    Q_OBJECT
public:
    explicit TformBase(QWidget* parent = nullptr);
    ~TformBase() override;

    QPushButton* sbConnectBasse = nullptr;
    QLineEdit* edtNameDataBase = nullptr;
    QLabel* labNameDataBase = nullptr;
    QCheckBox* cbAllowChanges = nullptr;
    QLineEdit* edtAddressBase = nullptr;
    QLabel* labAddressBase = nullptr;
    QLabel* labPortBase = nullptr;
    QLineEdit* edtPortBase = nullptr;
    QLabel* labUserName = nullptr;
    QLineEdit* edtUserName = nullptr;
    QLabel* labPassword = nullptr;
    QLineEdit* edtPassword = nullptr;
    QAction* PasswordEditButton = nullptr;
    QAction* ebClearNameDataBase = nullptr;
    QAction* ClearAddresBase = nullptr;
    QAction* ClearPortBase = nullptr;
    QAction* ClearUserName = nullptr;

    void FormCreate();
    void cbAllowChangesChange();
    void sbConnectBasseClick();
    void SaveClose();

    static const QString DefaultPassword;

public slots:
    void reject() override; // Esc closes like the close box

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QLineEdit* addEdit(const QString& name, const QString& label, QLabel*& labelField, const QString& text,
                       const QString& prompt, int top);

    std::unique_ptr<TSettingsINIFile> SettingsINIFile;
    bool m_closing = false;
    bool m_closePending = false;
    bool m_inClick = false;
};

} // namespace ferrow
