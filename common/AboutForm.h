#pragma once

#include <QDialog>

class QAction;
class QFrame;
class QLabel;
class QPushButton;

namespace ferrow {

// The About window's design shared by both programs; each program derives its own variant with
// its description and close action.
class TformAboutBase : public QDialog {
    Q_OBJECT
public:
    TformAboutBase(const QString& description, const QString& separatorName, QWidget* parent = nullptr);

    // The button shows the action's text and triggers it when clicked.
    void bindOk(QAction* action);

    // Opens exactly the text the address shows.
    void txtURLClick();

    QPushButton* sbOk = nullptr;
    QLabel* Image1 = nullptr;
    QLabel* labAbout = nullptr;
    QLabel* labAuthor = nullptr;
    QLabel* txtURL = nullptr; // clickable: a press runs txtURLClick
    QLabel* labURL = nullptr;
    QFrame* separator = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace ferrow
