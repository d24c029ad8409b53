// The tray item: for one interface, a fixed icon, the current incoming and outgoing rate (drawn
// into the icon, the two lines in its tooltip) or a small bar graph of the two rates, in kbit/s
// or packets/s, smoothed over a chosen number of seconds. Its menu (also opened by a left
// click) picks the interface, the display type, the unit, the smoothing interval and the window
// that draws the desktop picture, brings the windows forward, hides them, flushes the DNS caches
// or quits. The general settings pane creates, shows, hides and replaces it through the shell.
#pragma once

#include "MenubarRates.h"
#include "Repeater.h"

#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVector>

#include <cstdint>
#include <memory>

class QAction;
class SettingsTable;
class QMenu;
class QSystemTrayIcon;
class QWidget;
class BandwidthSettings;
class StatusBarGraph;

class StatusBarController : public QObject
{
    Q_OBJECT
public:
    enum displayType { DISPLAY_ICON = 0, DISPLAY_BANDWIDTH = 1, DISPLAY_GRAPH = 2 };

    // The newest controller, until the general pane removes the item.
    static QPointer<StatusBarController> shared;

    // The item the General pane shows (through the shell), made in a display type (0 icon,
    // 1 bandwidth, 2 graph) in place of the one shown; hidden and removed once its own menu has
    // returned; removed at once; the one shown, or null.
    static void showItem(int type);
    static void hideItem();
    static void destroyItem();
    static StatusBarController *item();

    StatusBarController();
    ~StatusBarController() override;

    void loadDefaults();
    void saveDefaults();
    void bringToFront();
    void setupStatusType();
    void setupDesktop();
    void show();
    void hide();
    void setButtonContent(int64_t in, int64_t out);
    QImage makeGraph(int64_t in, int64_t out);
    // One update on the GUI thread from the collector's newest sample of the interface.
    void menubarUpdate();
    void smoothingMenuCreate();
    QAction *findCheckedInterval() const;
    // Before the menu opens: the information line (with Alt, in graph mode) and the interfaces.
    void menuNeedsUpdate();
    // The Desktop Picture items enabled as the Desktop pane's buttons are.
    void enableDesktopItems();

    // Menu actions.
    void displayKbps();
    void displayPackets();
    void hideApplication();
    void flushDNS();
    void quitClicked();
    void chooseStatusType(QAction *sender);
    void chooseDesktop(QAction *sender);
    void selectInterface(QAction *sender);
    void selectInterval(QAction *sender);

    // The icon's side: the tray's once embedded, else 22.
    QSize iconSize() const;
    // The tooltip lines of text mode ("In: 120 Kbps", "Out: 8 Kbps").
    QString rateLines(int64_t in, int64_t out) const;

    QSystemTrayIcon *statusBarItem = nullptr;
    QString m_interface;
    std::unique_ptr<Repeater> m_timer;
    MenubarRates m_rates;
    static constexpr double SAMPLE_INTERVAL = 1.0;
    const QVector<int> m_intervals{1, 5, 10, 30, 60, 300};
    int m_interval = 10;
    displayType m_display_type = DISPLAY_ICON;
    std::unique_ptr<StatusBarGraph> m_graph;
    QPointer<BandwidthSettings> m_settings_view;
    std::unique_ptr<QMenu> statusMenu;
    QPointer<QMenu> m_desktop;
    QPointer<QAction> m_interfaces_menu;
    QPointer<QAction> m_smoothing_menu;
    QPointer<QMenu> m_statustype;
    QPointer<QAction> m_show_kbits;
    QPointer<QAction> m_show_packets;
    // The information line (item 0) and the separator under it (item 1).
    QPointer<QAction> m_info_item;
    QPointer<QAction> m_info_separator;
    // The last message shown about a DNS flush (for whoever looks).
    QString m_flush_message;

private:
    // The menu-bar item's stored settings, keys and defaults.
    SettingsTable settings();
    void buildMenu();
    void fillInterfaces(const QStringList &names);
    QStringList m_listed_interfaces;
    QList<QPointer<QWidget>> m_hidden_windows;
};
