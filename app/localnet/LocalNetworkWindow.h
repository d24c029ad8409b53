// The local network window: runs the neighbour listing every 10 s and hands its hosts to the
// map, keeps the window's settings (order, labels, broadcast hosts, background picture), keeps
// the window in the background picture's proportions, runs the context menu's actions (ping,
// sweep, clear, background) and draws the desktop picture when the Desktop pane chooses it.
#pragma once

#include "Bus.h"
#include "LocalNetworkView.h"
#include "Repeater.h"
#include "WrapDispatchQueue.h"

#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <memory>
#include <optional>

class DDImageView;
class QAction;
class QLabel;
class QMenu;
class SettingsTable;
namespace Ui
{
class LocalNetwork;
}

class LocalNetworkWindow final : public QMainWindow, public Listener
{
    Q_OBJECT
public:
    // The open window, if any (the shell's window registry).
    static LocalNetworkWindow *current();
    explicit LocalNetworkWindow(QWidget *parent = nullptr);
    ~LocalNetworkWindow() override;

    // Opens the one window (or brings it forward).
    static LocalNetworkWindow *showLocalNetworkWindow();

    void loadPreferences();
    void savePreferences();
    bool backgroundImage();
    void sortLocalNetworkBy(QAction *sender);
    void loadDefaultBackground();
    void addBackgroundImage();
    void dragdropImage();
    void removeBackgroundImage();
    void showInFinder();
    void localNetworkScan();
    void localNetworkClear();
    void showIPName();
    void showBCastMCast();
    void pingSelected();
    void localNetworkHelp();
    void neighbours();
    void buildLocalNetwork(const QString &text);
    void setTitle(const QString &text);
    void localNetworkAsDesktop();
    void menuWillOpen(QMenu *menu);

    // Empties the system's neighbour caches through the helper (PERMANENT entries stay).
    static void clearNeighbours();

    void listenForMessage(const QString &key, const BusObject &object) override;
    QString listenDescription() const override;
    bool listenOnMainThread() const override { return true; }

    // The picture shown behind the map, with its proportions.
    const QImage &backgroundPicture() const { return m_bg_image; }
    bool desktopProvider() const { return m_desktop; }

    // Outlets.
    LocalNetworkView *m_localview;
    QLabel *m_title;
    QAction *m_show_ip_name;
    QAction *m_show_bcast_mcast;
    QMenu *m_popupmenu;
    DDImageView *m_background;
    QMenu *m_sortby;
    // Context menu entries by position.
    QAction *m_ping_item;
    QAction *m_scan_item;
    QAction *m_clear_item;
    QAction *m_remove_bg_item;
    QAction *m_show_bg_item;

    std::unique_ptr<Repeater> m_timer;
    QString m_image_path;
    bool m_use_default_image = true;

protected:
    void closeEvent(QCloseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    // The window's stored settings, keys and defaults.
    SettingsTable settings();
    void windowWillClose();
    void windowDidResize();
    // The view's copy of the background at its size (label contrast), or none.
    void scaleBackgroundForView();
    // Sets the image shown behind the map (a null image clears it).
    void showBackground(const QImage &image);
    // Brings the content back to the background's proportions after a resize.
    void keepAspect();

    std::unique_ptr<Ui::LocalNetwork> ui;
    QImage m_bg_image;
    std::optional<QSizeF> m_aspect; // the content's proportions while a background is shown
    bool m_desktop = false;
    bool m_closed = false;
    bool m_fixing_aspect = false;
    WrapDispatchQueue m_clear_queue;
};
