// The Neighbours tool's panel: which families, whether names and hardware addresses show, and
// the repeated listing with its interval; setupPrefsNeighbours turns it into a pass's options.
#pragma once

#include "ToolPanel.h"

#include <memory>

namespace Ui
{
class NeighboursControls;
}

class ActionWindow;
class NumberStepper;
class QCheckBox;
class QLabel;

class NeighboursControls final : public ToolPanel
{
    Q_OBJECT
public:
    NeighboursControls(ActionWindow *owner, QWidget *parent = nullptr);
    ~NeighboursControls() override;

    void viewWillAppear() override;
    void loadDefaults() override;
    void saveDefaults() override;
    void enable();
    void doEnable();

    // Reads the panel into the window's options record and finds the script (GUI thread).
    static void setupPrefsNeighbours(ActionWindow &window);

    QCheckBox *m_show_ipv4;
    QCheckBox *m_show_ipv6;
    QCheckBox *m_show_names;
    QCheckBox *m_show_mac;
    QCheckBox *m_auto_refresh;
    QWidget *m_ph_refresh_interval;
    QLabel *m_refresh_interval_label;
    NumberStepper *m_refresh_interval = nullptr;

private:
    std::unique_ptr<Ui::NeighboursControls> ui;
};
