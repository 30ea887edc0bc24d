// Build-time tool: writes the About window's logo as the programs' desktop icons.
//   ferrow-icons <directory>  ->  <directory>/<n>x<n>/ferrow.png for each size, scalable/ferrow.svg
#include "Logo.h"

#include <QDir>
#include <QFile>
#include <QImage>

#include <cstdio>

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
    return 0;
}
