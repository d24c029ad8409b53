// The "World Map" window.
#include "MapWindow.h"
#include "ui_MapWindow.h"

#include "ColorWell.h"
#include "Colours.h"
#include "CountryFlag.h"
#include "CurrentLocation.h"
#include "SettingsTable.h"
#include "WindowFrame.h"
#include "Desktop.h"
#include "DoubleSlider.h"
#include "GeoLocation.h"
#include "FlowMonitors.h"
#include "HelpViewer.h"
#include "MainThread.h"
#include "MapDetail.h"
#include "MapNightView.h"
#include "MapPathView.h"
#include "MapSettingsView.h"
#include "MapTrajectories.h"
#include "MapWorldView.h"
#include "Path.h"
#include "Popover.h"
#include "Shell.h"
#include "ShellSettings.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QResizeEvent>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>

namespace
{
const QString kVisibleKey = QStringLiteral("MAP_WindowVisible");

const QString kFadeFlowsKey = QStringLiteral("MAP_FadeFlows");
} // namespace

const QStringList MapWindow::LISTEN_KEYS = {
    DESKTOP_PREFS_KEY, MAPCLEAR_KEY,    MAPEDITPORTCOLOR_KEY, MAPFLOWS_KEY,
    MAPHIDEFLAG_KEY,   MAPSETTINGS_KEY, MAPSETTRAJECTORY_KEY, MAPSHOWNEAREST_KEY};

std::function<std::optional<int64_t>()> MapWindow::firstMonitorId = [] {
    return FlowMonitors::shared().firstMonitorId();
};

MapWindow *MapWindow::shared()
{
    return Shell::shared().openWindowAs<MapWindow>(kVisibleKey);
}

