#pragma once

#include <QColor>
#include <QRectF>
#include <QString>

#include <vector>

class QImage;
class QPainter;

namespace ferrow {

// The logo both programs show in their About window. It is a short list of shapes on a 450 by
// 450 canvas, so that the window and the desktop icons made at build time (PNG and SVG) are
// drawn from the same description and cannot drift apart.
class Logo {
public:
    static constexpr int kCanvas = 450;

    struct Shape {
        enum class Kind { Ellipse, Rectangle };
        Kind kind;
        QRectF box; // on the canvas
        QColor colour;
    };
    static const std::vector<Shape>& shapes();

    // Paints the logo into the square from (0, 0) to (side, side) of the painter's device.
    static void paint(QPainter& painter, qreal side);
    // A transparent square image of side by side pixels with the logo on it.
    static QImage image(int side);
    // The same shapes as an SVG document on the canvas's coordinates.
    static QString svg();
};

} // namespace ferrow
