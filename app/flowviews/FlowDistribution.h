// The "Flow Distribution" window: the response-time histogram of one service port, for all
// traffic the flow monitors see, for NetFlow only or for one interface. It holds the controls
// (source menu, port, class width and period steppers, display check boxes, zoom), loads and
// saves the FLOWDIST_ settings, drives the analysis engine with two repeaters (expiry every
// 30 s, analysis and display every 2 s) and shows the engine's histogram and statistics.
// The monitors' flows reach the engine on their own capture threads, never the GUI thread.
#pragma once

#include "Bus.h"
#include "FlowDistributionEngine.h"
#include "Repeater.h"

#include <QMainWindow>

#include <memory>

class FlowDistributionColours;
class FlowHistogram;
class NumberStepper;
class Popover;
class QCheckBox;
class QComboBox;
class QLabel;
class SettingsTable;
class ValueSlider;
namespace Ui
{
class FlowDistribution;
}

class FlowDistribution : public QMainWindow, public Listener
{
    Q_OBJECT
public:
    explicit FlowDistribution(QWidget *parent = nullptr);
    ~FlowDistribution() override;

    // The one window: the open one, or a new one; shown and brought forward.
    static FlowDistribution *showFlowDistribution();

    void loadDefaults();
    void saveDefaults();
    void addInterfaceNames();
    // The periodic work, run on the repeaters' threads and handed to the engine's queue.
    void display();
    void cleaner();
    // Forgets all measurements.
    void clear();
    void updateControls();
    void updateStats();
    // Rebins the kept responses for the current controls.
    void buildHistogram();
    void displayHistogram();
    // The controls as the analysis reads them (GUI thread).
    FlowDistributionEngine::Controls controls() const;
    void numberStepperValueChanged(NumberStepper *stepper);

    // Actions.
    void clearAction();
    void interfaceSelected();
    void useLogScale();
    void showHistDist();
    void colorAdjust(QWidget *sender);
    void help();

    // The configuration notices, on the GUI thread (the flows reach the engine through a feed
    // of their own).
    void listenForMessage(const QString &key, const BusObject &object) override;
    QString listenDescription() const override;
    bool listenOnMainThread() const override { return true; }

    QLabel *m_title = nullptr;
    QLabel *m_observed = nullptr;
    QLabel *m_minimum = nullptr;
    QLabel *m_mean = nullptr;
    QLabel *m_maximum = nullptr;
    FlowHistogram *m_distr_view = nullptr;
    QComboBox *m_interfaces = nullptr;
    QCheckBox *m_use_logscale = nullptr;
    QCheckBox *m_show_histogram = nullptr;
    QCheckBox *m_show_distrib = nullptr;
    QCheckBox *m_show_tooltip = nullptr;
    ValueSlider *m_hscale = nullptr;
    QWidget *m_ph_classwidth = nullptr;
    QWidget *m_ph_port = nullptr;
    QWidget *m_ph_period = nullptr;
    QLabel *m_prob = nullptr;
    Popover *m_popover = nullptr;
    FlowDistributionColours *m_colours = nullptr;
    NumberStepper *m_classwidth = nullptr;
    NumberStepper *m_port = nullptr;
    NumberStepper *m_period = nullptr;

    // Shared with the repeaters' passes, the flow feed and queued analysis work, so that the
    // window's end waits for none of them.
    std::shared_ptr<FlowDistributionEngine> m_engine;
    std::shared_ptr<Listener> m_feed;
    std::unique_ptr<Repeater> m_cleaner;
    std::unique_ptr<Repeater> m_display;
    // The engine's last published histogram, as shown.
    FlowDistributionEngine::hist_data m_histogram;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // The window's stored settings, keys and defaults.
    SettingsTable settings();
    void windowWillClose();
    // Hands the current controls to the analysis queue, then runs `work` there.
    void onQueue(std::function<void(FlowDistributionEngine &)> work);
    void showHistogram(const FlowDistributionEngine::hist_data &histogram);

    std::unique_ptr<Ui::FlowDistribution> ui;
    bool m_closed = false;
};

// The open flow distribution window, if any (GUI thread).
extern FlowDistribution *gFlowDistribution;
