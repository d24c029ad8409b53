// The Interfaces tool: shows the configuration of all interfaces or one chosen interface with
// the system's ifconfig, once or again and again until stopped. Typed words may only ask for
// more detail, never reconfigure an interface.
#pragma once

#include "TraceRoute.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

// The options of one Interfaces run (per window, read from the panel before each pass).
struct interfaces_opts {
    QString interface; // display name of the chosen interface; empty for all
    std::optional<QStringList> other_args; // typed words
    bool auto_refresh = false;
    int refresh_interval = 2; // seconds from the start of one pass to the start of the next
    bool refused = false; // the last pass refused the typed words: the run ends
};

extern const QString interfaces_opts_key;

class Interfaces
{
public:
    // Why the typed words may not run ("" when they may): only -a, -s, -v and, while all
    // interfaces are chosen, one interface name; every other word is named.
    static QString refusal(const interfaces_opts &opts);

    // The command's arguments: the typed words, then the chosen interface's system name when
    // `deviceName` knows its display name.
    static QStringList arguments(const interfaces_opts &opts,
                                 const std::function<std::optional<QString>(const QString &)> &deviceName);

    // One pass: runs ifconfig, waits for it while the run goes on and replaces the output with
    // the command line and the command's output.
    static void runInterfaces(const TraceContext &ctx, interfaces_opts &opts);

    // The window's dispatch-table entry for the Interfaces tool.
    static void registerTool();
};
