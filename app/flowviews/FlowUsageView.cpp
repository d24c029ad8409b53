// The flow usage treemap view.
#include "FlowUsageView.h"

#include "FlowView.h"
#include "Colours.h"
#include "GradientRect.h"
#include "Geometry.h"
#include "MainThread.h"
#include "MapSettingsView.h"
#include "Popover.h"

#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

namespace
{
constexpr int kImageSize = 256;
} // namespace

FlowUsageView::FlowUsageView(QWidget *parent) : QWidget(parent)
{
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

FlowUsageView::~FlowUsageView()
{
    delete m_popover.data();
    delete m_flow_detail_view.data();
}

bool FlowUsageView::isPaused() const
{
    if (m_popover.isNull())
        return false;
    if (!m_popover->m_popover.isNull() && m_popover->m_popover->isVisible())
        return true;
    return !m_popover->m_detached_window.isNull() && m_popover->m_detached_window->isVisible();
}

void FlowUsageView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (window() != m_window) {
        m_window = window();
        viewDidMoveToWindow();
    }
}

void FlowUsageView::viewDidMoveToWindow()
{
    loadImages();
    setMouseTracking();
    setupDetachedWindow();
}

void FlowUsageView::setMouseTracking()
{
    // The view reacts to no hover of its own; tracking only keeps moves flowing to it.
    setMouseTracking(true);
}

void FlowUsageView::setupDetachedWindow()
{
    delete m_popover.data();
    delete m_flow_detail_view.data();
    m_flow_detail_view = new FlowView;
    m_popover = new Popover(tr("Flow Detail"), m_flow_detail_view, this);
    if (!m_popover->m_detached_window.isNull())
        m_popover->m_detached_window->installEventFilter(this);
}

void FlowUsageView::loadImages()
{
    // The pictures are made as drawing asks for them (imageForFlow).
}

QImage FlowUsageView::imageForFlow(const Flow &flow)
{
    const QColor color = main_sync([&] {
        const MapSettingsView *settings = MapSettingsView::pane();
        return settings != nullptr ? settings->flowColor(flow.m_flow)
                                   : MapSettingsView::defaultProtocolColor(flow.m_flow.hdr.prot);
    });
    const qint64 key = qint64(colorValue(color)) + 256;
    if (const auto it = m_images.constFind(key); it != m_images.cend())
        return *it;
    GradientRect gradient;
    gradient.colorGradient = 0.5;
    const QRectF bounds(0, 0, kImageSize, kImageSize);
    gradient.setupBitmap(bounds);
    gradient.drawGradientFilledRect(bounds, color);
    const QImage image = gradient.drawBitmap.value_or(QImage());
    m_images.insert(key, image);
    return image;
}

QRectF FlowUsageView::viewRect(const TreemapRect &b) const
{
    const double w = width();
    const double h = height();
    return QRectF(b.x * w, h - (b.y + b.h()) * h, b.w() * w, b.h() * h);
}

std::optional<QRectF> FlowUsageView::rectForFlow(const Flow &flow) const
{
    for (const ItemPtr &item : m_items)
        if (item->member && *item->member == flow)
            return viewRect(item->bounds);
    return std::nullopt;
}

void FlowUsageView::showPopover(const QRectF &rect, const Flow &flow)
{
    if (m_popover.isNull() || m_flow_detail_view.isNull())
        return;
    m_flow_detail_view->setFlow(flow, m_addresses);
    m_popover->displayView(this, rect.toAlignedRect());
    m_flow_detail_view->m_click_detach->setVisible(!m_popover->m_detached);
    if (!m_popover->m_popover.isNull())
        // Told once the popup is gone, not from inside its destruction.
        connect(m_popover->m_popover.data(), &QObject::destroyed, this,
                &FlowUsageView::pausedChanged, Qt::QueuedConnection);
    emit pausedChanged();
}

bool FlowUsageView::eventFilter(QObject *watched, QEvent *event)
{
    if (!m_popover.isNull() && watched == m_popover->m_detached_window &&
        (event->type() == QEvent::Show || event->type() == QEvent::Hide)) {
        // The popup closes as the detail moves into the detached window: neither is open for
        // a moment, so the change is told once the move is over.
        QMetaObject::invokeMethod(this, &FlowUsageView::pausedChanged, Qt::QueuedConnection);
        if (event->type() == QEvent::Show && !m_flow_detail_view.isNull())
            m_flow_detail_view->m_click_detach->setVisible(false);
    }
    return QWidget::eventFilter(watched, event);
}

void FlowUsageView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    std::optional<QRect> selected;
    bool shown = false; // the selected flow has a rectangle, whether redrawn now or not
    for (const ItemPtr &item : m_items) {
        const QRect r = viewRect(item->bounds).toAlignedRect();
        if (r.width() == 0 || r.height() == 0 || !item->member)
            continue;
        const bool isSelected = *item->member == m_selected_flow;
        shown = shown || isSelected;
        if (!event->region().intersects(r))
            continue;
        painter.drawImage(r, imageForFlow(*item->member));
        if (isSelected) {
            selected = r;
            m_selected_flow = *item->member;
        }
    }
    if (selected) {
        // The outline lies inside the rectangle, so a redraw of the rectangle alone clears it.
        frame(painter, QRectF(*selected).adjusted(0.5, 0.5, -0.5, -0.5), Qt::white);
        if (!m_popover.isNull() && m_popover->m_detached && !m_flow_detail_view.isNull())
            m_flow_detail_view->setFlow(m_selected_flow, m_addresses);
    } else if (!shown && !m_flow_detail_view.isNull()) {
        // Only a selection that is gone empties the detail: a redraw of another part of the
        // view (an expose under a moving window) leaves it alone.
        m_flow_detail_view->clear();
    }
}

void FlowUsageView::mousePressEvent(QMouseEvent *event)
{
    const QPointF point = event->position();
    for (const ItemPtr &item : m_items) {
        const QRectF r = viewRect(item->bounds);
        if (r.isEmpty() || !r.contains(point))
            continue;
        if (!item->member)
            break;
        const Flow &member = *item->member;
        if (member != m_selected_flow) {
            const Flow old = m_selected_flow;
            m_selected_flow = member;
            if (const std::optional<QRectF> oldRect = rectForFlow(old))
                repaint(oldRect->toAlignedRect());
            repaint(r.toAlignedRect());
            if (!m_popover.isNull() && m_popover->m_detached)
                showPopover(r, member);
        } else {
            showPopover(r, member);
        }
        break;
    }
    QWidget::mousePressEvent(event);
}