MapWindow *MapWindow::showMapWindow()
{
    MapWindow *w = shared();
    if (w == nullptr)
        w = new MapWindow;
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

MapWindow::MapWindow(QWidget *parent) : QMainWindow(parent), ui(std::make_unique<Ui::MapWindow>())
{
    ui->setupUi(this);
    setAttribute(Qt::WA_DeleteOnClose);
    m_map_view = ui->m_map_view;
    m_night_view = ui->m_night_view;
    m_paths_view = ui->m_paths_view;
    m_map_container = ui->m_map_container;
    m_header_title = ui->m_header_title;
    m_header_colors = ui->m_header_colors;
    m_show_detail = ui->m_show_detail;
    m_phys_addr = ui->m_phys_addr;
    m_country_iso = ui->m_country_iso;
    m_flag = ui->m_flag;
    m_map_container->installEventFilter(this);
    // The letterbox around the picture is dark, like the night sky past the map's edges.
    QPalette dark = m_map_container->palette();
    dark.setColor(QPalette::Window, Qt::black);
    m_map_container->setPalette(dark);
    m_map_container->setAutoFillBackground(true);
    m_phys_addr->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_phys_addr->raise();
    Shell::shared().buildMainMenu(menuBar());
    buildMenus();

    // 1. The frame is kept under the window's title.
    WindowFrame::setAutosaveName(this, windowTitle());
    // 2. The window's own settings view, in a popover.
    m_settings_view = new MapSettingsView;
    m_popover = new Popover(tr("Map Settings"), m_settings_view, this);
    // 3. The layer's links.
    m_paths_view->m_controller = this;
    m_paths_view->m_settings = m_settings_view;
    m_paths_view->m_context_menu = m_google;
    // 4.-6.
    m_using_mercator = m_settings_view->m_use_mercator->isChecked();
    setTitle(QString());
    loadDefaults();
    loadWorldMap();
    doMenuSettings();
    // 7.-8.
    m_google->setFont(smallSystemFont());
    hideFlag(true);
    updateDetailButton();
    // 9. The tick hands its work to the GUI thread, where the views live.
    m_update_nightregion =
        std::make_unique<Repeater>(QStringLiteral("org.pathlark.nightregion.update"));
    QPointer<MapWindow> self(this);
    m_update_nightregion->start(20.0, [self] {
        main_async([self] {
            if (self)
                self->updateNightregion();
        });
    });
    m_desktop_timer = new QTimer(this);
    m_desktop_timer->setSingleShot(true);
    connect(m_desktop_timer, &QTimer::timeout, this, &MapWindow::renderDesktop);
    connect(m_paths_view, &MapPathView::contentChanged, this, [this] {
        m_show_detail->setEnabled(m_paths_view->hasSelection());
        if (m_push_queued)
            return;
        m_push_queued = true;
        QMetaObject::invokeMethod(this, &MapWindow::pushSelection, Qt::QueuedConnection);
    });
    connect(m_show_detail, &QPushButton::clicked, this, &MapWindow::showDetailedSelection);
    connect(ui->m_clear, &QPushButton::clicked, this, &MapWindow::clearMap);
    connect(m_header_colors, &QToolButton::clicked, this, [this] { showPopover(m_header_colors); });
    connect(ui->m_help, &QToolButton::clicked, this, &MapWindow::helpMap);
    // 10.-11.
    AddListeners(LISTEN_KEYS, this);
    AddListener(MAPSETTINGS_KEY, m_settings_view);
    Shell::shared().setOpenWindow(kVisibleKey, this);
}

MapWindow::~MapWindow()
{
    windowWillClose();
}

void MapWindow::closeEvent(QCloseEvent *event)
{
    windowWillClose();
    QMainWindow::closeEvent(event);
}

void MapWindow::windowWillClose()
{
    if (m_closed)
        return;
    m_closed = true;
    if (m_update_nightregion) {
        m_update_nightregion->stop();
        m_update_nightregion.reset();
    }
    settings().save();
    RemoveListeners(LISTEN_KEYS, this);
    if (m_settings_view)
        RemoveListener(MAPSETTINGS_KEY, m_settings_view);
    // The flow list in work ends before the settings view it colours from goes.
    m_paths_view->shutdown();
    if (m_popover) {
        m_popover->close();
        delete m_popover->m_detached_window.data();
    }
    delete m_settings_view.data();
    m_desktop = false;
    Shell::shared().windowClosed(kVisibleKey, this);
}

void MapWindow::buildMenus()
{
    // Beside the application menu, before Window and Help.
    m_view_menu = new QMenu(tr("&View"), this);
    const QList<QAction *> bar = menuBar()->actions();
    if (bar.size() > 1)
        menuBar()->insertMenu(bar[1], m_view_menu);
    else
        menuBar()->addMenu(m_view_menu);
    auto check = [this](const QString &text) {
        QAction *a = m_view_menu->addAction(text);
        a->setCheckable(true);
        connect(a, &QAction::triggered, this, [this, a] { toggleMenuItem(a); });
        return a;
    };
    m_show_routes = check(tr("Show Routes"));
    m_show_flows = check(tr("Show Flows"));
    m_fade_flows = check(tr("Fade Idle Flows"));
    m_show_places = check(tr("Show Places"));
    m_show_accuracy = check(tr("Show Accuracy"));
    m_show_nightregion = check(tr("Show Night"));
    m_view_menu->addSeparator();
    auto projection = [this](const QString &text) {
        QAction *a = m_view_menu->addAction(text);
        a->setCheckable(true);
        connect(a, &QAction::triggered, this, [this, a] { changeMapProjection(a); });
        return a;
    };
    m_use_mercator = projection(tr("Mercator Projection"));
    m_use_miller = projection(tr("Miller Projection"));
    m_view_menu->addSeparator();
    m_view_menu->addAction(tr("Clear Map"), this, &MapWindow::clearMap);
    m_view_menu->addAction(tr("Map Settings…"), this, [this] { showPopover(m_header_colors); });
    m_view_menu->addAction(tr("Start Location Services"), this, &MapWindow::locationServices);
    m_view_menu->addAction(tr("World Map Help"), this, &MapWindow::helpMap);

    // The path ends' context menu: the web maps at the end that was right-clicked.
    m_google = new QMenu(this);
    m_google->addAction(tr("Show in Web Map"), this, [this] { googleMaps(false); });
    m_google->addAction(tr("Show in Web Map (Satellite)"), this, [this] { googleMaps(true); });
}

// ---- Bus

void MapWindow::listenForMessage(const QString &key, const BusObject &object)
{
    if (m_closed)
        return;
    if (key == MAPSETTRAJECTORY_KEY) {
        if (const auto *route = std::any_cast<MapTrajectories>(&object)) {
            m_mutex.acquire_block([&] {
                setTitle(route->title);
                m_paths_view->updateRouteTrajectories(route->trajectories, route->locations);
            });
        }
    } else if (key == MAPSHOWNEAREST_KEY) {
        if (const auto *at = std::any_cast<LatLong>(&object))
            showNearestPlace(*at);
    } else if (key == MAPCLEAR_KEY) {
        clearMap();
    } else if (key == MAPEDITPORTCOLOR_KEY) {
        if (const auto *port = std::any_cast<int>(&object))
            editPortColor(*port);
    } else if (key == MAPHIDEFLAG_KEY) {
        if (const auto *hide = std::any_cast<bool>(&object))
            hideFlag(*hide);
    } else if (key == MAPFLOWS_KEY) {
        const auto *data = std::any_cast<MapFlowDataPtr>(&object);
        if (data == nullptr || *data == nullptr || !firstMonitorId)
            return;
        const MapFlowData &d = **data;
        const std::optional<int64_t> first = firstMonitorId();
        // The last word of the monitor whose flows are drawn is heard even when that monitor
        // has already left the registry: its flows go with it instead of staying on the map.
        const bool goodbye = d.flows.isEmpty() && d.title.isEmpty() && m_flows_monitor &&
                             *m_flows_monitor == d.monitor_id;
        if (!goodbye && (!first || *first != d.monitor_id))
            return;
        m_flows_monitor = d.monitor_id;
        setTitle((*data)->title);
        m_paths_view->m_max_idle = (*data)->max_idle;
        m_paths_view->addFlows((*data)->flows, (*data)->addresses.value_or(QList<netmask_t>{}));
        mapAsDesktop();
    } else if (key == MAPSETTINGS_KEY) {
        loadDefaults();
        m_paths_view->update();
        mapAsDesktop();
    } else if (key == DESKTOP_PREFS_KEY) {
        mapAsDesktop();
    }
}

// ---- Header

void MapWindow::setTitle(const QString &title)
{
    const QString text = title.isEmpty() ? tr("Map") : tr("Map") + QStringLiteral(" : ") + title;
    QPointer<QLabel> label(m_header_title);
    main_async([label, text] {
        if (label)
            label->setText(text);
    });
}

QString MapWindow::title() const
{
    return m_header_title->text();
}

void MapWindow::showNearestPlace(const LatLong &latlong)
{
    const std::optional<PlaceRec> place = GeoLocation::shared().nearest(latlong);
    if (!place) {
        hideFlag(true);
        return;
    }
    const QString text = place->stringValue();
    if (m_phys_addr->text() != text) {
        m_phys_addr->setText(text);
        m_phys_addr->adjustSize();
        layoutViews();
    }
    if (place->country_code != m_prev_country_code) {
        m_prev_country_code = place->country_code;
        const std::optional<QImage> flag = CountryFlag::shared().flag(place->country_code);
        if (flag)
            m_flag->setPixmap(QPixmap::fromImage(*flag));
        else
            m_flag->clear();
        m_country_iso->setText(place->country_code.toUpper());
    }
    hideFlag(false);
}

void MapWindow::hideFlag(bool hide)
{
    m_flag->setHidden(hide);
    m_country_iso->setHidden(hide);
    const bool enabled = !hide && isActiveWindow();
    m_flag->setEnabled(hide ? false : enabled);
    m_country_iso->setEnabled(hide ? false : enabled);
    m_phys_addr->setHidden(hide || m_phys_addr->text().isEmpty());
    if (!m_phys_addr->isHidden())
        m_night_view->adjustTextColor(m_phys_addr);
}

// ---- Settings and menus

SettingsTable MapWindow::settings()
{
    // The rest of the window's settings are the settings pane's.
    SettingsTable t;
    t.addChecked(kFadeFlowsKey, true, m_fade_flows);
    return t;
}

void MapWindow::loadDefaults()
{
    MapSettingsView *s = m_settings_view;
    s->loadDefaults();
    m_show_routes->setChecked(s->m_show_routes->isChecked());
    m_show_flows->setChecked(s->m_show_flows->isChecked());
    m_show_places->setChecked(s->m_show_places->isChecked());
    settings().load();
    m_paths_view->m_fade_flows = m_fade_flows->isChecked();
    m_show_nightregion->setChecked(s->m_show_night->isChecked());
    m_night_view->m_show_nightregion = s->m_show_night->isChecked();
    if (!m_night_view->m_show_nightregion)
        m_night_view->invalidateImage();
    m_night_view->m_show_twilight = s->m_show_twilight->isChecked();
    m_night_view->m_night_color = s->m_night_color->color();
    m_night_view->m_night_alpha = s->m_night_alpha->doubleValue();
    // Any of these changes the shading: the overlay is recomputed and re-rendered at once.
    m_night_view->calcNightregion();
    m_night_view->invalidateImage();
    m_show_accuracy->setChecked(s->m_show_accuracy->isChecked());
    const bool mercator = s->m_use_mercator->isChecked();
    m_use_mercator->setChecked(mercator);
    m_use_miller->setChecked(!mercator);
    if (mercator != m_using_mercator) {
        m_using_mercator = mercator;
        loadWorldMap();
    }
}

void MapWindow::loadWorldMap()
{
    if (m_settings_view->m_use_mercator->isChecked())
        m_world = std::make_shared<const Mercator>();
    else
        m_world = std::make_shared<const Miller>();
    m_night_view->m_map = m_world;
    m_night_view->calcNightregion();
    m_paths_view->resetSelection();
    m_paths_view->m_map = m_world;
    m_paths_view->setMouseTracking();
    const std::optional<QString> file = Path::resource(m_world->image_file, QStringLiteral("jpg"));
    if (!file)
        return;
    const QPixmap picture(*file);
    if (picture.isNull())
        return;
    m_map_view->m_image = picture;
    m_map_view->m_scaled_image = QPixmap();
    if (picture.height() == 0)
        return;
    m_aspect = double(picture.height()) / double(picture.width());
    fitToPicture();
    layoutViews();
    m_map_view->update();
}

void MapWindow::fitToPicture()
{
    if (!isVisible()) {
        // A frame the user left is kept as it was; the views are letterboxed in it.
        m_fit_on_show = !WindowFrame::restored(this);
        return;
    }
    m_fit_on_show = false;
    if (m_aspect <= 0)
        return;
    // Where the window manager refuses the size the views are letterboxed.
    const QSize container = m_map_container->size();
    const int wanted = int(std::lround(container.width() * m_aspect));
    if (container.width() > 0 && wanted != container.height())
        resize(width(), height() + wanted - container.height());
}

void MapWindow::showEvent(QShowEvent *event)
{
    QMainWindow::showEvent(event);
    if (m_fit_on_show)
        fitToPicture();
}

void MapWindow::doMenuSettings()
{
    // The window and its settings pane rewrite the file once.
    const Defaults::Batch once(Defaults::shared());
    m_paths_view->m_fade_flows = m_fade_flows->isChecked();
    m_paths_view->update();
    settings().save();
    MapSettingsView *s = m_settings_view;
    s->m_show_night->setChecked(m_show_nightregion->isChecked());
    s->m_show_routes->setChecked(m_show_routes->isChecked());
    s->m_show_flows->setChecked(m_show_flows->isChecked());
    s->m_show_places->setChecked(m_show_places->isChecked());
    s->m_show_accuracy->setChecked(m_show_accuracy->isChecked());
    s->m_use_mercator->setChecked(m_use_mercator->isChecked());
    s->m_use_miller->setChecked(!m_use_mercator->isChecked());
    // The save announces itself; the window reloads from the announcement (MAPSETTINGS_KEY).
    s->saveDefaults();
}

void MapWindow::toggleMenuItem(QAction *sender)
{
    if (sender == nullptr)
        return;
    // The action has flipped its own check mark.
    doMenuSettings();
}

void MapWindow::changeMapProjection(QAction *sender)
{
    if (sender == nullptr)
        return;
    // The action flipped its mark when triggered: a click on the checked projection leaves it
    // unchecked, which is undone here and changes nothing.
    if (!sender->isChecked()) {
        sender->setChecked(true);
        return;
    }
    QAction *other = sender == m_use_mercator ? m_use_miller : m_use_mercator;
    other->setChecked(false);
    doMenuSettings();
}

void MapWindow::editPortColor(int port)
{
    showPopover(m_header_colors);
    m_settings_view->editPortColor(port);
}

void MapWindow::showPopover(QWidget *sender)
{
    if (m_popover)
        m_popover->displayView(sender);
}

// ---- Actions

void MapWindow::showDetailedSelection()
{
    m_paths_view->showDetailedSelection(true);
}

void MapWindow::updateDetailButton()
{
    const bool available = static_cast<bool>(mapDetailHooks().makeAndShowWindow);
    m_show_detail->setVisible(available);
    m_show_detail->setEnabled(available && m_paths_view->hasSelection());
}

void MapWindow::pushSelection()
{
    m_push_queued = false;
    if (m_closed)
        return;
    const MapDetailHooks &hooks = mapDetailHooks();
    if (!hooks.shared)
        return;
    MapDetail *detail = hooks.shared();
    if (detail != nullptr && detail->autoUpdates())
        m_paths_view->showDetailedSelection(false);
}

void MapWindow::helpMap()
{
    HelpViewer::openPage(QStringLiteral("map"));
}

void MapWindow::locationServices()
{
    CurrentLocation::shared().start();
}

void MapWindow::googleMaps(bool satellite)
{
    if (!m_paths_view->m_context_menu_hit_point)
        return;
    const LatLong where =
        m_paths_view->unproject(*m_paths_view->m_context_menu_hit_point).value_or(LatLong(0, 0));
    where.show_on_map(satellite, {}, -1.0);
}

void MapWindow::clearMap()
{
    m_paths_view->clearFlows();
    setTitle(QString());
    GeoLocation::shared().purge(0);
}

void MapWindow::updateNightregion()
{
    m_night_view->calcNightregion();
    if (!m_phys_addr->isHidden())
        m_night_view->adjustTextColor(m_phys_addr);
}

// ---- Layout

bool MapWindow::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_map_container && event->type() == QEvent::Resize)
        layoutViews();
    return QMainWindow::eventFilter(watched, event);
}

