// The "Flow Usage" window: the flows of the first open flow monitor as a treemap, one rectangle
// per flow with its area by a chosen property (bytes, packets, bit rate, packet rate, idle time
// or age), laid out by one of the five treemap algorithms, optionally in one block per protocol.
// A status line gives the flow count and the property's total; zoom shows the smaller or only
// the larger flows. It follows MAPFLOWS_KEY, which every monitor sends at each display update,
// and has no data of its own. At most one exists (the shell's window registry holds it); it publishes whether it is
// open and whether its flow detail shows (FlowUsageState.h) for the monitors' threads.
#pragma once

#include "Bus.h"
#include "Flow.h"
#include "nadr.h"

#include <QList>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class Desktop;
class FlowUsageView;
class QAction;
class QButtonGroup;
class QLabel;
class QMenu;
class SettingsTable;
namespace Ui
{
class FlowUsage;
}

class FlowUsageWindow : public QMainWindow, public Listener
{
    Q_OBJECT
public:
    // The open window, if any (the shell's window registry); GUI thread only (other threads
    // read FlowUsageState.h).
    static FlowUsageWindow *current();
    const int PROPERTY_TOTAL_BYTES = 0;
    const int PROPERTY_TOTAL_PACKETS = 1;
    const int PROPERTY_TOTAL_KBPS = 2;
    const int PROPERTY_TOTAL_PPS = 3;
    const int PROPERTY_IDLE = 5;
    const int PROPERTY_AGE = 6;

    // The desktop picture is rendered at most once per this interval, the latest state last.
    static constexpr std::chrono::seconds kDesktopInterval{10};

    explicit FlowUsageWindow(QWidget *parent = nullptr);
    ~FlowUsageWindow() override;

    // The one window: made when none is open, then shown (the Window menu's "Flow Usage").
    static FlowUsageWindow *openFlowUsage();

    // True while the flow detail shows (the view is paused).
    virtual bool wantsProcInfo() const;
    virtual void windowWillClose();
    virtual void loadDefaults();
    virtual void saveDefaults();
    virtual void updateTitle();
    virtual void selectAlgorithm(QAction *sender);
    virtual void selectProperty(QAction *sender);
    // Segment 0 zooms in, 1 zooms out.
    virtual void zoom(int segment);
    virtual QList<Flow> zoomedFlowList() const;
    virtual void updateFlows();
    // Never below 0: a flow whose times lie ahead of this clock counts as idle and new for 0 s.
    virtual double flowValue(const Flow &flow) const;
    virtual void setStatus(double total);

    void sortByProtocol();
    void helpFlowUsage();
    void setMenuActions(QMenu *menu, void (FlowUsageWindow::*action)(QAction *));
    void treemapAsDesktop();

    void listenForMessage(const QString &key, const BusObject &object) override;
    QString listenDescription() const override
    {
        return QStringLiteral("FlowUsageWindow: MAPFLOWS_KEY");
    }
    bool listenOnMainThread() const override { return true; }

    // The id of the first open flow monitor (FlowMonitors' front one), none while no monitor is
    // open. Tests that drive the window without a monitor set their own.
    static std::function<std::optional<int64_t>()> firstMonitorId;

    QMenu *m_flow_usage_menu = nullptr;
    QAction *m_sort_by_protocol = nullptr;
    QMenu *m_properties = nullptr;
    QMenu *m_algorithm = nullptr;
    FlowUsageView *m_usage_view = nullptr;
    QLabel *m_status = nullptr;
    QLabel *m_title = nullptr;
    QButtonGroup *m_zoom = nullptr;
    double m_zoom_value = 0.0;
    QString m_flow_title;
    QList<Flow> m_flowlist;
    std::optional<QList<netmask_t>> m_addresses;
    Desktop *m_desktop = nullptr;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    // The window's stored settings, keys and defaults.
    SettingsTable settings();
    void publishState();
    void renderDesktop();

    std::unique_ptr<Ui::FlowUsage> ui;
    bool m_closed = false;
    QTimer m_desktop_timer;
    std::optional<std::chrono::steady_clock::time_point> m_desktop_rendered;
};

