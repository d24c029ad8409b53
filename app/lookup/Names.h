// Names: the one place where an address becomes text, text becomes an address, and an address
// becomes the labels of its reverse DNS name; every displayed address text and every cache key
// made from an address comes from here, so the same address always reads the same.
#pragma once

#include "nadr.h"

#include <QString>

#include <optional>

class Names final
{
public:
    Names() = delete;

    // The numeric text (dotted decimal, or IPv6 without a scope); none for an unknown family.
    static std::optional<QString> addressToString(const nadr &addr);
    // A numeric IPv4 or IPv6 text as an address; none for anything else (no name is resolved).
    static std::optional<nadr> stringToAddress(const QString &text);
    // "4.3.2.1." for 1.2.3.4, whatever the address's family says: the caller picks the one
    // that fits.
    static std::optional<QString> reverse_ip4(const nadr &addr);
    // The half-bytes last first, each followed by a dot, the zero half-bytes at the low end
    // left out (a network address gives the labels of its zone).
    static std::optional<QString> reverse_ip6(const nadr &addr);
    // One PTR query through the system's resolvers, bounded by `seconds`. The name comes back
    // in lower case and `ttl` gets the answer's time to live; on failure `ttl` is untouched.
    // `answered`, when given, says whether a server answered at all: without a name it tells
    // "no such name" (true) from a time-out or a failed server (false).
    static std::optional<QString> hostByAddr(const nadr &addr, int seconds, int &ttl,
                                             bool *answered = nullptr);
};
