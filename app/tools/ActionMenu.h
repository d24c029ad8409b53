// The twelve network tools of the tool window: their fixed order and numbering (the pop-up
// position and the stored "ACTION_Function" value), their display names and the menu of them.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <optional>

class QMenu;
class QComboBox;

class ActionMenu final
{
public:
    enum class ActionType : int {
        ACT_TRACE = 0,
        ACT_PING = 1,
        ACT_WHOIS = 2,
        ACT_DNSLOOKUP = 3,
        ACT_ASNLOOKUP = 4,
        ACT_PORTSCAN = 5,
        ACT_INTERFACES = 6,
        ACT_NETSTAT = 7,
        ACT_NETSCAN = 8,
        ACT_NEIGHBOURS = 9,
        ACT_LOCATION = 10,
        ACT_TCPDUMP = 11,
    };
    static constexpr int COUNT = 12;

    // The tool of a raw value; none outside 0..11.
    static std::optional<ActionType> fromRaw(int raw);
    static int raw(ActionType action) { return static_cast<int>(action); }

    // Made once, on first use, from any thread; never released.
    static ActionMenu &shared();

    std::optional<QString> actionToName(ActionType action) const;
    // Exact match of a display name (case-sensitive; canonically equivalent texts match).
    std::optional<ActionType> nameToAction(const QString &name) const;
    // Replaces the menu's items by one item per tool, in raw-value order, title only.
    void build(QMenu *menu) const;
    // The same for a pop-up: item i is tool i.
    void build(QComboBox *popup) const;

    const QStringList &titles() const { return m_titles; }

private:
    ActionMenu();

    QStringList m_titles;
    QHash<QString, ActionType> m_titleDict;
    QHash<int, QString> m_actionDict;
};

using ActionType = ActionMenu::ActionType;

inline size_t qHash(ActionMenu::ActionType action, size_t seed = 0)
{
    return ::qHash(static_cast<int>(action), seed);
}
