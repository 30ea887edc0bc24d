/*
 * Builds the fixed-size About dialog shared by the programs. The constructor places the drawn
 * logo, the description, a label with a clickable address, a separator, an author line and an OK
 * button at fixed pixel positions. The OK button has no text or action until bindOk ties it to a
 * QAction, whose text it then mirrors and which it triggers. The address label's events pass
 * through the dialog's own eventFilter, where a left-button release opens its text through
 * txtURLClick, with any exception shown by guarded instead of leaving through Qt's event handling.
 */
#include "AboutForm.h"

#include "ErrorGuard.h"
#include "Logo.h"
#include "UnitOpenURLinBrowers.h"

#include <QAction>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>

namespace ferrow {

namespace {

// A pixel size, not a point size, so the label heights and widths measured below follow this one
// value.
constexpr int kFontPixels = 18;

// The logo is drawn rather than shipped as a file, painted scaled down to 100 by 100 (painting
// scaled avoids Qt's threaded image scaling).
QPixmap logo() {
    QPixmap picture(100, 100);
    // A new QPixmap's content is undefined, so without this fill the area around the logo would
    // not be transparent.
    picture.fill(Qt::transparent);
    QPainter p(&picture);
    // The painter gets the same 100 as the pixmap's side.
    Logo::paint(p, 100);
    return picture;
}

// Creates a label owned by parent at (x, y) in the shared pixel font. With wrap it takes the given
// width and the height its text needs at that width; otherwise it shrinks to its one-line text,
// and width is not read.
QLabel* sizedLabel(QWidget* parent, const QString& text, int x, int y, bool wrap, int width = 0) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(kFontPixels);
    label->setFont(font);
    label->setWordWrap(wrap);
    label->move(x, y);
    if (wrap) {
        label->setFixedWidth(width);
        // Measured after the font and word wrap are set, so the height counts the wrapped lines at
        // 18 pixels.
        label->setFixedHeight(label->heightForWidth(width));
    } else {
        label->adjustSize();
    }
    return label;
}

} // namespace

TformAboutBase::TformAboutBase(const QString& description, const QString& separatorName, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("formAbout"));
    setWindowTitle(QStringLiteral("О программе"));
    // Every child below is placed absolutely inside these 407 by 284 pixels. For example, the
    // separator runs from x 24 to 399 and the OK button from 319 to 399, leaving an 8-pixel right
    // margin.
    setFixedSize(407, 284);

    Image1 = new QLabel(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(24, 16, 100, 100);
    Image1->setPixmap(logo());

    // x 144 is 20 pixels right of the logo's edge (24 + 100), and the width 241 ends the text at
    // 385.
    labAbout = sizedLabel(this, description, 144, 16, true, 241);
    labAbout->setObjectName(QStringLiteral("labAbout"));

    labURL = sizedLabel(this, QStringLiteral("Сайт:"), 24, 205, false);
    labURL->setObjectName(QStringLiteral("labURL"));

    // Right of "Сайт:" however wide the font draws it.
    const int urlLeft = qMax(75, labURL->x() + labURL->width() + 6);
    // For example, a label 40 pixels wide gives 24 + 40 + 6 = 70, so the floor of 75 is used; at
    // 60 pixels the address starts at 90.
    txtURL = sizedLabel(this, QStringLiteral("https://ferrow.example.org"), urlLeft, 205, false);
    txtURL->setObjectName(QStringLiteral("txtURL"));
    QFont underlined = txtURL->font();
    underlined.setUnderline(true);
    txtURL->setFont(underlined);
    // The address keeps its link colour in both themes.
    txtURL->setStyleSheet(QStringLiteral("color: #1e90ff;"));
    txtURL->setCursor(Qt::PointingHandCursor);
    // QLabel has no click signal, so its mouse events are routed to eventFilter below.
    txtURL->installEventFilter(this);

    separator = new QFrame(this);
    separator->setObjectName(separatorName);
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Plain);
    separator->setGeometry(24, 237, 375, 1);

    labAuthor = sizedLabel(this, QStringLiteral("Разработчик: команда Ferrow"), 24, 246, false);
    labAuthor->setObjectName(QStringLiteral("labAuthor"));

    sbOk = new QPushButton(this);
    sbOk->setObjectName(QStringLiteral("sbOk"));
    sbOk->setGeometry(319, 248, 80, 28);
    // Not auto-default, so the button does not become the dialog's default button just by taking
    // focus.
    sbOk->setAutoDefault(false);
}

void TformAboutBase::bindOk(QAction* action) {
    sbOk->setText(action->text());
    // The lambda runs in sbOk's context, so the connection ends when the button is destroyed.
    connect(action, &QAction::changed, sbOk, [this, action] { sbOk->setText(action->text()); });
    connect(sbOk, &QPushButton::clicked, action, &QAction::trigger);
}

void TformAboutBase::txtURLClick() {
    TBrowser browser;
    browser.OpenURL(txtURL->text());
}

bool TformAboutBase::eventFilter(QObject* watched, QEvent* event) {
    if (watched == txtURL && event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // The release is consumed even when opening fails; guarded shows the error.
        guarded(this, [this] { txtURLClick(); });
        return true;
    }
    // Other events, and events of other watched objects, go to the base filter.
    return QDialog::eventFilter(watched, event);
}

} // namespace ferrow
