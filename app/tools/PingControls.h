// The Ping tool's panel: whether to show the jitter and which interface to send from (the probe
// numbers live in the Trace and Ping settings pane); setupPrefsPing turns it and those settings
// into a run's options.
#pragma once

#include "ToolPanel.h"

#include <memory>

namespace Ui
{
class PingControls;
}

class ActionWindow;
class QCheckBox;
class QComboBox;

class PingControls final : public ToolPanel
{
    Q_OBJECT
public:
    PingControls(ActionWindow *owner, QWidget *parent = nullptr);
    ~PingControls() override;

    // "" when one of the first two items (no particular interface) is selected, or none.
    QString interface() const;

    void viewWillAppear() override;
    void loadDefaults() override;
    void saveDefaults() override;
    bool followsNetworkConfig() const override { return true; }
    QComboBox *interfaceList() const override { return m_interface; }
    void networkConfigChanged() override { selectNetworkInterface(); }
    QString listenDescription() const override;

    // Rebuilds the interface items and keeps the chosen one by its name.
    void selectNetworkInterface();
    void otherSettings();

    // Reads the panel and the Ping settings into the window's options record (GUI thread).
    static void setupPrefsPing(ActionWindow &window);

    QCheckBox *m_show_jitter;
    QComboBox *m_interface;

private:
    std::unique_ptr<Ui::PingControls> ui;
};
