// The neighbour list parser and the Neighbours tool (see Neighbours.h).
#include "Neighbours.h"

#include "ActionWindow.h"
#include "CacheDNS.h"
#include "CommandRun.h"
#include "NeighboursControls.h"
#include "NetworkConfigMonitor.h"
#include "NetworkDevices.h"
#include "Strings.h"
#include "ToolUtil.h"
#include "nadr_addr.h"

#include <QCoreApplication>

#include <algorithm>

const QString neighbours_opts_key = QStringLiteral("neighbours_opts_key");
QString NEIGHBOURS;

namespace
{
QString tr(const char *text)
{
    return QCoreApplication::translate("Neighbours", text);
}
} // namespace

std::optional<neighbour_t> neighbourFromLine(const QString &line)
{
    const std::optional<QStringList> fields = split(line, whitespacechars, false);
    if (!fields || fields->size() < 4) {
        return std::nullopt;
    }
    const std::optional<std::vector<uint8_t>> mac = MACAddress::macFromString(fields->at(2));
    if (!mac) {
        return std::nullopt;
    }
    neighbour_t n;
    const QByteArray address = fields->at(3).toUtf8();
    if (string_to_address(address.constData(), &n.address) == nullptr) {
        return std::nullopt;
    }
    n.interface = fields->at(1);
    n.mac = MACAddress(*mac);
    n.family = fields->at(0);
    return n;
}

QMap<QString, QList<neighbour_t>> NeighboursDict(const QString &text)
{
    QMap<QString, QList<neighbour_t>> dict;
    for (const QString &line : asLines(text)) {
        if (const std::optional<neighbour_t> n = neighbourFromLine(line)) {
            dict[n->interface].append(*n);
        }
    }
    return dict;
}

bool sortNeighbours(const neighbour_t &a, const neighbour_t &b)
{
    if (a.family != b.family) {
        return a.family < b.family;
    }
    return a.mac.toString() < b.mac.toString();
}

QStringList Neighbours::arguments(const neighbours_opts &opts)
{
    QStringList args;
    if (opts.show_ipv4) {
        args << QStringLiteral("-4");
    }
    if (opts.show_ipv6) {
        args << QStringLiteral("-6");
    }
    return args;
}

std::optional<QString> Neighbours::showData(const QString &text, const neighbours_opts &opts,
                                            const Naming &naming)
{
    const QMap<QString, QList<neighbour_t>> dict = NeighboursDict(text);
    QString result;
    for (auto it = dict.cbegin(); it != dict.cend(); ++it) {
        result += tr("Interface") + QStringLiteral(": ") +
                  (opts.show_names ? naming.interfaceName(it.key()) : it.key()) +
                  QLatin1Char('\n');
        QList<neighbour_t> entries = it.value();
        std::stable_sort(entries.begin(), entries.end(), sortNeighbours);
        const QString *previous = nullptr;
        for (const neighbour_t &n : entries) {
            char buffer[1026];
            if (address_to_string(buffer, sizeof buffer, n.address) == nullptr) {
                continue;
            }
            if (previous != nullptr && *previous != n.family) {
                result += QLatin1Char('\n');
            }
            previous = &n.family;
            result += QStringLiteral("  ");
            if (opts.show_mac) {
                result += n.mac.toString() + QLatin1Char(' ');
            }
            result += n.family + QLatin1Char(' ');
            if (opts.show_names) {
                const std::optional<QString> name = naming.hostName(n.address);
                if (!name) {
                    return std::nullopt;
                }
                result += *name;
            } else {
                result += QString::fromUtf8(buffer);
            }
            result += QLatin1Char('\n');
        }
        result += QLatin1Char('\n');
    }
    return trim(result);
}

void Neighbours::RunNeighbours(const TraceContext &ctx, neighbours_opts &opts,
                               const std::function<void(const QString &)> &status)
{
    opts.script_missing = opts.script.isEmpty();
    if (opts.script_missing) {
        ctx.setText(tr("The neighbour list script neighbours.sh cannot be found.") +
                        QLatin1Char('\n'),
                    false);
        return;
    }
    QString buffer;
    const bool finished = CommandRun::execute(
        ctx, opts.script, arguments(opts),
        [&buffer](const QString &out) {
            if (!out.isEmpty()) {
                buffer += trim(out) + QLatin1Char('\n');
            }
        },
        tr("'neighbours' cancelled by user"));
    if (!finished) {
        return;
    }

    const std::shared_ptr<const NetworkDevices> devices = NetworkConfigMonitor::shared().devices();
    Naming naming;
    naming.interfaceName = [&devices](const QString &name) {
        return devices ? devices->getfriendlyname(name) : name;
    };
    const int timeout = opts.dns_timeout;
    naming.hostName = [&ctx, &status, timeout](const nadr &address) -> std::optional<QString> {
        char buffer[1026];
        address_to_string(buffer, sizeof buffer, address);
        status(tr("Resolve") + QLatin1Char(' ') + QString::fromUtf8(buffer));
        // Waited for only while the run goes on, so Stop ends the pass at once.
        std::optional<QString> name = toolutil::whileRunning<QString>(
            [&ctx] { return !ctx.stopped(); }, QStringLiteral("neighbours.resolve"),
            [address, timeout] { return getHostByAddress(address, timeout, false); });
        status(QString());
        return name;
    };
    const std::optional<QString> listing = showData(trim(buffer), opts, naming);
    if (listing && !ctx.stopped()) {
        ctx.setText(*listing, false);
    }
}

void Neighbours::registerTool()
{
    ToolDefinition def;
    def.makePanel = [](ActionWindow *w, QWidget *parent) -> ToolPanel * {
        return new NeighboursControls(w, parent);
    };
    def.setupPrefs = [](ActionWindow &w) { NeighboursControls::setupPrefsNeighbours(w); };
    def.snapshot = optionsSnapshot<neighbours_opts>(neighbours_opts_key);
    def.run = [](ActionWindow &w, ActionRun &run) {
        const std::shared_ptr<neighbours_opts> opts = run.context().optionsCopy<neighbours_opts>();
        RunNeighbours(CommandRun::textContext(w, run), *opts,
                      [&w](const QString &text) { w.setTitleStatus(text); });
        if (opts->script_missing) {
            run.endListings();
        }
    };
    def.refresh = [](ActionWindow &w) { NeighboursControls::setupPrefsNeighbours(w); };
    def.continuous = [](const ToolRunContext &ctx) {
        return ctx.optionsOf<neighbours_opts>()->auto_refresh;
    };
    def.interval = [](const ToolRunContext &ctx) {
        return double(ctx.optionsOf<neighbours_opts>()->refresh_interval);
    };
    ToolRunner::registerTool(ActionMenu::ActionType::ACT_NEIGHBOURS, std::move(def));
}
