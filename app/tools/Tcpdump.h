// The Tcpdump tool: runs tcpdump as root through the privileged helper with the typed options
// and copies what it prints into the window every 2 seconds until Stop or tcpdump's own end.
#pragma once

#include "Mutex.h"
#include "PrivilegedTask.h"
#include "Repeater.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <memory>

class ActionRun;
class ActionWindow;
struct RunState;

// The options and output buffer of the Tcpdump tool (per window).
struct tcpdump_opts {
    QStringList options; // the typed words without "-l" and "-Z <user>"
    Mutex bufferLock; // guards textBuffer: filled on the GUI thread, taken by the flush
    QStringList textBuffer; // pieces of output since the last flush, in arrival order
    Repeater repeater{QStringLiteral("pathlark.tcpdump")}; // the periodic flush
};

extern const QString tcpdump_opts_key;

// Hears the end of tcpdump and then stops the run that started it, if it still goes on: as
// failed when tcpdump ended in error.
class TcpdumpDelegate final : public PrivilegedTaskDelegate
{
public:
    TcpdumpDelegate(ActionWindow *window, std::shared_ptr<RunState> run);
    void willTerminate(PrivilegedTask &task, int32_t pid) override;
    void hasTerminated(PrivilegedTask &task, int32_t pid) override;

    QPointer<ActionWindow> m_actions;

private:
    std::weak_ptr<RunState> m_run;
};

class Tcpdump
{
public:
    // The typed text as words cut at blanks, without "-l" and without "-Z" and its word: the
    // tool gives both itself.
    static QStringList parseoptions(const QString &text);
    // tcpdump's arguments: line-buffered output, the privilege drop to `user`, the options.
    static QStringList arguments(const QString &user, const QStringList &options);
    // The login name of the user running the application.
    static QString loginName();

    // Reads the panel into the options and starts the 2-second flush (GUI thread).
    static void setupPrefsTcpdump(ActionWindow &window);
    // Runs tcpdump until Stop or its end (the run's queue).
    static void doTcpdump(ActionWindow &window, ActionRun &run);
    // Moves the buffered output to the end of the window's output.
    static void updateText(ActionWindow &window, tcpdump_opts &opts);

    // The window's dispatch-table entry for the Tcpdump tool.
    static void registerTool();
};
