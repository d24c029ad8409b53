// The ASN tool (see ASNLookup.h), its "ASN error" sheet and its entry in the window's table.
#include "ASNLookup.h"

#include "ASNLookupControls.h"
#include "ActionWindow.h"
#include "CacheDNS.h"
#include "CommandRun.h"
#include "MainThread.h"
#include "Names.h"
#include "Strings.h"
#include "ToolUtil.h"

#include <QCoreApplication>
#include <QMessageBox>

#include <sys/socket.h>

const QString asn_opts_key = QStringLiteral("asn_opts_key");

namespace
{
QString tr(const char *text)
{
    return QCoreApplication::translate("ASNLookup", text);
}
} // namespace

ASNLookup::ASNLookup(TraceContext context, std::shared_ptr<asn_opts> opts, Sheets sheets)
    : m_ctx(std::move(context)), m_opts(std::move(opts)), m_sheets(std::move(sheets))
{
}

template <typename T> std::optional<T> ASNLookup::lookup(std::function<T()> work)
{
    const TraceContext &ctx = m_ctx;
    return toolutil::whileRunning<T>([&ctx] { return !ctx.stopped(); },
                                     QStringLiteral("pathlark.asnlookup"), std::move(work));
}

template <typename R>
std::optional<R> ASNLookup::serviceLookup(std::function<bool(R &, QString &)> ask)
{
    struct Answer {
        bool failed = false;
        R result;
        QString error;
    };
    const std::optional<Answer> answer = lookup<Answer>([ask = std::move(ask)] {
        Answer a;
        a.failed = ask(a.result, a.error);
        return a;
    });
    if (!answer) {
        return std::nullopt;
    }
    if (answer->failed) {
        asnError(answer->error);
        return std::nullopt;
    }
    return answer->result;
}

void ASNLookup::asnError(const QString &message)
{
    if (m_sheets.asnError) {
        m_sheets.asnError(message);
    }
}

void ASNLookup::write(const QString &text, bool append)
{
    // Nothing is written once the run has stopped: the text could land in the next run.
    if (!m_ctx.stopped()) {
        m_ctx.setText(text, append);
    }
}

void ASNLookup::doASNLookup(const QString &text)
{
    const QString kind = m_opts->query_type;
    if (kind == QLatin1String("origin 4")) {
        showASNdata(text, ASN_ORIGIN);
    } else if (kind == QLatin1String("origin 6")) {
        showASNdata(text, ASN_ORIGIN6);
    } else if (kind == QLatin1String("peers")) {
        showASNdata(text, ASN_PEER);
    } else if (kind == QLatin1String("asn")) {
        showASNdescription(text, false);
    } else if (kind == QLatin1String("routes")) {
        showASNroutes(text, AF_INET);
    } else if (kind == QLatin1String("routes 6")) {
        showASNroutes(text, AF_INET6);
    }
}

std::optional<nadr> ASNLookup::resolve(const QString &name, int family)
{
    const int msecs = m_opts->asn_timeout;
    const std::optional<std::optional<nadr>> found =
        lookup<std::optional<nadr>>([name, family, msecs]() -> std::optional<nadr> {
            nadr a{};
            if (CacheDNS::shared().lookupName(name, family, msecs, a)) {
                return std::nullopt;
            }
            return a;
        });
    if (!found) {
        return std::nullopt; // stopped
    }
    if (!*found) {
        if (m_sheets.cannotFindName) {
            m_sheets.cannotFindName(name);
        }
        return std::nullopt;
    }
    return **found;
}

void ASNLookup::showASNdata(const QString &text, const QString &queryname)
{
    const QString name = host(text);
    const int family = (queryname == ASN_ORIGIN || queryname == ASN_PEER) ? AF_INET : AF_INET6;
    const std::optional<nadr> address = resolve(name, family);
    if (!address) {
        return;
    }
    const std::optional<QString> addressText = Names::addressToString(*address);
    if (!addressText) {
        return;
    }
    const int msecs = m_opts->asn_timeout;
    const nadr a = *address;
    const std::optional<QList<asn_rec>> records =
        serviceLookup<QList<asn_rec>>([a, queryname, msecs](QList<asn_rec> &r, QString &error) {
            return asn_origin_records(a, queryname, msecs, r, error, false);
        });
    if (!records) {
        return;
    }
    QString kind;
    if (queryname == ASN_ORIGIN) {
        kind = tr("Origin IPv4");
    } else if (queryname == ASN_ORIGIN6) {
        kind = tr("Origin IPv6");
    } else {
        kind = tr("Peers IPv4");
    }
    const QString listing = formatASNrecords(*records);
    write(tr("ASN data (") + kind + QStringLiteral(") for ") + name + QStringLiteral(" (") +
              *addressText + QStringLiteral(")\n") + listing,
          false);
}