void MapWindow::layoutViews()
{
    const QSize area = m_map_container->size();
    QRect r(QPoint(0, 0), area);
    if (m_aspect > 0 && area.width() > 0 && area.height() > 0) {
        // Letterboxed: the largest rectangle of the picture's proportions, centred.
        int w = area.width();
        int h = int(std::lround(w * m_aspect));
        if (h > area.height()) {
            h = area.height();
            w = int(std::lround(h / m_aspect));
        }
        r = QRect((area.width() - w) / 2, (area.height() - h) / 2, w, h);
    }
    for (QWidget *view : {static_cast<QWidget *>(m_map_view), static_cast<QWidget *>(m_night_view),
                          static_cast<QWidget *>(m_paths_view)})
        if (view->geometry() != r)
            view->setGeometry(r);
    if (m_night_view->m_nightregion.isEmpty() ||
        m_night_view->m_image.size() != m_night_view->size())
        m_night_view->calcNightregion();
    m_phys_addr->adjustSize();
    m_phys_addr->move(r.right() - 8 - m_phys_addr->width(), r.top() + 6);
    m_phys_addr->raise();
}

// ---- Desktop picture

QImage MapWindow::renderMap() const
{
    QImage image(m_map_view->size(), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return image;
    image.fill(Qt::black);
    QPainter p(&image);
    for (QWidget *view : {static_cast<QWidget *>(m_map_view), static_cast<QWidget *>(m_night_view),
                          static_cast<QWidget *>(m_paths_view)})
        view->render(&p, QPoint(0, 0), QRegion(), QWidget::DrawChildren);
    return image;
}

void MapWindow::mapAsDesktop()
{
    if (const ShellSettings *settings = ShellSettings::shared();
        settings == nullptr || settings->desktopProvider() != ShellSettings::kProviderMap) {
        m_desktop = false;
        m_desktop_timer->stop();
        return;
    }
    m_desktop = true;
    // Each render writes a PNG and sets the root window: at most one every 10 s, and a change
    // meanwhile is drawn when the interval ends.
    if (m_last_desktop.isValid() && m_last_desktop.elapsed() < m_desktop_interval_ms) {
        if (!m_desktop_timer->isActive())
            m_desktop_timer->start(int(m_desktop_interval_ms - m_last_desktop.elapsed()));
        return;
    }
    renderDesktop();
}

void MapWindow::renderDesktop()
{
    if (!m_desktop || m_closed)
        return;
    m_last_desktop.start();
    const ShellSettings *settings = ShellSettings::shared();
    const int style = settings != nullptr ? settings->desktopFillStyle() : -1;
    if (style >= 0 && style < Desktop::fillStyleNames().size())
        Desktop::shared().setFill(static_cast<Desktop::FillStyle>(style),
                                  settings->desktopFillColour());
    Desktop::shared().setDesktopImage(renderMap());
    ++m_desktop_renders;
}
