// The flow distribution window.
#include "FlowDistribution.h"
#include "ui_FlowDistribution.h"

#include "BandwidthControls.h"
#include "Defaults.h"
#include "SettingsTable.h"
#include "WindowFrame.h"
#include "FlowDistributionColours.h"
#include "FlowDistributionData.h"
#include "FlowHistogram.h"
#include "HelpViewer.h"
#include "MainThread.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "NumberStepper.h"
#include "Popover.h"
#include "Shell.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>

#include <algorithm>
#include <cmath>

FlowDistribution *gFlowDistribution = nullptr;

namespace
{
const QString kClassWidth = QStringLiteral("FLOWDIST_classwidth");
const QString kPort = QStringLiteral("FLOWDIST_port");
const QString kPeriod = QStringLiteral("FLOWDIST_period");
const QString kLogScale = QStringLiteral("FLOWDIST_logscale");
const QString kShowHist = QStringLiteral("FLOWDIST_show_hist");
const QString kShowDist = QStringLiteral("FLOWDIST_show_dist");
const QString kShowTooltip = QStringLiteral("FLOWDIST_show_tooltip");
const QString kZoom = QStringLiteral("FLOWDIST_zoom");
// The window and its flow feed are one listener to anyone listing the bus.
const QString kListenDescription =
    QStringLiteral("FlowDistribution: FLOWDISTRIBUTION_KEY || KEY_NETCONFIG");


QString seconds(double value)
{
    return QString::asprintf("%.3f", value);
}

// Takes the monitors' flows on their capture threads, inside their synchronous broadcasts: an
// append to the engine, no more. Shared with the bus, so the window drops it without waiting
// for a call under way, which keeps the engine alive until it ends.
class FlowFeed final : public Listener
{
public:
    explicit FlowFeed(std::shared_ptr<FlowDistributionEngine> engine) : m_engine(std::move(engine))
    {
    }
    void listenForMessage(const QString &, const BusObject &object) override
    {
        if (const auto *batch = std::any_cast<FlowDistributionBatch>(&object))
            m_engine->flowBatch(batch->flow_source, batch->flows);
        else if (const auto *data = std::any_cast<FlowDistributionData>(&object))
            m_engine->flowBatch(data->flow_source, data->flow);
    }
    QString listenDescription() const override { return kListenDescription; }

private:
    const std::shared_ptr<FlowDistributionEngine> m_engine;
};
} // namespace

FlowDistribution::FlowDistribution(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::FlowDistribution>())
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    m_title = ui->m_title;
    m_observed = ui->m_observed;
    m_minimum = ui->m_minimum;
    m_mean = ui->m_mean;
    m_maximum = ui->m_maximum;
    m_distr_view = ui->m_distr_view;
    m_interfaces = ui->m_interfaces;
    m_use_logscale = ui->m_use_logscale;
    m_show_histogram = ui->m_show_histogram;
    m_show_distrib = ui->m_show_distrib;
    m_show_tooltip = ui->m_show_tooltip;
    m_hscale = ui->m_hscale;
    m_ph_classwidth = ui->m_ph_classwidth;
    m_ph_port = ui->m_ph_port;
    m_ph_period = ui->m_ph_period;
    m_prob = ui->m_prob;
    m_prob->hide();
    m_prob->setAttribute(Qt::WA_TransparentForMouseEvents);
    Shell::shared().buildMainMenu(menuBar());

    // The analysis publishes from its queue; the view takes the copy on the GUI thread.
    const QPointer<FlowDistribution> self(this);
    m_engine = std::make_shared<FlowDistributionEngine>(
        [self](const FlowDistributionEngine::hist_data &h) {
            main_async([self, h] {
                if (self)
                    self->showHistogram(h);
            });
        });
    m_cleaner = std::make_unique<Repeater>(QStringLiteral("org.pathlark.flowdistribution.cleaner"));
    m_display = std::make_unique<Repeater>(QStringLiteral("org.pathlark.flowdistribution.display"));

    // Set-up as the window loads.
    gFlowDistribution = this;
    WindowFrame::setAutosaveName(this, windowTitle());
    m_colours = new FlowDistributionColours;
    m_popover = new Popover(tr("Distribution Colours"), m_colours, this);
    // Kept by the popover's window between showings, and deleted with it.
    m_colours->setParent(m_popover->m_detached_window.data());
    m_classwidth = new NumberStepper(m_ph_classwidth, 1, 1000, 1, 50);
    m_port = new NumberStepper(m_ph_port, 1, 65535, 1, 53);
    m_period = new NumberStepper(m_ph_period, 1, 86400, 1, 300);
    addInterfaceNames();
    loadDefaults();
    updateControls();
    for (NumberStepper *s : {m_classwidth, m_port, m_period})
        connect(s, &NumberStepper::valueChanged, this, [this, s] { numberStepperValueChanged(s); });
    m_distr_view->m_prob = m_prob;
    m_distr_view->m_colors = m_colours;
    m_distr_view->setupHRuler();
    connect(m_colours, &FlowDistributionColours::coloursChanged, m_distr_view,
            qOverload<>(&QWidget::update));

    connect(ui->m_clear, &QPushButton::clicked, this, &FlowDistribution::clearAction);
    connect(ui->m_colour_button, &QToolButton::clicked, this,
            [this] { colorAdjust(ui->m_colour_button); });
    connect(ui->m_help, &QToolButton::clicked, this, &FlowDistribution::help);
    connect(m_interfaces, &QComboBox::activated, this, &FlowDistribution::interfaceSelected);
    connect(m_use_logscale, &QCheckBox::clicked, this, &FlowDistribution::useLogScale);
    for (QCheckBox *box : {m_show_histogram, m_show_distrib, m_show_tooltip})
        connect(box, &QCheckBox::clicked, this, &FlowDistribution::showHistDist);
    connect(m_hscale, &QSlider::valueChanged, this, [this] {
        displayHistogram();
        Defaults::shared().saveDouble(kZoom, m_hscale->doubleValue());
    });

    // The port and the rest of the controls reach the analysis before any flow is batched.
    m_engine->setControls(controls());
    // Each pass waits for its turn on the analysis queue, so slow passes never pile up. The
    // passes share the engine: the window's end does not wait for one under way.
    const std::shared_ptr<FlowDistributionEngine> engine = m_engine;
    m_cleaner->start(30.0, [engine] { engine->queue().sync([&engine] { engine->cleaner(); }); });
    m_display->start(2.0, [engine] { engine->queue().sync([&engine] { engine->display(); }); });
    m_feed = std::make_shared<FlowFeed>(m_engine);
    AddListener(FLOWDISTRIBUTION_KEY, m_feed);
    AddListener(KEY_NETCONFIG, this);
    displayHistogram();
    updateStats();
}

