// The Wi-Fi monitor window and its RF monitor pane. Everything here runs on the GUI thread: the
// repeater's passes only hand each tick over to it.
#include "WiFiMonitor.h"
#include "ui_WiFiMonitor.h"

#include "BoundedOutputView.h"
#include "Colours.h"
#include "Constants.h"
#include "Defaults.h"
#include "SettingsTable.h"
#include "WindowFrame.h"
#include "Logger.h"
#include "MACAddress.h"
#include "MACVendor.h"
#include "MainThread.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "TextView.h"
#include "WiFi.h"
#include "HelpViewer.h"
#include "ShellSettings.h"
#include "Shell.h"

#include <QActionGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextOption>

#include <algorithm>
#include <csignal>
#include <pwd.h>
#include <unistd.h>

WiFiMonitor *WiFiMonitor::current()
{
    return Shell::shared().openWindowAs<WiFiMonitor>(QStringLiteral("WIFIMONITOR_WindowVisible"));
}

namespace
{
const QString kShowIPv4 = QStringLiteral("WIFIMONITOR_show_ipv4");
const QString kShowIPv6 = QStringLiteral("WIFIMONITOR_show_ipv6");
const QString kShowLinkLocal = QStringLiteral("WIFIMONITOR_show_link_local");
const QString kRunRFMon = QStringLiteral("WIFIMONITOR_run_rfmon");
const QString kSortKey = QStringLiteral("WIFIMONITOR_sort_key");
const QString kSortAscending = QStringLiteral("WIFIMONITOR_sort_ascending");
const QString kUpdateFreq = QStringLiteral("WIFIMONITOR_update_freq");
const QString kTableState = QStringLiteral("WiFi-Table");
const QString kVertSplit = QStringLiteral("WIFIMONITOR_vert_split");
const QString kHorizSplit = QStringLiteral("WIFIMONITOR_horiz_split");
const QString kVisible = QStringLiteral("WIFIMONITOR_WindowVisible");

// A capture that ends sooner than this after its start counts as a quick end.
constexpr auto kQuickEnd = std::chrono::milliseconds(1500);
constexpr int kQuickEndsBeforeGivingUp = 3;

QString userName()
{
    if (const passwd *pw = getpwuid(getuid()); pw != nullptr && pw->pw_name != nullptr)
        return QString::fromLocal8Bit(pw->pw_name);
    return QStringLiteral("nobody");
}

QString dashIfUnknown(bool known, int value)
{
    return known ? QString::number(value) : QStringLiteral("-");
}
} // namespace

// ---- the networks table ----

const QStringList WiFiNetworksModel::kColumnKeys = {
    QStringLiteral("ssid"),    QStringLiteral("bssid"), QStringLiteral("vendor"),
    QStringLiteral("band"),    QStringLiteral("channel"), QStringLiteral("rssi"),
    QStringLiteral("noise"),   QStringLiteral("beacon"), QStringLiteral("country"),
    QStringLiteral("modes"),   QStringLiteral("security")};
const QStringList WiFiNetworksModel::kTextKeys = {
    QStringLiteral("band"),  QStringLiteral("bssid"), QStringLiteral("country"),
    QStringLiteral("modes"), QStringLiteral("security"), QStringLiteral("ssid"),
    QStringLiteral("vendor")};
const QStringList WiFiNetworksModel::kNumericKeys = {
    QStringLiteral("beacon"), QStringLiteral("channel"), QStringLiteral("noise"),
    QStringLiteral("rssi")};

int WiFiNetworksModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

int WiFiNetworksModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(kColumnKeys.size());
}

QVariant WiFiNetworksModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_rows.size() || index.column() >= kColumnKeys.size())
        return {};
    const Row &row = m_rows.at(index.row());
    const QString &key = kColumnKeys.at(index.column());
    switch (role) {
    case Qt::DisplayRole:
        return row.value(key);
    case Qt::FontRole:
        return row.value(QStringLiteral("bssid")) == m_default_bssid && !m_default_bssid.isEmpty()
                   ? smallSystemBoldFont()
                   : smallSystemFont();
    case Qt::TextAlignmentRole:
        if (kNumericKeys.contains(key))
            return QVariant::fromValue(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    default:
        return {};
    }
}

