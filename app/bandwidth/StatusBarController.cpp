// The tray item.
#include "StatusBarController.h"

#include "BandwidthCollector.h"
#include "BandwidthControls.h"
#include "BandwidthSettings.h"
#include "CacheDNS.h"
#include "SettingsTable.h"
#include "MainThread.h"
#include "Path.h"
#include "SettingsSnapshot.h"
#include "Shell.h"
#include "ShellSettings.h"
#include "StatusBarGraph.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "nadr_if.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QWidgetAction>

#include <algorithm>
#include <thread>

QPointer<StatusBarController> StatusBarController::shared;

namespace
{
// The item the General pane asked for, until it asks for it to go.
QPointer<StatusBarController> g_item;
} // namespace

void StatusBarController::showItem(int type)
{
    hideItem();
    g_item = new StatusBarController;
    g_item->m_display_type = displayType(std::clamp(type, 0, 2));
    g_item->show();
}

void StatusBarController::hideItem()
{
    if (!g_item)
        return;
    if (shared) {
        g_item->hide();
        g_item->m_graph.reset();
        shared = nullptr;
    }
    // Later: the item may be replaced from its own menu, whose action is still running.
    g_item->deleteLater();
    g_item = nullptr;
}

void StatusBarController::destroyItem()
{
    delete g_item.data();
}

StatusBarController *StatusBarController::item()
{
    return g_item.data();
}

namespace
{
const QString &IN()
{
    static const QString s = QObject::tr("In: ");
    return s;
}
const QString &OUT()
{
    static const QString s = QObject::tr("Out: ");
    return s;
}
const QString &KBPS()
{
    static const QString s = QObject::tr("Kbps");
    return s;
}
const QString &PPS()
{
    static const QString s = QObject::tr("pps");
    return s;
}

// A rate short enough for a line of the icon: 999, 12k, 340k, 3M, 12G.
QString compact(int64_t v)
{
    if (v < 1000)
        return QString::number(v);
    if (v < 1000000)
        return QString::number((v + 500) / 1000) + QLatin1Char('k');
    if (v < 1000000000)
        return QString::number((v + 500000) / 1000000) + QLatin1Char('M');
    return QString::number((v + 500000000) / 1000000000) + QLatin1Char('G');
}
} // namespace

StatusBarController::StatusBarController()
{
    buildMenu();
    m_settings_view = BandwidthSettings::pane();
    shared = this;
    loadDefaults();
    smoothingMenuCreate();
    setupDesktop();
    setupStatusType();
}

StatusBarController::~StatusBarController()
{
    if (m_timer)
        m_timer->stop();
    delete statusBarItem;
}

void StatusBarController::buildMenu()
{
    statusMenu = std::make_unique<QMenu>();
    auto *info = new QWidgetAction(statusMenu.get());
    auto *label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setContentsMargins(12, 4, 12, 4);
    label->setEnabled(false);
    info->setDefaultWidget(label);
    statusMenu->addAction(info);
    m_info_item = info;
    m_info_separator = statusMenu->addSeparator();

    m_interfaces_menu = statusMenu->addMenu(tr("Interface"))->menuAction();
    m_smoothing_menu = statusMenu->addMenu(tr("Smoothing (seconds)"))->menuAction();
    m_statustype = statusMenu->addMenu(tr("Display"));
    for (const QString &title : {tr("Icon"), tr("Bandwidth"), tr("Graph")}) {
        QAction *a = m_statustype->addAction(title);
        a->setCheckable(true);
        connect(a, &QAction::triggered, this, [this, a] { chooseStatusType(a); });
    }
    m_desktop = statusMenu->addMenu(tr("Desktop Picture"));
    const ShellSettings *settings = ShellSettings::shared();
    for (const ShellSettings::Choice &choice :
         settings != nullptr ? settings->desktopChoices() : QList<ShellSettings::Choice>()) {
        QAction *a = m_desktop->addAction(choice.text);
        a->setCheckable(true);
        connect(a, &QAction::triggered, this, [this, a] { chooseDesktop(a); });
    }
    enableDesktopItems();
    statusMenu->addSeparator();
    m_show_kbits = statusMenu->addAction(tr("Kilobits per Second"));
    m_show_kbits->setCheckable(true);
    connect(m_show_kbits, &QAction::triggered, this, &StatusBarController::displayKbps);
    m_show_packets = statusMenu->addAction(tr("Packets per Second"));
    m_show_packets->setCheckable(true);
    connect(m_show_packets, &QAction::triggered, this, &StatusBarController::displayPackets);
    statusMenu->addSeparator();
    statusMenu->addAction(tr("Bring to Front"), this, &StatusBarController::bringToFront);
    statusMenu->addAction(tr("Hide"), this, &StatusBarController::hideApplication);
    statusMenu->addSeparator();
    statusMenu->addAction(tr("Flush DNS"), this, &StatusBarController::flushDNS);
    statusMenu->addSeparator();
    statusMenu->addAction(tr("Quit Pathlark"), this, &StatusBarController::quitClicked);
    connect(statusMenu.get(), &QMenu::aboutToShow, this, &StatusBarController::menuNeedsUpdate);
}

