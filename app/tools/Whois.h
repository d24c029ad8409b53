// The Whois tool: runs the system's whois client about a host, an address or any query text,
// optionally against a chosen server with options for that server, and shows the command line
// and the answer.
#pragma once

#include "TraceRoute.h"

#include <QString>
#include <QStringList>

#include <optional>

// The options of one whois run (per window, read from the panel before each run).
struct whois_opts {
    bool use_server = false;
    QString server; // blanks trimmed at both ends
    std::optional<QStringList> other_args; // further client arguments, one word each
    std::optional<QString> server_options; // sent inside the query, as typed
};

extern const QString whois_opts_key;

class Whois
{
public:
    // The client's arguments for `host`. The query always follows "--", so neither the host nor
    // the server options can be read as the client's own options.
    static QStringList arguments(const whois_opts &opts, const QString &host);

    // Runs the query and returns when the answer is shown or the run is stopped. A host or a
    // chosen server beginning with "-" is refused with one line and nothing runs.
    static void doWhois(const TraceContext &ctx, const whois_opts &opts, const QString &host);

    // The answer as the tool appends it: "" for an empty answer, else the answer trimmed between
    // two line feeds.
    static QString formatAnswer(const QString &output);

    // The window's dispatch-table entry for the Whois tool.
    static void registerTool();
};
