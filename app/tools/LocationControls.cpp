// The Location tool's panel and the reading of a run's options (see LocationControls.h).
#include "LocationControls.h"

#include "ActionWindow.h"
#include "Defaults.h"
#include "Location.h"
#include "NumberStepper.h"
#include "Strings.h"
#include "ui_LocationControls.h"

#include <QCheckBox>
#include <QComboBox>

namespace
{
const QString TIMEOUT_KEY = QStringLiteral("LOCATE_timeout");
const QString SHOW_GOOGLE_KEY = QStringLiteral("LOCATE_show_google");
} // namespace

LocationControls::LocationControls(ActionWindow *owner, QWidget *parent)
    : ToolPanel(owner, ActionMenu::ActionType::ACT_LOCATION, QStringLiteral("LOCATE_"), parent),
      ui(std::make_unique<Ui::LocationControls>())
{
    ui->setupUi(this);
    m_ph_timeout = ui->m_ph_timeout;
    m_show_google = ui->m_show_google;
    m_timeout = new NumberStepper(m_ph_timeout, 1, 255, 1, 10);
}

LocationControls::~LocationControls() = default;

void LocationControls::loadDefaults()
{
    Defaults &d = Defaults::shared();
    m_timeout->setIntegerValue(int(d.loadInteger(TIMEOUT_KEY, 10)));
    m_show_google->setChecked(d.loadBool(SHOW_GOOGLE_KEY, false));
}

void LocationControls::saveDefaults()
{
    Defaults &d = Defaults::shared();
    d.saveInteger(TIMEOUT_KEY, m_timeout->integerValue());
    d.saveBool(SHOW_GOOGLE_KEY, m_show_google->isChecked());
}

void LocationControls::setupPrefsLocation(ActionWindow &window)
{
    auto *panel =
        static_cast<LocationControls *>(window.panel(ActionMenu::ActionType::ACT_LOCATION));
    const std::shared_ptr<location_opts> opts = window.options<location_opts>(location_opts_key);
    opts->timeout_secs = panel->m_timeout->integerValue();
    opts->show_google = panel->m_show_google->isChecked();
    opts->hostName = host(window.hostEntry()->currentText());
    panel->saveDefaults();
}
