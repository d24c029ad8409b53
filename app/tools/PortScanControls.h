// The Port Scan tool's panel: protocol, port range, time-out, sweeps, probe delay, the
// closed-port probe and the interface; setupPrefsPortScan turns it into a run's options.
#pragma once

#include "ToolPanel.h"

#include <QList>
#include <QPair>
#include <QVariant>

#include <memory>

namespace Ui
{
class PortScanControls;
}

class ActionWindow;
class NumberStepper;
class QCheckBox;
class QComboBox;
class QLabel;
class QSlider;
class QWidget;

class PortScanControls final : public ToolPanel
{
    Q_OBJECT
public:
    // The time-out a run uses when none was ever stored.
    static constexpr int DEFAULT_TIMEOUT = 2;

    PortScanControls(ActionWindow *owner, QWidget *parent = nullptr);
    ~PortScanControls() override;

    // "" for items 0 and 1 (the interface towards the target), else the chosen name.
    QString interface() const;

    void viewWillAppear() override;
    void viewWillDisappear() override;
    void loadDefaults() override;
    void saveDefaults() override;
    bool followsNetworkConfig() const override { return true; }
    void networkConfigChanged() override { selectNetworkInterface(); }
    QString listenDescription() const override;

    void enableControls();
    void showSliderValue();
    void selectNetworkInterface();

    // Reads the panel into the window's options record and prepares the progress bar.
    static void setupPrefsPortScan(ActionWindow &window);

    QComboBox *m_tcp_udp;
    QWidget *m_ph_startport;
    QWidget *m_ph_endport;
    QWidget *m_ph_timeout;
    QWidget *m_ph_max_retry;
    QSlider *m_performance;
    QLabel *m_usecs;
    QCheckBox *m_check_closed;
    QComboBox *m_closed_type;
    QComboBox *m_interface;
    NumberStepper *m_startport = nullptr;
    NumberStepper *m_endport = nullptr;
    NumberStepper *m_timeout = nullptr;
    NumberStepper *m_max_retry = nullptr;

private:
    void makeSteppers();
    // Each settings key with the value its control holds.
    QList<QPair<QString, QVariant>> settings() const;

    std::unique_ptr<Ui::PortScanControls> ui;
};