SettingsTable StatusBarController::settings()
{
    SettingsTable t;
    t.add(
         QStringLiteral("MENUBAR_kbits"), true, [this] { return m_show_kbits->isChecked(); },
         [this](bool kbits) {
             m_show_kbits->setChecked(kbits);
             m_show_packets->setChecked(!kbits);
         })
        .add(
            QStringLiteral("MENUBAR_interface"), QString(), [this] { return m_interface; },
            [this](const QString &name) {
                // An empty name was stored by a start that found no interface yet: it is not a
                // choice.
                m_interface = name.isEmpty()
                                  ? NetworkConfigMonitor::shared().devices()->preferredDevice()
                                  : name;
            })
        .addField(QStringLiteral("MENUBAR_smoothing_interval"), 10, &m_interval);
    return t;
}

void StatusBarController::loadDefaults()
{
    settings().load();
}

void StatusBarController::saveDefaults()
{
    settings().save();
}

void StatusBarController::smoothingMenuCreate()
{
    QMenu *menu = m_smoothing_menu ? m_smoothing_menu->menu() : nullptr;
    if (menu == nullptr)
        return;
    menu->clear();
    for (int value : m_intervals) {
        QAction *a = menu->addAction(QString::number(value));
        a->setCheckable(true);
        a->setChecked(value == m_interval);
        connect(a, &QAction::triggered, this, [this, a] { selectInterval(a); });
    }
}

QAction *StatusBarController::findCheckedInterval() const
{
    QMenu *menu = m_smoothing_menu ? m_smoothing_menu->menu() : nullptr;
    if (menu == nullptr || !m_intervals.contains(m_interval))
        return nullptr;
    for (QAction *a : menu->actions())
        if (a->text() == QString::number(m_interval))
            return a;
    return nullptr;
}

void StatusBarController::setupStatusType()
{
    const int selected = SettingsSnapshot::current()->menubarDisplay;
    const QList<QAction *> items = m_statustype->actions();
    for (int i = 0; i < items.size(); ++i)
        items[i]->setChecked(i == selected);
}

void StatusBarController::setupDesktop()
{
    const ShellSettings *settings = ShellSettings::shared();
    const int index = (settings != nullptr ? settings->desktopProvider()
                                           : ShellSettings::kProviderDefault) -
                      ShellSettings::kProviderDefault;
    const QList<QAction *> items = m_desktop->actions();
    for (int i = 0; i < items.size(); ++i)
        items[i]->setChecked(i == index);
}

QSize StatusBarController::iconSize() const
{
    if (statusBarItem != nullptr) {
        const QSize embedded = statusBarItem->geometry().size();
        if (embedded.width() > 0 && embedded.height() > 0)
            return embedded;
    }
    return {22, 22};
}

