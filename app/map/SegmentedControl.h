// A row of buttons of which one is selected, numbered from 0 in their order: the map type and
// zoom type controls of the tile map window. A selection outside the segments selects none.
#pragma once

#include <QStringList>
#include <QWidget>

class QButtonGroup;

class SegmentedControl : public QWidget
{
    Q_OBJECT
    Q_PROPERTY(QStringList segments READ segments WRITE setSegments)
public:
    explicit SegmentedControl(QWidget *parent = nullptr);

    QStringList segments() const { return m_segments; }
    void setSegments(const QStringList &titles);
    // The selected segment's number, or -1 when none is.
    int selectedSegment() const;
    void setSelectedSegment(int index);

signals:
    // The user chose a segment.
    void segmentSelected(int index);

private:
    QStringList m_segments;
    QButtonGroup *m_group;
};
