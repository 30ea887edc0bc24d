#include "SheetOnShow.h"

#include <QEvent>
#include <QWidget>

namespace ferrow {

SheetOnShow::SheetOnShow(QWidget* form, const QString& styleSheet, const QPalette& palette)
    : QObject(form), m_styleSheet(styleSheet), m_palette(palette) {
    form->installEventFilter(this);
}

void SheetOnShow::arm(QWidget* form, const QString& styleSheet, const QPalette& palette) {
    delete form->findChild<SheetOnShow*>(QString(), Qt::FindDirectChildrenOnly);
    new SheetOnShow(form, styleSheet, palette);
}

QString SheetOnShow::pendingFor(const QWidget* form) {
    const auto* pending = form->findChild<SheetOnShow*>(QString(), Qt::FindDirectChildrenOnly);
    return pending ? pending->m_styleSheet : QString();
}

bool SheetOnShow::eventFilter(QObject* watched, QEvent* event) {
    // The show event comes before the window is mapped, so the first paint already has the look.
    if (event->type() == QEvent::Show && !m_styleSheet.isEmpty()) {
        auto* form = static_cast<QWidget*>(watched);
        form->removeEventFilter(this);
        // The sheet first: setting a sheet repolishes the form, which would otherwise drop the
        // palette.
        form->setStyleSheet(m_styleSheet);
        form->setPalette(m_palette);
        // Done; the next theme that finds the form hidden replaces this one.
        m_styleSheet.clear();
    }
    return false;
}

} // namespace ferrow
