#pragma once

#include <QValidator>

namespace ferrow {

// Keeps an edit's text to a set of characters and a length, whatever way the text arrives:
// QLineEdit runs its validator for typed and pasted text and for setText alike, and takes the
// text as the validator leaves it.
class CharFilterValidator : public QValidator {
    Q_OBJECT
public:
    CharFilterValidator(const QString& allowed, int maxLength, QObject* parent = nullptr);

    // Drops the characters outside the set, then cuts the rest to the length.
    static QString filtered(const QString& text, const QString& allowed, int maxLength);

    State validate(QString& input, int& pos) const override;

private:
    QString m_allowed;
    int m_maxLength;
};

} // namespace ferrow
