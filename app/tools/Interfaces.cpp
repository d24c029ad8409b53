// The Interfaces tool (see Interfaces.h) and its entry in the window's table.
#include "Interfaces.h"

#include "ActionWindow.h"
#include "CommandRun.h"
#include "Constants.h"
#include "InterfacesControls.h"
#include "MainThread.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "Strings.h"

#include <QCoreApplication>
#include <QRegularExpression>

const QString interfaces_opts_key = QStringLiteral("interfaces_opts_key");

namespace
{
QString tr(const char *text)
{
    return QCoreApplication::translate("Interfaces", text);
}

bool interfaceName(const QString &word)
{
    static const QRegularExpression name(QStringLiteral("^[A-Za-z0-9_.:@][A-Za-z0-9_.:@-]{0,14}$"));
    return name.match(word).hasMatch();
}
} // namespace

QString Interfaces::refusal(const interfaces_opts &opts)
{
    // With an interface chosen in the pop-up, a typed name would make a second operand, which
    // ifconfig reads as a setting for the first.
    bool operand = !opts.interface.isEmpty();
    QStringList refused;
    for (const QString &word : opts.other_args.value_or(QStringList())) {
        if (word == QLatin1String("-a") || word == QLatin1String("-s") ||
            word == QLatin1String("-v")) {
            continue;
        }
        if (!operand && interfaceName(word)) {
            operand = true;
            continue;
        }
        refused << quoted(word);
    }
    if (refused.isEmpty()) {
        return {};
    }
    return tr("Refused %1: only -a, -s, -v and, with all interfaces chosen, one interface name "
              "may be given.")
        .arg(refused.join(QLatin1Char(' ')));
}

QStringList Interfaces::arguments(
    const interfaces_opts &opts,
    const std::function<std::optional<QString>(const QString &)> &deviceName)
{
    QStringList args = opts.other_args.value_or(QStringList());
    if (!opts.interface.isEmpty()) {
        if (const std::optional<QString> name = deviceName(opts.interface)) {
            args << *name;
        }
    }
    return args;
}

void Interfaces::runInterfaces(const TraceContext &ctx, interfaces_opts &opts)
{
    const QString why = refusal(opts);
    opts.refused = !why.isEmpty();
    if (opts.refused) {
        CommandRun::refuse(ctx, why);
        return;
    }
    QStringList args;
    main_sync([&] {
        const std::shared_ptr<const NetworkDevices> devices =
            NetworkConfigMonitor::shared().devices();
        args = arguments(opts, [&devices](const QString &friendly) {
            return devices ? devices->getdevicename(friendly) : std::nullopt;
        });
    });
    const QString line = CommandRun::commandLine(IFCONFIG, args);
    QString buffer;
    const bool finished = CommandRun::execute(
        ctx, IFCONFIG, args, [&buffer](const QString &out) { buffer += CommandRun::setOff(out); },
        tr("'ifconfig' cancelled by user"));
    if (finished) {
        ctx.setText(line + trim(buffer), false);
    }
}

void Interfaces::registerTool()
{
    ToolDefinition def;
    def.makePanel = [](ActionWindow *w, QWidget *parent) -> ToolPanel * {
        return new InterfacesControls(w, parent);
    };
    def.setupPrefs = [](ActionWindow &w) { InterfacesControls::setupPrefsInterfaces(w); };
    def.snapshot = optionsSnapshot<interfaces_opts>(interfaces_opts_key);
    def.run = [](ActionWindow &w, ActionRun &run) {
        const std::shared_ptr<interfaces_opts> opts = run.context().optionsCopy<interfaces_opts>();
        runInterfaces(CommandRun::textContext(w, run), *opts);
        if (opts->refused) {
            run.endListings();
        }
    };
    def.refresh = [](ActionWindow &w) { InterfacesControls::setupPrefsInterfaces(w); };
    def.continuous = [](const ToolRunContext &ctx) {
        return ctx.optionsOf<interfaces_opts>()->auto_refresh;
    };
    def.interval = [](const ToolRunContext &ctx) {
        return double(ctx.optionsOf<interfaces_opts>()->refresh_interval);
    };
    ToolRunner::registerTool(ActionMenu::ActionType::ACT_INTERFACES, std::move(def));
}
