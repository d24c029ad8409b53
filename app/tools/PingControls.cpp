// The Ping tool's panel and the reading of a run's options (see PingControls.h).
#include "PingControls.h"

#include "ActionWindow.h"
#include "Defaults.h"
#include "Ping.h"
#include "SettingsSnapshot.h"
#include "ui_PingControls.h"
#include "ShellSettings.h"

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
    return chosenInterface(m_interface);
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
    ShowSettings(QStringLiteral("Trace and Ping"));
}

void PingControls::selectNetworkInterface()
{
    refillInterfaces(m_interface);
}

void PingControls::setupPrefsPing(ActionWindow &window)
{
    auto *panel = static_cast<PingControls *>(window.panel(ActionMenu::ActionType::ACT_PING));
    const std::shared_ptr<const SettingsSnapshot> settings = SettingsSnapshot::current();
    const SettingsGroup &ping = settings->ping;
    const SettingsGroup &numbers = settings->pingnumbers;

    std::shared_ptr<ping_opts> opts = window.options<ping_opts>(ping_opts_key);
    opts->hostName = window.hostEntry()->currentText();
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
        window.progressBar()->setVisible(true);
        window.progressBar()->setRange(0, int(opts->maxpings));
        window.progressBar()->setValue(0);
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
