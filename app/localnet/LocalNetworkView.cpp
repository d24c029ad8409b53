// The local network map's model, drawing and interaction (see LocalNetworkView.h).
#include "LocalNetworkView.h"

#include "ActionArgs.h"
#include "CacheDNS.h"
#include "Colours.h"
#include "SettingsTable.h"
#include "DoubleSlider.h"
#include "FlowMonitors.h"
#include "Geometry.h"
#include "LocalNetworkWindow.h"
#include "MACVendor.h"
#include "MACdataStats.h"
#include "MapSettingsView.h"
#include "MapTrajectories.h"
#include "Names.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "Path.h"
#include "Popover.h"
#include "Strings.h"
#include "TextDrawing.h"
#include "SettingsSnapshot.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <sys/socket.h>

namespace
{
const QString HOST_TYPE_KEY = QStringLiteral("LOCALNETWORK_host_type");
constexpr double kLabelFontSize = 11.0;

bool isNumericAddress(const QString &text)
{
    nadr a{};
    const QByteArray t = text.toUtf8();
    return string_to_address(t.constData(), &a) != nullptr;
}

// The map settings that flows are drawn with; the settings window's Map pane when it exists.
struct FlowStyle {
    double slider = 0.0;
    bool bwscale = false;
    const MapSettingsView *view = nullptr;
};

FlowStyle flowStyle()
{
    FlowStyle s;
    if (const MapSettingsView *m = MapSettingsView::existingPane()) {
        s.view = m;
        if (m->m_linewidth != nullptr) {
            s.slider = m->m_linewidth->doubleValue();
        }
        s.bwscale = m->m_bwscale != nullptr && m->m_bwscale->isChecked();
    }
    return s;
}
} // namespace

LocalNetworkView::LocalNetworkView(QWidget *parent)
    : QWidget(parent), m_queue(QStringLiteral("org.pathlark.ping.neighbour"))
{
    setAttribute(Qt::WA_TranslucentBackground);
    m_system_info_program = QStandardPaths::findExecutable(QStringLiteral("hardinfo"));
}

LocalNetworkView::~LocalNetworkView()
{
    stopListening();
    delete m_popover.data();
    delete m_host_view.data();
}

int LocalNetworkView::iconForOS(int os)
{
    switch (os) {
    case LocalNetworkHost::OS_OTHER: return HOST_ICON_GENERIC_PC;
    case LocalNetworkHost::OS_PRINTER: return HOST_ICON_GENERIC_PRINTER;
    case LocalNetworkHost::OS_WIRELESS: return HOST_ICON_GENERIC_WIRELESS;
    case LocalNetworkHost::OS_ANDROID: return HOST_ICON_ANDROID;
    case LocalNetworkHost::OS_BSD: return HOST_ICON_BSD;
    case LocalNetworkHost::OS_IOS: return HOST_ICON_IOS;
    case LocalNetworkHost::OS_LINUX: return HOST_ICON_LINUX;
    case LocalNetworkHost::OS_MACOS: return HOST_ICON_MACOS;
    case LocalNetworkHost::OS_MULTICAST: return HOST_ICON_MULTICAST;
    case LocalNetworkHost::OS_TVOS: return HOST_ICON_TVOS;
    case LocalNetworkHost::OS_WATCHOS: return HOST_ICON_WATCHOS;
    case LocalNetworkHost::OS_WINDOWS: return HOST_ICON_WINDOWS;
    case LocalNetworkHost::OS_TIZEN: return HOST_ICON_TIZEN;
    case LocalNetworkHost::OS_RIPEATLAS: return HOST_ICON_RIPEATLAS;
    case LocalNetworkHost::OS_HDHOMERUN: return HOST_ICON_HDHOMERUN;
    default: return HOST_ICON_GENERIC_PC;
    }
}

