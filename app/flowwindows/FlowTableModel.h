// FlowTableModel: the flow monitor's table model. It shows the rows the window holds, by column,
// with the country flags, the programs' icons and the small fixed-pitch font. Sorting is the
// window's: a header click asks it for a new sort through the given function.
#pragma once

#include "FlowRows.h"

#include <QAbstractTableModel>
#include <QFont>
#include <QHash>
#include <QIcon>

#include <functional>
#include <optional>

class FlowTableModel final : public QAbstractTableModel
{
    Q_OBJECT
public:
    // `rows` outlives the model (the window's shown rows); `sortBy` takes a column's identifier
    // and the direction.
    FlowTableModel(const QList<FlowRow> *rows,
                   std::function<void(const QString &key, bool ascending)> sortBy,
                   QObject *parent);
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    void sort(int column, Qt::SortOrder order) override;
    // Resets the model after the rows changed.
    void reload();

private:
    // Looks the program's icon up on a worker; the Process cells repaint once it is found.
    void findIcon(const QString &path) const;

    const QList<FlowRow> *m_rows;
    std::function<void(const QString &, bool)> m_sort_by;
    QFont m_font; // every cell's
    // Program icons by executable path (none: not found, or still being looked for). The search
    // reads files: it never holds a paint of the rows.
    mutable QHash<QString, std::optional<QIcon>> m_icons;
};
