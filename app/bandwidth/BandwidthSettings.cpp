// The bandwidth settings pane.
#include "BandwidthSettings.h"
#include "ui_BandwidthSettings.h"

#include "BandwidthControls.h"
#include "SettingsTable.h"
#include "Path.h"
#include "Shell.h"

#include <QApplication>
#include <QPointer>
#include <QCheckBox>
#include <QRadioButton>
#include <QSpinBox>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

const QString BANDWIDTHSETTINGS_KEY = QStringLiteral("bandwidthsettings.changed");

BandwidthSettings *BandwidthSettings::pane()
{
    static QPointer<BandwidthSettings> made;
    if (made.isNull()) {
        made = new BandwidthSettings;
        Shell::shared().dropAtExitUnlessTaken(made.data());
    }
    return made.data();
}

const QColor BandwidthSettings::kInBps(0, 0, 255);
const QColor BandwidthSettings::kInPps(255, 0, 0);
const QColor BandwidthSettings::kOutBps(0, 255, 0);
const QColor BandwidthSettings::kOutPps(255, 128, 0);

BandwidthSettings::BandwidthSettings() : ui(std::make_unique<Ui::BandwidthSettings>())
{
    ui->setupUi(this);
    m_color_in_bps = ui->m_color_in_bps;
    m_color_in_pps = ui->m_color_in_pps;
    m_color_out_bps = ui->m_color_out_bps;
    m_color_out_pps = ui->m_color_out_pps;
    m_show_in_bps = ui->m_show_in_bps;
    m_show_in_pps = ui->m_show_in_pps;
    m_show_out_bps = ui->m_show_out_bps;
    m_show_out_pps = ui->m_show_out_pps;
    m_line_size = ui->m_line_size;
    m_fill_graphs = ui->m_fill_graphs;
    m_avg_slide = ui->m_avg_slide;
    m_avg_exp = ui->m_avg_exp;
    m_avg_interval = ui->m_avg_interval;
    m_retention = ui->m_retention;
    m_refresh = ui->m_refresh;
    m_log_scale = ui->m_log_scale;
    m_linear_scale = ui->m_linear_scale;

    // The pairs are kept opposite by their actions, not by Qt: stored states load as they are
    // (both scale buttons may be on until one is clicked).
    for (QRadioButton *b : {m_avg_slide, m_avg_exp, m_log_scale, m_linear_scale})
        b->setAutoExclusive(false);
    // A click always turns a radio button on (Qt would turn a non-exclusive one off).
    const std::pair<QRadioButton *, void (BandwidthSettings::*)()> actions[] = {
        {m_avg_slide, &BandwidthSettings::avgSlidingWindow},
        {m_avg_exp, &BandwidthSettings::avgExponential},
        {m_linear_scale, &BandwidthSettings::linearScale},
        {m_log_scale, &BandwidthSettings::logScale}};
    for (const auto &[button, action] : actions)
        connect(button, &QRadioButton::clicked, this, [this, button = button, action = action] {
            button->setChecked(true);
            (this->*action)();
        });
    for (QSpinBox *field : {m_avg_interval, m_retention, m_refresh})
        connect(field, &QSpinBox::editingFinished, this, [this, field] { endEditing(field); });

    // The pane's place in the settings window.
    m_home = new QWidget;
    auto *layout = new QVBoxLayout(m_home);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(this);
    viewDidLoad();
}

BandwidthSettings::~BandwidthSettings()
{
    RemoveListener(this);
}

QIcon BandwidthSettings::preferencesIcon() const
{
    if (const auto svg = Path::resource(QStringLiteral("icons/bandwidth"), QStringLiteral("svg")))
        return QIcon(*svg);
    return QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
}

void BandwidthSettings::returnHome()
{
    if (m_home.isNull() || parentWidget() == m_home.data())
        return;
    m_home->layout()->addWidget(this);
    show();
}

void BandwidthSettings::viewDidLoad()
{
    if (m_initialised)
        return;
    loadDefaults();
    m_initialised = true;
}

