// The Lookup tool (see DNSLookup.h) and its entry in the window's table.
#include "DNSLookup.h"

#include "ActionWindow.h"
#include "CommandRun.h"
#include "Constants.h"
#include "DNSLookupControls.h"
#include "Strings.h"

#include <QCoreApplication>

const QString lookup_opts_key = QStringLiteral("lookup_opts_key");

namespace
{
QString tr(const char *text)
{
    return QCoreApplication::translate("DNSLookup", text);
}
} // namespace

DNSLookup::Command DNSLookup::command(const lookup_opts &opts, const QString &host)
{
    Command c;
    c.program = opts.trace ? DIG : HOST;
    if (opts.verbose && !opts.trace) {
        c.args << QStringLiteral("-v");
    }
    if (!opts.verbose && opts.trace) {
        c.args << QStringLiteral("+short");
    }
    if (opts.trace) {
        c.args << QStringLiteral("+trace");
    }
    if (opts.rr_type_specified) {
        if (!opts.trace) {
            c.args << QStringLiteral("-t");
        }
        c.args << opts.rr_type;
    }
    if (opts.trace) {
        c.args << QStringLiteral("-q");
    }
    c.args << host;
    if (!opts.trace && opts.use_server && !opts.server.isEmpty()) {
        c.args << opts.server;
    }
    return c;
}

void DNSLookup::doDNSLookup(const TraceContext &ctx, const lookup_opts &opts, const QString &host)
{
    QString why = CommandRun::refusal(tr("host"), host);
    if (why.isEmpty() && !opts.trace && opts.use_server) {
        why = CommandRun::refusal(tr("server"), opts.server);
    }
    if (!why.isEmpty()) {
        CommandRun::refuse(ctx, why);
        return;
    }
    const Command c = command(opts, host);
    CommandRun::run(
        ctx, c.program, c.args,
        [](const QString &out) { return QLatin1Char('\n') + out; },
        tr("'Lookup' cancelled by user"));
}

void DNSLookup::registerTool()
{
    ToolDefinition def;
    def.makePanel = [](ActionWindow *w, QWidget *parent) -> ToolPanel * {
        return new DNSLookupControls(w, parent);
    };
    def.setupPrefs = [](ActionWindow &w) { DNSLookupControls::setupPrefsDNS(w); };
    def.snapshot = optionsSnapshot<lookup_opts>(lookup_opts_key);
    def.run = [](ActionWindow &w, ActionRun &run) {
        const ToolRunContext &ctx = run.context();
        doDNSLookup(CommandRun::textContext(w, run), *ctx.optionsOf<lookup_opts>(), ctx.host);
    };
    ToolRunner::registerTool(ActionMenu::ActionType::ACT_DNSLOOKUP, std::move(def));
}
