// The build's artwork renderer: one of the application's SVG sources to a PNG of the given pixel size, fitted
// and centred on transparency, optionally with the source's ink (#1A3B33) replaced by another colour (the dark
// appearance's copy of the same illustration). Runs without a display (Qt's offscreen platform).
//
//     tovek_render_artwork woodcut.svg dark.png 320 290 '#AECDBF'

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtGui/QGuiApplication>
#include <QtGui/QImage>
#include <QtGui/QPainter>
#include <QtSvg/QSvgRenderer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s <source.svg> <output.png> <width> <height> [ink]\n", argv[0]);
        return 64;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    QFile source(QString::fromLocal8Bit(argv[1]));
    if (!source.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 66;
    }
    QByteArray text = source.readAll();
    if (argc == 6) text.replace("#1A3B33", QByteArray(argv[5]));
    QSvgRenderer renderer(text);
    const int width = std::atoi(argv[3]);
    const int height = std::atoi(argv[4]);
    if (!renderer.isValid() || width <= 0 || height <= 0) {
        std::fprintf(stderr, "%s: %s is no drawable SVG at %sx%s\n", argv[0], argv[1], argv[3], argv[4]);
        return 65;
    }
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QSizeF fitted = QSizeF(renderer.defaultSize()).scaled(QSizeF(width, height), Qt::KeepAspectRatio);
    renderer.render(&painter, QRectF(QPointF((width - fitted.width()) / 2, (height - fitted.height()) / 2), fitted));
    painter.end();
    if (!image.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 73;
    }
    return 0;
}