void StatusBarController::show()
{
    if (statusBarItem == nullptr) {
        statusBarItem = new QSystemTrayIcon(this);
        // A left click opens the same menu as the context click.
        connect(statusBarItem, &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    if (reason == QSystemTrayIcon::Trigger && statusMenu)
                        statusMenu->popup(QCursor::pos());
                });
    }
    switch (m_display_type) {
    case DISPLAY_ICON: {
        // Our own symbol in the text colour (trays do not tint template images).
        QPixmap pixmap(iconSize());
        pixmap.fill(Qt::transparent);
        if (const auto svg =
                Path::resource(QStringLiteral("icons/menubar"), QStringLiteral("svg"))) {
            QPainter p(&pixmap);
            QIcon(*svg).paint(&p, pixmap.rect());
            p.setCompositionMode(QPainter::CompositionMode_SourceIn);
            p.fillRect(pixmap.rect(), QApplication::palette().color(QPalette::WindowText));
        }
        statusBarItem->setIcon(QIcon(pixmap));
        statusBarItem->setToolTip(QStringLiteral("Pathlark"));
        break;
    }
    case DISPLAY_BANDWIDTH:
        setButtonContent(0, 0);
        break;
    case DISPLAY_GRAPH:
        m_graph = std::make_unique<StatusBarGraph>();
        setButtonContent(0, 0);
        break;
    }
    // The display menu marks the type shown (the pane's published choice may still be on its way).
    const QList<QAction *> types = m_statustype->actions();
    for (int i = 0; i < types.size(); ++i)
        types[i]->setChecked(i == int(m_display_type));
    if (statusMenu)
        statusBarItem->setContextMenu(statusMenu.get());
    statusBarItem->show();
    if (m_timer) {
        m_timer->stop();
        m_timer.reset();
    }
    if (m_display_type != DISPLAY_ICON) {
        m_timer = std::make_unique<Repeater>(QStringLiteral("menubar.update"));
        // The pass only hands over: the update's fields, the menu and the icon live on the GUI
        // thread, where the menu's actions reset them too.
        m_timer->start(SAMPLE_INTERVAL, [this] {
            QMetaObject::invokeMethod(this, [this] { menubarUpdate(); }, Qt::QueuedConnection);
        });
    }
    m_rates.reset();
}

void StatusBarController::hide()
{
    if (m_timer) {
        m_timer->stop();
        m_timer.reset();
    }
    if (statusBarItem != nullptr) {
        statusBarItem->hide();
        statusBarItem->deleteLater();
        statusBarItem = nullptr;
    }
    m_rates.reset();
}

QString StatusBarController::rateLines(int64_t in, int64_t out) const
{
    const QString unit = m_show_kbits->isChecked() ? KBPS() : PPS();
    return IN() + QString::number(in) + QLatin1Char(' ') + unit + QLatin1Char('\n') + OUT() +
           QString::number(out) + QLatin1Char(' ') + unit;
}

void StatusBarController::setButtonContent(int64_t in, int64_t out)
{
    if (statusBarItem == nullptr)
        return;
    switch (m_display_type) {
    case DISPLAY_BANDWIDTH: {
        // Both numbers in the icon, one above the other; the whole lines in the tooltip.
        const QSize size = iconSize();
        QPixmap pixmap(size);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        QFont font = QApplication::font();
        font.setBold(true);
        const QString inText = compact(in);
        const QString outText = compact(out);
        // As large as two lines allow, and narrow enough for the wider number.
        for (int px = std::max(6, size.height() / 2 - 1); px >= 6; --px) {
            font.setPixelSize(px);
            const QFontMetrics m(font);
            if (std::max(m.horizontalAdvance(inText), m.horizontalAdvance(outText)) <=
                size.width())
                break;
        }
        p.setFont(font);
        p.setPen(QApplication::palette().color(QPalette::WindowText));
        const QRect top(0, 0, size.width(), size.height() / 2);
        const QRect bottom(0, size.height() / 2, size.width(), size.height() - size.height() / 2);
        p.drawText(top, Qt::AlignRight | Qt::AlignVCenter, inText);
        p.drawText(bottom, Qt::AlignRight | Qt::AlignVCenter, outText);
        p.end();
        statusBarItem->setIcon(QIcon(pixmap));
        statusBarItem->setToolTip(rateLines(in, out));
        break;
    }
    case DISPLAY_GRAPH:
        statusBarItem->setIcon(QIcon(QPixmap::fromImage(makeGraph(in, out))));
        statusBarItem->setToolTip(rateLines(in, out));
        break;
    case DISPLAY_ICON:
        break;
    }
}

