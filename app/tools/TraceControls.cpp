// The Trace tool's panel and the reading of a run's options (see TraceControls.h).
#include "TraceControls.h"

#include "ActionWindow.h"
#include "Defaults.h"
#include "NumberStepper.h"
#include "SettingsSnapshot.h"
#include "TraceRoute.h"
#include "ui_TraceControls.h"
#include "ShellSettings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

#include <netinet/in.h>

namespace
{
enum TraceKind { KIND_ICMP = 0, KIND_TCP = 1, KIND_UDP = 2 };
}

TraceControls::TraceControls(ActionWindow *owner, QWidget *parent)
    : ToolPanel(owner, ActionMenu::ActionType::ACT_TRACE, QStringLiteral("TRACE_"), parent),
      ui(std::make_unique<Ui::TraceControls>())
{
    ui->setupUi(this);
    m_resolve = ui->m_resolve;
    m_show_location = ui->m_show_location;
    m_display_addresses = ui->m_display_addresses;
    m_display_asn = ui->m_display_asn;
    m_display_link_kbps = ui->m_display_link_kbps;
    m_ph_starthop = ui->m_ph_starthop;
    m_ph_port = ui->m_ph_port;
    m_interface = ui->m_interface;
    m_trace_type = ui->m_trace_type;
    connect(m_trace_type, &QComboBox::activated, this, [this] { setTraceType(); });
    connect(ui->m_other, &QPushButton::clicked, this, [this] { otherSettings(); });
}

TraceControls::~TraceControls() = default;

QString TraceControls::interface() const
{
    return chosenInterface(m_interface);
}

void TraceControls::viewWillAppear()
{
    // The steppers are made anew each time the panel enters the window.
    delete m_starthop;
    delete m_port;
    m_starthop = new NumberStepper(m_ph_starthop, 1, 255, 1, 1);
    m_port = new NumberStepper(m_ph_port, 1, 65535, 1, 80, NumberStepper::ControlSize::Small,
                               [this](NumberStepper *s, int) { numberStepperValueChanged(s); });
    ToolPanel::viewWillAppear(); // loads the settings and follows KEY_NETCONFIG
    m_interface->setCurrentIndex(0);
    updateControls();
    selectNetworkInterface();
}

void TraceControls::viewWillDisappear()
{
    saveDefaults();
    ToolPanel::viewWillDisappear();
}

void TraceControls::loadDefaults()
{
    Defaults &d = Defaults::shared();
    if (m_starthop) {
        m_starthop->setIntegerValue(int(d.loadInteger(QStringLiteral("TRACE_StartHop"), 1)));
    }
    m_tcp_port =
        int(std::clamp<qint64>(d.loadInteger(QStringLiteral("TRACE_tcp_port"), 80), 1, 65535));
    m_udp_port =
        int(std::clamp<qint64>(d.loadInteger(QStringLiteral("TRACE_udp_port"), 40000), 1, 65535));
    const int kind = int(d.loadInteger(QStringLiteral("TRACE_trace_type"), 0));
    m_trace_type->setCurrentIndex(kind >= 0 && kind <= 2 ? kind : 0);
    m_resolve->setChecked(d.loadBool(QStringLiteral("TRACE_Resolve"), true));
    m_show_location->setChecked(d.loadBool(QStringLiteral("TRACE_ShowLocation"), false));
    m_display_addresses->setChecked(d.loadBool(QStringLiteral("TRACE_DisplayAddresses"), false));
    m_display_asn->setChecked(d.loadBool(QStringLiteral("TRACE_DisplayASN"), false));
    m_display_link_kbps->setChecked(d.loadBool(QStringLiteral("TRACE_DisplayLinkKbps"), false));
}

void TraceControls::saveDefaults()
{
    if (m_starthop) {
        store(QStringLiteral("TRACE_StartHop"), m_starthop->integerValue());
    }
    store(QStringLiteral("TRACE_tcp_port"), m_tcp_port);
    store(QStringLiteral("TRACE_udp_port"), m_udp_port);
    store(QStringLiteral("TRACE_trace_type"), m_trace_type->currentIndex());
    store(QStringLiteral("TRACE_Resolve"), m_resolve->isChecked());
    store(QStringLiteral("TRACE_ShowLocation"), m_show_location->isChecked());
    store(QStringLiteral("TRACE_DisplayAddresses"), m_display_addresses->isChecked());
    store(QStringLiteral("TRACE_DisplayASN"), m_display_asn->isChecked());
    store(QStringLiteral("TRACE_DisplayLinkKbps"), m_display_link_kbps->isChecked());
}

