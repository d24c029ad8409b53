// Names: thin wrappers of the library's address texts and reverse names with fixed buffers.
#include "Names.h"

#include <cstring>

namespace
{
// The library writes C strings; read up to the first zero byte, repairing bad UTF-8.
QString fromBuffer(const char *buffer, size_t size)
{
    return QString::fromUtf8(buffer, static_cast<qsizetype>(strnlen(buffer, size)));
}
} // namespace

std::optional<QString> Names::addressToString(const nadr &addr)
{
    char buffer[1026] = {};
    if (address_to_string(buffer, sizeof buffer, addr) == nullptr) {
        return std::nullopt;
    }
    return fromBuffer(buffer, sizeof buffer);
}

std::optional<nadr> Names::stringToAddress(const QString &text)
{
    const QByteArray bytes = text.toUtf8();
    // An embedded zero would cut the text short and accept what follows unseen.
    if (bytes.contains('\0')) {
        return std::nullopt;
    }
    nadr out{};
    if (string_to_address(bytes.constData(), &out) == nullptr) {
        return std::nullopt;
    }
    return out;
}

std::optional<QString> Names::reverse_ip4(const nadr &addr)
{
    char buffer[256] = {};
    if (reverse_ip_v4(buffer, sizeof buffer, addr) < 0) {
        return std::nullopt;
    }
    return fromBuffer(buffer, sizeof buffer);
}

std::optional<QString> Names::reverse_ip6(const nadr &addr)
{
    char buffer[256] = {};
    if (reverse_ip_v6(buffer, sizeof buffer, addr) < 0) {
        return std::nullopt;
    }
    return fromBuffer(buffer, sizeof buffer);
}

std::optional<QString> Names::hostByAddr(const nadr &addr, int seconds, int &ttl, bool *answered)
{
    char buffer[1026] = {};
    int32_t answerTtl = 0;
    const int rc = dns_hostbyaddr(buffer, sizeof buffer, seconds, &answerTtl, addr);
    if (answered != nullptr) {
        *answered = rc != DNS_NO_ANSWER;
    }
    if (rc != 0) {
        return std::nullopt;
    }
    ttl = answerTtl;
    return fromBuffer(buffer, sizeof buffer).toLower();
}
