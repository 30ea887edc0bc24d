#pragma once

#include "DatabaseError.h"
#include "Dialogs.h"

#include <QString>

#include <exception>
#include <utility>

namespace ferrow {

// The message box text of an error: a full stop is added where the text lacks one.
inline QString withFullStop(const QString& text) {
    if (text.endsWith(QLatin1Char('.')))
        return text;
    return text + QLatin1Char('.');
}

// The one place where errors of menu commands, buttons and dialog handlers end: the operator
// sees the text and the program goes on. No exception may unwind through Qt's own frames.
template <class F> void guarded(QWidget* parent, F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const DatabaseError& e) {
        Dialogs::databaseError(parent, e);
    } catch (const std::exception& e) {
        Dialogs::error(parent, withFullStop(QString::fromStdString(e.what())));
    } catch (...) {
        Dialogs::error(parent, QStringLiteral("Unknown error."));
    }
}

} // namespace ferrow