SettingsTable BandwidthSettings::settings()
{
    SettingsTable t;
    // A field's value as set: setValue clamps a stored value outside the field's range.
    const auto field = [&t](const char *key, int def, QSpinBox *box, int *value) {
        t.add(
            QString::fromLatin1(key), def, [box] { return box->value(); },
            [box, value](int v) {
                box->setValue(v);
                *value = box->value();
            });
    };
    const auto colour = [&t](const char *key, const QColor &def, ColourWell *well) {
        t.add(QString::fromLatin1(key), def, well, &ColourWell::color, &ColourWell::setColor);
    };
    field("BW_interval", 10, m_avg_interval, &m_avg_interval_value);
    field("BW_retention", 3600, m_retention, &m_retention_value);
    field("BW_refresh", 5, m_refresh, &m_refresh_value);
    colour("BW_color_in_bps", kInBps, m_color_in_bps);
    colour("BW_color_in_pps", kInPps, m_color_in_pps);
    colour("BW_color_out_bps", kOutBps, m_color_out_bps);
    colour("BW_color_out_pps", kOutPps, m_color_out_pps);
    t.addChecked(QStringLiteral("BW_show_in_bps"), true, m_show_in_bps)
        .addChecked(QStringLiteral("BW_show_in_pps"), false, m_show_in_pps)
        .addChecked(QStringLiteral("BW_show_out_bps"), true, m_show_out_bps)
        .addChecked(QStringLiteral("BW_show_out_pps"), false, m_show_out_pps)
        .addChecked(QStringLiteral("BW_avg_slide"), true, m_avg_slide)
        .add(QStringLiteral("BW_line_size"), 0.0, m_line_size, &ValueSlider::doubleValue,
             &ValueSlider::setDoubleValue)
        .addChecked(QStringLiteral("BW_fill_graphs"), true, m_fill_graphs)
        .addChecked(QStringLiteral("BW_log_scale"), true, m_log_scale)
        .addChecked(QStringLiteral("BW_linear_scale"), false, m_linear_scale);
    return t;
}

void BandwidthSettings::loadDefaults()
{
    settings().load();
    m_avg_exp->setChecked(!m_avg_slide->isChecked());
}

void BandwidthSettings::saveDefaults()
{
    settings().save();
    Broadcast(BANDWIDTHSETTINGS_KEY, BusObject(this), true);
}

void BandwidthSettings::avgSlidingWindow()
{
    keepOpposite(m_avg_slide, m_avg_exp);
}

void BandwidthSettings::avgExponential()
{
    keepOpposite(m_avg_exp, m_avg_slide);
}

void BandwidthSettings::linearScale()
{
    keepOpposite(m_linear_scale, m_log_scale);
}

void BandwidthSettings::logScale()
{
    keepOpposite(m_log_scale, m_linear_scale);
}

void BandwidthSettings::keepOpposite(QRadioButton *clicked, QRadioButton *partner)
{
    partner->setChecked(!clicked->isChecked());
    saveDefaults();
}

void BandwidthSettings::endEditing(QSpinBox *field)
{
    if (field == m_avg_interval)
        m_avg_interval_value = field->value();
    else if (field == m_retention)
        m_retention_value = field->value();
    else if (field == m_refresh)
        m_refresh_value = field->value();
    saveDefaults();
}

void BandwidthSettings::listenForMessage(const QString &key, const BusObject &object)
{
    if (key != BANDWIDTHSETTINGS_KEY)
        return;
    const auto *sender = std::any_cast<BandwidthSettings *>(&object);
    if (sender != nullptr && *sender != nullptr && *sender != this)
        loadDefaults();
}

double BandwidthSettings::lineSize() const
{
    return m_line_size->doubleValue();
}

void BandwidthSettings::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    saveDefaults();
    // A borrower that closed (the bandwidth window's popover or its detached window) leaves
    // the controls hidden elsewhere: they go back to the settings window's pane.
    QTimer::singleShot(0, this, [this] {
        if (!isVisible() && !m_home.isNull() && parentWidget() != m_home.data() &&
            (window() == this || !window()->isVisible()))
            returnHome();
    });
}
