// The flow table's column menu and row pop-up.
#include "FlowTableMenus.h"

#include "ActionMenu.h"

#include <QAbstractItemModel>
#include <QHeaderView>
#include <QMenu>
#include <QTableView>

const std::array<int, FlowTableMenus::kTools> FlowTableMenus::kToolActions = {
    int(ActionType::ACT_TRACE),     int(ActionType::ACT_PING),      int(ActionType::ACT_WHOIS),
    int(ActionType::ACT_DNSLOOKUP), int(ActionType::ACT_ASNLOOKUP), int(ActionType::ACT_PORTSCAN),
    int(ActionType::ACT_LOCATION)};

FlowTableMenus::FlowTableMenus(QTableView *table, Hooks hooks, QObject *parent)
    : QObject(parent), m_table(table), m_hooks(std::move(hooks))
{
    m_popup_menu = new QMenu(table);
    m_popup_menu->setObjectName(QStringLiteral("m_popup_menu"));
    QFont small = m_popup_menu->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    m_popup_menu->setFont(small);
    for (int i = 0; i < kTools; i++) {
        const auto name = ActionMenu::shared().actionToName(ActionType(kToolActions[size_t(i)]));
        QAction *a = m_popup_menu->addAction(name.value_or(QString()));
        connect(a, &QAction::triggered, this, [this, a] { popupMenuItem(a); });
    }
    m_popup_menu->addSeparator();
    connect(m_popup_menu->addAction(tr("Set Port Colour…")), &QAction::triggered, this, [this] {
        if (m_hooks.setPortColor)
            m_hooks.setPortColor();
    });
    connect(m_popup_menu->addAction(tr("Terminate Process…")), &QAction::triggered, this,
            [this] {
                if (m_hooks.terminateProcess)
                    m_hooks.terminateProcess();
            });
    connect(m_popup_menu->addAction(tr("Show in File Manager")), &QAction::triggered, this,
            [this] {
                if (m_hooks.showInFinder)
                    m_hooks.showInFinder();
            });
    connect(m_popup_menu, &QMenu::aboutToShow, this, [this] { menuWillOpen(m_popup_menu); });
    connect(m_popup_menu, &QMenu::aboutToHide, this, [this] { menuDidClose(m_popup_menu); });

    table->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(table, &QWidget::customContextMenuRequested, this,
            [this](const QPoint &pos) { showPopup(pos); });
}

std::array<bool, FlowTableMenus::kItems> FlowTableMenus::enabledItems(const QString &columnId)
{
    std::array<bool, kItems> on{};
    if (columnId == QLatin1String("src_ip") || columnId == QLatin1String("dst_ip")) {
        for (int i = 0; i < kTools; i++)
            on[size_t(i)] = true;
    } else if (columnId == QLatin1String("src_port") || columnId == QLatin1String("dst_port")) {
        on[kPortColour] = true;
    } else if (columnId == QLatin1String("pid") || columnId == QLatin1String("proc_name")) {
        on[kTerminate] = true;
        on[kShowInFinder] = true;
    }
    return on;
}

bool FlowTableMenus::hasProcess(const QString *pid)
{
    bool ok = false;
    return pid != nullptr && pid->trimmed().toInt(&ok) > 0 && ok;
}

QMenu *FlowTableMenus::createTableContextMenu()
{
    if (!m_table)
        return nullptr;
    QHeaderView *header = m_table->horizontalHeader();
    QAbstractItemModel *model = m_table->model();
    if (m_column_menu)
        m_column_menu->deleteLater();
    m_column_menu = new QMenu(tr("Select Columns"), m_table);
    m_column_menu->setObjectName(QStringLiteral("m_column_menu"));
    QFont small = m_column_menu->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    m_column_menu->setFont(small);
    for (int visual = 0; header != nullptr && visual < header->count(); visual++) {
        const int column = header->logicalIndex(visual);
        const QString title =
            model ? model->headerData(column, Qt::Horizontal, Qt::DisplayRole).toString() : QString();
        QAction *item = m_column_menu->addAction(title.isEmpty() && m_hooks.columnId
                                                     ? m_hooks.columnId(column)
                                                     : title);
        item->setCheckable(true);
        item->setChecked(!header->isSectionHidden(column));
        item->setData(column);
        connect(item, &QAction::triggered, this, [this, item] { contextMenuSelected(item); });
    }
    if (m_hooks.defaultLayout) {
        m_column_menu->addSeparator();
        QAction *reset = m_column_menu->addAction(tr("Default Layout"));
        reset->setObjectName(QStringLiteral("defaultLayout"));
        connect(reset, &QAction::triggered, this, [this] { m_hooks.defaultLayout(); });
    }
    if (header != nullptr) {
        header->setContextMenuPolicy(Qt::CustomContextMenu);
        disconnect(header, &QWidget::customContextMenuRequested, this, nullptr);
        connect(header, &QWidget::customContextMenuRequested, this, [this, header](const QPoint &p) {
            if (m_column_menu)
                m_column_menu->popup(header->mapToGlobal(p));
        });
    }
    return m_column_menu;
}

