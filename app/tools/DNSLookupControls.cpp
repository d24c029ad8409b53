// The Lookup tool's panel and the reading of a run's options (see DNSLookupControls.h).
#include "DNSLookupControls.h"

#include "ActionWindow.h"
#include "Controls.h"
#include "DNSLookup.h"
#include "Defaults.h"
#include "LineReader.h"
#include "ManPage.h"
#include "Path.h"
#include "Strings.h"
#include "ui_DNSLookupControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace
{
const QString VERBOSE_KEY = QStringLiteral("DNS_Verbose");
const QString RR_SPECIFIED_KEY = QStringLiteral("DNS_RR_Specified");
const QString USE_SERVER_KEY = QStringLiteral("DNS_Use_Server");
const QString TRACE_KEY = QStringLiteral("DNS_Trace");
const QString RR_TYPE_KEY = QStringLiteral("DNS_RR_Type");
const QString SERVERS_KEY = QStringLiteral("DNS_Servers");
// The pop-up's items from the interface file, which always stay.
constexpr int FIXED_RR_ITEMS = 2;
} // namespace

DNSLookupControls::DNSLookupControls(ActionWindow *owner, QWidget *parent)
    : ToolPanel(owner, ActionMenu::ActionType::ACT_DNSLOOKUP, QStringLiteral("DNS_"), parent),
      ui(std::make_unique<Ui::DNSLookupControls>())
{
    ui->setupUi(this);
    m_verbose = ui->m_verbose;
    m_rr_specified = ui->m_rr_specified;
    m_rr_label = ui->m_rr_label;
    m_rr_menu = ui->m_rr_menu;
    m_trace = ui->m_trace;
    m_use_server = ui->m_use_server;
    m_servers = ui->m_servers;
    m_servers_label = ui->m_servers_label;

    for (QCheckBox *box : {m_verbose, m_rr_specified, m_trace, m_use_server}) {
        connect(box, &QCheckBox::toggled, this, [this] { enableControls(); });
    }
    connect(m_servers->lineEdit(), &QLineEdit::returnPressed, this,
            [this] { updateServerCombo(); });
    connect(m_servers, QOverload<int>::of(&QComboBox::activated), this,
            [this] { updateServerCombo(); });
    connect(ui->m_man, &QPushButton::clicked, this, [this] { showManPage(); });
}

DNSLookupControls::~DNSLookupControls() = default;

void DNSLookupControls::viewWillAppear()
{
    loadRRMenu();
    ToolPanel::viewWillAppear(); // loadDefaults
    enableControls();
}

void DNSLookupControls::loadRRMenu()
{
    const std::optional<QString> path = Path::resource(QStringLiteral("dns-rr"), QStringLiteral("txt"));
    if (!path) {
        return;
    }
    QStringList names;
    LineReader reader(*path);
    while (const std::optional<QString> line = reader.readline()) {
        const QString name = trim(trimchars(*line, QStringLiteral("\n")));
        if (!name.isEmpty()) {
            names << name;
        }
    }
    if (names.isEmpty()) {
        return;
    }
    const QString chosen = m_rr_menu->currentText();
    while (m_rr_menu->count() > FIXED_RR_ITEMS) {
        m_rr_menu->removeItem(m_rr_menu->count() - 1);
    }
    m_rr_menu->addItems(names);
    const int again = m_rr_menu->findText(chosen);
    if (again >= 0) {
        m_rr_menu->setCurrentIndex(again);
    }
}

void DNSLookupControls::loadDefaults()
{
    Defaults &d = Defaults::shared();
    m_verbose->setChecked(d.loadBool(VERBOSE_KEY, false));
    m_rr_specified->setChecked(d.loadBool(RR_SPECIFIED_KEY, false));
    m_use_server->setChecked(d.loadBool(USE_SERVER_KEY, false));
    m_trace->setChecked(d.loadBool(TRACE_KEY, false));
    const QString type = d.loadString(RR_TYPE_KEY, QString());
    if (type.isEmpty()) {
        m_rr_menu->setCurrentIndex(0);
    } else if (const int found = m_rr_menu->findText(type); found >= 0) {
        m_rr_menu->setCurrentIndex(found);
    }
    if (const std::optional<QStringList> servers = d.loadStringArray(SERVERS_KEY)) {
        m_servers->clear();
        m_servers->addItems(*servers);
    }
    if (m_servers->count() > 0) {
        m_servers->setCurrentIndex(0);
    }
}

void DNSLookupControls::saveDefaults()
{
    Defaults &d = Defaults::shared();
    d.saveBool(VERBOSE_KEY, m_verbose->isChecked());
    d.saveBool(RR_SPECIFIED_KEY, m_rr_specified->isChecked());
    d.saveBool(USE_SERVER_KEY, m_use_server->isChecked());
    d.saveBool(TRACE_KEY, m_trace->isChecked());
    d.saveString(RR_TYPE_KEY, m_rr_menu->currentText());
    d.saveStringArray(SERVERS_KEY, items(m_servers));
}

void DNSLookupControls::enableControls()
{
    const bool typed = m_rr_specified->isChecked();
    m_rr_label->setEnabled(typed);
    m_rr_menu->setEnabled(typed);
    const bool server = m_use_server->isChecked();
    m_servers->setEnabled(server);
    m_servers_label->setEnabled(server);
}

bool DNSLookupControls::serverListEnabled() const
{
    return m_use_server->isChecked();
}

void DNSLookupControls::updateServerCombo()
{
    moveServerToTop(m_servers, MAX_DNS_SERVERS);
    saveDefaults();
}

void DNSLookupControls::showManPage()
{
    ::showManPage(QStringLiteral("host"), this);
}

void DNSLookupControls::setupPrefsDNS(ActionWindow &window)
{
    auto *panel =
        static_cast<DNSLookupControls *>(window.panel(ActionMenu::ActionType::ACT_DNSLOOKUP));
    const std::shared_ptr<lookup_opts> opts = window.options<lookup_opts>(lookup_opts_key);
    opts->verbose = panel->m_verbose->isChecked();
    opts->rr_type_specified = panel->m_rr_specified->isChecked();
    opts->trace = panel->m_trace->isChecked();
    opts->use_server = panel->m_use_server->isChecked();
    if (opts->use_server) {
        keepTypedServer(panel->m_servers, panel->MAX_DNS_SERVERS);
    }
    opts->server = trim(panel->m_servers->currentText());
    if (opts->rr_type_specified) {
        opts->rr_type = panel->m_rr_menu->currentText().toLower();
    }
    panel->saveDefaults();
}
