#pragma once

#include <QObject>
#include <QPalette>
#include <QString>

class QWidget;

namespace ferrow {

// One complete look for the server's windows: a palette for every colour role and a style sheet
// for the shapes the palette does not reach.
class StyleBook : public QObject {
    Q_OBJECT
public:
    enum class Look { Light, Dark };
    StyleBook(Look look, const QString& name, QObject* parent = nullptr);

    const QPalette& palette() const { return m_palette; }
    const QString& styleSheet() const { return m_styleSheet; }

    // Gives one form and everything on it this look; the form remembers which book it wears in
    // its "styleBook" property.
    void applyTo(QWidget* form) const;
    // The sheet and the palette on the form now, whatever it wore before.
    void wear(QWidget* form) const;

private:
    QPalette m_palette;
    QString m_styleSheet;
};

} // namespace ferrow
