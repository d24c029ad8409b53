// The content of the tile map window's "Network Detail" popover: one pinned network's address,
// prefix length, position, place and country flag, and buttons that ask the open tool windows
// to run whois, an AS lookup, a DNS lookup or a network scan on it. GUI thread only.
#pragma once

#include <QWidget>

#include <memory>

class NetworkLabel;
class QLabel;
class QPushButton;
namespace Ui
{
class MapKitDetail;
}

class MapKitDetail : public QWidget
{
    Q_OBJECT
public:
    explicit MapKitDetail(QWidget *parent = nullptr);
    ~MapKitDetail() override;

    // Fills the detail from a pin; a network whose address cannot be printed changes nothing.
    void setValues(const std::shared_ptr<NetworkLabel> &label);

    // Each sends one request on ACTION_KEY for the shown network (nothing when none is shown).
    virtual void doWhois();
    virtual void doASN();
    virtual void doScanNetwork();
    virtual void doDNSLookup();

    QLabel *m_network;
    QLabel *m_prefixlen;
    QLabel *m_latitude;
    QLabel *m_longitude;
    QLabel *m_country_flag;
    QLabel *m_address_detail;
    QPushButton *m_whois;
    QPushButton *m_asn;
    QPushButton *m_netscan;
    QPushButton *m_dnslookup;
    std::shared_ptr<NetworkLabel> m_detail;

private:
    // tool is the raw ActionMenu value; withVersion adds "4" or "6", withPrefix "prefixLen".
    void send(int tool, bool withVersion, bool withPrefix);

    std::unique_ptr<Ui::MapKitDetail> ui;
};