void FlowTableMenus::contextMenuSelected(QAction *item)
{
    bool ok = false;
    const int column = item ? item->data().toInt(&ok) : -1;
    if (!ok || !m_table || column < 0 || column >= m_table->horizontalHeader()->count())
        return;
    QHeaderView *header = m_table->horizontalHeader();
    const bool hidden = !header->isSectionHidden(column);
    header->setSectionHidden(column, hidden);
    item->setChecked(!hidden);
    if (m_hooks.columnToggled)
        m_hooks.columnToggled(column, hidden);
}

QString FlowTableMenus::clickedColumnId() const
{
    if (m_clicked_column < 0 || !m_hooks.columnId)
        return {};
    return m_hooks.columnId(m_clicked_column);
}

const QString *FlowTableMenus::clickedValue(const QString &key) const
{
    if (m_clicked_copy) {
        const auto it = m_clicked_copy->values.constFind(key);
        return it == m_clicked_copy->values.cend() ? nullptr : &*it;
    }
    if (m_clicked_row < 0 || m_clicked_column < 0 || !m_hooks.rowCount || !m_hooks.value ||
        m_clicked_row >= m_hooks.rowCount())
        return nullptr;
    return m_hooks.value(m_clicked_row, key);
}

void FlowTableMenus::showPopup(const QPoint &pos, bool modal)
{
    if (!m_table)
        return;
    const QModelIndex index = m_table->indexAt(pos);
    m_clicked_row = index.isValid() ? index.row() : -1;
    m_clicked_column = index.isValid() ? index.column() : -1;
    m_clicked_copy.reset();
    if (m_clicked_row >= 0 && m_clicked_column >= 0 && m_hooks.rowValues && m_hooks.rowCount &&
        m_clicked_row < m_hooks.rowCount()) {
        ClickedRow copy;
        copy.values = m_hooks.rowValues(m_clicked_row);
        if (m_hooks.numericAddress) {
            copy.src_address = m_hooks.numericAddress(m_clicked_row, QStringLiteral("src_ip"));
            copy.dst_address = m_hooks.numericAddress(m_clicked_row, QStringLiteral("dst_ip"));
        }
        m_clicked_copy = std::move(copy);
    }
    const QPoint global = m_table->viewport()->mapToGlobal(pos);
    if (modal)
        m_popup_menu->exec(global);
    else
        m_popup_menu->popup(global);
}

void FlowTableMenus::menuWillOpen(QMenu *menu)
{
    if (m_hooks.paused && m_hooks.setPaused && !m_hooks.paused()) {
        m_paused_bymenu = true;
        m_hooks.setPaused(true);
        if (m_hooks.enableToolbarControls)
            m_hooks.enableToolbarControls();
    }
    if (menu != m_popup_menu)
        return;
    const QList<QAction *> items = menu->actions();
    for (QAction *a : items)
        a->setEnabled(false);
    if (m_clicked_row < 0 || m_clicked_column < 0 || !m_hooks.rowCount ||
        (!m_clicked_copy && m_clicked_row >= m_hooks.rowCount()))
        return;
    auto on = enabledItems(clickedColumnId());
    if (!hasProcess(clickedValue(QStringLiteral("pid")))) {
        // Traffic no local process was found for: nothing to terminate or show.
        on[kTerminate] = false;
        on[kShowInFinder] = false;
    }
    for (int i = 0; i < kItems && i < items.size(); i++)
        items[i]->setEnabled(on[size_t(i)]);
}

void FlowTableMenus::menuDidClose(QMenu *menu)
{
    Q_UNUSED(menu);
    if (!m_paused_bymenu)
        return;
    // Only the pause this menu made is lifted: a monitor stopped meanwhile stays stopped.
    m_paused_bymenu = false;
    if (m_hooks.paused && m_hooks.paused()) {
        m_hooks.setPaused(false);
        if (m_hooks.enableToolbarControls)
            m_hooks.enableToolbarControls();
    }
}

void FlowTableMenus::popupMenuItem(QAction *item)
{
    if (item == nullptr || m_clicked_row < 0 || m_clicked_column < 0)
        return;
    const QString column = clickedColumnId();
    if (column != QLatin1String("src_ip") && column != QLatin1String("dst_ip"))
        return;
    if (!m_clicked_copy && (!m_hooks.rowCount || m_clicked_row >= m_hooks.rowCount()))
        return;
    const auto tool = ActionMenu::shared().nameToAction(item->text());
    if (!tool)
        return;
    QString host;
    if (m_clicked_copy)
        host = column == QLatin1String("src_ip") ? m_clicked_copy->src_address
                                                 : m_clicked_copy->dst_address;
    else if (m_hooks.numericAddress)
        host = m_hooks.numericAddress(m_clicked_row, column);
    const QString *version = clickedValue(QStringLiteral("ip_version"));
    if (host.isEmpty() || version == nullptr)
        return;
    emit runTool(int(*tool), host, *version);
}
