// Service and protocol names for display ("ssh" for port 22, "udp" for protocol 17), looked up
// once and kept for the life of the process. Any thread may call these.
#pragma once

#include "Mutex.h"

#include <QHash>
#include <QString>

#include <cstdint>

// Service names from a services file (the system's /etc/services), keyed by port and protocol.
// A port asked for a protocol that has no name of its own shows another protocol's name
// (TCP's first, then UDP's, then any): Debian lists 21/tcp as ftp and 21/udp as fsp, and a TCP
// connection to port 21 must read ftp.
class CacheServices final
{
public:
    static CacheServices &shared();
    // Fills the table from `path` at once; a missing file leaves it empty. With
    // `systemFallback`, a port the file does not list at all is asked of the system's service
    // database (other name services than the file), once per port and protocol.
    explicit CacheServices(const QString &path, bool systemFallback = false);

    // The name for the port and protocol ("tcp", "udp", ...; empty for any), or empty.
    QString byport(uint16_t port, const QString &protocol);
    // The port of an entry named `name`, 0 when none.
    uint16_t byservice(const QString &name);
    int count();

private:
    Mutex m_mutex; // guards ServiceCache
    // port -> protocol -> name; for one port and protocol the file's last line wins.
    QHash<uint16_t, QHash<QString, QString>> ServiceCache;
    // Answers of the system database for ports the file does not list ("port/proto" -> name,
    // empty for none).
    QHash<QString, QString> m_systemAnswers;
    const bool m_systemFallback;
};

// Protocol names and numbers from the system's protocol database, cached (misses too).
class CacheProtocols final
{
public:
    static CacheProtocols &shared();

    // The name of the protocol number, or empty when the system knows none.
    QString bynum(int number);
    // The number of the protocol name, or -1 when unknown.
    int byname(const QString &name);

private:
    Mutex m_mutex;                         // guards both caches
    QHash<QString, QString> ProtocolCache; // "proto_" + number -> name
    QHash<QString, int> NameCache;         // name -> number
};

namespace Services
{
// The service name of the port; when there is none, the port in decimal if `numeric`, else "".
QString serviceByPort(uint16_t port, const QString &protocol, bool numeric);
} // namespace Services

// The protocol's name; when there is none, the number in decimal if `numeric`, else "".
QString GetProtoByNumber(int number, bool numeric);
