/*
 * Applies one style book to every top-level window among the application's components; does
 * nothing when the theme or the application instance is null.
 */
#include "UnitThemes.h"

#include "ServerApplication.h"
#include "StyleBook.h"

#include <QWidget>

namespace ferrow {

void TThemes::ChaingeStyle(const StyleBook* ATheme) {
    // Both null cases return silently, so a missing theme or a call made before the application
    // exists changes nothing.
    if (!ATheme || !ServerApplication::instance())
        return;
    for (QObject* component : ServerApplication::instance()->components())
        if (auto* form = qobject_cast<QWidget*>(component); form && form->isWindow())
            ATheme->applyTo(form);
}

} // namespace ferrow
