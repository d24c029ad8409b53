// The Trace tool's panel: probe kind, port and start hop, what the hop lines show, and the
// interface; setupPrefsTrace turns it and the Trace settings into a run's options.
#pragma once

#include "ToolPanel.h"

#include <QHash>
#include <QVariant>

#include <memory>

namespace Ui
{
class TraceControls;
}

class ActionWindow;
class NumberStepper;
class QCheckBox;
class QComboBox;
class QWidget;

class TraceControls final : public ToolPanel
{
    Q_OBJECT
public:
    TraceControls(ActionWindow *owner, QWidget *parent = nullptr);
    ~TraceControls() override;

    // "" for items 0 and 1 (the interface towards the target), else the chosen name.
    QString interface() const;

    void viewWillAppear() override;
    void viewWillDisappear() override;
    void loadDefaults() override;
    void saveDefaults() override;
    bool followsNetworkConfig() const override { return true; }
    QComboBox *interfaceList() const override { return m_interface; }
    void networkConfigChanged() override { selectNetworkInterface(); }

    void updateControls();
    void setPortValue();
    void numberStepperValueChanged(NumberStepper *stepper);
    void setTraceType();
    void selectNetworkInterface();
    void otherSettings();

    // Reads the panel and the Trace settings into a fresh options record of the window.
    static void setupPrefsTrace(ActionWindow &window);

    QCheckBox *m_resolve;
    QCheckBox *m_show_location;
    QCheckBox *m_display_addresses;
    QCheckBox *m_display_asn;
    QCheckBox *m_display_link_kbps;
    QWidget *m_ph_starthop;
    QWidget *m_ph_port;
    QComboBox *m_interface;
    QComboBox *m_trace_type;
    NumberStepper *m_starthop = nullptr;
    NumberStepper *m_port = nullptr;
    int m_tcp_port = 80;
    int m_udp_port = 40000;

private:
    std::unique_ptr<Ui::TraceControls> ui;
};
