// The DNS benchmark's text report (see DNSPerfReport.h).
#include "DNSPerfReport.h"

#include "DNSPerfTableModel.h"
#include "Strings.h"

#include <QCoreApplication>

#include <algorithm>
#include <optional>

namespace
{

QString label(const char *text)
{
    return QCoreApplication::translate("DNSServerPerf", text);
}

QString left(const QString &s, int w)
{
    return justified(s, w, Justify::Left);
}

QString right(const QString &s, int w)
{
    return justified(s, w, Justify::Right);
}

} // namespace

DNSPerfReport DNSPerfReport::build(const DNSPerfEngine::Snapshot &snapshot,
                                   const QMap<QString, QString> &servers,
                                   const QStringList &domains, bool show_responses,
                                   bool show_provider_ip, int64_t elapsed_usec)
{
    DNSPerfReport r;
    const QString sep = show_responses ? QStringLiteral(" ") : QStringLiteral("    ");
    const QString provider = label("Provider");
    const QString failed = label("Failed");
    const QString average = label("Average");
    const QString jitter = label("Jitter");

    int name_width = length(provider);
    for (auto it = servers.begin(); it != servers.end(); ++it)
        name_width = std::max(name_width, length(show_provider_ip ? it.key() : it.value()));
    int domain_width = 1;
    for (const QString &d : domains)
        domain_width = std::max(domain_width, 1 + length(d));

    QString text = left(provider, name_width) + sep + failed + sep + average + sep + jitter;
    if (show_responses)
        for (const QString &d : domains)
            text += right(d, domain_width);
    text += QLatin1Char('\n');

    // Rows by provider name (a missing one as the empty text) or by address (numeric ones in
    // address order first, then the other texts); ties by address text, so the order is a
    // strict weak one.
    QStringList rows;
    for (const auto &[server, results] : snapshot.results)
        rows << server;
    std::sort(rows.begin(), rows.end(), [&](const QString &a, const QString &b) {
        if (!show_provider_ip) {
            const QString pa = servers.value(a);
            const QString pb = servers.value(b);
            if (pa != pb)
                return pa < pb;
        }
        return DNSPerfEngine::addressLess(a, b);
    });

    for (const QString &server : rows) {
        const auto &results = snapshot.results.at(server);
        if (show_provider_ip)
            text += left(server, name_width);
        else
            text += left(servers.contains(server) ? servers.value(server) : QStringLiteral("-"),
                         name_width);
        int64_t fails = 0;
        for (const auto &[name, result] : results)
            fails += result.fails;
        text +=
            sep + right(fails == 0 ? QStringLiteral(" ") : QString::number(fails), length(failed));
        // The table's own figures, so that both show the same numbers: the jitter is the
        // standard deviation, which one answer alone does not have.
        const std::optional<double> a = DNSPerfTableModel::averageResponseValue(&results);
        const std::optional<double> j = DNSPerfTableModel::stddevResponseValue(&results);
        if (a && *a < r.best_average) {
            r.best_average = *a;
            r.best_average_server = server;
        }
        if (j && *j < r.best_stdev) {
            r.best_stdev = *j;
            r.best_stdev_server = server;
        }
        const auto shown = [](std::optional<double> value) {
            return value ? DNSPerfTableModel::formatted(*value) : QStringLiteral("-");
        };
        text += sep + right(shown(a), length(average)) + sep + right(shown(j), length(jitter));
        if (show_responses)
            for (const QString &d : domains) {
                const auto it = results.find(d);
                const bool none =
                    it == results.end() || it->second.elapsed == DNSPerfEngine::NORESULT;
                text += right(none ? QStringLiteral("-") : QString::number(it->second.elapsed),
                              domain_width);
            }
        text += QLatin1Char('\n');
    }

    const QStringList labels = {label("Servers tested:"),
                                label("Domains queried:"),
                                label("Fastest average response:"),
                                label("Server with fastest response:"),
                                label("Lowest jitter:"),
                                label("Server with lowest jitter:")};
    int summary_width = 0;
    for (const QString &l : labels)
        summary_width = std::max(summary_width, length(l));
    const auto line = [&](int i, const QString &value) {
        return QStringLiteral("\n") + right(labels[i], summary_width) + QLatin1Char(' ') + value;
    };
    // While no server has an answer the best lines show "-".
    const auto best = [](double value) {
        return value >= 1e99 ? QStringLiteral("-") : DNSPerfTableModel::formatted(value);
    };
    const auto named = [&](const QString &server) {
        if (server.isEmpty())
            return QStringLiteral("-");
        return servers.contains(server)
                   ? server + QStringLiteral(" (") + servers.value(server) + QLatin1Char(')')
                   : server;
    };
    text += QLatin1Char('\n');
    text += line(0, QString::number(snapshot.summary.servers_tested));
    text += line(1, QString::number(snapshot.summary.domains_queried));
    text += QLatin1Char('\n');
    text += line(2, best(r.best_average));
    text += line(3, named(r.best_average_server));
    text += QLatin1Char('\n');
    text += line(4, best(r.best_stdev));
    text += line(5, named(r.best_stdev_server));
    text += QLatin1Char('\n');
    text += QStringLiteral("\n") + label("Elapsed (sec):") + QLatin1Char(' ') +
            QString::asprintf("%.3f", double(elapsed_usec) / 1e6);
    r.text = text;
    return r;
}
