// The "World Map" window: the world picture, the night overlay and the route and flow layer
// stacked in one container (letterboxed to the picture's proportions), a header with the map's
// title and the country of the place under the mouse, the map settings in a popover, a View menu
// mirroring those settings and a context menu on path ends for the web maps. It hears the map's
// bus keys on the GUI thread, and draws itself as the desktop picture when the desktop settings
// choose the map (at most one picture every 10 s, the latest state last).
//
// The tile map window (the detail window) connects through mapDetailHooks() (MapDetail.h): once
// its makeAndShowWindow hook is set, updateDetailButton() shows the Detail button, whose action
// is showDetailedSelection(); after every change of routes, flows or selection the window pushes
// the selection to an open detail window whose autoUpdates() is on (pushSelection()), without
// raising it. The selection itself is m_paths_view's (selectionRegion(), locationsIn()).
#pragma once

#include "Bus.h"
#include "Mutex.h"
#include "Repeater.h"
#include "WorldMap.h"

#include <QElapsedTimer>
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class MapNightView;
class MapPathView;
class MapSettingsView;
class MapWorldView;
class Popover;
class QAction;
class QLabel;
class QMenu;
class QPushButton;
class SettingsTable;
class QTimer;
class QToolButton;
namespace Ui
{
class MapWindow;
}

class MapWindow : public QMainWindow, public Listener
{
    Q_OBJECT
public:
    explicit MapWindow(QWidget *parent = nullptr);
    ~MapWindow() override;

    // The open map window, none while it is closed.
    static MapWindow *shared();
    // Makes the window when none is open, then shows it (the Window menu's "World Map").
    static MapWindow *showMapWindow();
    // The identifier of the first open flow monitor (the registry's front monitor); the map
    // follows that monitor's flows and ignores every other's. None while no monitor is open.
    static std::function<std::optional<int64_t>()> firstMonitorId;

    static const QStringList LISTEN_KEYS;

    // Bus.
    void listenForMessage(const QString &key, const BusObject &object) override;
    QString listenDescription() const override
    {
        return QStringLiteral("MapWindow: MAPFLOWS_KEY || MAPSETTINGS_KEY");
    }
    bool listenOnMainThread() const override { return true; }

    void setTitle(const QString &title);
    QString title() const;
    void loadDefaults();
    void loadWorldMap();
    void doMenuSettings();
    void updateNightregion();
    void hideFlag(bool hide);
    void showNearestPlace(const LatLong &latlong);
    void editPortColor(int port);
    void mapAsDesktop();
    void clearMap();

    // Actions.
    void showDetailedSelection();
    void helpMap();
    void googleMaps(bool satellite);
    void showPopover(QWidget *sender);
    void locationServices();
    void changeMapProjection(QAction *sender);
    void toggleMenuItem(QAction *sender);

    // The detail window's side (see the top of this file).
    void updateDetailButton();
    void pushSelection();

    // The three views drawn into one picture at the views' size (the desktop picture).
    QImage renderMap() const;
    // Renders made as the desktop picture so far (tests).
    int m_desktop_renders = 0;
    // The shortest time between two desktop pictures.
    int m_desktop_interval_ms = 10000;

    MapWorldView *m_map_view = nullptr;
    MapNightView *m_night_view = nullptr;
    MapPathView *m_paths_view = nullptr;
    QWidget *m_map_container = nullptr;
    QLabel *m_header_title = nullptr;
    QToolButton *m_header_colors = nullptr;
    QPushButton *m_show_detail = nullptr;
    QMenu *m_google = nullptr;
    QLabel *m_phys_addr = nullptr;
    QLabel *m_country_iso = nullptr;
    QLabel *m_flag = nullptr;
    QString m_prev_country_code;
    QPointer<Popover> m_popover;
    QPointer<MapSettingsView> m_settings_view;
    QMenu *m_view_menu = nullptr;
    QAction *m_show_routes = nullptr;
    QAction *m_show_flows = nullptr;
    QAction *m_show_places = nullptr;
    QAction *m_use_mercator = nullptr;
    QAction *m_use_miller = nullptr;
    QAction *m_fade_flows = nullptr;
    QAction *m_show_accuracy = nullptr;
    QAction *m_show_nightregion = nullptr;
    Mutex m_mutex; // serialises the replacement of the route
    bool m_desktop = false;
    std::shared_ptr<const WorldMap> m_world;
    bool m_using_mercator = true;
    std::unique_ptr<Repeater> m_update_nightregion;

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The window's own stored settings, keys and defaults.
    SettingsTable settings();
    void windowWillClose();
    void buildMenus();
    // Places the three views in the container, letterboxed to the picture's proportions.
    void layoutViews();
    // Gives the content the picture's proportions at its present width, keeping the top-left
    // corner; only a laid-out window knows its content's size, so a hidden one waits for its
    // showing, and one that got its stored frame keeps that.
    void fitToPicture();
    void renderDesktop();

    std::unique_ptr<Ui::MapWindow> ui;
    double m_aspect = 0; // picture height / width; 0 before a picture is loaded
    bool m_fit_on_show = false;
    QTimer *m_desktop_timer = nullptr;
    QElapsedTimer m_last_desktop;
    bool m_push_queued = false;
    // The monitor whose flows were last accepted.
    std::optional<int64_t> m_flows_monitor;
    bool m_closed = false;
};
