// The colour pane of the flow distribution window's popover: two wells for the histogram bars
// ("FLOW_DIST_HIST_COLOR", blue) and the cumulative curve ("FLOW_DIST_DIST_COLOR", red). The
// colours load once when the pane is made and are saved each time the popover closes; the
// histogram reads the wells at every drawing.
#pragma once

#include <QWidget>

#include <memory>

class ColorWell;
class SettingsTable;
namespace Ui
{
class FlowDistributionColours;
}

class FlowDistributionColours : public QWidget
{
    Q_OBJECT
public:
    explicit FlowDistributionColours(QWidget *parent = nullptr);
    ~FlowDistributionColours() override;

    void loadDefaults();
    void saveDefaults();

    ColorWell *m_hist_color = nullptr;
    ColorWell *m_dist_color = nullptr;
    bool m_initialised = false;

signals:
    // A well took a colour the user chose.
    void coloursChanged();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    SettingsTable settings();

    std::unique_ptr<Ui::FlowDistributionColours> ui;
};
