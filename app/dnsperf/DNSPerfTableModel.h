// The DNS benchmark's results table: one row per server, the five fixed columns (provider,
// address, average, standard deviation, failures), one column per name and an empty last
// column. It works on a copy of the engine's results handed to it, so neither the model nor the
// sort ever takes the engine's lock.
#pragma once

#include "DNSPerfEngine.h"

#include <QAbstractTableModel>
#include <QMap>
#include <QStringList>

#include <optional>
#include <variant>

class DNSPerfTableModel final : public QAbstractTableModel
{
    Q_OBJECT
public:
    using ServerResults = DNSPerfEngine::ServerResults;

    static const QStringList FIXED_COLUMNS; // "provider" "address" "average" "stddev" "failures"
    static const QString DUMMY_LAST;        // "dummy_last"
    // The identifier of a name's column: its own, so a name never takes a fixed column's place.
    static QString domainColumn(const QString &name);
    // The name of a name column's identifier; none for any other identifier.
    static std::optional<QString> columnDomain(const QString &column);

    explicit DNSPerfTableModel(QObject *parent = nullptr);

    // Statistics over one server's results (none: the server has no results entry).
    static std::optional<double> averageResponseValue(const ServerResults *results);
    static std::optional<double> stddevResponseValue(const ServerResults *results);
    static std::optional<int> failureResponseValue(const ServerResults *results);
    static QString failureResponse(const ServerResults *results);
    static std::optional<int> domainResponseValue(const ServerResults *results,
                                                  const QString &name);
    static QString domainResponse(const ServerResults *results, const QString &name);
    // The average and deviation cells (and the report's): the value formatted "%.0f".
    static QString roundedCell(std::optional<double> value);
    // The C library's "%.0f": to the nearest integer, exact ties to the even one.
    static QString formatted(double value);

    // Rebuilds the columns and rows for the lists (rows in the servers' own order).
    void prepare(const QMap<QString, QString> &servers, const QStringList &domains);
    // Takes a new copy of the results.
    void setResults(const DNSPerfEngine::Results &results);
    // Sorts the rows by a column identifier; rows lacking the value go last both ways.
    void sortTable(const QString &key, bool ascending);

    // The text of a cell by server and column identifier; none for an unknown column.
    std::optional<QString> columnValue(const QString &server, const QString &column) const;
    // The rows in display order and the column identifiers in model order.
    const QStringList &providerIPs() const { return m_provider_ips; }
    const QStringList &columns() const { return m_columns; }
    int columnOf(const QString &id) const { return int(m_columns.indexOf(id)); }
    QString columnTitle(const QString &id) const;
    // The CSV text of the rows in display order over the given column identifiers.
    QString tableAsCSV(const QStringList &columns) const;

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    const ServerResults *resultsOf(const QString &server) const;
    // The value a row is sorted by; none when it lacks one.
    std::optional<std::variant<QString, nadr, double, int>> sortValue(const QString &server,
                                                                      const QString &key) const;

    QMap<QString, QString> m_servers;
    QStringList m_domains;
    QStringList m_columns;
    QStringList m_provider_ips;
    DNSPerfEngine::Results m_results;
};
