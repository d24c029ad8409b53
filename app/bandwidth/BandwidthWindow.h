// The "Bandwidth Monitor" window: the user picks one interface and sees its incoming and
// outgoing bit and packet rates as a scrolling graph, with the current and the peak value of
// each rate. Everything is read from the bandwidth collector, which samples all interfaces
// whether the window is open or not; the window's own repeater refreshes the interface list
// every second and, while running, the graph every refresh period of the settings. The display
// settings are the settings window's "Bandwidth" pane, which the window also offers in a popover.
#pragma once

#include "Repeater.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QPushButton;
class SettingsTable;
class BandwidthSettings;
class BandwidthView;
class Popover;
class ValueSlider;
namespace Ui
{
class BandwidthWindow;
}

class BandwidthWindow : public QMainWindow
{
    Q_OBJECT
public:
    // The open window, if any (the shell's window registry).
    static BandwidthWindow *current();
    explicit BandwidthWindow(QWidget *parent = nullptr);
    ~BandwidthWindow() override;

    void loadDefaults();
    void saveDefaults();
    void loadInterfaces();
    void oneSecondTimer();
    void updateGraph();

    // Actions.
    void startMonitor();
    void clearData();
    void adjustHScale();
    void adjustVScale();
    void showPopover(QWidget *sender);
    void helpBandwidth();
    // The header: "Bandwidth Monitor", then " : " and the text when there is one.
    void setTitle(const QString &text);

    // The row height for a vertical slider value on the logarithmic or the linear scale, as a
    // factor of the base row height.
    static double verticalFactor(double value, bool logScale);
    // A rate as the window prints it: the nearest whole number, no unit.
    static QString rateText(double value);

    QLabel *m_header_title = nullptr;
    QPushButton *m_monitor = nullptr;
    QComboBox *m_interface = nullptr;
    QLabel *m_in_bps = nullptr;
    QLabel *m_in_pps = nullptr;
    QLabel *m_out_bps = nullptr;
    QLabel *m_out_pps = nullptr;
    QLabel *m_in_pk_bps = nullptr;
    QLabel *m_in_pk_pps = nullptr;
    QLabel *m_out_pk_bps = nullptr;
    QLabel *m_out_pk_pps = nullptr;
    BandwidthView *m_bandwidthview = nullptr;
    ValueSlider *m_hslider = nullptr;
    ValueSlider *m_vslider = nullptr;
    // Boot-time clock (microseconds) of the last graph update: a change of the wall clock
    // neither stalls nor hurries the refresh.
    int64_t m_last_update = 0;
    std::optional<QString> m_monitor_title;
    bool m_running = false;
    std::unique_ptr<Repeater> m_onesecond_timer;
    QString m_selected_interface;
    Popover *m_popover = nullptr;
    QPointer<BandwidthSettings> m_settings_view;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    void windowWillClose();
    // The window's stored settings, keys and defaults (the pane keeps its own).
    SettingsTable settings();

    std::unique_ptr<Ui::BandwidthWindow> ui;
    bool m_closed = false;
};

// Whether the window counts as open for the next launch: set when it opens, cleared only when
// the user closes it. Quitting closes every window first, which leaves it set.
extern bool gBandwidthWindowReopens;