QString LocalNetworkView::iconResource(int ref)
{
    static const QHash<int, QString> names = {
        {HOST_ICON_ANDROID, QStringLiteral("osimage/android")},
        {HOST_ICON_BSD, QStringLiteral("osimage/bsd")},
        {HOST_ICON_IOS, QStringLiteral("osimage/iOS")},
        {HOST_ICON_LINUX, QStringLiteral("osimage/linux")},
        {HOST_ICON_MACOS, QStringLiteral("osimage/macOS")},
        {HOST_ICON_MULTICAST, QStringLiteral("osimage/multicast")},
        {HOST_ICON_TVOS, QStringLiteral("osimage/tvOS")},
        {HOST_ICON_WATCHOS, QStringLiteral("osimage/watchOS")},
        {HOST_ICON_WINDOWS, QStringLiteral("osimage/windows")},
        {HOST_ICON_GENERIC_PC, QStringLiteral("osimage/networkpc")},
        {HOST_ICON_GENERIC_PRINTER, QStringLiteral("osimage/networkprinter")},
        {HOST_ICON_GENERIC_WIRELESS, QStringLiteral("osimage/wireless")},
        {HOST_ICON_TIZEN, QStringLiteral("osimage/tizen")},
        {HOST_ICON_RIPEATLAS, QStringLiteral("osimage/ripe-ncc-atlas")},
        {HOST_ICON_HDHOMERUN, QStringLiteral("osimage/hdhomerun")},
    };
    return names.value(ref);
}

// ---- model ----

SettingsTable LocalNetworkView::settings()
{
    SettingsTable t;
    t.add(
        HOST_TYPE_KEY, QByteArray(),
        [this] { return localnetwork_host_rec::encodeAll(m_host_type); },
        [this](const QByteArray &data) {
            // Records that do not decode leave the ones in hand.
            if (data.isEmpty())
                return;
            if (auto records = localnetwork_host_rec::decodeAll(data))
                m_host_type = std::move(*records);
        });
    return t;
}

void LocalNetworkView::loadDefaults()
{
    settings().load();
}

QImage LocalNetworkView::getHostIcon(int ref) const
{
    return m_host_icons.value(ref);
}

void LocalNetworkView::clear()
{
    m_neighbours.clear();
    m_layout.clear();
    m_flows.clear();
    m_selected_host = MACAddress();
    update();
    setMouseTracking();
}

bool LocalNetworkView::isLocal(const MACAddress &mac) const
{
    return NetworkConfigMonitor::shared().devices()->getdevicename(mac).has_value();
}

void LocalNetworkView::rebuildNeighbourDict(const NeighbourDict &neighbours)
{
    pingUnknowns(neighbours);
    m_neighbours.clear();
    for (auto it = neighbours.cbegin(); it != neighbours.cend(); ++it) {
        if (!isLocal(it.key())) {
            m_neighbours.insert(it.key(), it.value());
        }
    }
}

void LocalNetworkView::pingUnknowns(const NeighbourDict &neighbours)
{
    if (m_flows.isEmpty()) {
        return;
    }
    const std::shared_ptr<const NetworkDevices> devices = NetworkConfigMonitor::shared().devices();
    const QList<nadr> addresses =
        unknownEndpoints(m_flows, neighbours, devices->getlocaladdresses(),
                         [&](const MACAddress &m) { return devices->getdevicename(m).has_value(); });
    if (addresses.isEmpty()) {
        return;
    }
    m_queue.async([addresses] {
        for (const nadr &a : addresses) {
            NetworkDevices::networkscan(a, a);
        }
    });
}

