// The Wi-Fi monitor window: a panel of each powered-on Wi-Fi interface, a sortable table of
// the networks in their cached scan results, refreshed every 1, 2 or 5 s while monitoring, and
// the RF monitor pane (tcpdump in monitor mode through the helper).
#pragma once

#include "PrivilegedTask.h"
#include "Repeater.h"
#include "WiFi.h"

#include <QAbstractTableModel>
#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class BoundedOutputView;
class QMenu;
class QPlainTextEdit;
class QAction;
class SettingsTable;
namespace Ui
{
class WiFiMonitor;
}

// The networks table: rows of column key to text, the joined network's row in bold.
class WiFiNetworksModel final : public QAbstractTableModel
{
    Q_OBJECT
public:
    using Row = QHash<QString, QString>;
    static const QStringList kColumnKeys;
    static const QStringList kTextKeys;
    static const QStringList kNumericKeys;

    explicit WiFiNetworksModel(QObject *parent = nullptr) : QAbstractTableModel(parent) {}
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation o, int role) const override;

    void setRows(QList<Row> rows, const QString &defaultBssid);
    const QList<Row> &rows() const { return m_rows; }

    // Rows by one key: text keys lower-cased and compared as text, numeric keys as numbers.
    static void sortRows(QList<Row> &rows, const QString &key, bool ascending);

private:
    QList<Row> m_rows;
    QString m_default_bssid;
};

class WiFiMonitor final : public QMainWindow
{
    Q_OBJECT
public:
    // The open window, if any (the shell's window registry).
    static WiFiMonitor *current();
    static constexpr int MENU_FREQ_FAST = 0;
    static constexpr int MENU_FREQ_MEDIUM = 1;
    static constexpr int MENU_FREQ_NORMAL = 2;
    static constexpr int kTrimAbove = 100000; // lines the RF pane may hold
    static constexpr int kTrimTo = 50000;
    // Lines the RF pane's cut removes per turn of the event loop: no turn stalls on a cut of
    // tens of thousands of lines.
    static constexpr int kCutSlice = 2500;

    explicit WiFiMonitor(QWidget *parent = nullptr);
    ~WiFiMonitor() override;

    // Opens the one window (or brings it forward).
    static WiFiMonitor *showWiFiMonitor();

    void loadDefaults();
    void saveDefaults();
    void enableControls();
    void setStatusText(const QString &text);
    void start();
    void stop();
    void scan();
    void clear();
    void help();
    void checkUpdateFreq(int index);
    void update();
    void updateWireless();
    // Notes whether the machine has a powered-on Wi-Fi interface: without one the window says
    // so, and Scan and the RF monitor, which need one, are disabled.
    void noteRadios(const std::vector<WiFiInterface> &interfaces);
    QString noRadioText() const { return m_no_radio; }
    void sortTable();
    void UpdateSortKey(const QString &key, bool ascending);
    void showRFMonitor();

    // RF monitor.
    void startRFmon();
    void stopRFmon();
    void updateRFMonText();
    static void setupTextView(QPlainTextEdit *view);
    // The RF pane: a text view with the pane's bound, cut in slices.
    static void setupRFView(BoundedOutputView *view);
    // The capture's arguments for an interface and user.
    static QStringList rfmonArguments(const QString &interface, const QString &user);

    bool monitoring() const { return m_monitoring; }
    double pollInterval() const { return m_poll.interval(); }
    WiFiNetworksModel *model() const { return m_model; }
    bool rfmonRunning() const { return m_priv_task != nullptr; }
    int32_t rfmonPid() const { return m_priv_task ? m_priv_task->pid() : 0; }

    Ui::WiFiMonitor *ui;
    // The capture program and its arguments for an interface and user (tcpdump in monitor
    // mode; tests put a long-running program of their own in its place).
    QString m_capture_program;
    std::function<QStringList(const QString &, const QString &)> m_capture_arguments;
    QMenu *m_update_frequency = nullptr;
    QString m_title;
    QString m_sort_key = QStringLiteral("ssid");
    bool m_sort_ascending = true;
    QString m_default_bssid;
    QString m_default_interface;
    // Why no interface can be shown (no Wi-Fi interface, or none switched on); empty when one is.
    QString m_no_radio;
    QString m_rfmon_outbuf;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    class RFDelegate;
    void rfmonEnded();
    // Sorts the rows by the current key and shows them.
    void showRows(QList<WiFiNetworksModel::Row> rows);
    double intervalForIndex(int index) const;
    int checkedFrequency() const;
    // The window's stored settings, keys and defaults.
    SettingsTable settings();

    bool m_monitoring = false;
    Repeater m_poll;
    WiFiNetworksModel *m_model = nullptr;
    std::shared_ptr<PrivilegedTask> m_priv_task;
    bool m_terminating = false;
    bool m_closed = false;
    bool m_fit_columns = false;
    // Quick ends of the capture in a row; at three the RF monitor waits for a change of the box
    // or the interface instead of a root start every tick.
    int m_rfmon_quick_ends = 0;
    bool m_rfmon_given_up = false;
    QString m_rfmon_interface;
    std::chrono::steady_clock::time_point m_rfmon_started;
};
