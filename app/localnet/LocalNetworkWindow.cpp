// The local network window (see LocalNetworkWindow.h).
#include "LocalNetworkWindow.h"

#include "Controls.h"
#include "DDImageView.h"
#include "Defaults.h"
#include "SettingsTable.h"
#include "Desktop.h"
#include "Files.h"
#include "HelpViewer.h"
#include "Logger.h"
#include "MACVendor.h"
#include "MACdataStats.h"
#include "MainThread.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "PathlarkHelper.h"
#include "Path.h"
#include "Strings.h"
#include "WindowFrame.h"
#include "ui_LocalNetwork.h"
#include "ShellSettings.h"
#include "Shell.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QEvent>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace
{
const QString kVisibleKey = QStringLiteral("LOCALNETWORK_WindowVisible");
}

LocalNetworkWindow *LocalNetworkWindow::current()
{
    return Shell::shared().openWindowAs<LocalNetworkWindow>(kVisibleKey);
}

namespace
{
const QString kSortedBy = QStringLiteral("LOCALNETWORKWINDOW_sorted_by");
const QString kShowIPName = QStringLiteral("LOCALNETWORKWINDOW_show_ip_name");
const QString kShowBcast = QStringLiteral("LOCALNETWORKWINDOW_m_show_bcast_mcast");
const QString kImagePath = QStringLiteral("LOCALNETWORKWINDOW_m_image_path");
const QString kUseDefault = QStringLiteral("LOCALNETWORKWINDOW_m_use_default_image");
const QString kVisible = QStringLiteral("LOCALNETWORK_WindowVisible");
constexpr double kListingPeriod = 10.0;
} // namespace

LocalNetworkWindow::LocalNetworkWindow(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::LocalNetwork>()),
      m_clear_queue(QStringLiteral("org.pathlark.neighbour.clear"))
{
    setAttribute(Qt::WA_DeleteOnClose);
    ui->setupUi(this);
    m_title = ui->m_title;
    m_background = ui->m_background;
    m_background->setAcceptDrops(true);
    m_background->installEventFilter(this);
    // The map lies over the background picture and fills it.
    auto *stack = new QVBoxLayout(m_background);
    stack->setContentsMargins(0, 0, 0, 0);
    m_localview = new LocalNetworkView(m_background);
    stack->addWidget(m_localview);

    // The context menu; entries 0 to 5 are enabled by position when it opens.
    m_popupmenu = new QMenu(this);
    m_ping_item = m_popupmenu->addAction(tr("Ping"), this, &LocalNetworkWindow::pingSelected);
    m_popupmenu->addSeparator();
    m_scan_item = m_popupmenu->addAction(tr("Scan Local Network"), this,
                                         &LocalNetworkWindow::localNetworkScan);
    m_clear_item = m_popupmenu->addAction(tr("Clear Neighbours"), this,
                                          &LocalNetworkWindow::localNetworkClear);
    m_remove_bg_item = m_popupmenu->addAction(tr("Remove Background Image"), this,
                                              &LocalNetworkWindow::removeBackgroundImage);
    m_show_bg_item = m_popupmenu->addAction(tr("Show Background Image in Files"), this,
                                            &LocalNetworkWindow::showInFinder);
    m_popupmenu->addSeparator();
    m_popupmenu->addAction(tr("Add Background Image…"), this,
                           &LocalNetworkWindow::addBackgroundImage);
    m_popupmenu->addAction(tr("Default Background Image"), this,
                           &LocalNetworkWindow::loadDefaultBackground);
    m_popupmenu->addSeparator();
    m_sortby = m_popupmenu->addMenu(tr("Sort By"));
    const QList<QPair<QString, int>> sorts = {
        {tr("Bytes"), LocalNetworkView::SORTED_BY_BYTES},
        {tr("Last Activity"), LocalNetworkView::SORTED_BY_ACTIVITY},
        {tr("Name"), LocalNetworkView::SORTED_BY_NAME}};
    for (const auto &[title, tag] : sorts) {
        QAction *a = m_sortby->addAction(title);
        a->setCheckable(true);
        a->setData(tag);
        connect(a, &QAction::triggered, this, [this, a] { sortLocalNetworkBy(a); });
    }
    m_show_ip_name = m_popupmenu->addAction(tr("Show Names and Addresses"), this,
                                            &LocalNetworkWindow::showIPName);
    m_show_ip_name->setCheckable(true);
    m_show_bcast_mcast = m_popupmenu->addAction(tr("Show Broadcast and Multicast"), this,
                                                &LocalNetworkWindow::showBCastMCast);
    m_show_bcast_mcast->setCheckable(true);
    m_popupmenu->addSeparator();
    m_popupmenu->addAction(tr("Local Network Help"), this, &LocalNetworkWindow::localNetworkHelp);
    QFont font = m_popupmenu->font();
    font.setPointSizeF(std::max(8.0, font.pointSizeF() - 1.0));
    m_popupmenu->setFont(font);
    connect(m_popupmenu, &QMenu::aboutToShow, this, [this] { menuWillOpen(m_popupmenu); });
    m_localview->m_context_menu = m_popupmenu;

    // What the window's load does.
    Shell::shared().setOpenWindow(kVisibleKey, this);
    WindowFrame::setAutosaveName(this, windowTitle());
    if (const ShellSettings *settings = ShellSettings::shared();
        settings != nullptr && settings->lanDiscovery()) {
        localNetworkScan();
    }
    loadPreferences();
    m_localview->m_show_ip_name = checked(m_show_ip_name);
    m_localview->m_show_bcast_mcast = checked(m_show_bcast_mcast);
    m_localview->m_owner = this;
    if (m_use_default_image) {
        loadDefaultBackground();
    } else if (!m_image_path.isEmpty()) {
        const QImage image(m_image_path);
        if (!image.isNull()) {
            showBackground(image);
            m_background->setPath(m_image_path);
            if (!backgroundImage()) {
                loadDefaultBackground();
            }
        } else {
            loadDefaultBackground(); // a picture that is gone: the default in its place
        }
    }
    setTitle(QString());
    AddListener(DESKTOP_PREFS_KEY, this);
    AddListener(LOCALNETWORK_KEY, this);
    m_timer = std::make_unique<Repeater>(QStringLiteral("org.pathlark.localnetwork"));
    m_timer->start(kListingPeriod, [] { ::neighbours(); });
}

