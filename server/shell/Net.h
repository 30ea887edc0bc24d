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

// The listener's address and port. Every way out of the dialog saves both and restarts the
// listener; an error keeps the dialog open.
class TformSettings : public QDialog {
    Q_OBJECT
public:
    explicit TformSettings(QWidget* parent = nullptr);
    ~TformSettings() override;

    QLabel* labIp = nullptr;
    QLineEdit* edtIp = nullptr;
    QAction* btnSearchIP = nullptr;
    QLabel* labPort = nullptr;
    QLineEdit* edtPort = nullptr;
    QCheckBox* cbAllowChanges = nullptr;
    QPushButton* sbApply = nullptr;

    void FormCreate();
    void sbApplyClick();
    void cbAllowChangesChange();
    void btnSearchIPClick();
    void SaveClose();

    static constexpr int IpMaxLength = 15;
    static constexpr int PortMaxLength = 8;

public slots:
    void reject() override; // Esc closes like the close box

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    std::unique_ptr<TSettingsINIFile> SettingsINIFile;
    bool m_closing = false;
};

} // namespace ferrow
