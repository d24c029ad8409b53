// The bandwidth monitor window.
#include "BandwidthWindow.h"
#include "ui_BandwidthWindow.h"

#include "BandwidthCollector.h"
#include "BandwidthControls.h"
#include "BandwidthSettings.h"
#include "BandwidthView.h"
#include "Defaults.h"
#include "SettingsTable.h"
#include "WindowFrame.h"
#include "HelpViewer.h"
#include "MainThread.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "Popover.h"
#include "Shell.h"
#include "ShellSettings.h"
#include "Strings.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace
{
const QString kVisibleKey = QStringLiteral("BW_WindowVisible");
}

BandwidthWindow *BandwidthWindow::current()
{
    return Shell::shared().openWindowAs<BandwidthWindow>(kVisibleKey);
}
bool gBandwidthWindowReopens = false;

namespace
{
void setRateField(QLabel *field, const QColor &colour, const QString &text)
{
    QPalette p = field->palette();
    p.setColor(QPalette::WindowText, colour);
    field->setPalette(p);
    field->setText(text);
}
} // namespace

BandwidthWindow::BandwidthWindow(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::BandwidthWindow>())
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    m_header_title = ui->m_header_title;
    m_monitor = ui->m_monitor;
    m_interface = ui->m_interface;
    m_in_bps = ui->m_in_bps;
    m_in_pps = ui->m_in_pps;
    m_out_bps = ui->m_out_bps;
    m_out_pps = ui->m_out_pps;
    m_in_pk_bps = ui->m_in_pk_bps;
    m_in_pk_pps = ui->m_in_pk_pps;
    m_out_pk_bps = ui->m_out_pk_bps;
    m_out_pk_pps = ui->m_out_pk_pps;
    m_bandwidthview = ui->m_bandwidthview;
    m_hslider = ui->m_hslider;
    m_vslider = ui->m_vslider;
    Shell::shared().buildMainMenu(menuBar());
    m_bandwidthview->setupRulers();

    // The frame is kept under the window's title.
    WindowFrame::setAutosaveName(this, windowTitle());

    m_settings_view = BandwidthSettings::pane();
    m_popover = new Popover(tr("Bandwidth Settings"), m_settings_view, this);
    m_monitor_title = m_monitor->text();
    Shell::shared().setOpenWindow(kVisibleKey, this);
    gBandwidthWindowReopens = true;
    connect(m_monitor, &QPushButton::clicked, this, &BandwidthWindow::startMonitor);
    connect(ui->m_clear, &QPushButton::clicked, this, &BandwidthWindow::clearData);
    connect(ui->m_settings, &QToolButton::clicked, this,
            [this] { showPopover(ui->m_settings); });
    connect(ui->m_help, &QToolButton::clicked, this, &BandwidthWindow::helpBandwidth);
    connect(m_hslider, &QSlider::valueChanged, this, &BandwidthWindow::adjustHScale);
    connect(m_vslider, &QSlider::valueChanged, this, &BandwidthWindow::adjustVScale);

    loadDefaults();
    m_onesecond_timer = std::make_unique<Repeater>(QStringLiteral("bandwidth.gather"));
    // The pass only hands the work to the GUI thread, where the controls live; a window gone
    // meanwhile drops it.
    m_onesecond_timer->start(1.0, [this] {
        QMetaObject::invokeMethod(this, [this] { oneSecondTimer(); }, Qt::QueuedConnection);
    });
    adjustHScale();
    adjustVScale();
    setTitle(QString());
    if (const ShellSettings *settings = ShellSettings::shared();
        settings != nullptr && settings->resumeMonitors())
        startMonitor();
}

BandwidthWindow::~BandwidthWindow()
{
    windowWillClose();
}

void BandwidthWindow::closeEvent(QCloseEvent *event)
{
    // The window manager's close button: the user closed it.
    if (event->spontaneous())
        gBandwidthWindowReopens = false;
    windowWillClose();
    QMainWindow::closeEvent(event);
}