QList<MACAddress> LocalNetworkView::filterNeighbours()
{
    // Every key is taken once before sorting: the labels and traffic counters change under a
    // running sort (names arrive, flows are counted), which a comparator must not see.
    struct Key {
        MACAddress mac;
        QString label;
        bool stats = false;
        int64_t bytes = 0;
        Timeval last;
    };
    std::vector<Key> keys;
    keys.reserve(size_t(m_neighbours.size()));
    for (auto it = m_neighbours.cbegin(); it != m_neighbours.cend(); ++it) {
        if (!m_show_bcast_mcast && it.key().isBroadcastOrMulticast()) {
            continue;
        }
        Key k;
        k.mac = it.key();
        if (m_sorted_by == SORTED_BY_NAME) {
            k.label = hostLabel(k.mac);
        } else if (const auto s = MACdataStats::shared().lookupStats(k.mac)) {
            k.stats = true;
            k.bytes = s->src_bytes + s->dst_bytes;
            k.last = s->last;
        }
        keys.push_back(std::move(k));
    }
    const int by = m_sorted_by;
    std::sort(keys.begin(), keys.end(), [by](const Key &a, const Key &b) {
        if (by == SORTED_BY_NAME) {
            if (a.label != b.label) {
                return a.label < b.label;
            }
        } else if (a.stats != b.stats) {
            return a.stats;
        } else if (a.stats) {
            if (by == SORTED_BY_ACTIVITY && a.last != b.last) {
                return a.last > b.last;
            }
            if (by != SORTED_BY_ACTIVITY && a.bytes != b.bytes) {
                return a.bytes > b.bytes;
            }
        }
        return a.mac < b.mac; // a fixed place for hosts the order does not tell apart
    });
    QList<MACAddress> out;
    out.reserve(qsizetype(keys.size()));
    for (const Key &k : keys) {
        out.append(k.mac);
    }
    return out;
}

void LocalNetworkView::makeLayout()
{
    if (m_neighbours.isEmpty()) {
        return;
    }
    m_layout = layoutNeighbours(filterNeighbours());
}

QHash<MACAddress, LocalNetworkView::layout_rec>
LocalNetworkView::layoutNeighbours(const QList<MACAddress> &hosts) const
{
    QHash<MACAddress, layout_rec> out;
    const qsizetype n = hosts.size();
    if (n == 0) {
        return out;
    }
    const double W = width();
    const double H = height();
    const QPointF c(W / 2, H / 2);
    // A view smaller than two icons keeps its semi-axes at 0: every icon sits on the centre.
    const double a = std::max(0.0, W / 2 - ICON_SIZE);
    const double b = std::max(0.0, H / 2 - ICON_SIZE);
    for (qsizetype i = 0; i < n; ++i) {
        const double theta = double(i) * 2 * M_PI / double(n) + M_PI / 2;
        const double d = std::hypot(a * std::sin(theta), b * std::cos(theta));
        const double r = d > 0 ? a * b / d : 0.0;
        const QPointF p(c.x() + r * std::cos(theta), c.y() + r * std::sin(theta));
        layout_rec rec;
        rec.rect = QRectF(p.x() - ICON_SIZE / 2, p.y() - ICON_SIZE / 2, ICON_SIZE, ICON_SIZE);
        const MACAddress &mac = hosts[i];
        const auto type = m_host_type.constFind(mac.toString());
        if (type != m_host_type.cend()) {
            rec.image_ref = type->image_ref;
        } else if (mac.isBroadcastOrMulticast()) {
            rec.image_ref = HOST_ICON_MULTICAST;
        } else {
            rec.image_ref = HOST_ICON_GENERIC_PC;
        }
        out.insert(mac, rec);
    }
    return out;
}

std::optional<QPointF> LocalNetworkView::getHostCentre(const MACAddress &mac) const
{
    if (isLocal(mac)) {
        return centre(modelBounds());
    }
    const auto it = m_layout.constFind(mac);
    if (it == m_layout.cend()) {
        return std::nullopt;
    }
    return centre(it->rect);
}

bool LocalNetworkView::hasIP(const MACAddress &mac, const nadr &ip) const
{
    const auto it = m_neighbours.constFind(mac);
    if (it == m_neighbours.cend()) {
        return false;
    }
    return std::any_of(it->cbegin(), it->cend(),
                       [&](const neighbour_t &n) { return ip_compare(n.address, ip) == 0; });
}

