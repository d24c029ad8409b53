// The Location tool's panel: how long to keep asking for a location and whether to show a found
// position on the maps; setupPrefsLocation turns it into a run's options.
#pragma once

#include "ToolPanel.h"

#include <memory>

namespace Ui
{
class LocationControls;
}

class ActionWindow;
class NumberStepper;
class QCheckBox;

class LocationControls final : public ToolPanel
{
    Q_OBJECT
public:
    LocationControls(ActionWindow *owner, QWidget *parent = nullptr);
    ~LocationControls() override;

    void loadDefaults() override;
    void saveDefaults() override;

    // Reads the panel into the window's options record (GUI thread).
    static void setupPrefsLocation(ActionWindow &window);

    QWidget *m_ph_timeout;
    QCheckBox *m_show_google;
    NumberStepper *m_timeout = nullptr;

private:
    std::unique_ptr<Ui::LocationControls> ui;
};
