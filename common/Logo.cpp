/*
 * Turns one fixed list of shapes into either painting on a QPainter or SVG text, so the About
 * window, the PNG icons and the SVG icon all come from the same coordinates. The painting and
 * image paths scale the 450-unit canvas to the requested side, while the SVG path writes the
 * canvas coordinates unchanged.
 */
#include "Logo.h"

#include <QImage>
#include <QPainter>

namespace ferrow {

// Built once on the first call. The disc comes first so that the letter's rectangles are drawn
// over it in both outputs.
const std::vector<Logo::Shape>& Logo::shapes() {
    static const QColor disc(0x1e, 0x90, 0xff);
    static const QColor letter(0xf5, 0xf7, 0xfa);
    // A blue disc with a light "F" on it.
    static const std::vector<Shape> list{
        {Shape::Kind::Ellipse, QRectF(15, 15, 420, 420), disc},
        {Shape::Kind::Rectangle, QRectF(150, 110, 60, 230), letter},
        {Shape::Kind::Rectangle, QRectF(150, 110, 170, 55), letter},
        {Shape::Kind::Rectangle, QRectF(150, 200, 130, 50), letter},
    };
    return list;
}

void Logo::paint(QPainter& painter, qreal side) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // Example: for a side of 48 the factor is 48/450, so the disc's box from 15 to 435 lands
    // between 1.6 and 46.4.
    painter.scale(side / kCanvas, side / kCanvas);
    painter.setPen(Qt::NoPen);
    for (const Shape& shape : shapes()) {
        painter.setBrush(shape.colour);
        if (shape.kind == Shape::Kind::Ellipse)
            painter.drawEllipse(shape.box);
        else
            painter.drawRect(shape.box);
    }
    painter.restore();
}

QImage Logo::image(int side) {
    QImage picture(side, side, QImage::Format_ARGB32_Premultiplied);
    // A new QImage's pixels are not initialised, so it is cleared first to leave the area outside
    // the disc transparent.
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    paint(painter, side);
    return picture;
}

QString Logo::svg() {
    QString text = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" "
                                  "viewBox=\"0 0 %1 %1\">\n")
                       .arg(kCanvas);
    for (const Shape& shape : shapes()) {
        const QRectF& b = shape.box;
        const QString fill = shape.colour.name(QColor::HexRgb);
        // SVG ellipses take a centre and radii. For the disc's box (15, 15, 420, 420) this gives
        // cx=225, cy=225 and rx=ry=210.
        if (shape.kind == Shape::Kind::Ellipse)
            text += QStringLiteral("  <ellipse cx=\"%1\" cy=\"%2\" rx=\"%3\" ry=\"%4\" fill=\"%5\"/>\n")
                        .arg(b.center().x())
                        .arg(b.center().y())
                        .arg(b.width() / 2)
                        .arg(b.height() / 2)
                        .arg(fill);
        else
            text += QStringLiteral("  <rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"%5\"/>\n")
                        .arg(b.x())
                        .arg(b.y())
                        .arg(b.width())
                        .arg(b.height())
                        .arg(fill);
    }
    text += QStringLiteral("</svg>\n");
    return text;
}

} // namespace ferrow