QVariant WiFiNetworksModel::headerData(int section, Qt::Orientation o, int role) const
{
    if (o != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
        section >= kColumnKeys.size())
        return {};
    static const QStringList titles = {tr("SSID"),    tr("BSSID"),   tr("Vendor"), tr("Band"),
                                       tr("Channel"), tr("RSSI"),    tr("Noise"),  tr("Beacon"),
                                       tr("Country"), tr("Modes"),   tr("Security")};
    return titles.at(section);
}

void WiFiNetworksModel::setRows(QList<Row> rows, const QString &defaultBssid)
{
    beginResetModel();
    m_rows = std::move(rows);
    m_default_bssid = defaultBssid;
    endResetModel();
}

void WiFiNetworksModel::sortRows(QList<Row> &rows, const QString &key, bool ascending)
{
    if (kNumericKeys.contains(key)) {
        std::stable_sort(rows.begin(), rows.end(), [&](const Row &a, const Row &b) {
            const qlonglong x = a.value(key).toLongLong(), y = b.value(key).toLongLong();
            return ascending ? x < y : y < x;
        });
        return;
    }
    std::stable_sort(rows.begin(), rows.end(), [&](const Row &a, const Row &b) {
        const QString x = a.value(key).toLower(), y = b.value(key).toLower();
        return ascending ? x < y : y < x;
    });
}

// ---- the RF monitor's task observer ----

class WiFiMonitor::RFDelegate final : public PrivilegedTaskDelegate
{
public:
    explicit RFDelegate(WiFiMonitor *w) : m_window(w) {}
    // Called on the task's thread: only queue the stop on the GUI thread.
    void willTerminate(PrivilegedTask &, int32_t) override
    {
        QPointer<WiFiMonitor> w = m_window;
        main_async([w] {
            if (!w.isNull())
                w->rfmonEnded();
        });
    }
    void hasTerminated(PrivilegedTask &, int32_t) override {}

private:
    QPointer<WiFiMonitor> m_window;
};

// ---- the window ----

