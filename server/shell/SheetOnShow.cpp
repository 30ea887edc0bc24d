#include "SheetOnShow.h"

#include "StyleBook.h"

#include <QEvent>
#include <QWidget>

namespace ferrow {

SheetOnShow::SheetOnShow(QWidget* form, const StyleBook* book) : QObject(form), m_book(book) {
    form->installEventFilter(this);
}

void SheetOnShow::arm(QWidget* form, const StyleBook* book) {
    delete form->findChild<SheetOnShow*>(QString(), Qt::FindDirectChildrenOnly);
    new SheetOnShow(form, book);
}

QString SheetOnShow::pendingFor(const QWidget* form) {
    const auto* pending = form->findChild<SheetOnShow*>(QString(), Qt::FindDirectChildrenOnly);
    return pending && pending->m_book ? pending->m_book->styleSheet() : QString();
}

bool SheetOnShow::eventFilter(QObject* watched, QEvent* event) {
    // The show event comes before the window is mapped, so the first paint already has the look.
    if (event->type() == QEvent::Show && m_book) {
        auto* form = static_cast<QWidget*>(watched);
        form->removeEventFilter(this);
        m_book->wear(form);
        // Done; the next theme that finds the form hidden replaces this one.
        m_book.clear();
    }
    return false;
}

} // namespace ferrow
