/*
 * Keeps an edit's text to the allowed characters and a length cap. validate runs filtered once on
 * the text before the cursor and once on the whole input, so every input comes out accepted in its
 * filtered form.
 */
#include "CharFilterValidator.h"

namespace ferrow {

CharFilterValidator::CharFilterValidator(const QString& allowed, int maxLength, QObject* parent)
    : QValidator(parent), m_allowed(allowed), m_maxLength(maxLength) {}

QString CharFilterValidator::filtered(const QString& text, const QString& allowed, int maxLength) {
    QString kept;
    for (QChar c : text)
        if (allowed.contains(c))
            kept += c;
    return kept.left(maxLength);
}

QValidator::State CharFilterValidator::validate(QString& input, int& pos) const {
    // The cursor stays after the same kept characters it followed before.
    const int keptBeforeCursor = filtered(input.left(pos), m_allowed, input.size()).size();
    input = filtered(input, m_allowed, m_maxLength);
    pos = qMin(keptBeforeCursor, int(input.size()));
    return Acceptable;
}

} // namespace ferrow
