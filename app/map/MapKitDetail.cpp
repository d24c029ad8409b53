// The network detail of the tile map window.
#include "MapKitDetail.h"
#include "ui_MapKitDetail.h"

#include "ActionArgs.h"
#include "Bus.h"
#include "CountryFlag.h"
#include "GeoLocation.h"
#include "MapKitWindow.h"
#include "Names.h"

#include <QPixmap>
#include <QPushButton>

#include <sys/socket.h>

MapKitDetail::MapKitDetail(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::MapKitDetail>())
{
    ui->setupUi(this);
    m_network = ui->m_network;
    m_prefixlen = ui->m_prefixlen;
    m_latitude = ui->m_latitude;
    m_longitude = ui->m_longitude;
    m_country_flag = ui->m_country_flag;
    m_address_detail = ui->m_address_detail;
    m_whois = ui->m_whois;
    m_asn = ui->m_asn;
    m_netscan = ui->m_netscan;
    m_dnslookup = ui->m_dnslookup;
    connect(m_whois, &QPushButton::clicked, this, [this] { doWhois(); });
    connect(m_asn, &QPushButton::clicked, this, [this] { doASN(); });
    connect(m_netscan, &QPushButton::clicked, this, [this] { doScanNetwork(); });
    connect(m_dnslookup, &QPushButton::clicked, this, [this] { doDNSLookup(); });
}

MapKitDetail::~MapKitDetail() = default;

void MapKitDetail::setValues(const std::shared_ptr<NetworkLabel> &label)
{
    if (!label)
        return;
    const std::optional<QString> address = Names::addressToString(label->netmask.addr);
    if (!address || address->isEmpty())
        return;
    m_detail = label;
    m_network->setText(*address);
    m_prefixlen->setText(QString::number(label->netmask.prefixlen));
    m_latitude->setText(QString::asprintf("%.4f", label->coordinate.m_lat));
    m_longitude->setText(QString::asprintf("%.4f", label->coordinate.m_lng));
    m_address_detail->clear();
    m_country_flag->clear();
    if (label->location) {
        GeoLocation &geo = GeoLocation::shared();
        m_address_detail->setText(geo.phys_addr(*label->location));
        const PlaceRec place = geo.findplace(*label->location);
        if (const std::optional<QImage> flag = CountryFlag::shared().flag(place.country_code))
            m_country_flag->setPixmap(QPixmap::fromImage(flag->scaled(
                32, 22, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
}

void MapKitDetail::send(int tool, bool withVersion, bool withPrefix)
{
    if (!m_detail)
        return;
    const std::optional<QString> address = Names::addressToString(m_detail->netmask.addr);
    if (!address || address->isEmpty())
        return;
    QString version;
    if (withVersion)
        version = m_detail->netmask.addr.family == AF_INET6 ? QStringLiteral("6")
                                                             : QStringLiteral("4");
    QMap<QString, QString> extra;
    if (withPrefix)
        extra.insert(QStringLiteral("prefixLen"), QString::number(m_detail->netmask.prefixlen));
    const std::optional<ActionType> action = ActionMenu::fromRaw(tool);
    if (!action)
        return;
    Broadcast(ACTION_KEY, ActionArgs(*action, *address, version, extra), true);
}

void MapKitDetail::doWhois()
{
    send(ActionMenu::raw(ActionType::ACT_WHOIS), false, false);
}

void MapKitDetail::doASN()
{
    send(ActionMenu::raw(ActionType::ACT_ASNLOOKUP), true, false);
}

void MapKitDetail::doScanNetwork()
{
    send(ActionMenu::raw(ActionType::ACT_NETSCAN), true, true);
}

void MapKitDetail::doDNSLookup()
{
    send(ActionMenu::raw(ActionType::ACT_DNSLOOKUP), true, false);
}
