// Build-time tool: writes the About window's logo as the programs' desktop icons.
//   ferrow-icons <directory>  ->  <directory>/<n>x<n>/ferrow.png for each size, scalable/ferrow.svg,
//                                 ferrow.ico (the Windows programs' icon, kept in packaging/windows)
#include "Logo.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QtEndian>

#include <cstdio>

namespace {

void putLe16(QByteArray& out, int v) {
    const quint16 le = qToLittleEndian(quint16(v));
    out.append(reinterpret_cast<const char*>(&le), 2);
}
void putLe32(QByteArray& out, qint64 v) {
    const quint32 le = qToLittleEndian(quint32(v));
    out.append(reinterpret_cast<const char*>(&le), 4);
}

// An ICO file whose images are PNG streams, as Windows takes them since Vista; Qt's own ICO
// writer stores only one image.
QByteArray icoOf(const QList<int>& sides) {
    QList<QByteArray> pngs;
    for (int side : sides) {
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        ferrow::Logo::image(side).save(&buffer, "PNG");
        pngs.append(png);
    }
    QByteArray out;
    putLe16(out, 0);           // reserved
    putLe16(out, 1);           // an icon, not a cursor
    putLe16(out, int(sides.size()));
    qint64 offset = 6 + 16 * sides.size();
    for (qsizetype i = 0; i < sides.size(); ++i) {
        const int side = sides[i];
        out.append(char(side >= 256 ? 0 : side)); // 0 stands for 256
        out.append(char(side >= 256 ? 0 : side));
        out.append(char(0)); // no palette
        out.append(char(0));
        putLe16(out, 1);  // planes
        putLe16(out, 32); // bits per pixel
        putLe32(out, pngs[i].size());
        putLe32(out, offset);
        offset += pngs[i].size();
    }
    for (const QByteArray& png : pngs)
        out.append(png);
    return out;
}

} // namespace

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    // The sizes the desktops of the hicolor theme look for first.
    for (int side : {16, 24, 32, 48, 64, 128, 256}) {
        const QString folder = QStringLiteral("%1x%1").arg(side);
        const QString path = out.filePath(folder + QStringLiteral("/ferrow.png"));
        if (!out.mkpath(folder) || !ferrow::Logo::image(side).save(path, "PNG")) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    const QString svgPath = out.filePath(QStringLiteral("scalable/ferrow.svg"));
    QFile svg(svgPath);
    if (!out.mkpath(QStringLiteral("scalable")) || !svg.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        svg.write(ferrow::Logo::svg().toUtf8()) < 0 || !svg.flush()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(svgPath));
        return 1;
    }
    const QString icoPath = out.filePath(QStringLiteral("ferrow.ico"));
    QFile ico(icoPath);
    if (!ico.open(QIODevice::WriteOnly | QIODevice::Truncate) || ico.write(icoOf({16, 24, 32, 48, 64, 256})) < 0 ||
        !ico.flush()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(icoPath));
        return 1;
    }
    return 0;
}
