// The Netstat tool: lists the routing table or the sockets of a family and protocol with the
// system's netstat (net-tools), showing the command line and its output. It keeps no options of
// its own: the argument list is read from the panel on the GUI thread.
#pragma once

#include "TraceRoute.h"

#include <QStringList>

class NetstatControls;

class Netstat
{
public:
    // What the panel asks for, in netstat's Linux words.
    struct Choice {
        int subcommand = 0; // NetstatControls::subcommands
        int address_family = 0; // NetstatControls::address_family
        int protocol = 0; // NetstatControls::protocol_family
        bool show_names = false;
        bool select_family = false;
        bool select_protocol = false;
        bool all_sockets = false;
        bool verbose = false;
    };
    static QStringList makeArgList(const Choice &choice);
    // The choice shown in the panel (GUI thread).
    static Choice choiceOf(const NetstatControls &panel);

    // Runs netstat with the arguments and returns when its output is shown or the run stopped.
    static void doNetstat(const TraceContext &ctx, const QStringList &args);

    // The window's dispatch-table entry for the Netstat tool.
    static void registerTool();
};
