// The Interfaces tool's panel: all interfaces or one chosen by its display name, typed options
// and the repeated listing with its interval; setupPrefsInterfaces turns it into a pass's options.
#pragma once

#include "ToolPanel.h"

#include <memory>

namespace Ui
{
class InterfacesControls;
}

class ActionWindow;
class NumberStepper;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

class InterfacesControls final : public ToolPanel
{
    Q_OBJECT
public:
    InterfacesControls(ActionWindow *owner, QWidget *parent = nullptr);
    ~InterfacesControls() override;

    void viewWillAppear() override;
    void loadDefaults() override;
    void saveDefaults() override;
    bool followsNetworkConfig() const override { return true; }
    // Brings the interface items up to date, keeping the chosen one by its title.
    void networkConfigChanged() override;
    void enable();
    void autoRefresh();
    void showManPage();

    // Reads the panel into the window's options record (GUI thread).
    static void setupPrefsInterfaces(ActionWindow &window);

    QLineEdit *m_other_options;
    QComboBox *m_interface;
    QCheckBox *m_auto_refresh;
    QWidget *m_ph_refresh_interval;
    QLabel *m_refresh_interval_label;
    NumberStepper *m_refresh_interval = nullptr;

private:
    std::unique_ptr<Ui::InterfacesControls> ui;
};
