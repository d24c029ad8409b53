// The Port Scan tool's panel and the reading of a run's options (see PortScanControls.h).
#include "PortScanControls.h"

#include "ActionWindow.h"
#include "Defaults.h"
#include "NumberStepper.h"
#include "PortScan.h"
#include "ui_PortScanControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QSlider>

#include <algorithm>
#include <cstdlib>

namespace
{
const QString START_KEY = QStringLiteral("PORTSCAN_StartPort");
const QString END_KEY = QStringLiteral("PORTSCAN_EndPort");
const QString TIMEOUT_KEY = QStringLiteral("PORTSCAN_Timeout");
const QString RETRY_KEY = QStringLiteral("PORTSCAN_Max_Retry");
const QString DELAY_KEY = QStringLiteral("PORTSCAN_Probe_Delay");
const QString CHECK_CLOSED_KEY = QStringLiteral("PORTSCAN_Check_Closed");
const QString CLOSED_TYPE_KEY = QStringLiteral("PORTSCAN_Closed_type");
const QString SCAN_TYPE_KEY = QStringLiteral("PORTSCAN_Scan_Type");

// An index stored by hand may be anything: out of range selects the first item.
void selectIndex(QComboBox *box, qint64 index)
{
    box->setCurrentIndex(index >= 0 && index < box->count() ? int(index) : 0);
}
} // namespace

PortScanControls::PortScanControls(ActionWindow *owner, QWidget *parent)
    : ToolPanel(owner, ActionMenu::ActionType::ACT_PORTSCAN, QStringLiteral("PORTSCAN_"), parent),
      ui(std::make_unique<Ui::PortScanControls>())
{
    ui->setupUi(this);
    m_tcp_udp = ui->m_tcp_udp;
    m_ph_startport = ui->m_ph_startport;
    m_ph_endport = ui->m_ph_endport;
    m_ph_timeout = ui->m_ph_timeout;
    m_ph_max_retry = ui->m_ph_max_retry;
    m_performance = ui->m_performance;
    m_usecs = ui->m_usecs;
    m_check_closed = ui->m_check_closed;
    m_closed_type = ui->m_closed_type;
    m_interface = ui->m_interface;
    makeSteppers();
    connect(m_tcp_udp, &QComboBox::activated, this, [this] { enableControls(); });
    connect(m_check_closed, &QCheckBox::toggled, this, [this] { enableControls(); });
    connect(m_performance, &QSlider::valueChanged, this, [this] { showSliderValue(); });
}

PortScanControls::~PortScanControls() = default;

void PortScanControls::makeSteppers()
{
    m_startport = new NumberStepper(m_ph_startport, 1, 65535, 100, 1);
    m_endport = new NumberStepper(m_ph_endport, 1, 65535, 100, 1024);
    m_timeout = new NumberStepper(m_ph_timeout, 1, 300, 1, DEFAULT_TIMEOUT);
    m_max_retry = new NumberStepper(m_ph_max_retry, 0, 100, 1, 3);
}

QString PortScanControls::interface() const
{
    if (m_interface->currentIndex() < 2) {
        return {};
    }
    return m_interface->currentText();
}

void PortScanControls::viewWillAppear()
{
    ToolPanel::viewWillAppear(); // loads the settings and follows KEY_NETCONFIG
    showSliderValue();
    enableControls();
    selectNetworkInterface();
}

void PortScanControls::viewWillDisappear()
{
    ToolPanel::viewWillDisappear(); // saves the settings
}

