// The request, broadcast on ACTION_KEY, that every open tool window run a tool on a host: the
// flow monitor, the map, the local network view and the DNS benchmark send it.
#pragma once

#include "ActionMenu.h"

#include <QMap>
#include <QString>

extern const QString ACTION_KEY; // "ActionWindow.action"

class ActionArgs final
{
public:
    ActionArgs() = default;
    ActionArgs(ActionMenu::ActionType a, const QString &h, const QString &v,
               const QMap<QString, QString> &e = {})
        : action(a), host(h), ipVersion(v), extra(e)
    {
    }

    ActionMenu::ActionType action = ActionMenu::ActionType::ACT_TRACE;
    // A name, an address, or for Net Scan a network address.
    QString host;
    // "6" asks for IPv6; any other text means IPv4.
    QString ipVersion;
    // Further parameters; "prefixLen" is the Net Scan prefix length as a decimal integer.
    QMap<QString, QString> extra;
};