void TraceControls::updateControls()
{
    if (!m_port) {
        return;
    }
    switch (m_trace_type->currentIndex()) {
    case KIND_UDP:
        m_port->setEnabled(true);
        m_port->setIntegerValue(m_udp_port);
        m_display_link_kbps->setEnabled(true);
        break;
    case KIND_TCP:
        m_port->setEnabled(true);
        m_port->setIntegerValue(m_tcp_port);
        m_display_link_kbps->setEnabled(false);
        break;
    default:
        m_port->setEnabled(false);
        m_display_link_kbps->setEnabled(true);
        break;
    }
}

void TraceControls::setPortValue()
{
    if (!m_port) {
        return;
    }
    switch (m_trace_type->currentIndex()) {
    case KIND_UDP:
        m_udp_port = m_port->integerValue();
        break;
    case KIND_TCP:
        m_tcp_port = m_port->integerValue();
        break;
    default:
        return;
    }
    saveDefaults();
}

void TraceControls::numberStepperValueChanged(NumberStepper *stepper)
{
    if (stepper == m_port) {
        setPortValue();
    }
}

void TraceControls::setTraceType()
{
    updateControls();
    saveDefaults();
}

void TraceControls::otherSettings()
{
    ShowSettings(QStringLiteral("Trace and Ping"));
}

void TraceControls::selectNetworkInterface()
{
    refillInterfaces(m_interface);
}

void TraceControls::setupPrefsTrace(ActionWindow &window)
{
    auto *panel = static_cast<TraceControls *>(window.panel(ActionMenu::ActionType::ACT_TRACE));
    const std::shared_ptr<const SettingsSnapshot> settings = SettingsSnapshot::current();
    const SettingsGroup &trace = settings->trace;
    const SettingsGroup &numbers = settings->tracenumbers;

    auto opts = std::make_shared<traceroute_opts>();
    opts->hostName = window.hostEntry()->currentText();
    opts->dns_timeout = SettingsSnapshot::current()->dnsTimeout;
    // Missing keys keep the record's defaults; values are brought into the fields' ranges.
    opts->maxhops = std::clamp(numbers.value(QStringLiteral("maxhops"), opts->maxhops), 1, 255);
    opts->probes =
        uint16_t(std::clamp(numbers.value(QStringLiteral("probes"), opts->probes), 1, 100));
    opts->timeout =
        std::clamp(numbers.value(QStringLiteral("timeout"), opts->timeout), 1, 3600 * 1000);
    opts->payload =
        uint16_t(std::clamp(numbers.value(QStringLiteral("payload"), opts->payload), 0, 1500));
    opts->max_namelen =
        std::clamp(trace.value(QStringLiteral("maxname"), opts->max_namelen), 1, 1024);
    opts->use_max_namelen = trace.value(QStringLiteral("use_maxname"), 1) != 0;
    opts->zeropad = uint8_t(trace.value(QStringLiteral("zerofill"), 0) != 0);
    opts->longest_name = 0;

    if (panel) {
        switch (panel->m_trace_type->currentIndex()) {
        case KIND_UDP:
            opts->trace_type = IPPROTO_UDP;
            break;
        case KIND_TCP:
            opts->trace_type = IPPROTO_TCP;
            break;
        default:
            opts->trace_type = IPPROTO_ICMP;
            break;
        }
        opts->trace_port = panel->m_port ? panel->m_port->integerValue() : 80;
        opts->starthop = panel->m_starthop ? panel->m_starthop->integerValue() : 1;
        opts->resolve_address = panel->m_resolve->isChecked();
        opts->show_location = panel->m_show_location->isChecked();
        opts->display_addresses = panel->m_display_addresses->isChecked();
        opts->display_asn = panel->m_display_asn->isChecked();
        // The link-speed box is disabled for TCP, so TCP runs never get link speeds.
        opts->display_rt_kbps =
            panel->m_display_link_kbps->isChecked() && opts->trace_type != IPPROTO_TCP;
        opts->interface = panel->interface();
    }
    if (opts->display_rt_kbps) {
        opts->payload = std::max<uint16_t>(opts->payload, 1024);
    }
    associateObject(static_cast<QObject *>(&window), traceroute_opts_key, opts);
    if (panel) {
        panel->saveDefaults();
    }
}
