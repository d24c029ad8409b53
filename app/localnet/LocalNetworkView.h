// The local network map: the hosts of the neighbour caches round an ellipse with this computer
// in the middle, the flows of the followed flow monitor as curves between them, labels by
// name, address or hardware address, the host detail popover and the ping request.
// The drawing model has its origin at the bottom left with y growing upwards (layout, hit
// tests and geometry tests all use it); toWidget/fromWidget convert to Qt's top-left origin.
#pragma once

#include "Bus.h"
#include "Flow.h"
#include "LocalNetworkData.h"
#include "LocalNetworkHost.h"
#include "MACAddress.h"
#include "WrapDispatchQueue.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class LocalNetworkWindow;
class Popover;
class QMenu;
class QPainter;
class SettingsTable;

class LocalNetworkView : public QWidget, public Listener
{
    Q_OBJECT
public:
    static constexpr double ICON_SIZE = 48.0;
    static constexpr int SORTED_BY_BYTES = 1000;
    static constexpr int SORTED_BY_ACTIVITY = 1001;
    static constexpr int SORTED_BY_NAME = 1002;

    static constexpr int HOST_ICON_ANDROID = 0;
    static constexpr int HOST_ICON_BSD = 1;
    static constexpr int HOST_ICON_HDHOMERUN = 14;
    static constexpr int HOST_ICON_IOS = 2;
    static constexpr int HOST_ICON_LINUX = 3;
    static constexpr int HOST_ICON_MACOS = 4;
    static constexpr int HOST_ICON_MULTICAST = 5;
    static constexpr int HOST_ICON_RIPEATLAS = 13;
    static constexpr int HOST_ICON_TVOS = 6;
    static constexpr int HOST_ICON_WATCHOS = 7;
    static constexpr int HOST_ICON_WINDOWS = 8;
    static constexpr int HOST_ICON_GENERIC_PC = 9;
    static constexpr int HOST_ICON_GENERIC_PRINTER = 10;
    static constexpr int HOST_ICON_GENERIC_WIRELESS = 11;
    static constexpr int HOST_ICON_TIZEN = 12;
    static constexpr int HOST_ICON_LOCALHOST = 9999;

    // One host on the map: its icon and its icon square (model coordinates).
    struct layout_rec {
        int image_ref = HOST_ICON_GENERIC_PC;
        QRectF rect;
    };

    explicit LocalNetworkView(QWidget *parent = nullptr);
    ~LocalNetworkView() override;

    // The icon of a device kind (OS_*); HOST_ICON_GENERIC_PC for a kind not in the table.
    static int iconForOS(int os);
    // The picture resource of an icon index ("osimage/linux"); empty for the local computer.
    static QString iconResource(int ref);

    // Model.
    void loadDefaults();
    QImage getHostIcon(int ref) const;
    void clear();
    void rebuildNeighbourDict(const NeighbourDict &neighbours);
    void pingUnknowns(const NeighbourDict &neighbours);
    QList<MACAddress> filterNeighbours();
    void makeLayout();
    QHash<MACAddress, layout_rec> layoutNeighbours(const QList<MACAddress> &hosts) const;
    std::optional<QPointF> getHostCentre(const MACAddress &mac) const;
    bool hasIP(const MACAddress &mac, const nadr &ip) const;
    std::optional<QList<neighbour_t>> sort_neighbours_by_ip(const MACAddress &mac_addr) const;
    bool isLocal(const MACAddress &mac) const;

    // Drawing and interaction.
    QString hostLabel(const MACAddress &mac) const;
    // Where a host's label is drawn (model coordinates), under its icon square.
    static QRectF labelRectFor(const QString &label, const QRectF &icon);
    // The detail text of a host, as the panel shows it.
    QString attributesText(const MACAddress &mac_addr) const;
    void showAttributes(const MACAddress &mac_addr);
    // Renews the pointer tracking and the cursor after the hosts moved.
    void setMouseTracking();
    using QWidget::setMouseTracking;
    void pingSelected();
    void setupDetachedWindow();
    // The line width of a flow: 10^slider times the bandwidth factor.
    static double flowLineWidth(double slider, bool bwscale, double totalKbps);
    // The whole drawing pass, into any painter (the widget, a desktop picture, a benchmark).
    void paintMap(QPainter &painter);

    // Model (y up) and widget (y down) coordinates.
    QPointF toWidget(const QPointF &p) const;
    QRectF toWidget(const QRectF &r) const;
    QPointF fromWidget(const QPointF &p) const;
    QRectF modelBounds() const { return QRectF(0, 0, width(), height()); }

    // Bus.
    void listenForMessage(const QString &key, const BusObject &object) override;
    QString listenDescription() const override;
    bool listenOnMainThread() const override { return true; }
    void startListening();
    void stopListening();

    QPointer<LocalNetworkWindow> m_owner;
    QHash<int, QImage> m_host_icons;
    QHash<QString, localnetwork_host_rec> m_host_type;
    NeighbourDict m_neighbours;
    QHash<MACAddress, layout_rec> m_layout;
    QList<Flow> m_flows;
    int m_sorted_by = 0;
    QRectF m_hostrect;
    QPointer<Popover> m_popover;
    QPointer<LocalNetworkHost> m_host_view;
    MACAddress m_selected_host;
    bool m_show_ip_name = true;
    bool m_show_bcast_mcast = true;
    // The background scaled to the view, for label contrast (widget coordinates).
    std::optional<QImage> m_background;
    // The window's context menu, shown by a right click.
    QPointer<QMenu> m_context_menu;
    WrapDispatchQueue m_queue;
    // The program a click on this computer starts (hardinfo where it is installed).
    QString m_system_info_program;

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // The view's stored settings: the host records the user kept.
    SettingsTable settings();
    void addHostIcon(int ref, const QString &name, const QString &type);
    void drawFlows(QPainter &painter);
    void drawNeighbours(QPainter &painter);
    // The host whose icon holds the model point (the empty MAC when none) and its square.
    std::pair<MACAddress, QRectF> hitHost(const QPointF &p) const;
    void updateCursor(const QPointF &modelPoint);
    bool m_listening = false;
};
