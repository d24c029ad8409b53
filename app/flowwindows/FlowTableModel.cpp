// The flow monitor's table model (see FlowTableModel.h).
#include "FlowTableModel.h"

#include "AppInfo.h"
#include "Colours.h"
#include "CountryFlag.h"
#include "MainThread.h"
#include "WrapDispatchQueue.h"

#include <QCoreApplication>
#include <QPixmap>
#include <QPointer>

using namespace flowtable;

FlowTableModel::FlowTableModel(const QList<FlowRow> *rows,
                               std::function<void(const QString &, bool)> sortBy, QObject *parent)
    : QAbstractTableModel(parent), m_rows(rows), m_sort_by(std::move(sortBy)),
      m_font(smallFixedPitchFont())
{
}

void FlowTableModel::findIcon(const QString &path) const
{
    // One queue for every window's lookups; it lives as long as the process.
    static const WrapDispatchQueue *queue =
        new WrapDispatchQueue(QStringLiteral("org.pathlark.flowmonitor.icons"));
    const QPointer<FlowTableModel> self(const_cast<FlowTableModel *>(this));
    queue->async([self, path] {
        std::optional<QImage> image = programIconImage(path);
        if (!image)
            return;
        main_async([self, path, image = std::move(*image)] {
            if (self.isNull())
                return;
            self->m_icons.insert(path, QIcon(QPixmap::fromImage(image)));
            if (const int rows = self->rowCount(); rows > 0)
                emit self->dataChanged(self->index(0, PROC_NAME), self->index(rows - 1, PROC_NAME),
                                       {Qt::DecorationRole});
        });
    });
}

int FlowTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows->size());
}

int FlowTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : COLUMN_COUNT;
}

QVariant FlowTableModel::data(const QModelIndex &index, int role) const
{
    const QList<FlowRow> &rows = *m_rows;
    if (!index.isValid() || index.row() >= rows.size() || !isColumn(index.column()))
        return {};
    const FlowRow &row = rows[index.row()];
    const int key = index.column();
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return row[key];
    case Qt::FontRole:
        return m_font;
    case Qt::TextAlignmentRole:
        return QVariant::fromValue(kColumns[size_t(key)].numeric
                                       ? Qt::AlignRight | Qt::AlignVCenter
                                       : Qt::AlignLeft | Qt::AlignVCenter);
    case Qt::DecorationRole:
        if (key == PROC_NAME) {
            const QString &path = row[BUNDLEPATH];
            if (path.isEmpty())
                return {};
            auto it = m_icons.constFind(path);
            if (it == m_icons.cend()) {
                m_icons.insert(path, std::nullopt); // looked for once
                findIcon(path);
                return {};
            }
            return *it ? QVariant(**it) : QVariant();
        }
        if (key == SRC_LOCN || key == DST_LOCN) {
            const QString &code = row[key == SRC_LOCN ? SRCISO : DSTISO];
            if (const std::optional<QImage> flag = CountryFlag::shared().flag(code))
                return flag->height() > 11 ? flag->scaledToHeight(11, Qt::SmoothTransformation)
                                           : *flag;
        }
        return {};
    default:
        return {};
    }
}

QVariant FlowTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || !isColumn(section))
        return {};
    if (role == Qt::DisplayRole)
        return QCoreApplication::translate("FlowMonitor", kColumns[size_t(section)].title);
    if (role == Qt::ToolTipRole)
        return keyName(section);
    return {};
}

void FlowTableModel::sort(int column, Qt::SortOrder order)
{
    if (isColumn(column) && m_sort_by)
        m_sort_by(keyName(column), order == Qt::AscendingOrder);
}

void FlowTableModel::reload()
{
    beginResetModel();
    endResetModel();
}
