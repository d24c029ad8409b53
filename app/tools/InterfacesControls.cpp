// The Interfaces tool's panel and the reading of a pass's options (see InterfacesControls.h).
#include "InterfacesControls.h"

#include "ActionWindow.h"
#include "Defaults.h"
#include "Interfaces.h"
#include "ManPage.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "NumberStepper.h"
#include "Strings.h"
#include "ui_InterfacesControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace
{
const QString REFRESH_INTERVAL_KEY = QStringLiteral("INTERFACES_RefreshInterval");
const QString AUTO_REFRESH_KEY = QStringLiteral("INTERFACES_AutoRefresh");
const QString SELECTED_INDEX_KEY = QStringLiteral("INTERFACES_SelectedIndex");
const QString SELECTED_NAME_KEY = QStringLiteral("INTERFACES_SelectedName");
const QString OTHER_ARGS_KEY = QStringLiteral("INTERFACES_Other_Args");
} // namespace

InterfacesControls::InterfacesControls(ActionWindow *owner, QWidget *parent)
    : ToolPanel(owner, ActionMenu::ActionType::ACT_INTERFACES, QStringLiteral("INTERFACES_"),
                parent),
      ui(std::make_unique<Ui::InterfacesControls>())
{
    ui->setupUi(this);
    m_other_options = ui->m_other_options;
    m_interface = ui->m_interface;
    m_auto_refresh = ui->m_auto_refresh;
    m_ph_refresh_interval = ui->m_ph_refresh_interval;
    m_refresh_interval_label = ui->m_refresh_interval_label;
    m_refresh_interval = new NumberStepper(m_ph_refresh_interval, 1, 10000, 1, 2);
    connect(m_auto_refresh, &QCheckBox::clicked, this, [this] { autoRefresh(); });
    connect(ui->m_man, &QPushButton::clicked, this, [this] { showManPage(); });
}

InterfacesControls::~InterfacesControls() = default;

void InterfacesControls::viewWillAppear()
{
    networkConfigChanged();
    ToolPanel::viewWillAppear(); // loadDefaults, then follows KEY_NETCONFIG
}

void InterfacesControls::networkConfigChanged()
{
    const QString chosen = m_interface->currentIndex() > 0 ? m_interface->currentText() : QString();
    while (m_interface->count() > 1) {
        m_interface->removeItem(1);
    }
    const std::shared_ptr<const NetworkDevices> devices = NetworkConfigMonitor::shared().devices();
    QStringList names;
    if (devices) {
        for (const QString &name : devices->getdevicenames(0)) {
            const QString friendly = devices->getfriendlyname(name);
            if (!friendly.isEmpty() && !names.contains(friendly)) {
                names << friendly;
            }
        }
    }
    m_interface->addItems(names);
    const int again = chosen.isEmpty() ? -1 : m_interface->findText(chosen);
    m_interface->setCurrentIndex(again > 0 ? again : 0);
}

void InterfacesControls::loadDefaults()
{
    Defaults &d = Defaults::shared();
    m_refresh_interval->setIntegerValue(int(d.loadInteger(REFRESH_INTERVAL_KEY, 2)));
    m_auto_refresh->setChecked(d.loadInteger(AUTO_REFRESH_KEY, 0) != 0);
    if (d.loadInteger(SELECTED_INDEX_KEY, 0) == 0) {
        m_interface->setCurrentIndex(0);
    } else {
        const QString name = d.loadString(SELECTED_NAME_KEY, QString());
        if (!name.isEmpty()) {
            const int at = m_interface->findText(name);
            m_interface->setCurrentIndex(at > 0 ? at : 0);
        }
    }
    m_other_options->setText(d.loadString(OTHER_ARGS_KEY, QString()));
    enable();
}

void InterfacesControls::saveDefaults()
{
    Defaults &d = Defaults::shared();
    d.saveInteger(REFRESH_INTERVAL_KEY, m_refresh_interval->integerValue());
    d.saveInteger(AUTO_REFRESH_KEY, m_auto_refresh->isChecked() ? 1 : 0);
    d.saveInteger(SELECTED_INDEX_KEY, std::max(0, m_interface->currentIndex()));
    d.saveString(SELECTED_NAME_KEY, m_interface->currentText());
    d.saveString(OTHER_ARGS_KEY, m_other_options->text());
}

void InterfacesControls::enable()
{
    const bool on = m_auto_refresh->isChecked();
    m_refresh_interval->setEnabled(on);
    m_refresh_interval_label->setEnabled(on);
}

void InterfacesControls::autoRefresh()
{
    enable();
    saveDefaults();
}

void InterfacesControls::showManPage()
{
    ::showManPage(QStringLiteral("ifconfig"), this);
}

void InterfacesControls::setupPrefsInterfaces(ActionWindow &window)
{
    auto *panel =
        static_cast<InterfacesControls *>(window.panel(ActionMenu::ActionType::ACT_INTERFACES));
    const std::shared_ptr<interfaces_opts> opts =
        window.options<interfaces_opts>(interfaces_opts_key);
    opts->interface =
        panel->m_interface->currentIndex() > 0 ? panel->m_interface->currentText() : QString();
    opts->other_args = split(panel->m_other_options->text(), whitespacechars, false);
    opts->auto_refresh = panel->m_auto_refresh->isChecked();
    opts->refresh_interval = panel->m_refresh_interval->integerValue();
    panel->saveDefaults();
}
