// The settings window.
#include "SettingsWindow.h"

#include <QAbstractButton>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QScreen>
#include <QFrame>
#include <QLineEdit>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>

namespace
{
// Long enough for a burst of typing or stepping to be one save, short enough that a change is
// in the file within a few seconds (the store's writer follows at once).
constexpr int kSavePauseMs = 500;
} // namespace

void PreferencesPane::saveOnChanges(QWidget *view, std::function<void()> save)
{
    auto *timer = new QTimer(view);
    timer->setSingleShot(true);
    timer->setInterval(kSavePauseMs);
    QObject::connect(timer, &QTimer::timeout, view, std::move(save));
    const auto changed = [timer] { timer->start(); };
    for (QLineEdit *field : view->findChildren<QLineEdit *>())
        QObject::connect(field, &QLineEdit::textChanged, timer, changed);
    for (QAbstractButton *button : view->findChildren<QAbstractButton *>())
        if (button->isCheckable())
            QObject::connect(button, &QAbstractButton::toggled, timer, changed);
    for (QComboBox *choice : view->findChildren<QComboBox *>())
        QObject::connect(choice, &QComboBox::currentIndexChanged, timer, changed);
    for (QSpinBox *number : view->findChildren<QSpinBox *>())
        QObject::connect(number, &QSpinBox::valueChanged, timer, changed);
}

SettingsWindow::SettingsWindow(QWidget *parent)
    : QDialog(parent), m_toolbar(new QToolBar(this)), m_group(new QActionGroup(this)),
      m_stack(new QStackedWidget(this))
{
    setObjectName(QStringLiteral("SettingsWindow"));
    setWindowTitle(tr("Settings"));
    m_group->setExclusive(true);
    m_toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    m_toolbar->setIconSize(QSize(32, 32));
    m_toolbar->setMovable(false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_toolbar);
    auto *line = new QFrame(this);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    layout->addWidget(line);
    auto *body = new QVBoxLayout;
    body->setContentsMargins(12, 12, 12, 12);
    body->addWidget(m_stack);
    layout->addLayout(body);
}

void SettingsWindow::setPreferencesViewControllers(const QList<PreferencesPane *> &panes)
{
    m_panes = panes;
    for (PreferencesPane *pane : panes) {
        QAction *action = m_toolbar->addAction(pane->preferencesIcon(), pane->preferencesTitle());
        action->setCheckable(true);
        action->setObjectName(pane->preferencesIdentifier());
        m_group->addAction(action);
        const int index = m_stack->addWidget(pane->preferencesView());
        connect(action, &QAction::triggered, this, [this, index] { show(index); });
    }
    if (!panes.isEmpty())
        show(0);
}

void SettingsWindow::show(int index)
{
    if (index < 0 || index >= m_panes.size())
        return;
    const QList<QAction *> actions = m_group->actions();
    actions.at(index)->setChecked(true);
    m_stack->setCurrentIndex(index);
    m_panes.at(index)->viewWillAppear();
    setWindowTitle(m_panes.at(index)->preferencesTitle());
    fitPane();
}

void SettingsWindow::fitPane()
{
    // Each pane keeps its own natural size: the window fits the pane in view.
    const int index = m_stack->currentIndex();
    for (int i = 0; i < m_stack->count(); ++i)
        m_stack->widget(i)->setSizePolicy(
            i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored,
            i == index ? QSizePolicy::Preferred : QSizePolicy::Ignored);
    // The stack sits in a nested layout, whose cached size hint would otherwise stay the last
    // pane's until the next layout pass: the window would keep a larger pane's size.
    m_stack->updateGeometry();
    layout()->invalidate();
    layout()->activate();
    m_stack->adjustSize();
    adjustSize();
    // A taller or wider pane grows the window down and right: it moves back onto the screen as
    // far as it fits, its top edge (the title bar) always on the screen.
    if (isVisible() && screen() != nullptr) {
        const QRect avail = screen()->availableGeometry();
        const QRect frame = frameGeometry();
        QPoint to = pos();
        to.rx() -= std::clamp(frame.right() - avail.right(), 0,
                              std::max(frame.left() - avail.left(), 0));
        to.ry() -= std::clamp(frame.bottom() - avail.bottom(), 0,
                              std::max(frame.top() - avail.top(), 0));
        if (to != pos())
            move(to);
    }
}

bool SettingsWindow::selectPane(const QString &identifier)
{
    for (int i = 0; i < m_panes.size(); ++i)
        if (m_panes.at(i)->preferencesIdentifier() == identifier) {
            show(i);
            return true;
        }
    return false;
}

QString SettingsWindow::selectedIdentifier() const
{
    const int i = m_stack->currentIndex();
    return i >= 0 && i < m_panes.size() ? m_panes.at(i)->preferencesIdentifier() : QString();
}

void SettingsWindow::showPreferences()
{
    if (!m_panes.isEmpty())
        m_panes.at(m_stack->currentIndex())->viewWillAppear();
    bringForward();
}

void SettingsWindow::showPreferences(const QString &identifier)
{
    if (!selectPane(identifier)) {
        showPreferences();
        return;
    }
    bringForward();
}

void SettingsWindow::bringForward()
{
    if (!m_placed) {
        // Without a window manager (or before it places the window) a new window would sit
        // at the screen's corner with its title bar off screen.
        const QWidget *active = QApplication::activeWindow();
        const QScreen *screen = active != nullptr && active != this ? active->screen()
                                                                    : QGuiApplication::primaryScreen();
        if (screen != nullptr) {
            adjustSize();
            QRect frame(QPoint(0, 0), size());
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
        m_placed = true;
    }
    QDialog::show();
    raise();
    activateWindow();
}