void BandwidthWindow::windowWillClose()
{
    if (m_closed)
        return;
    m_closed = true;
    if (m_onesecond_timer) {
        m_onesecond_timer->stop();
        m_onesecond_timer.reset();
    }
    saveDefaults();
    // The settings pane goes back to the settings window before the popover goes.
    if (m_popover != nullptr) {
        m_popover->close();
        if (m_popover->m_detached_window)
            m_popover->m_detached_window->hide();
    }
    if (m_settings_view)
        m_settings_view->returnHome();
    Shell::shared().windowClosed(kVisibleKey, this);
}

SettingsTable BandwidthWindow::settings()
{
    SettingsTable t;
    t.add(QStringLiteral("BW_hscale"), 0.0, m_hslider, &ValueSlider::doubleValue,
          &ValueSlider::setDoubleValue)
        .add(QStringLiteral("BW_vscale"), 0.0, m_vslider, &ValueSlider::doubleValue,
             &ValueSlider::setDoubleValue)
        .add(
            QStringLiteral("BW_interface"), QString(),
            [this] {
                return m_interface->currentIndex() >= 0 ? std::optional(m_interface->currentText())
                                                        : std::nullopt;
            },
            [this](const QString &name) {
                // The interface of the default route when none was stored.
                m_selected_interface =
                    name.isEmpty() ? NetworkConfigMonitor::shared().devices()->preferredDevice()
                                   : name;
            });
    return t;
}

void BandwidthWindow::loadDefaults()
{
    settings().load();
    if (m_settings_view)
        m_settings_view->loadDefaults();
}

void BandwidthWindow::saveDefaults()
{
    // The window and its settings pane rewrite the file once.
    const Defaults::Batch once(Defaults::shared());
    settings().save();
    if (m_settings_view)
        m_settings_view->saveDefaults();
}

void BandwidthWindow::loadInterfaces()
{
    QStringList names = BandwidthCollector::shared().interfaceNames();
    std::sort(names.begin(), names.end(), std::greater<>());
    if (m_interface->currentIndex() >= 0 && !m_interface->currentText().isEmpty())
        m_selected_interface = m_interface->currentText();
    // Rebuilt only when the names change: clearing it every second would close its list under
    // the user's pointer.
    QStringList shown;
    for (int i = 0; i < m_interface->count(); ++i)
        shown.append(m_interface->itemText(i));
    if (shown == names)
        return;
    m_interface->clear();
    if (names.isEmpty())
        return;
    m_interface->addItems(names);
    const int i = m_interface->findText(m_selected_interface);
    m_interface->setCurrentIndex(std::max(0, i));
}

void BandwidthWindow::oneSecondTimer()
{
    if (m_closed)
        return;
    loadInterfaces();
    if (m_settings_view)
        BandwidthCollector::shared().m_retention = m_settings_view->m_retention_value;
    const int64_t now = BandwidthCollector::uptimeNow();
    const int refresh = m_settings_view ? m_settings_view->m_refresh_value : 5;
    if (m_running && (now - m_last_update) / 1000000 >= refresh) {
        m_last_update = now;
        updateGraph();
    }
}

