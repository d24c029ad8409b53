// NetflowReader: the reader of the NetFlow collector's comma-separated output. Columns are found
// by the names of the first ten-field line; every later line becomes one library flow record for
// the receiver. A line cut at the end of a chunk is completed by the next one.
#pragma once

#include "nadr.h"

#include <QByteArray>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

class NetflowReader final
{
public:
    using Receiver = std::function<void(flow_t)>;

    // The exporter filter (any exporter when empty or "0.0.0.0") and where records go.
    void prepare(const QString &addr, Receiver receiver);
    // One chunk of the collector's standard output.
    void readData(const QByteArray &chunk);

private:
    void readLine(const QString &line);
    QString fieldValue(const QStringList &fields, const QString &name) const;
    bool peerAccepted(const QString &peer);

    Receiver m_receiver;
    QHash<QString, int> m_cols;
    QString m_peer;
    std::optional<nadr> m_peer_addr;
    QSet<QString> m_ignored; // exporters already logged as ignored this run
    QByteArray m_carry;      // the unfinished last line of the previous chunk
    bool m_skipLine = false; // the rest of a line too long to carry is still to come
};