std::optional<QList<neighbour_t>>
LocalNetworkView::sort_neighbours_by_ip(const MACAddress &mac_addr) const
{
    const auto it = m_neighbours.constFind(mac_addr);
    if (it == m_neighbours.cend()) {
        return std::nullopt;
    }
    QList<neighbour_t> out = *it;
    std::stable_sort(out.begin(), out.end(), [](const neighbour_t &a, const neighbour_t &b) {
        if (a.address.family != b.address.family) {
            return a.address.family == AF_INET;
        }
        const bool la = ip_islinklocal(a.address) != 0;
        const bool lb = ip_islinklocal(b.address) != 0;
        if (la != lb) {
            return !la;
        }
        return ip_compare(a.address, b.address) < 0;
    });
    return out;
}

// ---- bus ----

QString LocalNetworkView::listenDescription() const
{
    return QStringLiteral("LocalNetworkView: MAPFLOWS_KEY || LOCALNETWORK_HOSTREC_KEY");
}

void LocalNetworkView::startListening()
{
    AddListener(LOCALNETWORK_HOSTREC_KEY, this);
    AddListener(MAPFLOWS_KEY, this);
    m_listening = true;
}

void LocalNetworkView::stopListening()
{
    if (m_listening) {
        RemoveListener(LOCALNETWORK_HOSTREC_KEY, this);
        RemoveListener(MAPFLOWS_KEY, this);
        m_listening = false;
    }
}

void LocalNetworkView::listenForMessage(const QString &key, const BusObject &object)
{
    if (!object.has_value()) {
        return;
    }
    if (key == MAPFLOWS_KEY) {
        const auto *p = std::any_cast<MapFlowDataPtr>(&object);
        if (p == nullptr || *p == nullptr) {
            return;
        }
        const MapFlowData &data = **p;
        // The map follows one monitor: the front-most that captures on an interface.
        if (data.use_netflow || !FlowMonitors::shared().isFirstInterface(data.monitor_id)) {
            return;
        }
        if (!m_owner.isNull()) {
            m_owner->setTitle(data.title);
        }
        m_flows = data.flows;
        update();
    } else if (key == LOCALNETWORK_HOSTREC_KEY) {
        if (const auto *r = std::any_cast<localnetwork_host_rec>(&object); r != nullptr && r->mac) {
            localnetwork_host_rec rec = *r;
            rec.image_ref = iconForOS(rec.os);
            if (!m_host_view.isNull()) {
                m_host_view->m_image->setPixmap(QPixmap::fromImage(getHostIcon(rec.image_ref)));
            }
            m_host_type.insert(*rec.mac, rec);
        }
        settings().save();
    }
}

// ---- drawing ----

QPointF LocalNetworkView::toWidget(const QPointF &p) const
{
    return QPointF(p.x(), height() - p.y());
}

QRectF LocalNetworkView::toWidget(const QRectF &r) const
{
    return QRectF(r.x(), height() - r.y() - r.height(), r.width(), r.height());
}

QPointF LocalNetworkView::fromWidget(const QPointF &p) const
{
    return QPointF(p.x(), height() - p.y());
}

void LocalNetworkView::addHostIcon(int ref, const QString &name, const QString &type)
{
    QImage image;
    if (const auto path = Path::resource(name, type)) {
        QImage loaded(*path);
        if (!loaded.isNull()) {
            image = loaded.scaled(int(ICON_SIZE), int(ICON_SIZE), Qt::KeepAspectRatio,
                                  Qt::SmoothTransformation);
        }
    }
    m_host_icons.insert(ref, image);
}

void LocalNetworkView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (m_listening) {
        return;
    }
    // Joining a window: listeners, tracking, the detail popover, the icons, the saved kinds.
    startListening();
    setMouseTracking();
    setupDetachedWindow();
    addHostIcon(HOST_ICON_LOCALHOST, QStringLiteral("computer"), QStringLiteral("png"));
    for (int ref : {0, 1, 14, 2, 3, 4, 5, 13, 12, 6, 7, 8, 9, 10, 11}) {
        addHostIcon(ref, iconResource(ref), QStringLiteral("png"));
    }
    loadDefaults();
}

