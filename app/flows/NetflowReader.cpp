// The NetFlow collector's CSV reader.
#include "NetflowReader.h"

#include "Logger.h"
#include "Services.h"
#include "Timeval.h"

#include <QStringDecoder>

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

namespace
{
// Longest unfinished line carried from one chunk to the next; a longer one is dropped.
constexpr qsizetype kMaxCarry = 64 * 1024;
// Distinct ignored exporters logged per run, so a flood of them cannot fill the log.
constexpr qsizetype kMaxIgnoredLogged = 256;

// An IPv4 address that a dual-stack socket reports in its IPv6 form (::ffff:a.b.c.d) as IPv4.
nadr unmapped(const nadr &a)
{
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.family != AF_INET6 || memcmp(a.addr, prefix, sizeof prefix) != 0)
        return a;
    nadr v4{};
    v4.family = AF_INET;
    memcpy(v4.addr, a.addr + 12, 4);
    return v4;
}

bool isDecimal(const QString &text)
{
    return !text.isEmpty() &&
           std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}
} // namespace

void NetflowReader::prepare(const QString &addr, Receiver receiver)
{
    m_peer = addr.trimmed();
    m_receiver = std::move(receiver);
    m_peer_addr.reset();
    nadr parsed{};
    if (!m_peer.isEmpty() && string_to_address(m_peer.toUtf8().constData(), &parsed) != nullptr)
        m_peer_addr = unmapped(parsed);
}

void NetflowReader::readData(const QByteArray &chunk)
{
    if (chunk.isEmpty())
        return;
    QByteArray data = m_carry + chunk;
    m_carry.clear();
    if (m_skipLine) {
        // The rest of a line that was too long to carry.
        const qsizetype nl = data.indexOf('\n');
        if (nl < 0)
            return;
        data.remove(0, nl + 1);
        m_skipLine = false;
    }
    const qsizetype last = data.lastIndexOf('\n');
    m_carry = data.mid(last + 1);
    if (m_carry.size() > kMaxCarry) {
        m_carry.clear();
        m_skipLine = true;
    }
    if (last < 0)
        return;
    qsizetype from = 0;
    while (from < last) {
        const qsizetype nl = data.indexOf('\n', from);
        const QByteArrayView bytes(data.constData() + from, nl - from);
        from = nl + 1;
        if (bytes.isEmpty())
            continue;
        QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString line = decode(bytes);
        if (!decode.hasError())
            readLine(line);
    }
}

QString NetflowReader::fieldValue(const QStringList &fields, const QString &name) const
{
    const auto it = m_cols.constFind(name);
    if (it == m_cols.constEnd() || *it >= fields.size())
        return {};
    return fields[*it];
}

bool NetflowReader::peerAccepted(const QString &peer)
{
    if (m_peer.isEmpty() || m_peer == QLatin1String("0.0.0.0"))
        return true;
    if (m_peer_addr) {
        // Parsed addresses, so "::1" matches "0:0:0:0:0:0:0:1" and a longer address that
        // begins with the filter's text does not.
        nadr exporter{};
        if (string_to_address(peer.toUtf8().constData(), &exporter) != nullptr &&
            ip_compare(unmapped(exporter), *m_peer_addr) == 0)
            return true;
    } else if (peer == m_peer) {
        return true;
    }
    if (!m_ignored.contains(peer) && m_ignored.size() < kMaxIgnoredLogged) {
        m_ignored.insert(peer);
        log(QStringLiteral("Ignore netflow record from: ") + peer);
    }
    return false;
}

void NetflowReader::readLine(const QString &line)
{
    const QStringList fields = line.split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (fields.size() != 10)
        return;
    if (m_cols.isEmpty()) {
        for (int i = 0; i < 10; ++i)
            m_cols[fields[i]] = i;
        return;
    }
    if (!peerAccepted(fieldValue(fields, QStringLiteral("PEER_SRC_IP"))))
        return;
    bool ok[4] = {};
    const qlonglong srcPort = fieldValue(fields, QStringLiteral("SRC_PORT")).toLongLong(&ok[0]);
    const qlonglong dstPort = fieldValue(fields, QStringLiteral("DST_PORT")).toLongLong(&ok[1]);
    const qlonglong packets = fieldValue(fields, QStringLiteral("PACKETS")).toLongLong(&ok[2]);
    const qlonglong bytes = fieldValue(fields, QStringLiteral("BYTES")).toLongLong(&ok[3]);
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || packets < 0 || bytes < 0)
        return;
    // nfacctd prints its times in local time with microseconds.
    constexpr unsigned kTimes = TIMESTAMP_LOCAL | TIMESTAMP_FRACTION;
    const char *format = "%Y-%m-%d %H:%M:%S";
    timeval start{}, end{};
    if (timestamp_tv(format, fieldValue(fields, QStringLiteral("TIMESTAMP_START")), start,
                     kTimes) != 0 ||
        timestamp_tv(format, fieldValue(fields, QStringLiteral("TIMESTAMP_END")), end, kTimes) !=
            0)
        return;
    const QString protoText = fieldValue(fields, QStringLiteral("PROTOCOL"));
    int proto = CacheProtocols::shared().byname(protoText);
    if (proto < 0) {
        // A protocol the table lacks may come as its number.
        const int number = isDecimal(protoText) && protoText.size() <= 3 ? protoText.toInt() : -1;
        if (number < 0 || number > 255)
            return;
        proto = number;
    }
    flow_t flow{};
    if (string_to_address(fieldValue(fields, QStringLiteral("SRC_IP")).toUtf8().constData(),
                          &flow.hdr.src_ip) == nullptr ||
        string_to_address(fieldValue(fields, QStringLiteral("DST_IP")).toUtf8().constData(),
                          &flow.hdr.dst_ip) == nullptr)
        return;
    flow.hdr.prot = proto;
    flow.hdr.src_port = static_cast<uint16_t>(srcPort & 0xFFFF);
    flow.hdr.dst_port = static_cast<uint16_t>(dstPort & 0xFFFF);
    // An exporter sees traffic pass, not which end is "this machine", so a record counts from
    // its source's side: what the source sent to the destination is out. A captured flow whose
    // source is this machine reads the same, and merging both directions (which exchanges in
    // and out of a record folded under the reversed key, FLOW_MERGE_BOTH_SOURCE_VIEW) keeps
    // the row's out as what its source sent and its in as what its source received.
    flow.bytes_out = static_cast<uint64_t>(bytes);
    flow.packets_out = static_cast<uint64_t>(packets);
    flow.ts_start = start;
    flow.ts_end = end;
    flow.pid = 0;
    flow_set_signature(&flow);
    if (m_receiver)
        m_receiver(flow);
}