FlowDistribution::~FlowDistribution()
{
    windowWillClose();
}

FlowDistribution *FlowDistribution::showFlowDistribution()
{
    FlowDistribution *w = gFlowDistribution != nullptr ? gFlowDistribution : new FlowDistribution;
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

void FlowDistribution::closeEvent(QCloseEvent *event)
{
    windowWillClose();
    QMainWindow::closeEvent(event);
}

void FlowDistribution::windowWillClose()
{
    if (m_closed)
        return;
    m_closed = true;
    // The window and its colours rewrite the file once.
    const Defaults::Batch once(Defaults::shared());
    saveDefaults();
    if (gFlowDistribution == this)
        gFlowDistribution = nullptr;
    // Nothing here waits: a pass, a flow append or queued analysis work under way keeps the
    // engine it shares and lets it go when it ends.
    m_cleaner->cancel();
    m_display->cancel();
    RemoveListener(FLOWDISTRIBUTION_KEY, m_feed.get());
    RemoveListener(KEY_NETCONFIG, this);
    m_colours->saveDefaults();
    if (m_popover != nullptr) {
        m_popover->close();
        if (m_popover->m_detached_window)
            m_popover->m_detached_window->hide();
    }
}

void FlowDistribution::listenForMessage(const QString &key, const BusObject &object)
{
    Q_UNUSED(object);
    if (key == KEY_NETCONFIG)
        addInterfaceNames();
}

QString FlowDistribution::listenDescription() const
{
    return kListenDescription;
}

SettingsTable FlowDistribution::settings()
{
    SettingsTable t;
    const auto stepper = [&t](const QString &key, int def, NumberStepper *s) {
        t.add(key, def, s, &NumberStepper::integerValue, &NumberStepper::setIntegerValue);
    };
    stepper(kClassWidth, 50, m_classwidth);
    stepper(kPort, 53, m_port);
    stepper(kPeriod, 300, m_period);
    t.addChecked(kLogScale, true, m_use_logscale)
        .addChecked(kShowHist, true, m_show_histogram)
        .addChecked(kShowDist, true, m_show_distrib)
        .addChecked(kShowTooltip, true, m_show_tooltip)
        .add(kZoom, 0.0, m_hscale, &ValueSlider::doubleValue, &ValueSlider::setDoubleValue);
    return t;
}

void FlowDistribution::loadDefaults()
{
    const QSignalBlocker quiet(m_hscale);
    settings().load();
}

void FlowDistribution::saveDefaults()
{
    settings().save();
}

void FlowDistribution::addInterfaceNames()
{
    const std::shared_ptr<const NetworkDevices> devices = NetworkConfigMonitor::shared().devices();
    const QStringList names = devices->getdevicenames(IFNAMES_FLAG_INET | IFNAMES_FLAG_UP);
    const int previous = m_interfaces->currentIndex();
    const QString title = m_interfaces->currentText();
    const QSignalBlocker quiet(m_interfaces);
    while (m_interfaces->count() > 2)
        m_interfaces->removeItem(m_interfaces->count() - 1);
    for (const QString &name : names)
        m_interfaces->addItem(devices->getfriendlyname(name));
    if (previous < 2) {
        m_interfaces->setCurrentIndex(std::max(0, previous));
        return;
    }
    // An interface keeps its place by title; when it is gone the menu falls back to all
    // sources and the histogram follows.
    const int found = m_interfaces->findText(title, Qt::MatchExactly);
    if (found >= 2) {
        m_interfaces->setCurrentIndex(found);
        if (m_engine && found != previous)
            onQueue([](FlowDistributionEngine &) {});
        return;
    }
    m_interfaces->setCurrentIndex(0);
    updateControls();
    if (m_engine)
        buildHistogram();
}

FlowDistributionEngine::Controls FlowDistribution::controls() const
{
    FlowDistributionEngine::Controls c;
    c.source_index = m_interfaces->currentIndex();
    c.source_title = c.source_index >= 0 ? m_interfaces->currentText() : QString();
    c.port = uint16_t(m_port->integerValue());
    c.classwidth_ms = m_classwidth->integerValue();
    c.period_s = m_period->integerValue();
    return c;
}

void FlowDistribution::onQueue(std::function<void(FlowDistributionEngine &)> work)
{
    const std::shared_ptr<FlowDistributionEngine> engine = m_engine;
    engine->queue().async([engine, c = controls(), work = std::move(work)] {
        engine->setControls(c);
        work(*engine);
    });
}

void FlowDistribution::display()
{
    onQueue([](FlowDistributionEngine &e) { e.display(); });
}

void FlowDistribution::cleaner()
{
    onQueue([](FlowDistributionEngine &e) { e.cleaner(); });
}

void FlowDistribution::clear()
{
    onQueue([](FlowDistributionEngine &e) { e.clear(); });
}

void FlowDistribution::buildHistogram()
{
    onQueue([](FlowDistributionEngine &e) {
        e.buildHistogram();
        e.publish();
    });
}

void FlowDistribution::showHistogram(const FlowDistributionEngine::hist_data &histogram)
{
    if (m_closed)
        return;
    m_histogram = histogram;
    displayHistogram();
    updateStats();
}

void FlowDistribution::updateControls()
{
    m_title->setText(tr("Flow Distribution") + QStringLiteral(" - ") + m_interfaces->currentText());
    m_use_logscale->setEnabled(m_show_histogram->isChecked());
    m_show_tooltip->setEnabled(m_show_distrib->isChecked());
}

void FlowDistribution::displayHistogram()
{
    FlowHistogram *view = m_distr_view;
    view->x_scale = std::pow(2.0, m_hscale->doubleValue()) * 100.0;
    view->m_class_width = int64_t(m_classwidth->integerValue()) * 1000;
    view->m_use_logscale = m_use_logscale->isChecked();
    view->m_show_hist = m_show_histogram->isChecked();
    view->m_show_dist = m_show_distrib->isChecked();
    view->m_show_tooltip = m_show_tooltip->isChecked();
    view->updateValues(m_histogram.histogram);
}

void FlowDistribution::updateStats()
{
    m_observed->setText(QString::number(m_histogram.count));
    if (m_histogram.count > 0) {
        const double minimum = double(m_histogram.minimum) / 1000000.0;
        const double maximum = double(m_histogram.maximum) / 1000000.0;
        m_minimum->setText(seconds(minimum));
        m_maximum->setText(seconds(maximum));
        // The median estimated from the histogram, in seconds. The estimate is good to half a
        // class, so with answers far narrower than a class it may lie beyond what was observed.
        const double median =
            m_distr_view->m_mean_index * double(m_distr_view->m_class_width) / 1000000.0;
        m_mean->setText(seconds(std::clamp(median, minimum, std::max(minimum, maximum))));
    } else {
        for (QLabel *field : {m_minimum, m_mean, m_maximum})
            field->setText(seconds(0.0));
    }
}

void FlowDistribution::numberStepperValueChanged(NumberStepper *stepper)
{
    if (stepper == m_port) {
        clear();
        saveDefaults();
    } else if (stepper == m_period) {
        saveDefaults();
        onQueue([](FlowDistributionEngine &) {});
    } else if (stepper == m_classwidth) {
        saveDefaults();
        buildHistogram();
        displayHistogram();
    }
}

void FlowDistribution::clearAction()
{
    clear();
}

void FlowDistribution::interfaceSelected()
{
    buildHistogram();
    displayHistogram();
    updateStats();
    updateControls();
}

void FlowDistribution::useLogScale()
{
    showHistDist();
}

void FlowDistribution::showHistDist()
{
    updateControls();
    saveDefaults();
    display();
    displayHistogram();
    updateStats();
}

void FlowDistribution::colorAdjust(QWidget *sender)
{
    m_popover->displayView(sender);
}

void FlowDistribution::help()
{
    HelpViewer::openPage(QStringLiteral("flowdistribution"));
}
