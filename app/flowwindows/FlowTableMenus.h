// FlowTableMenus: the flow table's two menus. The column menu "Select Columns" (the header's
// context menu, also hung under the main menu's "Flow Columns") shows and hides columns; the
// row pop-up runs a network tool on an address cell, edits the map colour of a port cell, or
// terminates or shows the process of a process cell, each enabled by the right-clicked column.
// While the pop-up is open the display is paused; closing it lifts only the pause it made.
#pragma once

#include <QHash>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTableView>

#include <array>
#include <functional>
#include <optional>

class QAction;
class QPoint;

class FlowTableMenus final : public QObject
{
    Q_OBJECT

public:
    // Row pop-up items by index: 0 to 6 tools, 7 a separator, 8 port colour, 9 terminate,
    // 10 show in the file manager.
    static constexpr int kTools = 7;
    static constexpr int kPortColour = 8;
    static constexpr int kTerminate = 9;
    static constexpr int kShowInFinder = 10;
    static constexpr int kItems = 11;
    // The tools of items 0 to 6 (ActionMenu raw values), titled by their display names.
    static const std::array<int, kTools> kToolActions;

    // What the menus need of their window.
    struct Hooks {
        // The row pop-up acts on rows 0..rowCount()-1; a row's text under a key (null when
        // the row lacks it).
        std::function<int()> rowCount;
        std::function<const QString *(int row, const QString &key)> value;
        // The identifier of a logical column of the table.
        std::function<QString(int column)> columnId;
        // The numeric address behind a row's address cell ("src_ip" or "dst_ip"), which may
        // show a name; empty when unknown.
        std::function<QString(int row, const QString &columnId)> numericAddress;
        // Every text of a row by key: the pop-up acts on this copy, taken when it opens, so that
        // rows replaced meanwhile do not change what it acts on. Without it the live row is read.
        std::function<QHash<QString, QString>(int row)> rowValues;
        // The window's pause flag and its toolbar refresh.
        std::function<bool()> paused;
        std::function<void(bool)> setPaused;
        std::function<void()> enableToolbarControls;
        // A column was shown or hidden through the column menu.
        std::function<void(int column, bool hidden)> columnToggled;
        // The column menu's last item: back to the default widths and the saved sort.
        std::function<void()> defaultLayout;
        // The actions of items 8 to 10 on the clicked cell.
        std::function<void()> setPortColor, terminateProcess, showInFinder;
    };

    FlowTableMenus(QTableView *table, Hooks hooks, QObject *parent = nullptr);

    // The enabled items of the row pop-up for a click on the column with this identifier.
    static std::array<bool, kItems> enabledItems(const QString &columnId);
    // Whether a row's process field names a process (the process items act on nothing else).
    static bool hasProcess(const QString *pid);

    // Builds the column menu over the table's columns in view order, with a check mark on each
    // shown column, and makes it the header's context menu. Returns it (owned by the table).
    QMenu *createTableContextMenu();
    QMenu *columnMenu() const { return m_column_menu; }
    QMenu *popupMenu() const { return m_popup_menu; }

    // The cell the last right-click was on (-1 when outside the rows or columns).
    int clickedRow() const { return m_clicked_row; }
    int clickedColumn() const { return m_clicked_column; }
    // The clicked column's identifier, and the clicked row's text under a key as it was when
    // the pop-up opened (null when the click is outside, the row has gone or lacks the key).
    QString clickedColumnId() const;
    const QString *clickedValue(const QString &key) const;

    // Opens the row pop-up for a right-click at `pos` of the table's viewport (exec() unless
    // `modal` is false, then popup(): tests drive a shown menu).
    void showPopup(const QPoint &pos, bool modal = true);
    // Menu delegate operations of the row pop-up.
    void menuWillOpen(QMenu *menu);
    void menuDidClose(QMenu *menu);
    bool pausedByMenu() const { return m_paused_bymenu; }

signals:
    // A tool item was chosen on an address cell: the tool (ActionMenu raw value), the row's
    // numeric address (kept beside the text shown) and its IP version.
    void runTool(int action, const QString &host, const QString &ipVersion);

private:
    void contextMenuSelected(QAction *item);
    void popupMenuItem(QAction *item);

    QPointer<QTableView> m_table;
    Hooks m_hooks;
    QPointer<QMenu> m_column_menu;
    QPointer<QMenu> m_popup_menu;
    int m_clicked_row = -1;
    int m_clicked_column = -1;
    // The clicked row as it was when the pop-up opened.
    struct ClickedRow {
        QHash<QString, QString> values;
        QString src_address, dst_address;
    };
    std::optional<ClickedRow> m_clicked_copy;
    bool m_paused_bymenu = false;
};
