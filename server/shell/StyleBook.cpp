#include "StyleBook.h"

#include "SheetOnShow.h"

#include <QDialog>
#include <QWidget>

namespace ferrow {

namespace {

struct Colours {
    QColor window, base, alternate, text, disabledText, button, highlight, highlightedText, border, link,
        tooltip;
};

Colours coloursOf(StyleBook::Look look) {
    if (look == StyleBook::Look::Dark)
        return {QColor(0x2b, 0x2d, 0x31), QColor(0x1e, 0x1f, 0x22), QColor(0x26, 0x28, 0x2b),
                QColor(0xe6, 0xe6, 0xe6), QColor(0x7a, 0x7d, 0x82), QColor(0x3a, 0x3d, 0x42),
                QColor(0x2f, 0x6f, 0xd6), QColor(0xff, 0xff, 0xff), QColor(0x4a, 0x4d, 0x52),
                QColor(0x4d, 0xa3, 0xff), QColor(0x3a, 0x3d, 0x42)};
    return {QColor(0xf3, 0xf3, 0xf3), QColor(0xff, 0xff, 0xff), QColor(0xf7, 0xf7, 0xf7),
            QColor(0x1f, 0x1f, 0x1f), QColor(0x9a, 0x9a, 0x9a), QColor(0xfb, 0xfb, 0xfb),
            QColor(0x00, 0x67, 0xc0), QColor(0xff, 0xff, 0xff), QColor(0xc8, 0xc8, 0xc8),
            QColor(0x00, 0x67, 0xc0), QColor(0xff, 0xff, 0xe1)};
}

QPalette paletteOf(const Colours& c) {
    QPalette p;
    p.setColor(QPalette::Window, c.window);
    p.setColor(QPalette::WindowText, c.text);
    p.setColor(QPalette::Base, c.base);
    p.setColor(QPalette::AlternateBase, c.alternate);
    p.setColor(QPalette::ToolTipBase, c.tooltip);
    p.setColor(QPalette::ToolTipText, c.text);
    p.setColor(QPalette::PlaceholderText, c.disabledText);
    p.setColor(QPalette::Text, c.text);
    p.setColor(QPalette::Button, c.button);
    p.setColor(QPalette::ButtonText, c.text);
    p.setColor(QPalette::BrightText, Qt::red);
    p.setColor(QPalette::Link, c.link);
    p.setColor(QPalette::Highlight, c.highlight);
    p.setColor(QPalette::HighlightedText, c.highlightedText);
    p.setColor(QPalette::Light, c.button.lighter(130));
    p.setColor(QPalette::Midlight, c.button.lighter(115));
    p.setColor(QPalette::Mid, c.border);
    p.setColor(QPalette::Dark, c.border.darker(130));
    p.setColor(QPalette::Shadow, Qt::black);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c.disabledText);
    p.setColor(QPalette::Disabled, QPalette::Base, c.window);
    p.setColor(QPalette::Disabled, QPalette::Button, c.window);
    return p;
}

QString styleSheetOf(const Colours& c) {
    // Only shapes and the colours Fusion draws from fixed tints; everything else follows the
    // palette, so disabled states keep their look.
    return QStringLiteral("QMainWindow, QDialog { background: %1; color: %2; }"
                          "QLabel, QCheckBox { color: %2; }"
                          "QLabel:disabled, QCheckBox:disabled { color: %7; }"
                          "QMenuBar { background: %1; color: %2; border-bottom: 1px solid %3; }"
                          "QMenuBar::item:selected { background: %4; color: %5; }"
                          "QMenu { background: %6; color: %2; border: 1px solid %3; }"
                          "QMenu::item:selected { background: %4; color: %5; }"
                          "QMenu::item:disabled { color: %7; }"
                          "QStatusBar { background: %1; color: %2; border-top: 1px solid %3; }"
                          "QPlainTextEdit, QLineEdit { background: %6; color: %2; border: 1px solid %3;"
                          " border-radius: 3px; selection-background-color: %4; selection-color: %5; }"
                          "QLineEdit { padding: 3px; }"
                          "QLineEdit:disabled { background: %1; color: %7; }"
                          "QPushButton { background: %8; color: %2; border: 1px solid %3; border-radius: 3px;"
                          " padding: 4px 14px; }"
                          "QPushButton:hover { border-color: %4; }"
                          "QPushButton:pressed { background: %4; color: %5; }"
                          "QPushButton:disabled { color: %7; background: %1; }"
                          "QToolTip { background: %9; color: %2; border: 1px solid %3; }")
        .arg(c.window.name(), c.text.name(), c.border.name(), c.highlight.name(), c.highlightedText.name(),
             c.base.name(), c.disabledText.name(), c.button.name(), c.tooltip.name());
}

} // namespace

StyleBook::StyleBook(Look look, const QString& name, QObject* parent)
    : QObject(parent), m_palette(paletteOf(coloursOf(look))), m_styleSheet(styleSheetOf(coloursOf(look))) {
    setObjectName(name);
}

void StyleBook::applyTo(QWidget* form) const {
    // Every form created at start-up applies the theme to all forms again; re-polishing a form
    // that already wears this book changes nothing on screen and was a quarter of start-up.
    if (form->property("styleBook").toString() == objectName())
        return;
    form->setProperty("styleBook", objectName());
    // A dialog off screen takes its colours now and its shapes when it is next shown; the main
    // window is shown right after it is themed, and a sheet taken at its show would polish it
    // twice.
    if (qobject_cast<QDialog*>(form) && !form->isVisible()) {
        form->setPalette(m_palette);
        SheetOnShow::arm(form, this);
        return;
    }
    wear(form);
}

void StyleBook::wear(QWidget* form) const {
    // The sheet first: setting a sheet repolishes the form, which would otherwise drop the palette.
    form->setStyleSheet(m_styleSheet);
    form->setPalette(m_palette);
}

} // namespace ferrow
