// The Whois tool's panel and the reading of a run's options (see WhoisControls.h).
#include "WhoisControls.h"

#include "ActionWindow.h"
#include "Controls.h"
#include "Defaults.h"
#include "ManPage.h"
#include "Strings.h"
#include "Whois.h"
#include "ui_WhoisControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace
{
const QString USE_SERVER_KEY = QStringLiteral("WHOIS_Use_Server");
const QString OTHER_ARGS_KEY = QStringLiteral("WHOIS_Other_Args");
const QString SERVER_OPTIONS_KEY = QStringLiteral("WHOIS_Server_Options");
const QString SERVERS_KEY = QStringLiteral("WHOIS_Servers");
} // namespace

WhoisControls::WhoisControls(ActionWindow *owner, QWidget *parent)
    : ToolPanel(owner, ActionMenu::ActionType::ACT_WHOIS, QStringLiteral("WHOIS_"), parent),
      ui(std::make_unique<Ui::WhoisControls>())
{
    ui->setupUi(this);
    m_other_args = ui->m_other_args;
    m_specify_server = ui->m_specify_server;
    m_whois_servers = ui->m_whois_servers;
    m_whois_servers_label = ui->m_whois_servers_label;
    m_server_opts_label = ui->m_server_opts_label;
    m_server_opts = ui->m_server_opts;

    connect(m_specify_server, &QCheckBox::clicked, this, [this] { specifyServer(); });
    connect(m_whois_servers->lineEdit(), &QLineEdit::returnPressed, this,
            [this] { updateServerCombo(); });
    connect(m_whois_servers, QOverload<int>::of(&QComboBox::activated), this,
            [this] { updateServerCombo(); });
    connect(ui->m_man, &QPushButton::clicked, this, [this] { showManPage(); });
}

WhoisControls::~WhoisControls() = default;

void WhoisControls::viewWillAppear()
{
    ToolPanel::viewWillAppear(); // loadDefaults
    enableControls();
}

void WhoisControls::loadDefaults()
{
    Defaults &d = Defaults::shared();
    m_specify_server->setChecked(d.loadBool(USE_SERVER_KEY, false));
    m_other_args->setText(d.loadString(OTHER_ARGS_KEY, QString()));
    m_server_opts->setText(d.loadString(SERVER_OPTIONS_KEY, QString()));
    if (const std::optional<QStringList> servers = d.loadStringArray(SERVERS_KEY)) {
        m_whois_servers->clear();
        m_whois_servers->addItems(*servers);
    }
    if (m_whois_servers->count() > 0) {
        m_whois_servers->setCurrentIndex(0);
    }
}

void WhoisControls::saveDefaults()
{
    Defaults &d = Defaults::shared();
    d.saveBool(USE_SERVER_KEY, m_specify_server->isChecked());
    d.saveString(OTHER_ARGS_KEY, m_other_args->text());
    d.saveString(SERVER_OPTIONS_KEY, m_server_opts->text());
    d.saveStringArray(SERVERS_KEY, items(m_whois_servers));
}

void WhoisControls::enableControls()
{
    const bool on = m_specify_server->isChecked();
    m_whois_servers->setEnabled(on);
    m_whois_servers_label->setEnabled(on);
    m_server_opts_label->setEnabled(on);
    m_server_opts->setEnabled(on);
}

bool WhoisControls::serverListEnabled() const
{
    return m_specify_server->isChecked();
}

void WhoisControls::specifyServer()
{
    enableControls();
    saveDefaults();
}

void WhoisControls::updateServerCombo()
{
    moveServerToTop(m_whois_servers, MAX_WHOIS_SERVERS);
    saveDefaults();
}

void WhoisControls::showManPage()
{
    ::showManPage(QStringLiteral("whois"), this);
}

void WhoisControls::setupPrefsWhois(ActionWindow &window)
{
    auto *panel = static_cast<WhoisControls *>(window.panel(ActionMenu::ActionType::ACT_WHOIS));
    const std::shared_ptr<whois_opts> opts = window.options<whois_opts>(whois_opts_key);
    opts->use_server = panel->m_specify_server->isChecked();
    if (opts->use_server) {
        keepTypedServer(panel->m_whois_servers, panel->MAX_WHOIS_SERVERS);
    }
    opts->server = trim(panel->m_whois_servers->currentText());
    opts->other_args = split(panel->m_other_args->text(), whitespacechars, false).value_or(QStringList());
    opts->server_options = panel->m_server_opts->text();
    panel->saveDefaults();
}