void LocalNetworkView::setupDetachedWindow()
{
    delete m_popover.data();
    delete m_host_view.data();
    m_host_view = new LocalNetworkHost;
    m_popover = new Popover(tr("Host Detail"), m_host_view, this);
}

double LocalNetworkView::flowLineWidth(double slider, bool bwscale, double totalKbps)
{
    double factor = 1.0;
    if (bwscale && totalKbps > 1.0) {
        factor = std::log10(totalKbps) + 1.0;
    }
    return std::pow(10.0, slider) * factor;
}

void LocalNetworkView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    paintMap(painter);
}

void LocalNetworkView::paintMap(QPainter &painter)
{
    painter.setRenderHint(QPainter::Antialiasing, true);
    makeLayout();
    drawFlows(painter);
    drawNeighbours(painter);
    const QPointF c = centre(modelBounds());
    m_hostrect = QRectF(c.x() - ICON_SIZE * 0.5, c.y() - ICON_SIZE * 0.5, ICON_SIZE, ICON_SIZE);
    const QImage computer = getHostIcon(HOST_ICON_LOCALHOST);
    if (!computer.isNull()) {
        painter.drawImage(toWidget(m_hostrect), computer);
    }
}

void LocalNetworkView::drawFlows(QPainter &painter)
{
    if (m_flows.isEmpty()) {
        return;
    }
    const FlowStyle style = flowStyle();
    const QPointF c = centre(modelBounds());
    for (const Flow &flow : m_flows) {
        const auto src = getHostCentre(MACAddress(flow.m_flow.src_mac));
        if (!src) {
            continue;
        }
        const auto dst = getHostCentre(MACAddress(flow.m_flow.dst_mac));
        if (!dst) {
            continue;
        }
        const QColor colour = style.view != nullptr
                                  ? style.view->flowColor(flow.m_flow)
                                  : MapSettingsView::defaultProtocolColor(flow.m_flow.hdr.prot);
        const double width = flowLineWidth(style.slider, style.bwscale,
                                           style.bwscale ? flow.totalKbps() : 0.0);
        const QPointF c1 = c + (*src - c) * (2.0 / 3.0);
        const QPointF c2 = c + (*dst - c) * (2.0 / 3.0);
        QPainterPath path(toWidget(*src));
        path.cubicTo(toWidget(c1), toWidget(c2), toWidget(*dst));
        painter.setPen(QPen(colour, width, Qt::SolidLine, Qt::RoundCap));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }
}

void LocalNetworkView::drawNeighbours(QPainter &painter)
{
    const std::shared_ptr<const NetworkDevices> devices = NetworkConfigMonitor::shared().devices();
    const nadr gateway = devices->m_defaultGateway;
    const bool popoverShown =
        !m_popover.isNull() &&
        ((!m_popover->m_popover.isNull() && m_popover->m_popover->isVisible()) ||
         (!m_popover->m_detached_window.isNull() && m_popover->m_detached_window->isVisible()));
    for (auto it = m_layout.cbegin(); it != m_layout.cend(); ++it) {
        const MACAddress &mac = it.key();
        const QRectF icon = it->rect;
        const QString label = hostLabel(mac);
        const QRectF labelRect = labelRectFor(label, icon);
        QColor colour = Qt::black;
        if (m_background && !m_background->isNull()) {
            colour = bestContrast(
                fastAverageColor(subImage(*m_background, toWidget(labelRect).toAlignedRect(), 1.0)));
        }
        drawText(painter, label, toWidget(labelRect), kLabelFontSize, std::nullopt,
                 Qt::AlignLeft | Qt::AlignVCenter, colour, 1.0, true);
        const QRectF both = icon.united(labelRect);
        if (mac == m_selected_host) {
            frame(painter, toWidget(both.adjusted(-6, -6, 6, 6)), colour);
            if (popoverShown) {
                showAttributes(mac);
            }
        }
        if (gateway.family != 0 && hasIP(mac, gateway)) {
            frame(painter, toWidget(both.adjusted(-5, -5, 5, 5)), darkGreen());
        }
        const QImage image = getHostIcon(it->image_ref);
        if (!image.isNull()) {
            painter.drawImage(toWidget(icon), image);
        }
    }
}

