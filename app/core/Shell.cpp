// The application shell's registry (see Shell.h).
#include "Shell.h"

#include "SettingsWindow.h"

#include <QApplication>

#include <algorithm>
#include <utility>

Shell &Shell::shared()
{
    static Shell instance;
    return instance;
}

void Shell::detach(const Host *host)
{
    if (m_host == host)
        m_host = nullptr;
}

void Shell::buildMainMenu(QMenuBar *bar)
{
    if (m_host != nullptr)
        m_host->buildMainMenu(bar);
}

void Shell::setFlowUsageMenu(QMenu *menu)
{
    if (m_host != nullptr)
        m_host->setFlowUsageMenu(menu);
}

void Shell::toolWindowClosed(QMainWindow *window)
{
    if (m_host != nullptr)
        m_host->toolWindowClosed(window);
}

void Shell::quitApplication()
{
    if (m_host != nullptr) {
        m_host->quit();
        return;
    }
    QApplication::closeAllWindows();
    QCoreApplication::quit();
}

void Shell::registerWindow(const QString &visibleKey, const QString &menuTitle, Opener open)
{
    m_windows.insert(visibleKey, Window{menuTitle, std::move(open)});
}

const Shell::Window *Shell::window(const QString &visibleKey) const
{
    const auto it = m_windows.constFind(visibleKey);
    return it == m_windows.cend() ? nullptr : &*it;
}

QWidget *Shell::openWindow(const QString &visibleKey) const
{
    return m_open.value(visibleKey).data();
}

void Shell::setOpenWindow(const QString &visibleKey, QWidget *window)
{
    if (window == nullptr)
        m_open.remove(visibleKey);
    else
        m_open.insert(visibleKey, window);
}

void Shell::windowClosed(const QString &visibleKey, const QWidget *window)
{
    if (openWindow(visibleKey) == window)
        m_open.remove(visibleKey);
}

void Shell::registerMadeWithShell(const QString &name, Maker make)
{
    for (auto &entry : m_made)
        if (entry.first == name) {
            entry.second = std::move(make);
            return;
        }
    m_made.append({name, std::move(make)});
}

QList<Shell::Maker> Shell::madeWithShell() const
{
    QList<Maker> makers;
    for (const auto &entry : m_made)
        makers.append(entry.second);
    return makers;
}

void Shell::registerPane(Pane pane)
{
    for (Pane &p : m_panes)
        if (p.order == pane.order) {
            p = std::move(pane);
            return;
        }
    m_panes.append(std::move(pane));
}

QList<Shell::Pane> Shell::panes() const
{
    QList<Pane> sorted = m_panes;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Pane &a, const Pane &b) { return a.order < b.order; });
    return sorted;
}

void Shell::dropAtExitUnlessTaken(PreferencesPane *pane)
{
    QWidget *view = pane != nullptr ? pane->preferencesView() : nullptr;
    if (view == nullptr)
        return;
    if (m_untaken.isEmpty())
        qAddPostRoutine([] {
            for (const QPointer<QWidget> &v : std::exchange(shared().m_untaken, {}))
                if (!v.isNull() && v->parent() == nullptr)
                    delete v.data();
        });
    m_untaken.append(view);
}