WiFiMonitor::WiFiMonitor(QWidget *parent)
    : QMainWindow(parent), ui(new Ui::WiFiMonitor), m_poll(QStringLiteral("org.pathlark.wifi.poll"))
{
    setAttribute(Qt::WA_DeleteOnClose);
    ui->setupUi(this);
    m_capture_program = TCPDUMP;
    m_capture_arguments = &WiFiMonitor::rfmonArguments;
    setupTextView(ui->m_interface);
    setupRFView(ui->m_rfmon);

    m_model = new WiFiNetworksModel(this);
    ui->m_table->setModel(m_model);
    ui->m_table->verticalHeader()->hide();
    ui->m_table->verticalHeader()->setDefaultSectionSize(QFontMetrics(smallSystemFont()).height() + 6);
    QHeaderView *header = ui->m_table->horizontalHeader();
    header->setSectionsMovable(true);
    header->setSectionsClickable(true);
    header->setSortIndicatorShown(true);
    header->setStretchLastSection(true);
    connect(header, &QHeaderView::sectionClicked, this, [this](int section) {
        if (section < 0 || section >= WiFiNetworksModel::kColumnKeys.size())
            return;
        const QString key = WiFiNetworksModel::kColumnKeys.at(section);
        // A click on the sorted column turns its direction; another column sorts ascending.
        UpdateSortKey(key, key == m_sort_key ? !m_sort_ascending : true);
        sortTable();
    });

    m_update_frequency = new QMenu(this);
    auto *group = new QActionGroup(this);
    const QStringList titles = {tr("Every Second"), tr("Every 2 Seconds"), tr("Every 5 Seconds")};
    for (int i = 0; i < titles.size(); ++i) {
        QAction *a = m_update_frequency->addAction(titles.at(i));
        a->setCheckable(true);
        group->addAction(a);
        connect(a, &QAction::triggered, this, [this, i] { checkUpdateFreq(i); });
    }
    ui->m_frequency_button->setMenu(m_update_frequency);

    Shell::shared().setOpenWindow(QStringLiteral("WIFIMONITOR_WindowVisible"), this);
    m_title = windowTitle();
    WindowFrame::setAutosaveName(this, m_title);
    // First opening: a narrow interface panel beside the table, a short RF pane below.
    if (!ui->m_vert_split->restoreState(Defaults::shared().loadData(kVertSplit, {})))
        ui->m_vert_split->setSizes({470, 210});
    if (!ui->m_horiz_split->restoreState(Defaults::shared().loadData(kHorizSplit, {})))
        ui->m_horiz_split->setSizes({300, 800});
    m_fit_columns = !header->restoreState(Defaults::shared().loadData(kTableState, {}));
    ui->m_vert_split->setCollapsible(0, false);
    ui->m_scan_progress->hide();

    connect(ui->m_start_stop, &QPushButton::clicked, this, &WiFiMonitor::start);
    connect(ui->m_header_start, &QToolButton::clicked, this, &WiFiMonitor::start);
    connect(ui->m_header_stop, &QToolButton::clicked, this, &WiFiMonitor::stop);
    connect(ui->m_scan, &QPushButton::clicked, this, &WiFiMonitor::scan);
    connect(ui->m_clear, &QPushButton::clicked, this, &WiFiMonitor::clear);
    connect(ui->m_help, &QToolButton::clicked, this, &WiFiMonitor::help);
    connect(ui->m_header_show_rfmon, &QToolButton::clicked, this, &WiFiMonitor::showRFMonitor);
    connect(ui->m_show_ipv4, &QCheckBox::clicked, this, [this] {
        enableControls();
        saveDefaults();
    });
    connect(ui->m_show_ipv6, &QCheckBox::clicked, this, [this] {
        enableControls();
        saveDefaults();
    });
    connect(ui->m_show_link_local, &QCheckBox::clicked, this, [this] { saveDefaults(); });
    connect(ui->m_run_rfmon, &QCheckBox::clicked, this, [this] {
        // A change of the box gives a capture that kept ending another chance.
        m_rfmon_given_up = false;
        m_rfmon_quick_ends = 0;
        saveDefaults();
    });

    loadDefaults();
    const std::vector<WiFiInterface> interfaces = WiFi::shared().interfaceData();
    noteRadios(interfaces);
    enableControls();
    UpdateSortKey(m_sort_key, m_sort_ascending);
    sortTable();
    ui->m_header_show_rfmon->setText(ui->m_vert_split->sizes().value(1) == 0 ? tr("Show RF Pane")
                                                                              : tr("Hide RF Pane"));
    Defaults::shared().saveBool(kVisible, true);
    // Resuming wants something to monitor: without a Wi-Fi interface the window opens idle,
    // Start enabled, and a press of it waits for one.
    if (const ShellSettings *settings = ShellSettings::shared();
        settings != nullptr && settings->resumeMonitors() && !interfaces.empty())
        start();
}

WiFiMonitor::~WiFiMonitor()
{
    m_poll.stop();
    if (m_priv_task) {
        auto task = std::move(m_priv_task);
        task->terminateAsync(SIGINT); // the task ends on its own queue
    }
    delete ui;
}

