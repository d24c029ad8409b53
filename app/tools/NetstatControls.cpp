// The Netstat tool's panel (see NetstatControls.h).
#include "NetstatControls.h"

#include "ActionWindow.h"
#include "Defaults.h"
#include "ManPage.h"
#include "ui_NetstatControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

namespace
{
const QString SUBCOMMAND_KEY = QStringLiteral("NETSTAT_Subcommand");
const QString ADDRESS_FAMILY_KEY = QStringLiteral("NETSTAT_AddressFamily");
const QString PROTOCOL_KEY = QStringLiteral("NETSTAT_Protocol");
const QString SHOW_NAMES_KEY = QStringLiteral("NETSTAT_ShowNames");
const QString SELECT_FAMILY_KEY = QStringLiteral("NETSTAT_SelectFamily");
const QString SELECT_PROTOCOL_KEY = QStringLiteral("NETSTAT_SelectProtocol");
const QString ALL_SOCKETS_KEY = QStringLiteral("NETSTAT_AllSockets");
const QString VERBOSE_KEY = QStringLiteral("NETSTAT_Verbose");

void selectItem(QComboBox *box, qint64 index)
{
    box->setCurrentIndex(index >= 0 && index < box->count() ? int(index) : 0);
}
} // namespace

NetstatControls::NetstatControls(ActionWindow *owner, QWidget *parent)
    : ToolPanel(owner, ActionMenu::ActionType::ACT_NETSTAT, QStringLiteral("NETSTAT_"), parent),
      ui(std::make_unique<Ui::NetstatControls>())
{
    ui->setupUi(this);
    m_allsockets = ui->m_allsockets;
    m_selectprotocol = ui->m_selectprotocol;
    m_shownames = ui->m_shownames;
    m_selectfamily = ui->m_selectfamily;
    m_verbose = ui->m_verbose;
    m_protocol = ui->m_protocol;
    m_address_family = ui->m_address_family;
    m_subcommand = ui->m_subcommand;
    for (QCheckBox *box : {m_selectfamily, m_allsockets, m_selectprotocol}) {
        connect(box, &QCheckBox::toggled, this, [this] { enable(); });
    }
    connect(m_subcommand, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            [this] { enable(); });
    connect(ui->m_man, &QPushButton::clicked, this, [this] { showManPage(); });
}

NetstatControls::~NetstatControls() = default;

void NetstatControls::viewWillAppear()
{
    ToolPanel::viewWillAppear(); // loadDefaults
    enable();
}

void NetstatControls::loadDefaults()
{
    Defaults &d = Defaults::shared();
    selectItem(m_subcommand, d.loadInteger(SUBCOMMAND_KEY, 0));
    selectItem(m_address_family, d.loadInteger(ADDRESS_FAMILY_KEY, 0));
    selectItem(m_protocol, d.loadInteger(PROTOCOL_KEY, 0));
    m_shownames->setChecked(d.loadBool(SHOW_NAMES_KEY, false));
    m_selectfamily->setChecked(d.loadBool(SELECT_FAMILY_KEY, false));
    m_selectprotocol->setChecked(d.loadBool(SELECT_PROTOCOL_KEY, false));
    m_allsockets->setChecked(d.loadBool(ALL_SOCKETS_KEY, false));
    m_verbose->setChecked(d.loadBool(VERBOSE_KEY, false));
}

void NetstatControls::saveDefaults()
{
    Defaults &d = Defaults::shared();
    d.saveInteger(SUBCOMMAND_KEY, m_subcommand->currentIndex());
    d.saveInteger(ADDRESS_FAMILY_KEY, m_address_family->currentIndex());
    d.saveInteger(PROTOCOL_KEY, m_protocol->currentIndex());
    d.saveBool(SHOW_NAMES_KEY, m_shownames->isChecked());
    d.saveBool(SELECT_FAMILY_KEY, m_selectfamily->isChecked());
    d.saveBool(SELECT_PROTOCOL_KEY, m_selectprotocol->isChecked());
    d.saveBool(ALL_SOCKETS_KEY, m_allsockets->isChecked());
    d.saveBool(VERBOSE_KEY, m_verbose->isChecked());
}

void NetstatControls::enable()
{
    const bool sockets = m_subcommand->currentIndex() == int(subcommands::sockets);
    m_allsockets->setEnabled(sockets);
    m_selectprotocol->setEnabled(sockets);
    m_verbose->setEnabled(sockets);
    m_address_family->setEnabled(m_selectfamily->isChecked());
    m_protocol->setEnabled(m_selectprotocol->isChecked());
}

void NetstatControls::showManPage()
{
    ::showManPage(QStringLiteral("netstat"), this);
}