QRectF LocalNetworkView::labelRectFor(const QString &label, const QRectF &icon)
{
    // Centred under the icon (y up: below means a smaller y).
    const QSizeF size = textSize(label, kLabelFontSize, std::nullopt, true);
    return QRectF(icon.x() - (size.width() - icon.width()) * 0.5, icon.y() - size.height(),
                  size.width(), size.height());
}

QString LocalNetworkView::hostLabel(const MACAddress &mac) const
{
    if (!m_show_ip_name) {
        return mac.toString();
    }
    const auto entries = sort_neighbours_by_ip(mac);
    if (!entries || entries->isEmpty()) {
        return mac.toString();
    }
    const int timeout = SettingsSnapshot::current()->dnsTimeout;
    for (const neighbour_t &n : *entries) {
        const QString answer = CacheDNS::shared().lookupAddress(n.address, timeout, true);
        if (isNumericAddress(answer)) {
            if (ip_islinklocal(n.address)) {
                continue;
            }
            if (n.address.family == AF_INET) {
                return answer;
            }
            continue;
        }
        if (const auto parts = split(answer, QStringLiteral("."), false)) {
            return parts->first();
        }
    }
    return mac.toString();
}

QString LocalNetworkView::attributesText(const MACAddress &mac_addr) const
{
    QString text;
    const int timeout = SettingsSnapshot::current()->dnsTimeout;
    if (const auto entries = sort_neighbours_by_ip(mac_addr)) {
        for (const neighbour_t &n : *entries) {
            const QString address = Names::addressToString(n.address).value_or(QString());
            if (address.isEmpty()) {
                continue;
            }
            text += address;
            const QString answer = CacheDNS::shared().lookupAddress(n.address, timeout, true);
            if (!answer.isEmpty()) {
                text += QStringLiteral(" (") + answer + QLatin1Char(')');
            }
            text += QLatin1Char('\n');
        }
    }
    MACdataStats &stats = MACdataStats::shared();
    if (stats.lookupStats(mac_addr)) {
        int64_t src_kbps = 0, dst_kbps = 0, src_pps = 0, dst_pps = 0;
        stats.bandwidth(mac_addr, src_kbps, dst_kbps);
        stats.packetRate(mac_addr, src_pps, dst_pps);
        const auto s = stats.lookupStats(mac_addr);
        const QString date =
            s ? date_format_secs(s->last.tv().tv_sec, "%Y-%m-%d %H:%M:%S") : tr("Unknown");
        const MACdataStats::flowStats r = s.value_or(MACdataStats::flowStats{});
        text += QLatin1Char('\n') + tr("Last activity:") + QLatin1Char(' ') + date +
                QLatin1Char('\n');
        text += QLatin1Char('\n') + tr("   Bytes From: ") + intString(r.src_bytes) +
                QStringLiteral(" (") + intString(src_kbps) + QStringLiteral(" kbps)");
        text += QLatin1Char('\n') + tr(" Packets From: ") + intString(r.src_packets) +
                QStringLiteral(" (") + intString(src_pps) + QStringLiteral(" pps)");
        text += QLatin1Char('\n');
        text += QLatin1Char('\n') + tr("     Bytes To: ") + intString(r.dst_bytes) +
                QStringLiteral(" (") + intString(dst_kbps) + QStringLiteral(" kbps)");
        text += QLatin1Char('\n') + tr("   Packets To: ") + intString(r.dst_packets) +
                QStringLiteral(" (") + intString(dst_pps) + QStringLiteral(" pps)");
    }
    return text;
}

