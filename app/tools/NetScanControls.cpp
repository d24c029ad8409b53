// The Net Scan tool's panel and the reading of a scan's options (see NetScanControls.h).
#include "NetScanControls.h"

#include "ActionWindow.h"
#include "Defaults.h"
#include "NetScan.h"
#include "NumberStepper.h"
#include "SettingsSnapshot.h"
#include "ui_NetScanControls.h"
#include "ShellSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <climits>

namespace
{
const QString PREFIX_LEN_KEY = QStringLiteral("NETSCAN_PrefixLen");
const QString SHOW_NAMES_KEY = QStringLiteral("NETSCAN_ShowNames");
const QString SHOW_LOCATION_KEY = QStringLiteral("NETSCAN_ShowLocation");
const QString SHOW_ADDRESS_KEY = QStringLiteral("NETSCAN_ShowAddress");
const QString SHOW_ASN_KEY = QStringLiteral("NETSCAN_ShowASN");
constexpr int DEFAULT_PREFIX = 128;
} // namespace

NetScanControls::NetScanControls(ActionWindow *owner, QWidget *parent)
    : ToolPanel(owner, ActionMenu::ActionType::ACT_NETSCAN, QStringLiteral("NETSCAN_"), parent),
      ui(std::make_unique<Ui::NetScanControls>())
{
    ui->setupUi(this);
    m_ph_prefix_len = ui->m_ph_prefix_len;
    m_show_names = ui->m_show_names;
    m_show_location = ui->m_show_location;
    m_show_address = ui->m_show_address;
    m_show_asn = ui->m_show_asn;
    m_interface = ui->m_interface;
    connect(ui->m_other, &QPushButton::clicked, this, [this] { otherSettings(); });
}

NetScanControls::~NetScanControls() = default;

QString NetScanControls::interface() const
{
    return chosenInterface(m_interface);
}

void NetScanControls::viewWillAppear()
{
    // The stepper is made anew each time the panel enters the window.
    delete m_prefix_len;
    m_prefix_len = new NumberStepper(m_ph_prefix_len, 1, 128, 1, DEFAULT_PREFIX);
    ToolPanel::viewWillAppear(); // loads the settings and follows KEY_NETCONFIG
    selectNetworkInterface();
}

void NetScanControls::loadDefaults()
{
    Defaults &d = Defaults::shared();
    if (m_prefix_len) {
        m_prefix_len->setIntegerValue(int(d.loadInteger(PREFIX_LEN_KEY, DEFAULT_PREFIX)));
    }
    const auto load = [&](QCheckBox *box, const QString &key) { box->setChecked(d.loadBool(key, true)); };
    load(m_show_names, SHOW_NAMES_KEY);
    load(m_show_location, SHOW_LOCATION_KEY);
    load(m_show_address, SHOW_ADDRESS_KEY);
    load(m_show_asn, SHOW_ASN_KEY);
}

void NetScanControls::saveDefaults()
{
    if (m_prefix_len) {
        store(PREFIX_LEN_KEY, m_prefix_len->integerValue());
    }
    store(SHOW_NAMES_KEY, m_show_names->isChecked());
    store(SHOW_LOCATION_KEY, m_show_location->isChecked());
    store(SHOW_ADDRESS_KEY, m_show_address->isChecked());
    store(SHOW_ASN_KEY, m_show_asn->isChecked());
}

QString NetScanControls::listenDescription() const
{
    return QStringLiteral("NetScanControls: KEY_NETCONFIG");
}

void NetScanControls::applyExternal(const QString &ipVersion, const QMap<QString, QString> &extra)
{
    int prefix = ipVersion == QLatin1String("6") ? 120 : 24;
    const auto given = extra.constFind(QStringLiteral("prefixLen"));
    if (given != extra.constEnd()) {
        bool ok = false;
        const qlonglong value = given->trimmed().toLongLong(&ok, 10);
        if (ok) {
            prefix = int(std::clamp<qlonglong>(value, INT_MIN, INT_MAX)); // the stepper clamps
        }
    }
    if (m_prefix_len) {
        m_prefix_len->setIntegerValue(prefix);
    }
}

void NetScanControls::otherSettings()
{
    ShowSettings();
}

void NetScanControls::selectNetworkInterface()
{
    refillInterfaces(m_interface);
}

void NetScanControls::readShowFlags(netscan_opts &opts) const
{
    opts.show_names = m_show_names->isChecked();
    opts.show_location = m_show_location->isChecked();
    opts.show_address = m_show_address->isChecked();
    opts.show_asn = m_show_asn->isChecked();
}

void NetScanControls::setupPrefsNetScan(ActionWindow &window)
{
    auto *panel =
        static_cast<NetScanControls *>(window.panel(ActionMenu::ActionType::ACT_NETSCAN));
    const std::shared_ptr<const SettingsSnapshot> settings = SettingsSnapshot::current();
    const SettingsGroup &numbers = settings->pingnumbers;

    std::shared_ptr<netscan_opts> opts = window.options<netscan_opts>(netscan_opts_key);
    // Missing keys keep the pane's defaults; values are brought into the fields' ranges.
    opts->maxttl = uint8_t(std::clamp(numbers.value(QStringLiteral("max_ttl"), 64), 1, 255));
    opts->timeout = std::clamp(numbers.value(QStringLiteral("timeout"), 2000), 1, 1000000);
    opts->pingsleep =
        uint32_t(std::clamp(numbers.value(QStringLiteral("delay"), 1000), 0, 1000000));
    opts->payload =
        uint16_t(std::clamp(numbers.value(QStringLiteral("packet_size"), 64), 0, 65535));
    opts->zeropad = uint8_t(settings->ping.value(QStringLiteral("zerofill"), 0) != 0);
    opts->continuous = false;
    opts->maxpings = 1;

    window.progressBar()->setVisible(true);
    window.progressBar()->setRange(0, int(opts->maxpings));
    window.progressBar()->setValue(0);

    opts->dns_timeout = SettingsSnapshot::current()->dnsTimeout;
    if (panel) {
        opts->prefix_length = panel->m_prefix_len ? panel->m_prefix_len->integerValue() : 128;
        panel->readShowFlags(*opts);
        opts->interface = panel->interface();
        panel->saveDefaults();
    }
}

void NetScanControls::updateControls(ActionWindow &window, int progVal)
{
    window.progressBar()->setValue(progVal);
    auto *panel =
        static_cast<NetScanControls *>(window.panel(ActionMenu::ActionType::ACT_NETSCAN));
    if (panel) {
        panel->readShowFlags(*window.options<netscan_opts>(netscan_opts_key));
    }
}
