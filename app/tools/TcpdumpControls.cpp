// The Tcpdump tool's panel (see TcpdumpControls.h).
#include "TcpdumpControls.h"

#include "ActionWindow.h"
#include "Defaults.h"
#include "ManPage.h"
#include "ui_TcpdumpControls.h"

#include <QLineEdit>
#include <QPushButton>

namespace
{
const QString OPTIONS_KEY = QStringLiteral("TCPDUMP_options");
}

TcpdumpControls::TcpdumpControls(ActionWindow *owner, QWidget *parent)
    : ToolPanel(owner, ActionMenu::ActionType::ACT_TCPDUMP, QStringLiteral("TCPDUMP_"), parent),
      ui(std::make_unique<Ui::TcpdumpControls>())
{
    ui->setupUi(this);
    m_tcpdump_options = ui->m_tcpdump_options;
    connect(ui->m_man, &QPushButton::clicked, this, [this] { showManPage(); });
}

TcpdumpControls::~TcpdumpControls() = default;

void TcpdumpControls::loadDefaults()
{
    m_tcpdump_options->setText(Defaults::shared().loadString(OPTIONS_KEY, QString()));
}

void TcpdumpControls::saveDefaults()
{
    Defaults::shared().saveString(OPTIONS_KEY, m_tcpdump_options->text());
}

void TcpdumpControls::showManPage()
{
    ::showManPage(QStringLiteral("tcpdump"), this);
}
