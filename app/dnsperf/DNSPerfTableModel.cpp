// The DNS benchmark's results table (see DNSPerfTableModel.h).
#include "DNSPerfTableModel.h"

#include "Colours.h"
#include "Csv.h"

#include <QCoreApplication>

#include <algorithm>
#include <cmath>
#include <cstdio>

const QStringList DNSPerfTableModel::FIXED_COLUMNS = {
    QStringLiteral("provider"), QStringLiteral("address"), QStringLiteral("average"),
    QStringLiteral("stddev"), QStringLiteral("failures")};
const QString DNSPerfTableModel::DUMMY_LAST = QStringLiteral("dummy_last");

namespace
{

const QString DOMAIN_PREFIX = QStringLiteral("domain:");

} // namespace

QString DNSPerfTableModel::domainColumn(const QString &name)
{
    return DOMAIN_PREFIX + name;
}

std::optional<QString> DNSPerfTableModel::columnDomain(const QString &column)
{
    if (!column.startsWith(DOMAIN_PREFIX))
        return std::nullopt;
    return column.mid(DOMAIN_PREFIX.size());
}

DNSPerfTableModel::DNSPerfTableModel(QObject *parent) : QAbstractTableModel(parent)
{
    m_columns = FIXED_COLUMNS;
    m_columns << DUMMY_LAST;
}

std::optional<double> DNSPerfTableModel::averageResponseValue(const ServerResults *results)
{
    if (results == nullptr)
        return std::nullopt;
    int64_t sum = 0;
    int n = 0;
    for (const auto &[name, r] : *results)
        if (r.elapsed != DNSPerfEngine::NORESULT) {
            sum += r.elapsed;
            ++n;
        }
    if (n == 0)
        return std::nullopt;
    return double(sum) / double(n);
}

std::optional<double> DNSPerfTableModel::stddevResponseValue(const ServerResults *results)
{
    const std::optional<double> average = averageResponseValue(results);
    if (!average)
        return std::nullopt;
    double q = 0;
    int n = 0;
    for (const auto &[name, r] : *results)
        if (r.elapsed != DNSPerfEngine::NORESULT) {
            q += (r.elapsed - *average) * (r.elapsed - *average);
            ++n;
        }
    if (n < 2)
        return std::nullopt;
    return std::sqrt(q / (n - 1));
}

std::optional<int> DNSPerfTableModel::failureResponseValue(const ServerResults *results)
{
    if (results == nullptr)
        return std::nullopt;
    int fails = 0;
    for (const auto &[name, r] : *results)
        fails += r.fails;
    return fails;
}

QString DNSPerfTableModel::failureResponse(const ServerResults *results)
{
    const std::optional<int> fails = failureResponseValue(results);
    return fails && *fails != 0 ? QString::number(*fails) : QString();
}

std::optional<int> DNSPerfTableModel::domainResponseValue(const ServerResults *results,
                                                          const QString &name)
{
    if (results == nullptr)
        return std::nullopt;
    const auto it = results->find(name);
    if (it == results->end() || it->second.elapsed == DNSPerfEngine::NORESULT)
        return std::nullopt;
    return it->second.elapsed;
}

QString DNSPerfTableModel::domainResponse(const ServerResults *results, const QString &name)
{
    const std::optional<int> v = domainResponseValue(results, name);
    return v ? QString::number(*v) : QString();
}

QString DNSPerfTableModel::roundedCell(std::optional<double> value)
{
    return value ? formatted(*value) : QString();
}

QString DNSPerfTableModel::formatted(double value)
{
    // Qt's own formatting rounds ties away from zero.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.0f", value);
    return QString::fromLatin1(buffer);
}

void DNSPerfTableModel::prepare(const QMap<QString, QString> &servers, const QStringList &domains)
{
    beginResetModel();
    m_servers = servers;
    m_domains = domains;
    m_columns = FIXED_COLUMNS;
    for (const QString &name : domains)
        if (!m_columns.contains(domainColumn(name)))
            m_columns << domainColumn(name);
    m_columns << DUMMY_LAST;
    m_provider_ips = servers.keys();
    endResetModel();
}

