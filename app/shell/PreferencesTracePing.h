// The Trace and Ping settings pane: location settings (local database, server, masks, maps,
// own position) and the run settings of the traceroute and ping tools, handed out as groups of
// named integers. Other threads read the masks, the server and the groups from the published
// settings snapshot, never from the controls.
#pragma once

#include "SettingsSnapshot.h"
#include "SettingsWindow.h"

#include <QHash>
#include <QMap>
#include <QWidget>

#include <memory>

class NumberStepper;
class QAbstractButton;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
namespace Ui
{
class PreferencesTracePing;
}

// The geolocation web server used when the local database is not.
extern const QString DEFAULT_GEOSERVER;

class PreferencesTracePing : public QWidget, public PreferencesPane
{
    Q_OBJECT
public:
    explicit PreferencesTracePing(QWidget *parent = nullptr);
    ~PreferencesTracePing() override;

    QString preferencesIdentifier() const override { return QStringLiteral("Trace and Ping"); }
    QString preferencesTitle() const override { return tr("Trace and Ping"); }
    QIcon preferencesIcon() const override;
    QWidget *preferencesView() override { return this; }

    void load();
    void save();
    void enableControls();
    // The database check box, the refresh button and the position check box.
    void useBuiltinMMDB();
    void refreshMMDB();
    void useLocationServices();
    void loadDictionaries();
    void restoreTraceDefaults();
    void restorePingDefaults();

    // Any thread: the prefix length locations are masked to (AF_INET: IPv4, else IPv6).
    int maskLength(int family) const;
    // Any thread: "trace", "tracenumbers", "ping" or "pingnumbers"; anything else is empty.
    SettingsGroup getSettings(const QString &name) const;

    SettingsGroup default_trace_values, default_trace_numbers, default_ping_values,
        default_ping_numbers;
    QMap<QString, NumberStepper *> trace_numbers, ping_numbers;
    QMap<QString, QWidget *> trace_controls, ping_controls;

    QCheckBox *m_use_mmdb;
    QComboBox *m_mmdb_update_interval;
    QPushButton *m_refresh_mmdb;
    QLineEdit *m_geo_server;
    QCheckBox *m_map_detail_pathlark, *m_map_detail_apple, *m_map_detail_google;
    QCheckBox *m_use_location_services;
    // Where a database refresh downloads from: address, account and licence key.
    QLineEdit *m_mmdb_url, *m_mmdb_account, *m_mmdb_key;
    // The in-app map's tile servers: address templates and attributions of the map, satellite
    // and label tiles, and the line saying why a template is refused.
    QLineEdit *m_tile_url[3] = {}, *m_tile_attribution[3] = {};
    QLabel *m_tile_problem = nullptr;
    NumberStepper *m_ipv4_mask = nullptr, *m_ipv6_mask = nullptr;
    NumberStepper *m_trace_maxhops = nullptr, *m_trace_probes = nullptr, *m_trace_timeout = nullptr,
                  *m_trace_payload = nullptr;
    QCheckBox *m_trace_zerofill, *m_trace_use_maxname;
    QLineEdit *m_trace_maxname;
    QLabel *m_trace_maxname_label;
    NumberStepper *m_ping_max_ttl = nullptr, *m_ping_timeout = nullptr, *m_ping_delay = nullptr,
                  *m_ping_packet_size = nullptr, *m_ping_maxpings = nullptr;
    QLabel *m_ping_maxpings_label;
    QCheckBox *m_ping_continuous, *m_ping_zerofill;

    // The integer value of a group control (check box 0 or 1, field its number).
    static int controlValue(const QWidget *control);
    static void setControlValue(QWidget *control, int value);

private:
    NumberStepper *makeStepper(QWidget *placeholder, const char *name, int min, int max, int step,
                               int def);
    SettingsGroup groupFromControls(const QString &name) const;
    void publish();
    void publishMMDBSource();
    // Shows why a template is refused; publishes the usable ones to the map views.
    void checkTileSources();
    void publishTileSources();

    std::unique_ptr<Ui::PreferencesTracePing> ui;
};
