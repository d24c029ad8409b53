// The Net Scan tool's panel: the prefix length of the scanned network, what each responder's
// line shows, and the interface to send from (the probe numbers are the ping settings of the
// settings window); setupPrefsNetScan turns it and those settings into a scan's options.
#pragma once

#include "ToolPanel.h"

#include <memory>

namespace Ui
{
class NetScanControls;
}

class ActionWindow;
class NumberStepper;
class QCheckBox;
class QComboBox;
class QWidget;
struct netscan_opts;

class NetScanControls final : public ToolPanel
{
    Q_OBJECT
public:
    NetScanControls(ActionWindow *owner, QWidget *parent = nullptr);
    ~NetScanControls() override;

    // "" when one of the first two items (no particular interface) is selected, or none.
    QString interface() const;

    void viewWillAppear() override;
    void loadDefaults() override;
    void saveDefaults() override;
    bool followsNetworkConfig() const override { return true; }
    void networkConfigChanged() override { selectNetworkInterface(); }
    QString listenDescription() const override;
    // An outside request: 120 for IPv6, else 24, unless "prefixLen" holds a decimal integer.
    void applyExternal(const QString &ipVersion, const QMap<QString, QString> &extra) override;

    // Rebuilds the interface items and keeps the chosen one by its name.
    void selectNetworkInterface();
    void otherSettings();
    // The four check boxes into the options.
    void readShowFlags(netscan_opts &opts) const;

    // Reads the panel and the Ping settings into the window's options record (GUI thread).
    static void setupPrefsNetScan(ActionWindow &window);
    // After each probe of a scan: the progress value, and the check boxes read again.
    static void updateControls(ActionWindow &window, int progVal);

    QWidget *m_ph_prefix_len;
    QCheckBox *m_show_names;
    QCheckBox *m_show_location;
    QCheckBox *m_show_address;
    QCheckBox *m_show_asn;
    QComboBox *m_interface;
    NumberStepper *m_prefix_len = nullptr;

private:
    std::unique_ptr<Ui::NetScanControls> ui;
};
