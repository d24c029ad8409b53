// The flow distribution's colour pane.
#include "FlowDistributionColours.h"
#include "ui_FlowDistributionColours.h"

#include "ColorWell.h"
#include "SettingsTable.h"

namespace
{
const QString kHistColour = QStringLiteral("FLOW_DIST_HIST_COLOR");
const QString kDistColour = QStringLiteral("FLOW_DIST_DIST_COLOR");
} // namespace

FlowDistributionColours::FlowDistributionColours(QWidget *parent)
    : QWidget(parent), ui(std::make_unique<Ui::FlowDistributionColours>())
{
    ui->setupUi(this);
    m_hist_color = ui->m_hist_color;
    m_dist_color = ui->m_dist_color;
    for (ColorWell *well : {m_hist_color, m_dist_color})
        connect(well, &ColorWell::colorChosen, this, &FlowDistributionColours::coloursChanged);
    if (!m_initialised) {
        m_initialised = true;
        loadDefaults();
    }
}

FlowDistributionColours::~FlowDistributionColours() = default;

SettingsTable FlowDistributionColours::settings()
{
    SettingsTable t;
    t.add(kHistColour, QColor(Qt::blue), m_hist_color, &ColorWell::color, &ColorWell::setColor)
        .add(kDistColour, QColor(Qt::red), m_dist_color, &ColorWell::color, &ColorWell::setColor);
    return t;
}

void FlowDistributionColours::loadDefaults()
{
    settings().load();
}

void FlowDistributionColours::saveDefaults()
{
    settings().save();
}

void FlowDistributionColours::hideEvent(QHideEvent *event)
{
    // The popover closing hides the pane.
    saveDefaults();
    QWidget::hideEvent(event);
}
