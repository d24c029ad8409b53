// One system command run by a text tool of the tool window (Lookup and Whois here, the system
// tools later): the command line is shown first, the program runs as a child (never a shell),
// its merged output arrives once it has ended, and Stop ends the child at once.
#pragma once

#include "TraceRoute.h"

#include <QString>
#include <QStringList>

#include <functional>

class ActionRun;
class ActionWindow;

class CommandRun
{
public:
    // The run context of a text tool: the probe tools' context, with output that keeps the view
    // at the start of the text.
    static TraceContext textContext(ActionWindow &w, ActionRun &run);

    // Turns the command's whole output into the text appended after the command line ("" adds
    // nothing).
    using Format = std::function<QString(const QString &output)>;

    // The program's path, then a blank and each argument, then a line feed: what the user sees
    // is what runs.
    static QString commandLine(const QString &program, const QStringList &args);

    // Replaces the output with the command line, starts the program and waits on the window
    // condition until its output has arrived or the run is stopped. Output of a stopped run is
    // dropped; after the user's Stop the child is ended and "\n" + cancelText is appended.
    static void run(const TraceContext &ctx, const QString &program, const QStringList &args,
                    const Format &format, const QString &cancelText);

    // The same wait without the command line: `take` gets the whole output under the run lock
    // while the run goes on. False when the run was stopped before the output came (after the
    // user's Stop "\n" + cancelText has been appended).
    static bool execute(const TraceContext &ctx, const QString &program, const QStringList &args,
                        const std::function<void(const QString &output)> &take,
                        const QString &cancelText);

    // An output set off as the text tools show it: "" for none, else the output trimmed between
    // two line feeds.
    static QString setOff(const QString &output);

    // Why a host or server text typed by the user may not reach a program ("" when it may): a
    // text beginning with "-" would be read as an option.
    static QString refusal(const QString &what, const QString &text);
    // Replaces the output with a line saying why nothing was run.
    static void refuse(const TraceContext &ctx, const QString &why);
};
