// The tool list: names pass through the application's translation with the context "Action
// menu", so a translated build shows translated names and the same texts map back to tools.
#include "ActionMenu.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QMenu>

std::optional<ActionMenu::ActionType> ActionMenu::fromRaw(int raw)
{
    if (raw < 0 || raw >= COUNT) {
        return std::nullopt;
    }
    return static_cast<ActionType>(raw);
}

ActionMenu &ActionMenu::shared()
{
    // A function-local static is initialised exactly once, also when threads race for it.
    static ActionMenu *instance = new ActionMenu;
    return *instance;
}

ActionMenu::ActionMenu()
{
    static const char *const names[COUNT] = {
        QT_TRANSLATE_NOOP("Action menu", "Trace"),
        QT_TRANSLATE_NOOP("Action menu", "Ping"),
        QT_TRANSLATE_NOOP("Action menu", "Whois"),
        QT_TRANSLATE_NOOP("Action menu", "Lookup"),
        QT_TRANSLATE_NOOP("Action menu", "ASN"),
        QT_TRANSLATE_NOOP("Action menu", "Port Scan"),
        QT_TRANSLATE_NOOP("Action menu", "Interfaces"),
        QT_TRANSLATE_NOOP("Action menu", "Netstat"),
        QT_TRANSLATE_NOOP("Action menu", "Net Scan"),
        QT_TRANSLATE_NOOP("Action menu", "Neighbours"),
        QT_TRANSLATE_NOOP("Action menu", "Location"),
        QT_TRANSLATE_NOOP("Action menu", "Tcpdump"),
    };
    for (const char *name : names) {
        m_titles << QCoreApplication::translate("Action menu", name);
    }
    for (int i = 0; i < m_titles.size(); ++i) {
        if (const std::optional<ActionType> tool = fromRaw(i)) {
            // Two titles translated alike: the later tool wins the name.
            m_titleDict.insert(m_titles[i].normalized(QString::NormalizationForm_C), *tool);
            m_actionDict.insert(i, m_titles[i]);
        }
    }
}

std::optional<QString> ActionMenu::actionToName(ActionType action) const
{
    const auto it = m_actionDict.constFind(raw(action));
    if (it == m_actionDict.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

std::optional<ActionMenu::ActionType> ActionMenu::nameToAction(const QString &name) const
{
    const auto it = m_titleDict.constFind(name.normalized(QString::NormalizationForm_C));
    if (it == m_titleDict.constEnd()) {
        return std::nullopt;
    }
    return *it;
}

void ActionMenu::build(QMenu *menu) const
{
    if (menu == nullptr) {
        return;
    }
    menu->clear();
    for (const QString &title : m_titles) {
        menu->addAction(title);
    }
}

void ActionMenu::build(QComboBox *popup) const
{
    if (popup == nullptr) {
        return;
    }
    popup->clear();
    popup->addItems(m_titles);
}
