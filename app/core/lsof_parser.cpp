// The lsof listing reader. Columns, from 0: command, PID, user, descriptor, type, device,
// size/offset, node, name, state. The first line (the header, with the helper's status word
// in front of it) and every line whose PID column is not a number are skipped.
#include "lsof_parser.h"
#include "Strings.h"

#include <arpa/inet.h>
#include <climits>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>

namespace
{
// "*" is port 0; otherwise one to five digits, 0 to 65535.
std::optional<uint16_t> readPort(const QString &text)
{
    if (text == QLatin1String("*")) {
        return 0;
    }
    if (text.isEmpty() || text.size() > 5) {
        return std::nullopt;
    }
    uint32_t n = 0;
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return std::nullopt;
        }
        n = n * 10 + uint32_t(c.unicode() - '0');
    }
    if (n > 65535) {
        return std::nullopt;
    }
    return uint16_t(n);
}

std::optional<nadr> readIPv4(const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    if (text.size() > INET_ADDRSTRLEN || bytes.size() != text.size()) {
        return std::nullopt;
    }
    in_addr a{};
    if (inet_pton(AF_INET, bytes.constData(), &a) != 1) {
        return std::nullopt;
    }
    return nadr_make(AF_INET, &a);
}

std::optional<nadr> readIPv6(const QString &text)
{
    const QByteArray bytes = text.toLatin1();
    if (text.size() > INET6_ADDRSTRLEN || bytes.size() != text.size()) {
        return std::nullopt;
    }
    in6_addr a{};
    if (inet_pton(AF_INET6, bytes.constData(), &a) != 1) {
        return std::nullopt;
    }
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
        return nadr_make(AF_INET, &a.s6_addr[12]);
    }
    return nadr_make(AF_INET6, &a);
}

// "address:port" with a dotted-quad address.
bool readPlainIPv4(const QString &s, EndPoint &endpoint)
{
    const auto pieces = split(s, QStringLiteral(":"));
    if (!pieces || pieces->size() != 2) {
        return true;
    }
    const auto port = readPort(pieces->at(1));
    const auto ip = readIPv4(pieces->at(0));
    if (!port || !ip) {
        return true;
    }
    endpoint.ip = *ip;
    endpoint.port = *port;
    return false;
}

bool isPid(const QString &field, int32_t &pid)
{
    if (!isinteger(field)) {
        return false;
    }
    bool ok = false;
    const qlonglong n = field.toLongLong(&ok);
    if (!ok || n < INT32_MIN || n > INT32_MAX) {
        return false;
    }
    pid = int32_t(n);
    return true;
}

// The listing's lines cut into fields; lines without a PID column are dropped.
template <class F> void eachRecord(const QString &listing, size_t minFields, F &&use)
{
    for (const QString &line : asLines(listing)) {
        const auto fields = split(line, whitespacechars);
        if (!fields || size_t(fields->size()) < minFields) {
            continue;
        }
        int32_t pid = 0;
        if (!isPid(fields->at(1), pid)) {
            continue;
        }
        use(*fields, pid);
    }
}
} // namespace

bool lsof_parser(int family, const QString &s, EndPoint &endpoint)
{
    if (family != AF_INET && family != AF_INET6) {
        return true;
    }
    if (s.size() < 3) {
        return true;
    }
    if (s.startsWith(QLatin1String("*:"))) {
        const auto pieces = split(s, QStringLiteral(":"));
        if (!pieces || pieces->size() != 2) {
            return true;
        }
        const auto port = readPort(pieces->at(1));
        if (!port) {
            return true;
        }
        endpoint.ip = nadr_anyaddr(family);
        endpoint.port = *port;
        return false;
    }
    if (family == AF_INET) {
        return readPlainIPv4(s, endpoint);
    }
    // IPv6: "[address]:port"; a mapped IPv4 peer comes as plain IPv4 text.
    if (!s.startsWith(QLatin1Char('['))) {
        return readPlainIPv4(s, endpoint);
    }
    const qsizetype close = s.indexOf(QLatin1Char(']'));
    if (close < 0 || close + 1 >= s.size() || s[close + 1] != QLatin1Char(':')) {
        return true;
    }
    const auto port = readPort(s.mid(close + 2));
    const auto ip = readIPv6(s.mid(1, close - 1));
    if (!port || !ip) {
        return true;
    }
    endpoint.ip = *ip;
    endpoint.port = *port;
    return false;
}

QStringList lsof_arguments(const QString &protocol)
{
    return {QStringLiteral("-Pan"), QStringLiteral("-i"), protocol};
}

int lsof_family(const QString &type)
{
    if (type == QLatin1String("IPv4")) {
        return AF_INET;
    }
    if (type == QLatin1String("IPv6")) {
        return AF_INET6;
    }
    return 0;
}

std::vector<LsofTcpRecord> lsof_tcp_records(const QString &listing)
{
    std::vector<LsofTcpRecord> out;
    eachRecord(listing, 10, [&](const QStringList &f, int32_t pid) {
        if (f[7] != QLatin1String("TCP")) {
            return;
        }
        const QString &name = f[8];
        if (name.startsWith(QLatin1Char('*')) || !name.contains(QLatin1String("->"))) {
            return;
        }
        const QStringList ends = name.split(QStringLiteral("->"));
        if (ends.size() != 2) {
            return;
        }
        LsofTcpRecord r;
        r.command = f[0];
        r.pid = pid;
        r.family = lsof_family(f[4]);
        const QString &state = f[9];
        r.state = state.size() >= 2 && state.startsWith(QLatin1Char('(')) &&
                          state.endsWith(QLatin1Char(')'))
                      ? state.mid(1, state.size() - 2)
                      : state;
        if (lsof_parser(r.family, ends[0], r.local) || lsof_parser(r.family, ends[1], r.remote)) {
            return;
        }
        out.push_back(std::move(r));
    });
    return out;
}

std::vector<LsofUdpRecord> lsof_udp_records(const QString &listing)
{
    std::vector<LsofUdpRecord> out;
    eachRecord(listing, 9, [&](const QStringList &f, int32_t pid) {
        LsofUdpRecord r;
        r.command = f[0];
        r.pid = pid;
        r.family = lsof_family(f[4]);
        const QStringList ends = f[8].split(QStringLiteral("->"));
        if (ends.size() > 2) {
            return;
        }
        if (lsof_parser(r.family, ends[0], r.local) || r.local.port == 0) {
            return;
        }
        if (ends.size() == 2) {
            if (lsof_parser(r.family, ends[1], r.remote)) {
                return;
            }
            r.connected = true;
        }
        out.push_back(std::move(r));
    });
    return out;
}
