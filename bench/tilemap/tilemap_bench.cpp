// Painting the tile map window's view at 1600 x 900 while it pans, with its tiles in memory,
// 200 pins and 100 geodesic lines (goal: one frame, 16 ms). The tiles come once from a loopback
// server, made at start; the settings and cache live in a temporary directory.
#include "HttpServer.h"
#include "TileMapView.h"
#include "TileSources.h"

#include <QApplication>
#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

namespace
{

std::string tilePng(int z, int x, int y)
{
    QImage image(256, 256, QImage::Format_RGB32);
    image.fill(QColor((z * 40) & 0xff, (x * 23) & 0xff, (y * 31) & 0xff));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

struct Scene {
    HttpServer server;
    QWidget window;
    TileMapView *view;
    QPointF start;

    Scene()
    {
        server.setHandler([](const std::string &path) -> std::optional<HttpServer::Answer> {
            int z = 0, x = 0, y = 0;
            if (std::sscanf(path.c_str(), "/%d/%d/%d.png", &z, &x, &y) != 3)
                return std::nullopt;
            return HttpServer::Answer{200, tilePng(z, x, y), 0, "image/png",
                                      "Cache-Control: max-age=86400\r\n"};
        });
        TileSources s;
        s.layer(TileLayer::map) = TileSource{
            QString::fromStdString(server.base()) + QStringLiteral("/{z}/{x}/{y}.png"),
            QStringLiteral("Bench tiles")};
        TileSources::setCurrent(s);
        window.resize(1600, 900);
        view = new TileMapView(&window);
        view->setGeometry(0, 0, 1600, 900);
        window.show();
        QCoreApplication::processEvents();
        view->setCenter(LatLong(30, 0));
        view->setZoom(5);
        // 200 pins and 100 long lines over the whole world.
        for (int i = 0; i < 200; ++i)
            view->addAnnotation({LatLong(-60 + (i * 37) % 120, -180 + (i * 73) % 360),
                                 QStringLiteral("pin %1").arg(i), {}, {}});
        for (int i = 0; i < 100; ++i) {
            TileMapView::Geodesic line;
            line.points = {LatLong(-50 + (i * 13) % 100, -170 + (i * 41) % 340),
                           LatLong(-50 + (i * 29) % 100, -170 + (i * 97) % 340),
                           LatLong(-50 + (i * 7) % 100, -170 + (i * 59) % 340)};
            line.color = QColor::fromHsv((i * 37) % 360, 200, 220);
            view->addGeodesic(line);
        }
        start = TileMapView::mapPoint(view->centre());
        // Every tile the pan passes, into memory.
        for (int step = 0; step <= kSteps; step += 8) {
            moveTo(step);
            for (int i = 0; i < 50; ++i) {
                view->repaint();
                QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
                if (view->fetcher().requestsInFlight() == 0)
                    break;
            }
        }
    }
    static constexpr int kSteps = 120;
    // The pan position: 8 pixels a frame east and back.
    void moveTo(int step)
    {
        const double s = std::exp2(view->zoom() - 20);
        const int phase = step % (2 * kSteps);
        const double px = (phase < kSteps ? phase : 2 * kSteps - phase) * 8.0;
        view->setCenter(TileMapView::coordinate(start + QPointF(px / s, px / 2 / s)));
    }
};

Scene *scene()
{
    static Scene *s = new Scene;
    return s;
}

// The user drags the map: 8 pixels a frame east and back, each frame painted.
void BM_PanFrame(benchmark::State &state)
{
    Scene *s = scene();
    s->moveTo(0);
    const QPointF grip(800, 450);
    const auto send = [&](QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
        QMouseEvent e(type, at, s->view->mapToGlobal(at), Qt::LeftButton, buttons, {});
        QCoreApplication::sendEvent(s->view, &e);
    };
    send(QEvent::MouseButtonPress, grip, Qt::LeftButton);
    int step = 0;
    int requests = 0;
    for (auto _ : state) {
        const int phase = ++step % (2 * Scene::kSteps);
        const double px = (phase < Scene::kSteps ? phase : 2 * Scene::kSteps - phase) * 8.0;
        send(QEvent::MouseMove, grip - QPointF(px, px / 2), Qt::LeftButton);
        s->view->repaint();
        requests += s->view->fetcher().requestsInFlight();
    }
    send(QEvent::MouseButtonRelease, grip, Qt::NoButton);
    state.counters["requests"] = requests; // 0: every tile was in memory
}

// The frame after the drag stops, with smooth lines.
void BM_StillFrame(benchmark::State &state)
{
    Scene *s = scene();
    s->moveTo(0);
    for (auto _ : state)
        s->view->repaint();
}
BENCHMARK(BM_StillFrame)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK(BM_PanFrame)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void BM_PanFrameTilesOnly(benchmark::State &state)
{
    Scene *s = scene();
    const QList<TileMapView::Annotation> pins = s->view->annotations();
    s->view->removeAnnotations();
    s->view->removeOverlays();
    int step = 0;
    for (auto _ : state) {
        s->moveTo(step++);
        s->view->repaint();
    }
    for (const auto &a : pins)
        s->view->addAnnotation(a);
}
BENCHMARK(BM_PanFrameTilesOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_PanFramePinsOnly(benchmark::State &state)
{
    Scene *s = scene();
    QList<TileMapView::Geodesic> lines;
    for (int i = 0; i < s->view->geodesicCount(); ++i)
        lines << s->view->geodesic(i);
    s->view->removeOverlays();
    int step = 0;
    for (auto _ : state) {
        s->moveTo(step++);
        s->view->repaint();
    }
    for (const auto &l : lines)
        s->view->addGeodesic(l);
}
BENCHMARK(BM_PanFramePinsOnly)->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char **argv)
{
    QTemporaryDir home;
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"})
        setenv(var, qPrintable(home.path() + QLatin1Char('/') + QLatin1String(var)), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete scene();
    return 0;
}
