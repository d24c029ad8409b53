// The General settings pane: launch at login, the menu-bar item, resuming monitors, starting in
// the background, time stamps, the public address, local network discovery, bogon checks and the
// time limit of name lookups. Its controls are the live settings.
#pragma once

#include "SettingsWindow.h"

#include <QPointer>
#include <QWidget>

#include <memory>

class NumberStepper;
namespace Ui
{
class PreferencesGeneral;
}

class PreferencesGeneral : public QWidget, public PreferencesPane
{
    Q_OBJECT
public:
    explicit PreferencesGeneral(QWidget *parent = nullptr);
    ~PreferencesGeneral() override;

    QString preferencesIdentifier() const override { return QStringLiteral("General"); }
    QString preferencesTitle() const override { return tr("General"); }
    QIcon preferencesIcon() const override;
    QWidget *preferencesView() override { return this; }

    void load();
    void save();
    void enableControls();
    void startStatusBar();
    void stopStatusBar();
    void setStatusbarType(int type);
    void launchAtLogin();
    // "Flush DNS Cache": empties the name cache and the system's, then says what it did.
    void flushDNS();
    // Asks the public-address service again, even for the same service address.
    void refreshExternalIP();

    // Control outlets (owned by the view).
    class QCheckBox *m_launch_login;
    class QCheckBox *m_show_status_bar;
    class QComboBox *m_menubar_display;
    class QCheckBox *m_resume_monitors;
    class QCheckBox *m_start_background;
    class QCheckBox *m_show_timestamp;
    class QCheckBox *m_use_ext_ip;
    class QLineEdit *m_external_ip_url;
    class QPushButton *m_refresh_external_ip;
    class QCheckBox *m_lan_discovery;
    class QCheckBox *m_check_bogons;
    QWidget *m_ph_dns_timeout;
    NumberStepper *m_dns_timeout = nullptr;

    std::unique_ptr<Ui::PreferencesGeneral> ui;

private:
    void publish();
};
