// The flow usage treemap view: each laid-out flow as a rectangle filled with a shaded picture in
// the flow's map colour, the selected flow outlined in white. The first click on a flow selects
// it; a second click opens its detail (FlowView) in a popover titled "Flow Detail", which the
// user can detach into a window of its own. While the detail shows the view is paused: the
// window stops redrawing the treemap. GUI thread only.
#pragma once

#include "Flow.h"
#include "Treemap.h"
#include "nadr.h"

#include <QHash>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class FlowView;
class Popover;

class FlowUsageView : public QWidget
{
    Q_OBJECT
public:
    using ItemPtr = std::shared_ptr<TreemapItem<Flow>>;

    explicit FlowUsageView(QWidget *parent = nullptr);
    ~FlowUsageView() override;

    // True while the detail shows: its popup is open, or its detached window is visible.
    virtual bool isPaused() const;
    virtual void loadImages();
    // The shaded 256 × 256 picture of the flow's map colour, made once per colour.
    virtual QImage imageForFlow(const Flow &flow);
    // The view rectangle (Qt coordinates) of the first item whose flow is this one.
    virtual std::optional<QRectF> rectForFlow(const Flow &flow) const;
    using QWidget::setMouseTracking;
    virtual void setMouseTracking();
    virtual void setupDetachedWindow();
    virtual void showPopover(const QRectF &rect, const Flow &flow);
    // Forgets every picture: the map colours changed.
    void clearImages() { m_images.clear(); }

    // The rectangle in this view's Qt coordinates of unit-square bounds laid out y-up: the one
    // place where the layout's origin (lower left) becomes Qt's (upper left).
    QRectF viewRect(const TreemapRect &bounds) const;

    std::vector<ItemPtr> m_items;
    std::optional<QList<netmask_t>> m_addresses;
    QHash<qint64, QImage> m_images;
    QPointer<Popover> m_popover;
    QPointer<FlowView> m_flow_detail_view;
    Flow m_selected_flow;

signals:
    // The detail opened or closed.
    void pausedChanged();

protected:
    void showEvent(QShowEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void viewDidMoveToWindow();
    QWidget *m_window = nullptr; // the window the view last moved to
};
