// The flow detail panel.
#include "FlowView.h"
#include "ui_FlowView.h"

#include "AppInfo.h"
#include "CacheDNS.h"
#include "CountryFlag.h"
#include "FlowMonitor.h"
#include "FlowMonitors.h"
#include "FlowProcesses.h"
#include "GeoLocation.h"
#include "MainThread.h"
#include "Names.h"
#include "Services.h"
#include "Strings.h"
#include "Timeval.h"
#include "SettingsSnapshot.h"

#include <QLabel>
#include <QPixmap>
#include <QPushButton>

namespace
{
const char *const kDateFormat = "%Y-%m-%d %H:%M:%S";

// Whether the end has the counts for an average: two packets over a positive age.
bool hasRate(uint64_t packets, double age)
{
    return packets >= 2 && age > 0;
}
} // namespace

FlowView::FlowView(QWidget *parent) : QWidget(parent), ui(std::make_unique<Ui::FlowView>())
{
    ui->setupUi(this);
    m_click_detach = ui->m_click_detach;
    m_start_time = ui->m_start_time;
    m_finish_time = ui->m_finish_time;
    m_protocol = ui->m_protocol;
    m_src_address = ui->m_src_address;
    m_src_port = ui->m_src_port;
    m_src_bytes = ui->m_src_bytes;
    m_src_packets = ui->m_src_packets;
    m_src_location = ui->m_src_location;
    m_src_flag = ui->m_src_flag;
    m_src_map = ui->m_src_map;
    m_dst_address = ui->m_dst_address;
    m_dst_port = ui->m_dst_port;
    m_dst_bytes = ui->m_dst_bytes;
    m_dst_packets = ui->m_dst_packets;
    m_dst_location = ui->m_dst_location;
    m_dst_flag = ui->m_dst_flag;
    m_dst_map = ui->m_dst_map;
    m_proc_icon = ui->m_proc_icon;
    m_proc_pid = ui->m_proc_pid;
    m_proc_name = ui->m_proc_name;
    connect(m_src_map, &QPushButton::clicked, this, [this] { showSrcMap(); });
    connect(m_dst_map, &QPushButton::clicked, this, [this] { showDstMap(); });
    enableControls();
}

FlowView::~FlowView() = default;

QString FlowView::bytesText(uint64_t bytes, uint64_t packets, double age)
{
    const double rate = hasRate(packets, age) ? double(bytes) * 8.0 / 1000.0 / age : 0.0;
    return QStringLiteral("%1 (%2 kbps)").arg(bytes).arg(int64_t(rate));
}

QString FlowView::packetsText(uint64_t packets, double age)
{
    const double rate = hasRate(packets, age) ? double(packets) / age : 0.0;
    return QStringLiteral("%1 (%2 pps)").arg(packets).arg(int64_t(rate));
}

