// The name caches. The services file is read with our own parser rather than getservent so that
// the table keeps every protocol's name for a port, and so that tests can give their own file.
#include "Services.h"
#include "LineReader.h"
#include "Strings.h"

#include "nadr_addr.h"

#include <netdb.h>
#include <vector>

CacheServices &CacheServices::shared()
{
    // Never destroyed: a flow table refresh still running on its worker at exit names ports.
    static CacheServices *services = new CacheServices(QStringLiteral("/etc/services"), true);
    return *services;
}

CacheServices::CacheServices(const QString &path, bool systemFallback)
    : m_systemFallback(systemFallback)
{
    m_mutex.acquire_block([&] {
        LineReader reader(path);
        while (const auto raw = reader.readline()) {
            QString line = *raw;
            const qsizetype hash = line.indexOf(QLatin1Char('#'));
            if (hash >= 0) {
                line.truncate(hash);
            }
            line = trim(line);
            if (line.isEmpty()) {
                continue;
            }
            const auto fields = split(line, whitespacechars);
            if (!fields || fields->size() < 2) {
                continue;
            }
            const QString &name = fields->at(0);
            const auto portProto = split(fields->at(1), QStringLiteral("/"), true);
            if (!portProto || portProto->size() != 2 || !isinteger(portProto->at(0)) ||
                portProto->at(0).startsWith(QLatin1Char('-')) ||
                portProto->at(0).startsWith(QLatin1Char('+')) || portProto->at(1).isEmpty()) {
                continue;
            }
            bool ok = false;
            const uint port = portProto->at(0).toUInt(&ok);
            if (!ok || port > 65535) {
                continue;
            }
            ServiceCache[uint16_t(port)].insert(portProto->at(1).toLower(), name);
        }
    });
}

QString CacheServices::byport(uint16_t port, const QString &protocol)
{
    return m_mutex.acquire_block([&]() -> QString {
        const auto it = ServiceCache.constFind(port);
        if (it == ServiceCache.constEnd()) {
            if (!m_systemFallback) {
                return {};
            }
            const QString key = QStringLiteral("%1/%2").arg(port).arg(protocol.toLower());
            const auto known = m_systemAnswers.constFind(key);
            if (known != m_systemAnswers.constEnd()) {
                return *known;
            }
            char buffer[256];
            const QByteArray proto = protocol.toLower().toLatin1();
            QString name;
            if (getservicebyport(port, proto.constData(), buffer, sizeof buffer) != nullptr) {
                buffer[sizeof buffer - 1] = '\0';
                name = QString::fromUtf8(buffer);
            }
            m_systemAnswers.insert(key, name);
            return name;
        }
        const QHash<QString, QString> &names = *it;
        const QString proto = protocol.toLower();
        if (!proto.isEmpty()) {
            const QString own = names.value(proto);
            if (!own.isEmpty()) {
                return own;
            }
        }
        for (const char *fallback : {"tcp", "udp"}) {
            const QString name = names.value(QLatin1String(fallback));
            if (!name.isEmpty()) {
                return name;
            }
        }
        // Any other protocol, chosen by name so that the answer does not depend on hash order.
        QStringList protos = names.keys();
        protos.sort();
        return protos.isEmpty() ? QString() : names.value(protos.first());
    });
}

uint16_t CacheServices::byservice(const QString &name)
{
    return m_mutex.acquire_block([&]() -> uint16_t {
        uint16_t found = 0;
        bool any = false;
        for (auto it = ServiceCache.constBegin(); it != ServiceCache.constEnd(); ++it) {
            for (const QString &n : *it) {
                // The lowest matching port, so the answer does not depend on hash order.
                if (n == name && (!any || it.key() < found)) {
                    found = it.key();
                    any = true;
                }
            }
        }
        return found;
    });
}

int CacheServices::count()
{
    return m_mutex.acquire_block([&] {
        int n = 0;
        for (const auto &names : std::as_const(ServiceCache)) {
            n += int(names.size());
        }
        return n;
    });
}

CacheProtocols &CacheProtocols::shared()
{
    // Never destroyed, as the services: refreshes at exit name protocols too.
    static CacheProtocols *protocols = new CacheProtocols;
    return *protocols;
}

QString CacheProtocols::bynum(int number)
{
    return m_mutex.acquire_block([&]() -> QString {
        const QString key = QStringLiteral("proto_%1").arg(number);
        const auto it = ProtocolCache.constFind(key);
        if (it != ProtocolCache.constEnd()) {
            return *it;
        }
        char buffer[256];
        QString name;
        if (number >= 0 && number <= 255 &&
            getprotocolbynumber(number, buffer, sizeof buffer) != nullptr) {
            buffer[sizeof buffer - 1] = '\0';
            name = QString::fromUtf8(buffer);
        }
        ProtocolCache.insert(key, name);
        return name;
    });
}

int CacheProtocols::byname(const QString &name)
{
    return m_mutex.acquire_block([&]() -> int {
        const auto it = NameCache.constFind(name);
        if (it != NameCache.constEnd()) {
            return *it;
        }
        int number = -1;
        const QByteArray bytes = name.toUtf8();
        if (!bytes.isEmpty() && !bytes.contains('\0')) {
            protoent entry{};
            protoent *found = nullptr;
            std::vector<char> scratch(1024);
            while (getprotobyname_r(bytes.constData(), &entry, scratch.data(), scratch.size(),
                                    &found) == ERANGE &&
                   scratch.size() < 65536) {
                scratch.resize(scratch.size() * 2);
            }
            if (found != nullptr) {
                number = found->p_proto;
            }
        }
        NameCache.insert(name, number);
        return number;
    });
}

QString Services::serviceByPort(uint16_t port, const QString &protocol, bool numeric)
{
    const QString name = CacheServices::shared().byport(port, protocol);
    if (name.isEmpty() && numeric) {
        return QString::number(port);
    }
    return name;
}

QString GetProtoByNumber(int number, bool numeric)
{
    const QString name = CacheProtocols::shared().bynum(number);
    if (name.isEmpty() && numeric) {
        return QString::number(number);
    }
    return name;
}