QImage StatusBarController::makeGraph(int64_t in, int64_t out)
{
    if (!m_graph)
        m_graph = std::make_unique<StatusBarGraph>();
    m_graph->m_use_kbps = m_show_kbits->isChecked();
    m_graph->m_in = in;
    m_graph->m_out = out;
    if (m_settings_view) {
        if (m_graph->m_use_kbps) {
            // -1 (unknown) and 0 (none reported) both give an unknown speed.
            m_graph->m_speed = linkspeed(m_interface.toUtf8().constData()) / 1000;
            m_graph->m_color_in = m_settings_view->m_color_in_bps->color();
            m_graph->m_color_out = m_settings_view->m_color_out_bps->color();
        } else {
            m_graph->m_color_in = m_settings_view->m_color_in_pps->color();
            m_graph->m_color_out = m_settings_view->m_color_out_pps->color();
        }
    }
    return m_graph->render(iconSize(), QApplication::palette());
}

void StatusBarController::fillInterfaces(const QStringList &names)
{
    QMenu *menu = m_interfaces_menu ? m_interfaces_menu->menu() : nullptr;
    if (menu == nullptr)
        return;
    m_listed_interfaces = names;
    menu->clear();
    for (const QString &name : names) {
        QAction *a = menu->addAction(name);
        a->setCheckable(true);
        a->setChecked(name == m_interface);
        connect(a, &QAction::triggered, this, [this, a] { selectInterface(a); });
    }
}

void StatusBarController::menubarUpdate()
{
    QStringList names = BandwidthCollector::shared().interfaceNames();
    std::sort(names.begin(), names.end());
    // While the menu is open the list changes only with the names, never under the pointer.
    if (statusMenu && statusMenu->isVisible() && names != m_listed_interfaces)
        fillInterfaces(names);
    // With no interface at start, the default route's is taken once there is one.
    if (m_interface.isEmpty())
        m_interface = NetworkConfigMonitor::shared().devices()->preferredDevice();
    const auto sample = BandwidthCollector::shared().lastStats(m_interface);
    if (!sample)
        return;
    if (const auto shown = m_rates.update(*sample, m_interval, m_show_kbits->isChecked()))
        setButtonContent(shown->first, shown->second);
}

void StatusBarController::enableDesktopItems()
{
    // The items follow the pane's buttons (all off where no desktop picture can be set).
    const ShellSettings *settings = ShellSettings::shared();
    const QList<ShellSettings::Choice> choices =
        settings != nullptr ? settings->desktopChoices() : QList<ShellSettings::Choice>();
    const QList<QAction *> items = m_desktop->actions();
    for (int i = 0; i < items.size() && i < choices.size(); ++i)
        items[i]->setEnabled(choices[i].enabled);
}

void StatusBarController::menuNeedsUpdate()
{
    enableDesktopItems();
    QStringList names = BandwidthCollector::shared().interfaceNames();
    std::sort(names.begin(), names.end());
    fillInterfaces(names);
    if (!m_info_item || !m_info_separator)
        return;
    auto *label =
        qobject_cast<QLabel *>(static_cast<QWidgetAction *>(m_info_item.data())->defaultWidget());
    m_info_item->setVisible(false);
    m_info_separator->setVisible(false);
    // The menu lays out only visible actions, so the label of a hidden line would stay where it
    // was, drawn over the first items: it is hidden with its line.
    if (label != nullptr)
        label->setVisible(false);
    const bool option = QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier;
    if (!option || m_display_type != DISPLAY_GRAPH)
        return;
    QString text = tr("Interface") + QStringLiteral(": ") + m_interface + QLatin1Char('\n');
    if (m_show_kbits->isChecked())
        text += tr("Link Speed") + QStringLiteral(": ") +
                QString::number(std::max<int64_t>(0, linkspeed(m_interface.toUtf8().constData())) /
                                1000) +
                QLatin1Char(' ') + KBPS() + QLatin1Char('\n');
    else
        text += tr("Max packets/sec") + QStringLiteral(": 100000 ") + PPS() + QLatin1Char('\n');
    text += tr("Tick Interval Multiplier") + QStringLiteral(": 10");
    if (label != nullptr)
        label->setText(text);
    m_info_item->setEnabled(false);
    m_info_item->setVisible(true);
    m_info_separator->setVisible(true);
}

