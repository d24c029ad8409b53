// Build tool: renders SVG pictures to PNG at the size each one declares (or the size given),
// for the local network map's host pictures and background.
//   render_svg OUT.png IN.svg [WIDTH HEIGHT]
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <cstdio>

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: render_svg OUT.png IN.svg [WIDTH HEIGHT]\n");
        return 2;
    }
    QSvgRenderer renderer(QString::fromLocal8Bit(argv[2]));
    if (!renderer.isValid()) {
        std::fprintf(stderr, "render_svg: %s is no SVG picture\n", argv[2]);
        return 1;
    }
    QSize size = renderer.defaultSize();
    if (argc == 5) {
        size = QSize(std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (size.isEmpty()) {
        std::fprintf(stderr, "render_svg: no size for %s\n", argv[2]);
        return 1;
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter);
    painter.end();
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "render_svg: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
