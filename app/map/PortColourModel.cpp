// The port colour table's model.
#include "PortColourModel.h"

#include "Colours.h"
#include "MapSettingsView.h"

#include <QPixmap>

PortColourModel::PortColourModel(MapSettingsView *view) : QAbstractTableModel(view), m_view(view)
{
}

int PortColourModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(m_view->m_port_array.size());
}

int PortColourModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(kIdentifiers.size());
}

QVariant PortColourModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_view->m_port_array.size())
        return {};
    const MapSettingsView::port_data &row = m_view->m_port_array[index.row()];
    switch (index.column()) {
    case Port:
        if (role == Qt::DisplayRole || role == Qt::EditRole)
            return QString::number(row.port);
        if (role == Qt::FontRole)
            return smallFixedPitchFont();
        break;
    case Service:
        if (role == Qt::DisplayRole)
            return MapSettingsView::serviceName(row.port);
        if (role == Qt::FontRole)
            return smallFixedPitchFont();
        break;
    case Color:
        // A swatch rather than the cell's background, so that it still shows when selected.
        if (role == Qt::DecorationRole) {
            QPixmap swatch(40, 14);
            swatch.fill(row.color);
            return swatch;
        }
        if (role == Qt::ToolTipRole)
            return row.color.name(QColor::HexArgb);
        break;
    default:
        break;
    }
    return {};
}

QVariant PortColourModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QAbstractTableModel::headerData(section, orientation, role);
    switch (section) {
    case Port:
        return tr("Port");
    case Service:
        return tr("Service");
    case Color:
        return tr("Colour");
    default:
        return {};
    }
}

Qt::ItemFlags PortColourModel::flags(const QModelIndex &index) const
{
    Qt::ItemFlags f = QAbstractTableModel::flags(index);
    if (index.isValid() && index.column() == Port)
        f |= Qt::ItemIsEditable;
    return f;
}

bool PortColourModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    if (!index.isValid() || index.column() != Port || role != Qt::EditRole)
        return false;
    return m_view->endEditPort(index.row(), value.toString());
}

void PortColourModel::reload()
{
    beginResetModel();
    endResetModel();
}