WiFiMonitor *WiFiMonitor::showWiFiMonitor()
{
    WiFiMonitor *w = current();
    if (w == nullptr)
        w = new WiFiMonitor;
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

void WiFiMonitor::closeEvent(QCloseEvent *event)
{
    if (!m_closed) {
        m_closed = true;
        stop();
        // The settings, the layout and the closed flag rewrite the file once.
        Defaults &d = Defaults::shared();
        const Defaults::Batch once(d);
        saveDefaults();
        d.saveData(kTableState, ui->m_table->horizontalHeader()->saveState());
        d.saveData(kVertSplit, ui->m_vert_split->saveState());
        d.saveData(kHorizSplit, ui->m_horiz_split->saveState());
        // Quitting closes every window too; the application records the flag before that.
        if (!QCoreApplication::closingDown())
            d.saveBool(kVisible, false);
        Shell::shared().windowClosed(QStringLiteral("WIFIMONITOR_WindowVisible"), this);
    }
    QMainWindow::closeEvent(event);
}

SettingsTable WiFiMonitor::settings()
{
    SettingsTable t;
    t.addChecked(kShowIPv4, true, ui->m_show_ipv4)
        .addChecked(kShowIPv6, true, ui->m_show_ipv6)
        .addChecked(kShowLinkLocal, true, ui->m_show_link_local)
        .addChecked(kRunRFMon, false, ui->m_run_rfmon)
        .add(
            kSortKey, QStringLiteral("ssid"), [this] { return m_sort_key; },
            [this](const QString &key) {
                // A stored key of no column sorts by name.
                m_sort_key =
                    WiFiNetworksModel::kColumnKeys.contains(key) ? key : QStringLiteral("ssid");
            })
        .addField(kSortAscending, true, &m_sort_ascending)
        .add(
            kUpdateFreq, qint64(MENU_FREQ_NORMAL), [this] { return qint64(checkedFrequency()); },
            [this](qint64 freq) {
                const QList<QAction *> items = m_update_frequency->actions();
                const int checked =
                    freq >= 0 && freq < items.size() ? static_cast<int>(freq) : MENU_FREQ_NORMAL;
                for (int i = 0; i < items.size(); ++i)
                    items.at(i)->setChecked(i == checked);
                m_poll.set_interval(intervalForIndex(static_cast<int>(freq)));
            });
    return t;
}

void WiFiMonitor::loadDefaults()
{
    settings().load();
}

void WiFiMonitor::saveDefaults()
{
    settings().save();
}

int WiFiMonitor::checkedFrequency() const
{
    const QList<QAction *> items = m_update_frequency->actions();
    for (int i = 0; i < items.size(); ++i)
        if (items.at(i)->isChecked())
            return i;
    return MENU_FREQ_NORMAL;
}

double WiFiMonitor::intervalForIndex(int index) const
{
    switch (index) {
    case MENU_FREQ_FAST:
        return 1.0;
    case MENU_FREQ_MEDIUM:
        return 2.0;
    default:
        return 5.0;
    }
}

void WiFiMonitor::enableControls()
{
    ui->m_header_start->setEnabled(!m_monitoring);
    ui->m_header_stop->setEnabled(m_monitoring);
    setStatusText(!m_no_radio.isEmpty() ? m_no_radio : m_monitoring ? tr("Monitoring") : QString());
    ui->m_show_link_local->setEnabled(ui->m_show_ipv6->isChecked());
    const bool radio = m_no_radio.isEmpty();
    ui->m_scan->setEnabled(radio);
    ui->m_run_rfmon->setEnabled(radio);
}

void WiFiMonitor::noteRadios(const std::vector<WiFiInterface> &interfaces)
{
    QString why;
    if (interfaces.empty())
        why = tr("No Wi-Fi interface found");
    else if (std::none_of(interfaces.begin(), interfaces.end(),
                          [](const WiFiInterface &w) { return w.powerOn; }))
        why = tr("Wi-Fi is switched off");
    // Monitoring goes on: a Wi-Fi adapter plugged in or switched on shows at the next tick.
    ui->m_interface->setPlaceholderText(why.isEmpty() ? QString() : why + QLatin1Char('.'));
    if (why != m_no_radio) {
        m_no_radio = why;
        enableControls();
    }
}

void WiFiMonitor::setStatusText(const QString &text)
{
    ui->m_header_status->setText(text.isEmpty() ? m_title : m_title + QStringLiteral(": ") + text);
}

void WiFiMonitor::start()
{
    if (m_monitoring) {
        stop();
        return;
    }
    clear();
    scan();
    ui->m_start_stop->setText(tr("Stop"));
    m_monitoring = true;
    QPointer<WiFiMonitor> self(this);
    m_poll.start(intervalForIndex(checkedFrequency()), [self] {
        // Each tick touches views: it runs on the GUI thread.
        main_async([self] {
            if (!self.isNull() && self->m_monitoring)
                self->update();
        });
    });
    enableControls();
}

void WiFiMonitor::stop()
{
    if (!m_monitoring)
        return;
    stopRFmon();
    m_monitoring = false;
    m_poll.stop();
    ui->m_start_stop->setText(tr("Monitor"));
    enableControls();
}

void WiFiMonitor::scan()
{
    ui->m_scan_progress->show();
    QPointer<WiFiMonitor> self(this);
    WiFi::shared().doScan([self] {
        if (!self.isNull())
            self->ui->m_scan_progress->hide();
    });
}

void WiFiMonitor::clear()
{
    ui->m_rfmon->clear();
    m_rfmon_outbuf.clear();
    ui->m_interface->clear();
    m_model->setRows({}, m_default_bssid);
    MACVendor::shared().clear();
}

void WiFiMonitor::help()
{
    HelpViewer::openPage(QStringLiteral("wifi-monitor"));
}

void WiFiMonitor::checkUpdateFreq(int index)
{
    const QList<QAction *> items = m_update_frequency->actions();
    for (int i = 0; i < items.size(); ++i)
        items.at(i)->setChecked(i == index);
    m_poll.set_interval(intervalForIndex(index));
    saveDefaults();
}

void WiFiMonitor::update()
{
    updateWireless();
    startRFmon();
    updateRFMonText();
}

void WiFiMonitor::updateWireless()
{
    QPlainTextEdit *panel = ui->m_interface;
    panel->clear();
    const std::vector<WiFiInterface> interfaces = WiFi::shared().interfaceData();
    noteRadios(interfaces);
    QList<WiFiNetworksModel::Row> rows;
    const std::shared_ptr<const NetworkDevices> devices = NetworkConfigMonitor::shared().devices();
    const QFont labelFont = smallSystemFont();
    const QFont valueFont = smallSystemBoldFont();
    qreal tabPosition = 0;
    QTextCursor cursor(panel->document());
    cursor.movePosition(QTextCursor::End);

    for (const WiFiInterface &w : interfaces) {
        if (!w.powerOn)
            continue;
        QList<std::pair<QString, QString>> lines;
        if (!w.bsdName.isEmpty()) {
            lines.append({tr("Name"), devices->getfriendlyname(w.bsdName)});
            lines.append({tr("BSD interface"), w.bsdName});
        }
        m_default_interface = w.bsdName;
        const QString band = w.channelBand + QStringLiteral(" (") + QString::number(w.channelWidth) +
                             QStringLiteral(" MHz)");
        lines.append({tr("Mode"), w.interfaceMode});
        lines.append({tr("Physical Mode"), w.activePHYMode});
        lines.append({tr("Band"), band});
        lines.append({tr("Channel"), QString::number(w.channelNumber)});
        lines.append({tr("BSSID"), w.bssid});
        lines.append({tr("MAC"), w.mac});
        for (const netmask_t &m : w.ip_mask) {
            if (m.addr.family == AF_INET6) {
                if (!ui->m_show_ipv6->isChecked())
                    continue;
                if (ip_islinklocal(m.addr) && !ui->m_show_link_local->isChecked())
                    continue;
            } else if (m.addr.family == AF_INET) {
                if (!ui->m_show_ipv4->isChecked())
                    continue;
            } else {
                continue;
            }
            char buf[1026] = {};
            if (address_to_string(buf, sizeof buf, m.addr) == nullptr)
                continue;
            lines.append({tr("IP"), QString::fromLatin1(buf) + QLatin1Char('/') +
                                        QString::number(m.prefixlen)});
        }
        lines.append({tr("Security"), w.security});
        lines.append({tr("Country"), w.country});
        lines.append({tr("Tx Rate (Mbps)"), QString::asprintf("%.0f", w.txRate)});
        lines.append({tr("RSSI (dBm)"), QString::number(w.rssi)});
        // No noise figure from the driver: no SNR either.
        lines.append({tr("Noise (dBm)"), dashIfUnknown(w.noiseKnown, w.noise)});
        lines.append({tr("SNR (dB)"), dashIfUnknown(w.noiseKnown, w.rssi - w.noise)});

        const QFontMetricsF metrics(labelFont);
        for (const auto &line : lines)
            tabPosition = std::max(tabPosition, metrics.horizontalAdvance(line.first + QLatin1Char('M')));
        QTextCharFormat label, value;
        label.setFont(labelFont);
        value.setFont(valueFont);
        for (const auto &[name, text] : lines) {
            // Inserted as plain text: SSIDs, names and vendors are outside text.
            cursor.insertText(name, label);
            cursor.insertText(QStringLiteral("\t"), label);
            cursor.insertText(text, value);
            cursor.insertText(QStringLiteral("\n"), label);
        }
        m_default_bssid = w.bssid;

        for (const WiFiNetwork &n : w.networks) {
            WiFiNetworksModel::Row row;
            row.insert(QStringLiteral("ssid"), n.ssid);
            row.insert(QStringLiteral("bssid"), n.bssid);
            row.insert(QStringLiteral("band"), n.channelBand + QStringLiteral(" (") +
                                                   QString::number(n.channelWidth) +
                                                   QStringLiteral(" MHz)"));
            row.insert(QStringLiteral("channel"), QString::number(n.channelNumber));
            row.insert(QStringLiteral("rssi"), QString::number(n.rssi));
            row.insert(QStringLiteral("noise"), n.noiseKnown ? QString::number(n.noise) : QString());
            row.insert(QStringLiteral("beacon"), QString::number(n.beacon));
            row.insert(QStringLiteral("country"), n.country);
            row.insert(QStringLiteral("modes"), n.supportedModes);
            row.insert(QStringLiteral("security"), n.securityModes);
            // An address that does not parse is never sent to the vendor service.
            QString vendor;
            if (auto mac = MACAddress::macFromString(n.bssid); mac && mac->size() == 6)
                vendor = MACVendor::shared().vendor(MACAddress(*mac));
            row.insert(QStringLiteral("vendor"), vendor);
            rows.append(row);
        }
    }
    QTextOption option = panel->document()->defaultTextOption();
    option.setTabStopDistance(std::max<qreal>(tabPosition, 10));
    panel->document()->setDefaultTextOption(option);
    showRows(std::move(rows));
}

void WiFiMonitor::sortTable()
{
    showRows(m_model->rows());
}

void WiFiMonitor::showRows(QList<WiFiNetworksModel::Row> rows)
{
    WiFiNetworksModel::sortRows(rows, m_sort_key, m_sort_ascending);
    const bool first = m_fit_columns && !rows.isEmpty();
    m_model->setRows(std::move(rows), m_default_bssid);
    if (first) {
        // Until the user has laid the columns out, they fit the first networks shown.
        m_fit_columns = false;
        ui->m_table->resizeColumnsToContents();
    }
}

void WiFiMonitor::UpdateSortKey(const QString &key, bool ascending)
{
    m_sort_key = key;
    m_sort_ascending = ascending;
    const int column = static_cast<int>(WiFiNetworksModel::kColumnKeys.indexOf(key));
    if (column >= 0)
        ui->m_table->horizontalHeader()->setSortIndicator(
            column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
}

void WiFiMonitor::showRFMonitor()
{
    QList<int> sizes = ui->m_vert_split->sizes();
    if (sizes.size() < 2)
        return;
    static int s_saved_height = 0;
    const int total = sizes.at(0) + sizes.at(1);
    if (sizes.at(1) == 0) {
        const int bottom = s_saved_height > 0 ? s_saved_height : total / 3;
        ui->m_vert_split->setSizes({std::max(0, total - bottom), bottom});
        ui->m_header_show_rfmon->setText(tr("Hide RF Pane"));
    } else {
        s_saved_height = sizes.at(1);
        ui->m_vert_split->setSizes({total, 0});
        ui->m_header_show_rfmon->setText(tr("Show RF Pane"));
    }
}

// ---- the RF monitor ----

QStringList WiFiMonitor::rfmonArguments(const QString &interface, const QString &user)
{
    return {QStringLiteral("-l"), QStringLiteral("-I"), QStringLiteral("-i"), interface,
            QStringLiteral("-Z"), user};
}

void WiFiMonitor::startRFmon()
{
    if (!ui->m_run_rfmon->isChecked()) {
        stopRFmon();
        return;
    }
    if (m_default_interface != m_rfmon_interface) {
        // Another interface gets its own tries.
        m_rfmon_interface = m_default_interface;
        m_rfmon_given_up = false;
        m_rfmon_quick_ends = 0;
    }
    if (m_default_interface.isEmpty() || m_priv_task || m_rfmon_given_up)
        return;
    m_terminating = false;
    auto task = std::make_shared<PrivilegedTask>();
    task->m_mutex.acquire_block([&] { task->m_delegate = std::make_shared<RFDelegate>(this); });
    m_priv_task = task;
    m_rfmon_started = std::chrono::steady_clock::now();
    QPointer<WiFiMonitor> self(this);
    const QString interface = m_default_interface;
    // The helper starts the capture on the task's queue; the answer comes back here.
    task->launchAsync(
        m_capture_program, m_capture_arguments(interface, userName()), QStringLiteral("r"), SIGINT,
        [self](const QString &chunk) {
            if (!self.isNull())
                self->m_rfmon_outbuf += chunk;
        },
        [self, task, interface](bool ok) {
            if (ok || self.isNull() || self->m_priv_task != task)
                return;
            self->m_priv_task.reset();
            log(QStringLiteral("RF monitor: tcpdump could not be started on %1").arg(interface));
        });
}

void WiFiMonitor::rfmonEnded()
{
    if (!m_priv_task || m_terminating)
        return;
    // The capture ended by itself: count quick ends in a row.
    if (std::chrono::steady_clock::now() - m_rfmon_started < kQuickEnd)
        ++m_rfmon_quick_ends;
    else
        m_rfmon_quick_ends = 0;
    stopRFmon();
    if (m_rfmon_quick_ends >= kQuickEndsBeforeGivingUp && !m_rfmon_given_up) {
        m_rfmon_given_up = true;
        m_rfmon_outbuf += tr("\nRF monitor stopped: the capture on %1 ended at once %2 times in a "
                             "row. It is tried again when the RF Monitor box or the interface "
                             "changes.\n")
                              .arg(m_default_interface)
                              .arg(kQuickEndsBeforeGivingUp);
        updateRFMonText();
    }
}

void WiFiMonitor::stopRFmon()
{
    if (!m_priv_task || m_terminating)
        return;
    m_terminating = true;
    // Ended on the task's own queue: the helper's kill and reap are not waited for here.
    m_priv_task->terminateAsync(SIGINT);
    m_priv_task.reset();
    updateRFMonText();
}

void WiFiMonitor::updateRFMonText()
{
    ui->m_rfmon->appendText(m_rfmon_outbuf, BoundedOutputView::Scroll::ToEnd);
    m_rfmon_outbuf.clear();
}

namespace
{
void scrollBarsAsNeeded(QPlainTextEdit *view)
{
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
}
} // namespace

void WiFiMonitor::setupRFView(BoundedOutputView *view)
{
    // The view is an output view already and keeps its bound by its own cut in slices.
    scrollBarsAsNeeded(view);
    view->setBounds(kTrimAbove, kTrimTo);
    view->setCutSlice(kCutSlice);
}

void WiFiMonitor::setupTextView(QPlainTextEdit *view)
{
    makeOutputView(view);
    scrollBarsAsNeeded(view);
}