void FlowView::setFlow(const Flow &flow, const std::optional<QList<netmask_t>> &addresses)
{
    m_have_src = false;
    m_have_dst = false;
    const flow_t &f = flow.m_flow;
    const std::optional<QString> src = Names::addressToString(f.hdr.src_ip);
    const std::optional<QString> dst = Names::addressToString(f.hdr.dst_ip);
    if (!src || !dst)
        return;
    // Names already known show now; a lookup started here shows at the next fill.
    const QString srcName = getHostByAddress(f.hdr.src_ip, SettingsSnapshot::current()->dnsTimeout, true);
    const QString dstName = getHostByAddress(f.hdr.dst_ip, SettingsSnapshot::current()->dnsTimeout, true);
    m_start_time->setText(date_format_secs(f.ts_start.tv_sec, kDateFormat));
    m_finish_time->setText(date_format_secs(f.ts_end.tv_sec, kDateFormat));
    m_protocol->setText(GetProtoByNumber(f.hdr.prot, true));

    const QString protoName = GetProtoByNumber(f.hdr.prot, false);
    const double age = double(Timeval(f.ts_start).elapsed()) / 1000000.0;
    struct End {
        QLabel *address, *port, *bytes, *packets, *location;
        const QString &text;
        const QString &name;
        uint16_t portNumber;
        uint64_t byteCount, packetCount;
        bool source;
    };
    for (const End &end :
         {End{m_src_address, m_src_port, m_src_bytes, m_src_packets, m_src_location, *src, srcName,
              f.hdr.src_port, f.bytes_out, f.packets_out, true},
          End{m_dst_address, m_dst_port, m_dst_bytes, m_dst_packets, m_dst_location, *dst, dstName,
              f.hdr.dst_port, f.bytes_in, f.packets_in, false}}) {
        // The name cache answers with the numeric text while it knows no name.
        const bool named = !end.name.isEmpty() && end.name != end.text;
        end.address->setText(!named ? end.text
                                                : end.text + QStringLiteral(" (") + end.name +
                                                      QStringLiteral(")"));
        // A long name wraps; the whole text is also the field's tip.
        end.address->setToolTip(end.address->text());
        end.port->setText(Services::serviceByPort(end.portNumber, protoName, true));
        end.bytes->setText(bytesText(end.byteCount, end.packetCount, age));
        end.packets->setText(packetsText(end.packetCount, age));
        end.location->setText(findLocation(flow, addresses, end.source));
    }

    // The first monitor's process attribution, while it runs (it runs while this detail shows).
    std::optional<FlowProcInfo> process;
    FlowMonitor *first = FlowMonitors::shared().first();
    if (first != nullptr && addresses && first->flowProcesses().isEnabled())
        process = first->flowProcesses().getProcInfoForFlow(flow, false, *addresses);
    if (process) {
        const std::optional<QIcon> icon = bundleIcon(process->bundlepath);
        m_proc_icon->setPixmap(icon ? icon->pixmap(32, 32) : QPixmap());
        m_proc_pid->setText(QStringLiteral("PID: ") + QString::number(process->pid));
        m_proc_name->setText(process->proc_name);
    } else {
        m_proc_icon->setPixmap(QPixmap());
        m_proc_pid->setText(QStringLiteral("PID: "));
        m_proc_name->clear();
    }
    enableControls();
}

QString FlowView::findLocation(const Flow &flow, const std::optional<QList<netmask_t>> &addresses,
                               bool source)
{
    if (!addresses)
        return QString();
    // Local ends are placed where the host's public address is.
    const Flow fixed = flow.fixExternalIP(*addresses);
    const nadr addr = source ? fixed.m_flow.hdr.src_ip : fixed.m_flow.hdr.dst_ip;
    const std::optional<LocationRec> loc = FindLocation(addr, SettingsSnapshot::current()->dnsTimeout);
    if (!loc)
        return QString();
    // findplace and phys_addr take the geolocation service's lock themselves.
    const PlaceRec place = GeoLocation::shared().findplace(*loc);
    std::optional<QImage> flag = CountryFlag::shared().flag(place.country_code);
    if (flag && flag->isNull())
        flag.reset();
    QLabel *flagView = source ? m_src_flag : m_dst_flag;
    flagView->setPixmap(flag ? QPixmap::fromImage(flag->scaledToHeight(
                                   16, Qt::SmoothTransformation))
                             : QPixmap());
    if (source) {
        m_have_src = true;
        m_src_ll = loc->latlong;
        m_src_accuracy = loc->accuracy;
    } else {
        m_have_dst = true;
        m_dst_ll = loc->latlong;
        m_dst_accuracy = loc->accuracy;
    }
    return GeoLocation::shared().phys_addr(*loc);
}

void FlowView::clear()
{
    m_have_src = false;
    m_have_dst = false;
    enableControls();
    for (QLabel *field : {m_start_time, m_finish_time, m_protocol, m_src_address, m_src_port,
                          m_src_bytes, m_src_packets, m_src_location, m_dst_address, m_dst_port,
                          m_dst_bytes, m_dst_packets, m_dst_location, m_proc_pid, m_proc_name})
        field->clear();
    m_src_address->setToolTip(QString());
    m_dst_address->setToolTip(QString());
    m_proc_icon->setPixmap(QPixmap());
}

void FlowView::enableControls()
{
    m_src_map->setEnabled(m_have_src);
    m_src_flag->setVisible(m_have_src);
    m_dst_map->setEnabled(m_have_dst);
    m_dst_flag->setVisible(m_have_dst);
}

void FlowView::showSrcMap()
{
    if (m_have_src)
        m_src_ll.show_on_map(false, {m_src_address->text()}, m_src_accuracy);
}

void FlowView::showDstMap()
{
    if (m_have_dst)
        m_dst_ll.show_on_map(false, {m_dst_address->text()}, m_dst_accuracy);
}
