// The port colour table's model: the rows of a MapSettingsView with their port, service name
// and colour; editing a port cell goes back to the view, which checks the number.
#pragma once

#include <QAbstractTableModel>

class MapSettingsView;

class PortColourModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum Column { Port = 0, Service = 1, Color = 2 };
    static inline const QStringList kIdentifiers = {QStringLiteral("port"),
                                                    QStringLiteral("service"),
                                                    QStringLiteral("color")};

    explicit PortColourModel(MapSettingsView *view);

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    bool setData(const QModelIndex &index, const QVariant &value, int role) override;

    // The rows changed: the view shows them anew.
    void reload();

private:
    MapSettingsView *m_view;
};