void LocalNetworkView::showAttributes(const MACAddress &mac_addr)
{
    if (m_host_view.isNull()) {
        return;
    }
    const QString text = attributesText(mac_addr);
    const auto type = m_host_type.constFind(mac_addr.toString());
    if (type != m_host_type.cend()) {
        m_host_view->osMenuSelect(type->os);
        m_host_view->m_image->setPixmap(QPixmap::fromImage(getHostIcon(type->image_ref)));
    } else {
        m_host_view->m_os_selector->setCurrentIndex(0);
        m_host_view->m_image->setPixmap(
            QPixmap::fromImage(getHostIcon(HOST_ICON_GENERIC_PC)));
    }
    m_host_view->m_macaddress->setText(mac_addr.toString());
    m_host_view->m_vendor->setText(MACVendor::shared().vendor(mac_addr));
    if (m_host_view->m_scroller->toPlainText() != text) {
        m_host_view->m_scroller->setPlainText(text);
    }
}

// ---- interaction ----

std::pair<MACAddress, QRectF> LocalNetworkView::hitHost(const QPointF &p) const
{
    for (auto it = m_layout.cbegin(); it != m_layout.cend(); ++it) {
        if (it->rect.contains(p)) {
            return {it.key(), it->rect};
        }
    }
    return {MACAddress(), QRectF()};
}

void LocalNetworkView::mousePressEvent(QMouseEvent *event)
{
    update();
    const QPointF p = fromWidget(event->position());
    if (event->button() == Qt::LeftButton) {
        if (m_hostrect.contains(p)) {
            if (!m_system_info_program.isEmpty()) {
                QProcess::startDetached(m_system_info_program, {});
            }
            return;
        }
        const auto [hit, rect] = hitHost(p);
        if (hit.isEmpty()) {
            m_selected_host = MACAddress();
        } else if (hit != m_selected_host) {
            m_selected_host = hit;
        } else {
            showAttributes(hit);
            if (!m_popover.isNull()) {
                // Below the label, which lies under the icon, so that the host stays readable.
                const QRectF both = rect.united(labelRectFor(hostLabel(hit), rect));
                m_popover->displayView(this, toWidget(both).toAlignedRect());
            }
        }
        return;
    }
    if (event->button() == Qt::RightButton) {
        const auto hit = hitHost(p).first;
        if (hit.isEmpty()) {
            m_selected_host = MACAddress();
        } else if (hit != m_selected_host) {
            m_selected_host = hit;
            return;
        }
        if (!m_context_menu.isNull()) {
            m_context_menu->popup(event->globalPosition().toPoint());
        }
        return;
    }
    QWidget::mousePressEvent(event);
}

void LocalNetworkView::updateCursor(const QPointF &p)
{
    const bool onHost = m_hostrect.contains(p) || !hitHost(p).first.isEmpty();
    setCursor(onHost ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void LocalNetworkView::mouseMoveEvent(QMouseEvent *event)
{
    updateCursor(fromWidget(event->position()));
    QWidget::mouseMoveEvent(event);
}

void LocalNetworkView::setMouseTracking()
{
    QWidget::setMouseTracking(true);
    updateCursor(fromWidget(mapFromGlobal(QCursor::pos())));
}

void LocalNetworkView::pingSelected()
{
    if (m_selected_host.isEmpty()) {
        return;
    }
    const auto it = m_neighbours.constFind(m_selected_host);
    if (it == m_neighbours.cend()) {
        return;
    }
    for (const neighbour_t &n : *it) {
        if (n.address.family != AF_INET && n.address.family != AF_INET6) {
            continue;
        }
        const QString host = Names::addressToString(n.address).value_or(QString());
        if (host.isEmpty()) {
            return;
        }
        Broadcast(ACTION_KEY,
                  ActionArgs(ActionMenu::ActionType::ACT_PING, host,
                             n.address.family == AF_INET ? QStringLiteral("4")
                                                         : QStringLiteral("6")),
                  true);
        return;
    }
}