void DNSPerfTableModel::setResults(const DNSPerfEngine::Results &results)
{
    m_results = results;
    if (!m_provider_ips.isEmpty() && m_columns.size() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

const DNSPerfTableModel::ServerResults *DNSPerfTableModel::resultsOf(const QString &server) const
{
    const auto it = m_results.find(server);
    return it == m_results.end() ? nullptr : &it->second;
}

std::optional<QString> DNSPerfTableModel::columnValue(const QString &server,
                                                      const QString &column) const
{
    const ServerResults *results = resultsOf(server);
    if (column == QLatin1String("provider"))
        return m_servers.value(server);
    if (column == QLatin1String("address"))
        return server;
    if (column == QLatin1String("average"))
        return roundedCell(averageResponseValue(results));
    if (column == QLatin1String("stddev"))
        return roundedCell(stddevResponseValue(results));
    if (column == QLatin1String("failures"))
        return failureResponse(results);
    if (column == DUMMY_LAST)
        return QString();
    if (const auto name = columnDomain(column); name && m_domains.contains(*name))
        return domainResponse(results, *name);
    return std::nullopt;
}

std::optional<std::variant<QString, nadr, double, int>>
DNSPerfTableModel::sortValue(const QString &server, const QString &key) const
{
    const ServerResults *results = resultsOf(server);
    if (key == QLatin1String("provider"))
        return m_servers.value(server); // a missing name sorts as the empty text
    if (key == QLatin1String("address")) {
        if (const auto a = DNSPerfEngine::numericAddress(server))
            return *a;
        return std::nullopt;
    }
    if (key == QLatin1String("average")) {
        if (const auto v = averageResponseValue(results))
            return *v;
        return std::nullopt;
    }
    if (key == QLatin1String("stddev")) {
        if (const auto v = stddevResponseValue(results))
            return *v;
        return std::nullopt;
    }
    if (key == QLatin1String("failures")) {
        if (const auto v = failureResponseValue(results))
            return *v;
        return std::nullopt;
    }
    if (const auto name = columnDomain(key); name && m_domains.contains(*name)) {
        if (const auto v = domainResponseValue(results, *name))
            return *v;
    }
    return std::nullopt;
}

void DNSPerfTableModel::sortTable(const QString &key, bool ascending)
{
    using Value = std::variant<QString, nadr, double, int>;
    struct Row {
        QString server;
        std::optional<Value> value;
    };
    std::vector<Row> rows;
    for (const QString &server : m_provider_ips)
        rows.push_back({server, sortValue(server, key)});
    // -1, 0 or 1 for two values of one kind.
    const auto compare = [](const Value &a, const Value &b) -> int {
        if (const auto *x = std::get_if<nadr>(&a))
            return ip_compare(*x, std::get<nadr>(b));
        return std::visit(
            [&b](const auto &x) -> int {
                using T = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<T, nadr>) {
                    return 0;
                } else {
                    const T &y = std::get<T>(b);
                    return x < y ? -1 : (y < x ? 1 : 0);
                }
            },
            a);
    };
    // Rows without a value go last in both directions; equal values fall back to the address,
    // so the order is a strict weak one and the same every time.
    std::sort(rows.begin(), rows.end(), [&](const Row &a, const Row &b) {
        if (a.value.has_value() != b.value.has_value())
            return a.value.has_value();
        if (a.value) {
            const int c = compare(*a.value, *b.value);
            if (c != 0)
                return ascending ? c < 0 : c > 0;
        }
        return DNSPerfEngine::addressLess(a.server, b.server);
    });
    QStringList sorted;
    for (const Row &r : rows)
        sorted << r.server;
    if (sorted != m_provider_ips) {
        beginResetModel();
        m_provider_ips = sorted;
        endResetModel();
    }
}

QString DNSPerfTableModel::columnTitle(const QString &id) const
{
    if (const auto name = columnDomain(id))
        return *name;
    if (id == QLatin1String("provider"))
        return tr("Provider");
    if (id == QLatin1String("address"))
        return tr("Address");
    if (id == QLatin1String("average"))
        return tr("Average");
    if (id == QLatin1String("stddev"))
        return tr("Std Dev");
    if (id == QLatin1String("failures"))
        return tr("Failures");
    return QString();
}

QString DNSPerfTableModel::tableAsCSV(const QStringList &columns) const
{
    QStringList titles;
    for (const QString &c : columns)
        titles << columnTitle(c);
    return asCSVByColumn(int(m_provider_ips.size()), titles, [&](int row, int col) {
        return columnValue(m_provider_ips[row], columns[col]);
    });
}

int DNSPerfTableModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_provider_ips.size());
}

int DNSPerfTableModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_columns.size());
}

QVariant DNSPerfTableModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() >= m_provider_ips.size() ||
        index.column() >= m_columns.size())
        return {};
    switch (role) {
    case Qt::DisplayRole: {
        const auto text = columnValue(m_provider_ips[index.row()], m_columns[index.column()]);
        return text ? QVariant(*text) : QVariant();
    }
    case Qt::TextAlignmentRole:
        return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    case Qt::FontRole:
        return smallSystemFont();
    default:
        return {};
    }
}

QVariant DNSPerfTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= m_columns.size())
        return {};
    if (role == Qt::DisplayRole)
        return columnTitle(m_columns[section]);
    return {};
}
