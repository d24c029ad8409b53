// The General settings pane.
#include "PreferencesGeneral.h"
#include "ui_PreferencesGeneral.h"

#include "Bogons.h"
#include "CacheDNS.h"
#include "Defaults.h"
#include "ExternalIP.h"
#include "Files.h"
#include "LaunchAtLogin.h"
#include "MainThread.h"
#include "NumberStepper.h"
#include "Path.h"
#include "SettingsSnapshot.h"
#include "Shell.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QStyle>

PreferencesGeneral::PreferencesGeneral(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::PreferencesGeneral>())
{
    ui->setupUi(this);
    m_launch_login = ui->m_launch_login;
    m_show_status_bar = ui->m_show_status_bar;
    m_menubar_display = ui->m_menubar_display;
    m_resume_monitors = ui->m_resume_monitors;
    m_start_background = ui->m_start_background;
    m_show_timestamp = ui->m_show_timestamp;
    m_use_ext_ip = ui->m_use_ext_ip;
    m_external_ip_url = ui->m_external_ip_url;
    m_refresh_external_ip = ui->m_refresh_external_ip;
    m_lan_discovery = ui->m_lan_discovery;
    m_check_bogons = ui->m_check_bogons;
    m_ph_dns_timeout = ui->m_ph_dns_timeout;

    connect(ui->m_flush_dns, &QPushButton::clicked, this, [this] { flushDNS(); });
    connect(ui->m_help_bogons, &QToolButton::clicked, this,
            [] { openurl(QUrl(QStringLiteral("https://www.team-cymru.com/bogon-networks"))); });

    connect(m_launch_login, &QCheckBox::clicked, this, [this] { launchAtLogin(); });
    connect(m_show_status_bar, &QCheckBox::clicked, this, [this] {
        if (m_show_status_bar->isChecked())
            startStatusBar();
        else
            stopStatusBar();
        enableControls();
        save();
    });
    connect(m_menubar_display, &QComboBox::activated, this, [this] {
        publish();
        // A shown item restarts in the new display type.
        if (const auto &item = Shell::shared().menubarItem; item.shown && item.shown())
            startStatusBar();
        save();
    });
    connect(m_use_ext_ip, &QCheckBox::clicked, this, [this] {
        enableControls();
        ExternalIP::shared().fetch(m_use_ext_ip->isChecked(), m_external_ip_url->text());
        save();
    });
    connect(m_refresh_external_ip, &QPushButton::clicked, this, [this] { refreshExternalIP(); });
    connect(m_check_bogons, &QCheckBox::clicked, this, [this] {
        enableControls();
        save();
    });
    for (QCheckBox *box :
         {m_resume_monitors, m_start_background, m_show_timestamp, m_lan_discovery})
        connect(box, &QCheckBox::clicked, this, [this] { save(); });
    connect(m_external_ip_url, &QLineEdit::editingFinished, this, [this] { save(); });
    publish();
}

PreferencesGeneral::~PreferencesGeneral()
{
    if (const auto &item = Shell::shared().menubarItem; item.destroy)
        item.destroy();
}

QIcon PreferencesGeneral::preferencesIcon() const
{
    if (const auto svg = Path::resource(QStringLiteral("icons/general"), QStringLiteral("svg")))
        return QIcon(*svg);
    return QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
}

void PreferencesGeneral::load()
{
    Defaults &d = Defaults::shared();
    m_launch_login->setChecked(d.loadBool(QStringLiteral("PREFS_LaunchAtLogin"), false));
    m_show_status_bar->setChecked(d.loadBool(QStringLiteral("PREFS_ShowStatus"), false));
    const qint64 type = d.loadInteger(QStringLiteral("PREFS_menubar_type2"), 1);
    m_menubar_display->setCurrentIndex(type >= 0 && type <= 2 ? static_cast<int>(type) : 1);
    m_lan_discovery->setChecked(d.loadBool(QStringLiteral("PREFS_LanDiscovery"), true));
    m_check_bogons->setChecked(d.loadBool(QStringLiteral("PREFS_CheckBogons"), false));
    m_use_ext_ip->setChecked(d.loadBool(QStringLiteral("PREFS_UseExtIP"), true));
    m_external_ip_url->setText(
        d.loadString(QStringLiteral("PREFS_Ext_IP_url"), DEFAULT_URL_GETEXTIP));
    m_resume_monitors->setChecked(d.loadBool(QStringLiteral("PREFS_ResumeFlowMonitor"), true));
    m_start_background->setChecked(d.loadBool(QStringLiteral("PREFS_StartBackground"), false));
    m_show_timestamp->setChecked(d.loadBool(QStringLiteral("PREFS_ShowTimestamp"), true));

    if (m_dns_timeout == nullptr) {
        m_dns_timeout = new NumberStepper(m_ph_dns_timeout, 0, 1000000, 100, 5000,
                                          NumberStepper::ControlSize::Small);
        m_dns_timeout->setObjectName(QStringLiteral("m_dns_timeout"));
        connect(m_dns_timeout, &NumberStepper::valueChanged, this, [this] { publish(); });
    }
    const qint64 timeout = d.loadInteger(QStringLiteral("PREFS_DNS_Timout"), 5000);
    m_dns_timeout->setIntegerValue(static_cast<int>(std::clamp<qint64>(timeout, 0, 1000000)));
    enableControls();
    ExternalIP::shared().fetch(m_use_ext_ip->isChecked(), m_external_ip_url->text());
    if (m_show_status_bar->isChecked())
        startStatusBar();
    else
        stopStatusBar();
    enableControls();
    publish();
    save();
    launchAtLogin();
}