void StatusBarController::displayKbps()
{
    m_show_kbits->setChecked(true);
    m_show_packets->setChecked(false);
    m_rates.m_in_rate = m_rates.m_out_rate = 0;
    saveDefaults();
}

void StatusBarController::displayPackets()
{
    m_show_packets->setChecked(true);
    m_show_kbits->setChecked(false);
    m_rates.m_in_rate = m_rates.m_out_rate = 0;
    saveDefaults();
}

void StatusBarController::bringToFront()
{
    for (const QPointer<QWidget> &w : std::as_const(m_hidden_windows))
        if (w)
            w->show();
    m_hidden_windows.clear();
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->isWindow() && !(w->windowFlags() & Qt::Popup)) {
            w->raise();
            w->activateWindow();
        }
}

void StatusBarController::hideApplication()
{
    // X11 has no hiding of a whole application: the visible windows go, and come back with
    // Bring to Front.
    for (QWidget *w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->isWindow() && !(w->windowFlags() & Qt::Popup)) {
            m_hidden_windows.append(w);
            w->hide();
        }
}

void StatusBarController::flushDNS()
{
    // The helper may take up to 30 s: off the GUI thread, and its outcome is always shown.
    QPointer<StatusBarController> self = this;
    CacheDNS::shared().flushAll([self](const CacheDNS::FlushResult &r) {
        const QString message = r.cacheText() + QLatin1Char(' ') + r.systemText();
        main_async([self, message] {
            if (!self)
                return;
            self->m_flush_message = message;
            if (self->statusBarItem != nullptr)
                self->statusBarItem->showMessage(tr("Flush DNS"), message);
        });
    });
}

void StatusBarController::quitClicked()
{
    Shell::shared().quitApplication();
}

void StatusBarController::chooseStatusType(QAction *sender)
{
    const QList<QAction *> items = m_statustype->actions();
    int chosen = -1;
    for (int i = 0; i < items.size(); ++i) {
        items[i]->setChecked(items[i] == sender);
        if (items[i] == sender)
            chosen = i;
    }
    if (chosen < 0 || chosen > 2)
        return;
    m_display_type = displayType(chosen);
    // The general pane replaces this controller by one of the new type; this one is deleted
    // once the action has returned.
    if (ShellSettings *settings = ShellSettings::shared())
        settings->setMenubarDisplay(chosen);
}

void StatusBarController::chooseDesktop(QAction *sender)
{
    const QList<QAction *> items = m_desktop->actions();
    ShellSettings *settings = ShellSettings::shared();
    for (int i = 0; i < items.size(); ++i) {
        items[i]->setChecked(items[i] == sender);
        if (items[i] == sender && settings != nullptr)
            settings->chooseDesktopProvider(ShellSettings::kProviderDefault + i);
    }
    saveDefaults();
}

void StatusBarController::selectInterface(QAction *sender)
{
    if (sender->text() != m_interface) {
        m_rates.reset();
        m_interface = sender->text();
        saveDefaults();
    }
    if (QMenu *menu = m_interfaces_menu ? m_interfaces_menu->menu() : nullptr)
        for (QAction *a : menu->actions())
            a->setChecked(a == sender);
}

void StatusBarController::selectInterval(QAction *sender)
{
    if (QAction *checked = findCheckedInterval())
        checked->setChecked(false);
    bool ok = false;
    const int value = sender->text().toInt(&ok);
    if (!ok) {
        sender->setChecked(false);
        return;
    }
    if (value != m_interval) {
        m_rates.m_in_rate = m_rates.m_out_rate = 0;
        m_interval = value;
        saveDefaults();
    }
    sender->setChecked(true);
}