LocalNetworkWindow::~LocalNetworkWindow()
{
    windowWillClose();
}

LocalNetworkWindow *LocalNetworkWindow::showLocalNetworkWindow()
{
    LocalNetworkWindow *w = current();
    if (w == nullptr) {
        w = new LocalNetworkWindow;
    }
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

void LocalNetworkWindow::closeEvent(QCloseEvent *event)
{
    windowWillClose();
    QMainWindow::closeEvent(event);
}

void LocalNetworkWindow::windowWillClose()
{
    if (m_closed) {
        return;
    }
    m_closed = true;
    m_localview->clear();
    m_localview->stopListening();
    if (m_timer) {
        m_timer->stop();
    }
    RemoveListener(LOCALNETWORK_KEY, this);
    RemoveListener(DESKTOP_PREFS_KEY, this);
    Shell::shared().windowClosed(kVisibleKey, this);
    savePreferences();
    // Quitting closes every window too; the application records the flag before that.
    if (!QCoreApplication::closingDown()) {
        Defaults::shared().saveBool(kVisible, false);
    }
    m_desktop = false;
}

// ---- listing ----

void LocalNetworkWindow::neighbours()
{
    ::neighbours();
}

QString LocalNetworkWindow::listenDescription() const
{
    return QStringLiteral("LocalNetworkWindow: LOCALNETWORK_KEY");
}

void LocalNetworkWindow::listenForMessage(const QString &key, const BusObject &object)
{
    if (m_closed) {
        return;
    }
    if (key == LOCALNETWORK_KEY) {
        const auto *data = std::any_cast<LocalNetworkDataPtr>(&object);
        if (data == nullptr || *data == nullptr) {
            return;
        }
        buildLocalNetwork((*data)->neighbours);
        localNetworkAsDesktop();
    } else if (key == DESKTOP_PREFS_KEY) {
        localNetworkAsDesktop();
    }
}

void LocalNetworkWindow::buildLocalNetwork(const QString &text)
{
    NeighbourDict dict;
    MacAddressDict(text, dict);
    m_localview->rebuildNeighbourDict(dict);
    m_localview->update();
    m_localview->setMouseTracking();
}

void LocalNetworkWindow::localNetworkScan()
{
    const QList<netmask_t> local = NetworkConfigMonitor::shared().devices()->getlocaladdresses();
    QStringList skipped;
    const QList<SweepRange> ranges = sweepRanges(local, &skipped);
    for (const QString &line : skipped) {
        log(line);
    }
    for (const SweepRange &r : ranges) {
        setTitle(tr("Scan ") + r.firstText + QStringLiteral(" - ") + r.lastText);
        const QPointer<LocalNetworkWindow> self(this);
        WrapDispatchQueue(QStringLiteral("org.pathlark.neighbour.scan")).async([r, self] {
            NetworkDevices::networkscan(r.first, r.last);
            main_async([self] {
                if (!self.isNull()) {
                    self->setTitle(QString());
                }
            });
        });
    }
}

void LocalNetworkWindow::localNetworkClear()
{
    MACdataStats::shared().clear();
    m_localview->clear();
    // The helper may be slow to answer: its requests wait on a queue of their own, and only
    // clearing the view comes back here.
    const QPointer<LocalNetworkWindow> self(this);
    m_clear_queue.async([self] {
        clearNeighbours();
        MACVendor::shared().clear();
        main_async([self] {
            if (!self.isNull()) {
                self->m_localview->clear();
            }
        });
    });
}

void LocalNetworkWindow::clearNeighbours()
{
    // Linux has no ndp, and "arp -d -a" deletes nothing: ip flushes each family's cache whole
    // (PERMANENT entries stay). Fixed argument vectors: nothing read from output goes back.
    (void)PathlarkHelper::shared().send(QStringLiteral("EXECUTE /usr/sbin/ip -4 neigh flush all"));
    const QString reply =
        PathlarkHelper::shared().send(QStringLiteral("EXECUTE /usr/sbin/ip -6 neigh flush all"));
    log(QStringLiteral("IPv6 neighbour ") + reply);
}

// ---- title, menu, options ----

void LocalNetworkWindow::setTitle(const QString &text)
{
    QString t = windowTitle();
    if (!text.isEmpty()) {
        t = t.isEmpty() ? QStringLiteral(": ") + text : t + QStringLiteral(": ") + text;
    }
    m_title->setText(t);
}

void LocalNetworkWindow::menuWillOpen(QMenu *menu)
{
    if (menu != m_popupmenu) {
        return;
    }
    const QList<QAction *> items = menu->actions();
    for (int i = 0; i < std::min<int>(6, int(items.size())); ++i) {
        items[i]->setEnabled(false);
    }
    const bool hasPath = m_background->droppedFilePath && !m_background->droppedFilePath->isEmpty();
    auto enable = [&](int i, bool on) {
        if (i < items.size()) {
            items[i]->setEnabled(on);
        }
    };
    enable(0, !m_localview->m_selected_host.isEmpty());
    enable(2, true);
    enable(3, true);
    enable(4, m_use_default_image || hasPath);
    enable(5, !m_use_default_image && hasPath);
}

void LocalNetworkWindow::sortLocalNetworkBy(QAction *sender)
{
    for (QAction *a : m_sortby->actions()) {
        a->setChecked(a == sender);
    }
    m_localview->m_sorted_by = sender->data().toInt();
    savePreferences();
    m_localview->update();
    m_localview->setMouseTracking();
}

void LocalNetworkWindow::showIPName()
{
    m_localview->m_show_ip_name = checked(m_show_ip_name);
    savePreferences();
    m_localview->update();
    m_localview->setMouseTracking();
}

void LocalNetworkWindow::showBCastMCast()
{
    m_localview->m_show_bcast_mcast = checked(m_show_bcast_mcast);
    savePreferences();
    m_localview->update();
    m_localview->setMouseTracking();
}

void LocalNetworkWindow::pingSelected()
{
    m_localview->pingSelected();
}

void LocalNetworkWindow::localNetworkHelp()
{
    HelpViewer::openPage(QStringLiteral("localnetwork"));
}

SettingsTable LocalNetworkWindow::settings()
{
    SettingsTable t;
    t.addField(kSortedBy, int(LocalNetworkView::SORTED_BY_BYTES), &m_localview->m_sorted_by)
        .addChecked(kShowIPName, true, m_show_ip_name)
        .addChecked(kShowBcast, true, m_show_bcast_mcast)
        .add(
            kImagePath, QString(),
            [this] { return m_background->droppedFilePath.value_or(QString()); },
            [this](const QString &path) { m_image_path = path; })
        .addField(kUseDefault, true, &m_use_default_image);
    return t;
}

void LocalNetworkWindow::loadPreferences()
{
    settings().load();
    for (QAction *a : m_sortby->actions()) {
        a->setChecked(a->data().toInt() == m_localview->m_sorted_by);
    }
}

void LocalNetworkWindow::savePreferences()
{
    settings().save();
}

// ---- background ----

void LocalNetworkWindow::showBackground(const QImage &image)
{
    m_bg_image = image;
    if (image.isNull()) {
        m_background->clear();
    } else {
        m_background->setPixmap(QPixmap::fromImage(image));
    }
}

bool LocalNetworkWindow::backgroundImage()
{
    if (m_bg_image.isNull() || m_bg_image.height() == 0) {
        return false;
    }
    // Qt windows have no aspect lock: the content takes the picture's proportions keeping its
    // width and the window's top-left corner, and resizeEvent corrects later resizes.
    m_aspect = QSizeF(m_bg_image.size());
    keepAspect();
    m_image_path = m_background->droppedFilePath.value_or(QString());
    savePreferences();
    m_localview->update();
    m_localview->setMouseTracking();
    scaleBackgroundForView();
    return true;
}

void LocalNetworkWindow::keepAspect()
{
    // Only a shown window has laid out its content; the resize that comes with the showing fits
    // a hidden one.
    if (!m_aspect || m_aspect->height() <= 0 || m_fixing_aspect || !isVisible()) {
        return;
    }
    if (QLayout *l = centralWidget()->layout()) {
        l->activate();
    }
    const int cw = m_background->width();
    const int target = int(std::lround(cw * m_aspect->height() / m_aspect->width()));
    const int delta = target - m_background->height();
    if (std::abs(delta) <= 1) {
        return;
    }
    m_fixing_aspect = true;
    const QPoint topLeft = pos();
    resize(width(), height() + delta);
    move(topLeft);
    if (QLayout *l = centralWidget()->layout()) {
        l->activate();
    }
    m_fixing_aspect = false;
}

void LocalNetworkWindow::scaleBackgroundForView()
{
    if (m_bg_image.isNull() || m_localview->width() <= 0 || m_localview->height() <= 0) {
        m_localview->m_background.reset();
        return;
    }
    m_localview->m_background = m_bg_image.scaled(m_localview->size(), Qt::IgnoreAspectRatio,
                                                  Qt::SmoothTransformation);
}

void LocalNetworkWindow::resizeEvent(QResizeEvent *event)
{
    QMainWindow::resizeEvent(event);
    windowDidResize();
}

void LocalNetworkWindow::windowDidResize()
{
    if (m_aspect && !m_fixing_aspect) {
        // A user's resize: back to the picture's proportions once the resize has settled.
        QTimer::singleShot(0, this, [this] {
            keepAspect();
            scaleBackgroundForView();
            m_localview->update();
        });
    }
    m_localview->update();
    m_localview->setMouseTracking();
    scaleBackgroundForView();
}

void LocalNetworkWindow::loadDefaultBackground()
{
    const auto path = Path::resource(QStringLiteral("default-background"), QStringLiteral("png"));
    const QImage image = path ? QImage(*path) : QImage();
    if (image.isNull()) {
        return;
    }
    showBackground(image);
    m_background->droppedFilePath = QString();
    (void)backgroundImage();
    m_use_default_image = true;
    savePreferences();
}

void LocalNetworkWindow::addBackgroundImage()
{
    if (m_background->open()) {
        showBackground(QImage(m_background->droppedFilePath.value_or(QString())));
        if (backgroundImage()) {
            m_use_default_image = false;
            savePreferences();
        }
    }
}

void LocalNetworkWindow::dragdropImage()
{
    const QImage image(m_background->droppedFilePath.value_or(QString()));
    if (image.isNull()) {
        return;
    }
    showBackground(image);
    if (backgroundImage()) {
        m_use_default_image = false;
        savePreferences();
    }
}

bool LocalNetworkWindow::eventFilter(QObject *watched, QEvent *event)
{
    // The image view takes the dropped file's path; the picture is loaded once it has.
    if (watched == m_background && event->type() == QEvent::Drop) {
        QTimer::singleShot(0, this, &LocalNetworkWindow::dragdropImage);
    }
    return QMainWindow::eventFilter(watched, event);
}

void LocalNetworkWindow::removeBackgroundImage()
{
    showBackground(QImage());
    m_background->droppedFilePath = QString();
    m_image_path.clear();
    m_use_default_image = false;
    m_aspect.reset(); // the proportions are free again; the size stays
    savePreferences();
    m_localview->update();
    m_localview->setMouseTracking();
    m_localview->m_background.reset();
}

void LocalNetworkWindow::showInFinder()
{
    if (m_use_default_image || !m_background->droppedFilePath ||
        m_background->droppedFilePath->isEmpty()) {
        return;
    }
    showinfinder(*m_background->droppedFilePath);
}

// ---- desktop picture ----

void LocalNetworkWindow::localNetworkAsDesktop()
{
    const ShellSettings *settings = ShellSettings::shared();
    if (settings == nullptr) {
        return;
    }
    if (settings->desktopProvider() != ShellSettings::kProviderLocalNetwork) {
        m_desktop = false;
        return;
    }
    m_desktop = true;
    Desktop::shared().setFill(static_cast<Desktop::FillStyle>(settings->desktopFillStyle()),
                              settings->desktopFillColour());
    // The background widget holds the map: one picture of both, the map on top.
    Desktop::shared().setDesktopView(m_background);
}