void PreferencesGeneral::save()
{
    Defaults &d = Defaults::shared();
    d.saveBool(QStringLiteral("PREFS_ShowTimestamp"), m_show_timestamp->isChecked());
    d.saveBool(QStringLiteral("PREFS_StartBackground"), m_start_background->isChecked());
    d.saveBool(QStringLiteral("PREFS_ResumeFlowMonitor"), m_resume_monitors->isChecked());
    d.saveBool(QStringLiteral("PREFS_LaunchAtLogin"), m_launch_login->isChecked());
    d.saveBool(QStringLiteral("PREFS_UseExtIP"), m_use_ext_ip->isChecked());
    d.saveString(QStringLiteral("PREFS_Ext_IP_url"), m_external_ip_url->text());
    d.saveBool(QStringLiteral("PREFS_LanDiscovery"), m_lan_discovery->isChecked());
    d.saveBool(QStringLiteral("PREFS_CheckBogons"), m_check_bogons->isChecked());
    d.saveBool(QStringLiteral("PREFS_ShowStatus"), m_show_status_bar->isChecked());
    d.saveInteger(QStringLiteral("PREFS_menubar_type2"), m_menubar_display->currentIndex());
    if (m_dns_timeout != nullptr)
        d.saveInteger(QStringLiteral("PREFS_DNS_Timout"), m_dns_timeout->integerValue());
}

void PreferencesGeneral::enableControls()
{
    m_menubar_display->setEnabled(m_show_status_bar->isChecked());
    m_external_ip_url->setEnabled(m_use_ext_ip->isChecked());
    m_refresh_external_ip->setEnabled(m_use_ext_ip->isChecked());
    // The bogon service prepares its lists (the download, when due, runs on its own queue) and
    // takes the box's state, under its lock.
    Bogons::shared().setChecking(m_check_bogons->isChecked());
}

void PreferencesGeneral::startStatusBar()
{
    stopStatusBar();
    if (const auto &item = Shell::shared().menubarItem; item.show)
        item.show(std::clamp(m_menubar_display->currentIndex(), 0, 2));
}

void PreferencesGeneral::stopStatusBar()
{
    if (const auto &item = Shell::shared().menubarItem; item.hide)
        item.hide();
}

void PreferencesGeneral::setStatusbarType(int type)
{
    if (type < 0 || type > 2)
        return;
    m_menubar_display->setCurrentIndex(type);
    publish();
    if (const auto &item = Shell::shared().menubarItem; item.shown && item.shown()) {
        stopStatusBar();
        startStatusBar();
    }
    save();
}

void PreferencesGeneral::refreshExternalIP()
{
    ExternalIP::shared().forget();
    ExternalIP::shared().fetch(m_use_ext_ip->isChecked(), m_external_ip_url->text());
}

void PreferencesGeneral::launchAtLogin()
{
    const LaunchAtLogin agent;
    if (m_launch_login->isChecked()) {
        agent.writePlist();
        if (!agent.agentIsValid()) {
            agent.unlinkAgent();
            m_launch_login->setChecked(false);
        }
        save();
    } else {
        agent.unlinkAgent();
    }
}

void PreferencesGeneral::publish()
{
    const int timeout = m_dns_timeout != nullptr ? m_dns_timeout->integerValue() : 5000;
    const int display = m_menubar_display->currentIndex();
    SettingsSnapshot::update([&](SettingsSnapshot &s) {
        s.dnsTimeout = timeout;
        s.menubarDisplay = display;
    });
}

void PreferencesGeneral::flushDNS()
{
    QPointer<PreferencesGeneral> self(this);
    CacheDNS::shared().flushAll([self](const CacheDNS::FlushResult &r) {
        main_async([self, r] {
            if (!self) {
                return;
            }
            auto *box = new QMessageBox(QMessageBox::Information, tr("Flush DNS Cache"), r.cacheText(),
                                        QMessageBox::Ok, self);
            box->setObjectName(QStringLiteral("m_flush_report"));
            box->setInformativeText(r.systemText());
            box->setWindowModality(Qt::WindowModal);
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
        });
    });
}
