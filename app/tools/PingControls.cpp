// The Ping tool's panel and the reading of a run's options (see PingControls.h).
#include "PingControls.h"

#include "ActionWindow.h"
#include "Defaults.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "Ping.h"
#include "Preferences.h"
#include "SettingsSnapshot.h"
#include "ui_PingControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>

namespace
{
const QString SHOW_JITTER_KEY = QStringLiteral("PING_show_jitter");
}

PingControls::PingControls(ActionWindow *owner, QWidget *parent)
    : ToolPanel(owner, ActionMenu::ActionType::ACT_PING, QStringLiteral("PING_"), parent),
      ui(std::make_unique<Ui::PingControls>())
{
    ui->setupUi(this);
    m_show_jitter = ui->m_show_jitter;
    m_interface = ui->m_interface;
    connect(ui->m_other, &QPushButton::clicked, this, [this] { otherSettings(); });
}

PingControls::~PingControls() = default;

QString PingControls::interface() const
{
    if (m_interface->currentIndex() < 2) {
        return {};
    }
    return m_interface->currentText();
}

void PingControls::viewWillAppear()
{
    ToolPanel::viewWillAppear(); // loads the jitter box and follows KEY_NETCONFIG
    selectNetworkInterface();
}

void PingControls::loadDefaults()
{
    m_show_jitter->setChecked(Defaults::shared().loadBool(SHOW_JITTER_KEY, false));
}

void PingControls::saveDefaults()
{
    Defaults::shared().saveBool(SHOW_JITTER_KEY, m_show_jitter->isChecked());
}

QString PingControls::listenDescription() const
{
    return QStringLiteral("PingControls: KEY_NETCONFIG");
}

void PingControls::otherSettings()
{
    ShowSettings();
}

void PingControls::selectNetworkInterface()
{
    const int index = m_interface->currentIndex();
    const QString chosen = index >= 0 ? m_interface->currentText() : QString();
    addInterfaceNames();
    if (chosen.isEmpty()) {
        m_interface->setCurrentIndex(0);
        return;
    }
    // A name that is no longer listed falls back to the first item: no particular interface.
    const int again = m_interface->findText(chosen, Qt::MatchExactly);
    m_interface->setCurrentIndex(again >= 0 ? again : 0);
}

void PingControls::addInterfaceNames()
{
    while (m_interface->count() > 2) {
        m_interface->removeItem(2);
    }
    const std::shared_ptr<const NetworkDevices> devices = NetworkConfigMonitor::shared().devices();
    if (devices) {
        m_interface->addItems(devices->getdevicenames(3));
    }
}

void PingControls::setupPrefsPing(ActionWindow &window)
{
    auto *panel = static_cast<PingControls *>(window.panel(ActionMenu::ActionType::ACT_PING));
    const std::shared_ptr<const SettingsSnapshot> settings = SettingsSnapshot::current();
    const SettingsGroup &ping = settings->ping;
    const SettingsGroup &numbers = settings->pingnumbers;

    std::shared_ptr<ping_opts> opts = window.options<ping_opts>(ping_opts_key);
    opts->hostName = window.m_hostname->currentText();
    // Missing keys keep the pane's defaults; values are brought into the fields' ranges.
    opts->maxttl = uint8_t(std::clamp(numbers.value(QStringLiteral("max_ttl"), 64), 1, 255));
    opts->timeout = std::clamp(numbers.value(QStringLiteral("timeout"), 2000), 1, 1000000);
    opts->pingsleep =
        uint32_t(std::clamp(numbers.value(QStringLiteral("delay"), 1000), 0, 1000000));
    opts->payload =
        uint16_t(std::clamp(numbers.value(QStringLiteral("packet_size"), 64), 0, 65535));
    opts->maxpings = uint32_t(std::clamp(numbers.value(QStringLiteral("maxpings"), 5), 1, 1000000));
    opts->zeropad = uint8_t(ping.value(QStringLiteral("zerofill"), 0) != 0);
    opts->continuous = ping.value(QStringLiteral("continuous"), 0) != 0;

    if (!opts->continuous) {
        window.m_progressbar->setVisible(true);
        window.m_progressbar->setRange(0, int(opts->maxpings));
        window.m_progressbar->setValue(0);
    }
    if (panel) {
        opts->show_jitter = panel->m_show_jitter->isChecked();
        opts->interface = panel->interface();
        panel->saveDefaults();
    } else {
        opts->show_jitter = false;
        opts->interface.clear();
    }
}
