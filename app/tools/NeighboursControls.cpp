// The Neighbours tool's panel and the reading of a pass's options (see NeighboursControls.h).
#include "NeighboursControls.h"

#include "ActionWindow.h"
#include "Defaults.h"
#include "Neighbours.h"
#include "NumberStepper.h"
#include "Path.h"
#include "ui_NeighboursControls.h"
#include "SettingsSnapshot.h"

#include <QCheckBox>
#include <QLabel>

namespace
{
const QString REFRESH_INTERVAL_KEY = QStringLiteral("NEIGHBOURS_RefreshInterval");
const QString AUTO_REFRESH_KEY = QStringLiteral("NEIGHBOURS_AutoRefresh");
const QString SHOW_IPV4_KEY = QStringLiteral("NEIGHBOURS_ShowIPV4");
const QString SHOW_IPV6_KEY = QStringLiteral("NEIGHBOURS_ShowIPV6");
const QString SHOW_NAMES_KEY = QStringLiteral("NEIGHBOURS_ShowNames");
const QString SHOW_MAC_KEY = QStringLiteral("NEIGHBOURS_ShowMAC");
} // namespace

NeighboursControls::NeighboursControls(ActionWindow *owner, QWidget *parent)
    : ToolPanel(owner, ActionMenu::ActionType::ACT_NEIGHBOURS, QStringLiteral("NEIGHBOURS_"),
                parent),
      ui(std::make_unique<Ui::NeighboursControls>())
{
    ui->setupUi(this);
    m_show_ipv4 = ui->m_show_ipv4;
    m_show_ipv6 = ui->m_show_ipv6;
    m_show_names = ui->m_show_names;
    m_show_mac = ui->m_show_mac;
    m_auto_refresh = ui->m_auto_refresh;
    m_ph_refresh_interval = ui->m_ph_refresh_interval;
    m_refresh_interval_label = ui->m_refresh_interval_label;
    m_refresh_interval = new NumberStepper(m_ph_refresh_interval, 1, 10000, 1, 2);
    connect(m_auto_refresh, &QCheckBox::clicked, this, [this] { doEnable(); });
}

NeighboursControls::~NeighboursControls() = default;

void NeighboursControls::viewWillAppear()
{
    ToolPanel::viewWillAppear(); // loadDefaults
    enable();
}

void NeighboursControls::loadDefaults()
{
    Defaults &d = Defaults::shared();
    m_refresh_interval->setIntegerValue(int(d.loadInteger(REFRESH_INTERVAL_KEY, 2)));
    m_auto_refresh->setChecked(d.loadBool(AUTO_REFRESH_KEY, false));
    m_show_ipv4->setChecked(d.loadBool(SHOW_IPV4_KEY, true));
    m_show_ipv6->setChecked(d.loadBool(SHOW_IPV6_KEY, true));
    m_show_names->setChecked(d.loadBool(SHOW_NAMES_KEY, true));
    m_show_mac->setChecked(d.loadBool(SHOW_MAC_KEY, true));
}

void NeighboursControls::saveDefaults()
{
    Defaults &d = Defaults::shared();
    d.saveInteger(REFRESH_INTERVAL_KEY, m_refresh_interval->integerValue());
    d.saveBool(AUTO_REFRESH_KEY, m_auto_refresh->isChecked());
    d.saveBool(SHOW_IPV4_KEY, m_show_ipv4->isChecked());
    d.saveBool(SHOW_IPV6_KEY, m_show_ipv6->isChecked());
    d.saveBool(SHOW_NAMES_KEY, m_show_names->isChecked());
    d.saveBool(SHOW_MAC_KEY, m_show_mac->isChecked());
}

void NeighboursControls::enable()
{
    const bool on = m_auto_refresh->isChecked();
    m_refresh_interval->setEnabled(on);
    m_refresh_interval_label->setEnabled(on);
}

void NeighboursControls::doEnable()
{
    enable();
    saveDefaults();
}

void NeighboursControls::setupPrefsNeighbours(ActionWindow &window)
{
    // Only the script among the resources runs, never one a bare name would find through PATH.
    NEIGHBOURS = Path::script(QStringLiteral("neighbours.sh")).value_or(QString());
    auto *panel =
        static_cast<NeighboursControls *>(window.panel(ActionMenu::ActionType::ACT_NEIGHBOURS));
    const std::shared_ptr<neighbours_opts> opts =
        window.options<neighbours_opts>(neighbours_opts_key);
    opts->show_ipv4 = panel->m_show_ipv4->isChecked();
    opts->show_ipv6 = panel->m_show_ipv6->isChecked();
    opts->show_names = panel->m_show_names->isChecked();
    opts->show_mac = panel->m_show_mac->isChecked();
    opts->auto_refresh = panel->m_auto_refresh->isChecked();
    opts->refresh_interval = panel->m_refresh_interval->integerValue();
    opts->dns_timeout = SettingsSnapshot::current()->dnsTimeout;
    opts->script = NEIGHBOURS;
    panel->saveDefaults();
}
