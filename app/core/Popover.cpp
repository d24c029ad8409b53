// The detachable popover.
#include "Popover.h"

#include <QEvent>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QToolButton>
#include <QVBoxLayout>

Popover::Popover(const QString &title, QWidget *view, QObject *parent)
    : QObject(parent), m_content_view(view)
{
    m_detached_window = new QWidget(nullptr, Qt::Tool);
    m_detached_window->setWindowTitle(title);
    auto *layout = new QVBoxLayout(m_detached_window);
    layout->setContentsMargins(0, 0, 0, 0);
    if (view != nullptr) {
        view->adjustSize();
        m_content_rect = view->geometry();
        m_detached_window->resize(view->size());
        m_detached_window->setFixedSize(view->size());
    }
}

Popover::~Popover()
{
    close();
    delete m_popover.data();
    delete m_detached_window.data();
}

void Popover::createPopover()
{
    if (!m_popover.isNull())
        return;
    m_popover = new QFrame(nullptr, Qt::Popup);
    m_popover->setAttribute(Qt::WA_DeleteOnClose);
    m_popover->setFrameShape(QFrame::StyledPanel);
    auto *layout = new QVBoxLayout(m_popover);
    layout->setContentsMargins(6, 4, 6, 6);
    auto *bar = new QHBoxLayout;
    bar->addStretch();
    auto *tear = new QToolButton(m_popover);
    tear->setText(tr("Detach"));
    tear->setToolTip(tr("Keep this open in a window of its own"));
    tear->setAutoRaise(true);
    connect(tear, &QToolButton::clicked, this, &Popover::detach);
    bar->addWidget(tear);
    layout->addLayout(bar);
    m_popover->installEventFilter(this);
}

void Popover::displayView(QWidget *sender, std::optional<QRect> rect)
{
    if (sender == nullptr || m_content_view.isNull())
        return;
    if (!m_detached_window.isNull() && m_detached_window->isVisible()) {
        m_detached_window->raise();
        m_detached_window->activateWindow();
        return;
    }
    createPopover();
    m_content_view->setGeometry(m_content_rect);
    m_popover->layout()->addWidget(m_content_view);
    m_content_view->show();
    m_popover->adjustSize();
    const QRect r = rect.value_or(sender->rect());
    QPoint at =
        sender->mapToGlobal(QPoint(r.center().x() - m_popover->width() / 2, r.bottom() + 1));
    // Above the rect when there is no room below it.
    if (const QScreen *screen = sender->screen()) {
        const QRect avail = screen->availableGeometry();
        if (at.y() + m_popover->height() > avail.bottom())
            at.setY(sender->mapToGlobal(r.topLeft()).y() - m_popover->height() - 1);
        at.setX(std::clamp(at.x(), avail.left(),
                           std::max(avail.left(), avail.right() - m_popover->width())));
    }
    m_popover->move(at);
    m_popover->show();
}

void Popover::detach()
{
    if (m_content_view.isNull() || m_detached_window.isNull())
        return;
    m_detached = true;
    m_content_view->setGeometry(m_content_rect);
    m_detached_window->layout()->addWidget(m_content_view);
    m_content_view->show();
    if (!m_popover.isNull())
        m_popover->close();
    m_detached_window->show();
    m_detached_window->raise();
}

void Popover::close()
{
    if (!m_popover.isNull())
        m_popover->close();
}

bool Popover::eventFilter(QObject *watched, QEvent *event)
{
    // The content outlives the popup: take it back before the popup is deleted. Only the popup
    // is watched; a popup that another window's activation closes may be hidden and deleted
    // without a close event reaching here.
    const QEvent::Type type = event->type();
    if ((type == QEvent::Close || type == QEvent::Hide || type == QEvent::DeferredDelete) &&
        !m_content_view.isNull() &&
        m_content_view->parentWidget() == watched) {
        m_content_view->hide();
        m_content_view->setParent(m_detached_window);
    }
    return QObject::eventFilter(watched, event);
}
