// A flow monitor's flows on the world map, end to end: in the client namespace of the shared
// topology a real flow monitor captures (through the real helper) while the client sends UDP to
// the target; the public address comes from an echo server on the namespace's loopback and the
// lookup tests' city database places the lab's links (the public address in Tokyo, the target
// in Sydney). The map window draws the flow in its port colour; flows sent under another
// monitor's identifier change nothing.
#include "../corenet/HttpServer.h"
#include "../helper/HelperProcess.h"
#include "../tools/QtTestMain.h"
#include "TestCityDb.h"

#include "Bus.h"
#include "ExternalIP.h"
#include "FlowMonitor.h"
#include "GeoLocation.h"
#include "MapPathView.h"
#include "MapSettingsView.h"
#include "MapWindow.h"
#include "MaxmindDB.h"
#include "NetworkMonitor.h"
#include "NumberStepper.h"
#include "PathlarkHelper.h"
#include "childtest.h"
#include "testnet.h"
#include "ui_FlowMonitor.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

namespace
{
constexpr const char *CHILD_ENV = "PATHLARK_MAPFLOWS_NET_CHILD";
const LatLong kTokyo(35.6895, 139.6917);
const LatLong kSydney(-33.8688, 151.2093);
constexpr uint16_t kSrcPort = 40123;
constexpr uint16_t kNtp = 123;

bool waitFor(const std::function<bool()> &done, int ms = 30000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QTest::qWait(50);
    return done();
}

// One datagram from the client's port kSrcPort to the target's NTP port.
void sendToTarget(int fd)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kNtp);
    inet_pton(AF_INET, "10.99.3.2", &to.sin_addr);
    sendto(fd, "map-flow", 8, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
}

} // namespace