QString ASNLookup::formatASNrecords(const QList<asn_rec> &records)
{
    QString out;
    const int msecs = m_opts->asn_timeout;
    for (const asn_rec &r : records) {
        out += QLatin1Char('\n');
        out += tr("  BGP Prefix: ") + r.netmask + QLatin1Char('\n');
        out += tr("     Country: ") + r.country + QLatin1Char('\n');
        out += tr("    Registry: ") + r.registrar + QLatin1Char('\n');
        out += tr("   Allocated: ") + r.date + QLatin1Char('\n');
        out += tr("AS Number(s): ");
        for (const int64_t asn : r.asns) {
            out += QString::number(asn) + QLatin1Char(' ');
        }
        out += QLatin1Char('\n');
        out += QLatin1Char('\n') + tr("ASN Description") + QLatin1Char('\n');
        for (const int64_t asn : r.asns) {
            const std::optional<std::optional<QList<asn_desc>>> descs =
                lookup<std::optional<QList<asn_desc>>>(
                    [asn, msecs]() -> std::optional<QList<asn_desc>> {
                        QList<asn_desc> d;
                        QString error;
                        if (asn_description(asn, msecs, d, error)) {
                            return std::nullopt;
                        }
                        return d;
                    });
            if (!descs) {
                return out; // stopped: the caller writes nothing
            }
            if (*descs) {
                out += formatASNdescription(**descs);
            }
        }
    }
    return out;
}

QString ASNLookup::formatASNdescription(const QList<asn_desc> &descs)
{
    QString out;
    for (const asn_desc &d : descs) {
        out += justified(QString::number(d.asn), 6, Justify::Right) + QLatin1Char(' ') +
               justified(d.country, 2, Justify::Left) + QLatin1Char(' ') +
               justified(d.registrar, 10, Justify::Left) + QLatin1Char(' ') +
               justified(d.date, 12, Justify::Left) + QLatin1Char(' ') + d.desc +
               QLatin1Char('\n');
    }
    return out;
}

void ASNLookup::showASNdescription(const QString &text, bool append)
{
    if (!isinteger(text)) {
        asnError(tr("An integer is required"));
        return;
    }
    bool ok = false;
    const int64_t asn = text.toLongLong(&ok, 10);
    if (!ok) {
        asnError(tr("AS number out of range"));
        return;
    }
    const int msecs = m_opts->asn_timeout;
    const std::optional<QList<asn_desc>> descs =
        serviceLookup<QList<asn_desc>>([asn, msecs](QList<asn_desc> &d, QString &error) {
            return asn_description(asn, msecs, d, error);
        });
    if (!descs) {
        return;
    }
    write(formatASNdescription(*descs), append);
}

void ASNLookup::showASNroutes(const QString &text, int family)
{
    const QString name = host(text);
    const std::optional<nadr> address = resolve(name, family);
    if (!address) {
        return;
    }
    const int msecs = m_opts->asn_timeout;
    const nadr a = *address;
    const std::optional<int64_t> asn =
        lookup<int64_t>([a, msecs] { return get_asn(a, msecs, false); });
    if (!asn) {
        return;
    }
    if (*asn <= 0) {
        write(tr("Timeout or error finding ASN for") + QLatin1Char(' ') + text +
                  QLatin1Char('\n') + tr("Try again"),
              false);
        return;
    }
    const QString number = QString::number(*asn);
    write(tr("ASN Description") + QLatin1Char(':'), false);
    showASNdescription(number, true);
    const int64_t n = *asn;
    const std::optional<QList<netmask_t>> routes =
        lookup<QList<netmask_t>>([n, msecs, family] { return asn_routes(n, msecs, family); });
    if (!routes) {
        return;
    }
    if (routes->isEmpty()) {
        write(tr("No routes found for ASN") + QStringLiteral(": ") + number, true);
        return;
    }
    QString out = QLatin1Char('\n') + QString::number(routes->size()) + QLatin1Char(' ') +
                  tr("Routes originating from ASN") + QLatin1Char(' ') + number +
                  QStringLiteral(" (") + text + QStringLiteral(")\n");
    for (const netmask_t &route : *routes) {
        const std::optional<QString> prefix = Names::addressToString(route.addr);
        if (prefix) {
            out += *prefix + QLatin1Char('/') + QString::number(route.prefixlen) +
                   QLatin1Char('\n');
        }
    }
    write(out, true);
}

// ---- The window's side

void ActionWindow::showASNError(const QString &message)
{
    if (!isMainThread()) {
        QPointer<ActionWindow> self(this);
        main_async([self, message] {
            if (self) {
                self->showASNError(message);
            }
        });
        return;
    }
    m_run_failed = true;
    stop();
    showSheet(tr("ASN error"),
              tr("ASN error has been encountered") + QStringLiteral("\n\n") + quoted(message));
}

void ASNLookup::registerTool()
{
    ToolDefinition def;
    def.makePanel = [](ActionWindow *w, QWidget *parent) -> ToolPanel * {
        return new ASNLookupControls(w, parent);
    };
    def.setupPrefs = [](ActionWindow &w) { ASNLookupControls::setupPrefsASN(w); };
    def.snapshot = optionsSnapshot<asn_opts>(asn_opts_key);
    def.run = [](ActionWindow &w, ActionRun &run) {
        Sheets sheets;
        sheets.cannotFindName = [&w](const QString &name) { w.cannotFindName(name); };
        sheets.asnError = [&w](const QString &message) { w.showASNError(message); };
        ASNLookup tool(CommandRun::textContext(w, run), run.context().optionsCopy<asn_opts>(),
                       std::move(sheets));
        tool.doASNLookup(run.context().host);
    };
    ToolRunner::registerTool(ActionMenu::ActionType::ACT_ASNLOOKUP, std::move(def));
}
