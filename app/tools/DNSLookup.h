// The Lookup tool: asks the system's resolver tools about a name with host, or traces its
// delegation from the root with dig, and shows the command line and the command's output.
#pragma once

#include "TraceRoute.h"

#include <QString>
#include <QStringList>

#include <memory>

// The options of one lookup (per window, read from the panel before each run).
struct lookup_opts {
    bool verbose = false;
    bool rr_type_specified = false;
    bool trace = false;
    bool use_server = false;
    QString server; // blanks trimmed at both ends
    QString rr_type; // lower case
};

extern const QString lookup_opts_key;

class DNSLookup
{
public:
    struct Command {
        QString program;
        QStringList args;
    };
    // The program and its arguments for `host`. dig gets the name after "-q", so a name can
    // never be read as one of its options.
    static Command command(const lookup_opts &opts, const QString &host);

    // Runs the lookup and returns when its output is shown or the run is stopped. A host or a
    // server beginning with "-" is refused with one line and nothing runs.
    static void doDNSLookup(const TraceContext &ctx, const lookup_opts &opts, const QString &host);

    // The window's dispatch-table entry for the Lookup tool.
    static void registerTool();
};