TEST(MapFlows, AFlowMonitorsFlowIsDrawnInItsPortColour)
{
    if (!testnet::inChild(CHILD_ENV)) {
        testnet::runCurrentTestIn(testnet::Topology::get().ns("client"), CHILD_ENV,
                                  "nameserver 127.0.0.1\noptions timeout:1 attempts:1\n");
        return;
    }
    helpertest::HelperProcess helper("");
    ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper.socket())));
    lookuptest::TestCityDb city;
    city.make("mapflows");
    GeoLocation::shared().SetupMMDB(true, false, MaxmindDB::MMDB_UPDATE_NEVER);
    GeoLocation::shared().drainQueue();
    mmdb_close();
    ASSERT_EQ(mmdb_open(city.path.c_str()), 0);
    GeoLocation::shared().purge(0);
    // The public address, from the echo server: a host on the middle link, located in Tokyo.
    HttpServer echo;
    echo.set("/ip", {200, "10.99.2.50", 0});
    ExternalIP::shared().fetch(true, QString::fromStdString(echo.base() + "/ip"));
    ASSERT_TRUE(waitFor([] { return ExternalIP::shared().externalAddress().has_value(); }, 10000));

    MapWindow *map = MapWindow::showMapWindow();
    map->resize(1400, 1000);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(map));
    MapPathView *paths = map->m_paths_view;

    auto *w = new FlowMonitor;
    w->setDefaults(QString(), false);
    w->show();
    const int item = [&] {
        for (int i = 2; i < w->form()->m_data_source->count(); ++i)
            if (w->form()->m_data_source->itemText(i).contains(QStringLiteral("c0")))
                return i;
        return -1;
    }();
    ASSERT_GE(item, 2);
    w->form()->m_data_source->setCurrentIndex(item);
    w->form()->m_show_names->setChecked(false);
    w->updateInterval()->setIntegerValue(1);
    w->flagsHaveChanged();
    w->doMonitor();
    ASSERT_TRUE(w->running()) << w->stopReason().toStdString();

    // The client talks to the target until the map draws the flow.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(kSrcPort);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from), 0);
    flow_t expected{};
    string_to_address("10.99.1.2", &expected.hdr.src_ip);
    string_to_address("10.99.3.2", &expected.hdr.dst_ip);
    expected.hdr.prot = IPPROTO_UDP;
    expected.hdr.src_port = kSrcPort;
    expected.hdr.dst_port = kNtp;
    const QColor colour = map->m_settings_view->flowColor(expected);
    auto ourFlow = [&]() -> std::optional<Trajectory> {
        const QList<Trajectory> flows =
            paths->m_layer->m_mutex.acquire_block([&] { return paths->m_layer->m_flows; });
        for (const Trajectory &t : flows)
            if (t.m_color == colour)
                return t;
        return std::nullopt;
    };
    ASSERT_TRUE(waitFor([&] {
        sendToTarget(fd);
        return ourFlow().has_value();
    })) << "no flow in the port colour";
    const Trajectory t = *ourFlow();
    // The client's end is its public address (Tokyo); the target is in Sydney.
    EXPECT_EQ(t.m_points.first().normalised(), kTokyo);
    EXPECT_EQ(t.m_points.last().normalised(), kSydney);
    EXPECT_TRUE(map->title().startsWith(QStringLiteral("Map : "))) << map->title().toStdString();

    // Drawn in that colour along the path: the drawing itself is waited for (the world map's
    // pictures and the view's cached layer come in their own time on a loaded machine), with
    // the client still talking so that the flow stays fresh.
    QImage drawn;
    auto coloured = [&](QPointF p) {
        for (int dy = -2; dy <= 2; ++dy)
            for (int dx = -2; dx <= 2; ++dx) {
                const QPoint q(int(p.x()) + dx, int(p.y()) + dy);
                if (!drawn.rect().contains(q))
                    continue;
                const QColor c = drawn.pixelColor(q);
                if (c.alpha() > 60 && std::abs(c.red() - colour.red()) < 60 &&
                    std::abs(c.green() - colour.green()) < 60 &&
                    std::abs(c.blue() - colour.blue()) < 60)
                    return true;
            }
        return false;
    };
    const qsizetype n = t.m_points.size();
    ASSERT_GT(n, 4);
    // What the last look saw, told with a failure.
    std::string seen;
    const auto drawnAlongThePath = [&] {
        // Tests beside this one send along the same path through the shared lab, and their
        // flows, less recently active, are drawn over ours: the look is at our flow alone.
        paths->m_layer->m_mutex.acquire_block([&] {
            QList<Trajectory> &flows = paths->m_layer->m_flows;
            flows.erase(std::remove_if(flows.begin(), flows.end(),
                                       [&](const Trajectory &f) { return f.m_color != colour; }),
                        flows.end());
            ++paths->m_layer->m_generation;
        });
        drawn = QImage(paths->size(), QImage::Format_ARGB32);
        drawn.fill(Qt::transparent);
        paths->render(&drawn, QPoint(), QRegion(), QWidget::RenderFlags());
        seen = "view " + std::to_string(paths->width()) + "x" + std::to_string(paths->height());
        if (const std::optional<Trajectory> now = ourFlow())
            seen += ", flow idle " + std::to_string(now->m_idle) + " s of " +
                    std::to_string(paths->m_max_idle);
        else
            seen += ", no flow in the port colour now";
        bool all = true;
        for (const qsizetype i : {n / 4, n / 2, 3 * n / 4}) {
            const std::optional<QPointF> at = paths->project(t.m_points[i]);
            if (!at) {
                seen += "; point " + std::to_string(i) + " not on the view";
                all = false;
                continue;
            }
            const QPointF p = paths->xWrapped(*at);
            const QPoint q = p.toPoint();
            seen += "; point " + std::to_string(i) + " at " + std::to_string(q.x()) + "," +
                    std::to_string(q.y()) + " is " +
                    (drawn.rect().contains(q) ? drawn.pixelColor(q).name(QColor::HexArgb).toStdString()
                                              : std::string("outside"));
            all = all && coloured(p);
        }
        return all;
    };
    EXPECT_TRUE(waitFor([&] {
        sendToTarget(fd);
        return drawnAlongThePath();
    })) << "the flow's path is not drawn in its colour " << colour.name().toStdString() << ": "
        << seen;

    // Flows of a monitor that is not the first change nothing.
    auto other = std::make_shared<MapFlowData>();
    other->monitor_id = w->m_monitor_id + 1000;
    other->title = QStringLiteral("another monitor");
    other->max_idle = 12345;
    Broadcast(MAPFLOWS_KEY, MapFlowDataPtr(other), true);
    QTest::qWait(1500);
    EXPECT_NE(map->title(), QStringLiteral("Map : another monitor"));
    EXPECT_NE(paths->m_max_idle, 12345);
    EXPECT_TRUE(ourFlow().has_value());

    close(fd);
    w->close();
    QTest::qWait(1);
    EXPECT_TRUE(NetworkMonitor::waitForLoops(5000));
    map->close();
    QTest::qWait(1);
    PathlarkHelper::shared().shutdown();
    city.remove();
}

int main(int argc, char **argv)
{
    return testenv::runQtWidgetTestsInChild(CHILD_ENV, argc, argv);
}
