#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

namespace ferrow {

class StyleBook;

// A style sheet that a hidden form takes when it is next shown. Setting a sheet restyles every
// widget of the form at once, and start-up themes dialogs that the operator may never open; the
// form's geometry is fixed, so taking the sheet at the show event changes nothing on screen.
class SheetOnShow : public QObject {
    Q_OBJECT
public:
    // Replaces what the form was waiting for, if anything.
    static void arm(QWidget* form, const StyleBook* book);
    // The sheet the form will take when shown; empty when it waits for none.
    static QString pendingFor(const QWidget* form);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    SheetOnShow(QWidget* form, const StyleBook* book);

    QPointer<const StyleBook> m_book; // none once worn
};

} // namespace ferrow
