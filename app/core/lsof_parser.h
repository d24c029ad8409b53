// Reading lsof's listing of internet sockets (lsof -Pan -i tcp|udp: numeric hosts and ports):
// the endpoint parser and the records of the TCP and UDP passes. The listing is outside input:
// anything that does not read cleanly is skipped, never guessed at.
#pragma once

#include "EndPoint.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <vector>

// Reads one endpoint text of the listing ("10.0.0.2:50000", "[fe80::1]:123", "*:5353", "*:*")
// for a socket of the given family (AF_INET or AF_INET6). Returns false when it filled
// `endpoint`, true when the text is not readable (then `endpoint` is left as it was).
// An IPv6 socket whose address is an IPv4-mapped one is printed by Linux lsof as plain IPv4
// text; it reads as an IPv4 endpoint, as does a bracketed ::ffff:a.b.c.d.
bool lsof_parser(int family, const QString &s, EndPoint &endpoint);

// lsof's arguments for one pass: protocol "tcp" or "udp".
QStringList lsof_arguments(const QString &protocol);

// The family of lsof's TYPE column: "IPv4" AF_INET, "IPv6" AF_INET6, else 0.
int lsof_family(const QString &type);

// A connected TCP socket of the listing.
struct LsofTcpRecord {
    QString command;
    int32_t pid = 0;
    int family = 0;
    QString state; // "ESTABLISHED", without lsof's parentheses
    EndPoint local;
    EndPoint remote;
};

// A UDP socket of the listing with a known port; `remote` is set for a connected socket.
struct LsofUdpRecord {
    QString command;
    int32_t pid = 0;
    int family = 0;
    EndPoint local;
    bool connected = false;
    EndPoint remote;
};

// The records of a TCP pass: connected sockets only (listening ones are skipped).
std::vector<LsofTcpRecord> lsof_tcp_records(const QString &listing);
// The records of a UDP pass: sockets whose local endpoint reads and has a port.
std::vector<LsofUdpRecord> lsof_udp_records(const QString &listing);