void BandwidthWindow::updateGraph()
{
    BandwidthSettings *settings = m_settings_view.data();
    if (settings == nullptr)
        return;
    BandwidthCollector &collector = BandwidthCollector::shared();
    const QString name =
        m_interface->currentIndex() >= 0 ? m_interface->currentText() : m_selected_interface;
    const int window = settings->m_avg_interval_value;
    BandwidthView *view = m_bandwidthview;
    view->clearData();
    for (QLabel *field : {m_in_bps, m_in_pps, m_out_bps, m_out_pps})
        field->setText(QString());

    const auto history = collector.interfaceStats(name);
    if (!history || history->isEmpty())
        return;
    const Timeval first = history->first().when;
    const auto finish = collector.finishTime(name);
    if (!finish)
        return;
    view->m_start = first;
    setTitle((name.isEmpty() ? QString() : name) + QLatin1Char(' ') +
             date_format_secs(first.tv().tv_sec, "%H:%M:%S") + QStringLiteral(" - ") +
             date_format_secs(finish->tv().tv_sec, "%H:%M:%S"));

    view->m_in_bps_color = settings->m_color_in_bps->color();
    view->m_in_pps_color = settings->m_color_in_pps->color();
    view->m_out_bps_color = settings->m_color_out_bps->color();
    view->m_out_pps_color = settings->m_color_out_pps->color();
    view->m_line_width = std::pow(10.0, settings->lineSize());
    view->m_fill_graphs = settings->m_fill_graphs->isChecked();
    const bool logScale = settings->m_log_scale->isChecked();
    if (logScale != view->m_log_scale) {
        view->m_log_scale = logScale;
        view->m_vertical_scale = 50.0;
        view->setupVRuler();
    }
    collector.m_sliding_window = settings->m_avg_slide->isChecked();
    const bool sliding = collector.m_sliding_window;

    struct Series {
        ifstats::stats_direction direction;
        ifstats::stats_type type;
        double scale;
        QVector<double> *graph;
        QLabel *current;
        QLabel *peak;
        QCheckBox *show;
        QColor colour;
    };
    const Series series[] = {
        {ifstats::stats_in, ifstats::stats_bytes, 0.008, &view->m_in_bps, m_in_bps, m_in_pk_bps,
         settings->m_show_in_bps, view->m_in_bps_color},
        {ifstats::stats_in, ifstats::stats_packets, 1.0, &view->m_in_pps, m_in_pps, m_in_pk_pps,
         settings->m_show_in_pps, view->m_in_pps_color},
        {ifstats::stats_out, ifstats::stats_bytes, 0.008, &view->m_out_bps, m_out_bps,
         m_out_pk_bps, settings->m_show_out_bps, view->m_out_bps_color},
        {ifstats::stats_out, ifstats::stats_packets, 1.0, &view->m_out_pps, m_out_pps,
         m_out_pk_pps, settings->m_show_out_pps, view->m_out_pps_color},
    };
    // One copy of the history serves all four series.
    for (const Series &s : series) {
        const auto raw = BandwidthCollector::rateCalc(*history, s.direction, s.type);
        if (!raw)
            continue;
        const QVector<double> rates = sliding ? BandwidthCollector::ratesAvg(*raw, window, s.scale)
                                              : BandwidthCollector::ratesExp(*raw, window, s.scale);
        if (rates.isEmpty())
            continue;
        if (s.show->isChecked())
            *s.graph = rates;
        setRateField(s.current, s.colour, rateText(rates.last()));
        setRateField(s.peak, s.colour, rateText(*std::max_element(rates.cbegin(), rates.cend())));
    }
    view->adjustscroller();
}

void BandwidthWindow::startMonitor()
{
    saveDefaults();
    if (m_running) {
        m_monitor->setText(m_monitor_title.value_or(tr("Start")));
        m_running = false;
    } else {
        m_monitor->setText(tr("Stop"));
        m_running = true;
    }
}

void BandwidthWindow::clearData()
{
    BandwidthCollector::shared().clear();
    updateGraph();
    m_bandwidthview->adjustscroller();
    setTitle(QString());
}

void BandwidthWindow::adjustHScale()
{
    m_bandwidthview->m_hscale = std::pow(10.0, m_hslider->doubleValue());
    m_bandwidthview->setupRulers();
    m_bandwidthview->adjustscroller();
}

double BandwidthWindow::verticalFactor(double value, bool logScale)
{
    if (logScale)
        return value > 0 ? value + 1.0 : value * 0.5 + 1.0;
    return std::pow(10.0, value);
}

void BandwidthWindow::adjustVScale()
{
    const bool logScale = m_settings_view && m_settings_view->m_log_scale->isChecked();
    m_bandwidthview->m_vscale =
        verticalFactor(m_vslider->doubleValue(), logScale) * m_bandwidthview->m_vertical_scale;
    m_bandwidthview->setupRulers();
    m_bandwidthview->adjustscroller();
}

void BandwidthWindow::showPopover(QWidget *sender)
{
    if (m_popover != nullptr)
        m_popover->displayView(sender);
}

void BandwidthWindow::helpBandwidth()
{
    HelpViewer::openPage(QStringLiteral("bandwidth"));
}

void BandwidthWindow::setTitle(const QString &text)
{
    QString header = tr("Bandwidth Monitor");
    if (!text.isEmpty())
        header += QStringLiteral(" : ") + text;
    QPointer<QLabel> label = m_header_title;
    main_async([label, header] {
        if (label)
            label->setText(header);
    });
}

QString BandwidthWindow::rateText(double value)
{
    if (!std::isfinite(value))
        return QString();
    return QString::number(std::llround(value));
}