void PortScanControls::loadDefaults()
{
    Defaults &d = Defaults::shared();
    // The steppers keep every value within their ranges; a time-out never stored is the
    // stepper's own default, since none at all would leave no time for any answer.
    m_startport->setIntegerValue(int(std::clamp<qint64>(d.loadInteger(START_KEY, 1), 1, 65535)));
    m_endport->setIntegerValue(int(std::clamp<qint64>(d.loadInteger(END_KEY, 1024), 1, 65535)));
    m_timeout->setIntegerValue(
        int(std::clamp<qint64>(d.loadInteger(TIMEOUT_KEY, DEFAULT_TIMEOUT), 1, 300)));
    m_max_retry->setIntegerValue(int(std::clamp<qint64>(d.loadInteger(RETRY_KEY, 3), 0, 100)));
    m_performance->setValue(
        int(std::clamp<qint64>(d.loadInteger(DELAY_KEY, 500), m_performance->minimum(),
                               m_performance->maximum())));
    m_check_closed->setChecked(d.loadBool(CHECK_CLOSED_KEY, false));
    selectIndex(m_closed_type, d.loadInteger(CLOSED_TYPE_KEY, 0));
    selectIndex(m_tcp_udp, d.loadInteger(SCAN_TYPE_KEY, 0));
}

QList<QPair<QString, QVariant>> PortScanControls::settings() const
{
    return {
        {START_KEY, m_startport->integerValue()},
        {END_KEY, m_endport->integerValue()},
        {TIMEOUT_KEY, m_timeout->integerValue()},
        {RETRY_KEY, m_max_retry->integerValue()},
        {DELAY_KEY, m_performance->value()},
        {CHECK_CLOSED_KEY, m_check_closed->isChecked()},
        {CLOSED_TYPE_KEY, m_closed_type->currentIndex()},
        {SCAN_TYPE_KEY, m_tcp_udp->currentIndex()},
    };
}

void PortScanControls::saveDefaults()
{
    for (const auto &[key, value] : settings()) {
        store(key, value);
    }
}

QString PortScanControls::listenDescription() const
{
    return QStringLiteral("PortScanControls: KEY_NETCONFIG");
}

void PortScanControls::enableControls()
{
    const bool tcp = m_tcp_udp->currentIndex() == 0;
    m_check_closed->setEnabled(tcp);
    m_closed_type->setEnabled(tcp && m_check_closed->isChecked());
}

void PortScanControls::showSliderValue()
{
    m_usecs->setText(tr("Delay(us): ") + QString::number(m_performance->value()));
}

void PortScanControls::selectNetworkInterface()
{
    refillInterfaces(m_interface);
}

void PortScanControls::setupPrefsPortScan(ActionWindow &window)
{
    auto *panel =
        static_cast<PortScanControls *>(window.panel(ActionMenu::ActionType::ACT_PORTSCAN));
    std::shared_ptr<portscan_opts> opts = window.options<portscan_opts>(portscan_opts_key);
    opts->hostName = window.hostEntry()->currentText();
    if (panel) {
        panel->saveDefaults();
        opts->start_port = panel->m_startport->integerValue();
        opts->end_port = panel->m_endport->integerValue();
        opts->scan_timeout = panel->m_timeout->integerValue();
        opts->scan_max_retry = panel->m_max_retry->integerValue();
        opts->scan_tcp = panel->m_tcp_udp->currentIndex() == 0;
        opts->scan_udp = !opts->scan_tcp;
        opts->probe_delay = uint32_t(std::max(0, panel->m_performance->value()));
        opts->user_scan_type = tcp_scan_type::look_FOR_OPEN;
        if (panel->m_check_closed->isChecked()) {
            switch (panel->m_closed_type->currentIndex()) {
            case 1:
                opts->user_scan_type = tcp_scan_type::look_FOR_CLOSED_FIN;
                break;
            case 2:
                opts->user_scan_type = tcp_scan_type::look_FOR_CLOSED_XMAS;
                break;
            default:
                opts->user_scan_type = tcp_scan_type::look_FOR_CLOSED_NULL;
                break;
            }
        }
        opts->interface = panel->interface();
    }
    // The bar counts ports: answered ones for TCP, probed ones for UDP.
    const int ports = int(std::abs(opts->end_port - opts->start_port) + 1);
    window.progressBar()->setVisible(true);
    window.progressBar()->setRange(0, ports);
    window.progressBar()->setValue(0);
}
