// The Whois tool (see Whois.h) and its entry in the window's table.
#include "Whois.h"

#include "ActionWindow.h"
#include "CommandRun.h"
#include "Constants.h"
#include "Strings.h"
#include "WhoisControls.h"

#include <QCoreApplication>

const QString whois_opts_key = QStringLiteral("whois_opts_key");

namespace
{
QString tr(const char *text)
{
    return QCoreApplication::translate("Whois", text);
}
} // namespace

QStringList Whois::arguments(const whois_opts &opts, const QString &host)
{
    QStringList args;
    if (opts.use_server) {
        args << QStringLiteral("-h") << opts.server;
    }
    args << opts.other_args.value_or(QStringList());
    const QString serverOptions = opts.server_options.value_or(QString());
    args << QStringLiteral("--");
    if (!serverOptions.isEmpty() && opts.use_server) {
        args << serverOptions + QLatin1Char(' ') + host;
    } else {
        args << host;
    }
    return args;
}

QString Whois::formatAnswer(const QString &output)
{
    return CommandRun::setOff(output);
}

void Whois::doWhois(const TraceContext &ctx, const whois_opts &opts, const QString &host)
{
    QString why = CommandRun::refusal(tr("host"), host);
    if (why.isEmpty() && opts.use_server) {
        why = CommandRun::refusal(tr("server"), opts.server);
    }
    if (!why.isEmpty()) {
        CommandRun::refuse(ctx, why);
        return;
    }
    CommandRun::run(ctx, WHOIS, arguments(opts, host), &Whois::formatAnswer,
                    tr("'whois' cancelled by user"));
}

void Whois::registerTool()
{
    ToolDefinition def;
    def.makePanel = [](ActionWindow *w, QWidget *parent) -> ToolPanel * {
        return new WhoisControls(w, parent);
    };
    def.setupPrefs = [](ActionWindow &w) { WhoisControls::setupPrefsWhois(w); };
    def.snapshot = optionsSnapshot<whois_opts>(whois_opts_key);
    def.run = [](ActionWindow &w, ActionRun &run) {
        const ToolRunContext &ctx = run.context();
        doWhois(CommandRun::textContext(w, run), *ctx.optionsOf<whois_opts>(), ctx.host);
    };
    ToolRunner::registerTool(ActionMenu::ActionType::ACT_WHOIS, std::move(def));
}
