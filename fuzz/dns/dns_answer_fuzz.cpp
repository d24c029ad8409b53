// Feeds arbitrary bytes to the DNS answer reader as a server's reply: it must never read outside
// the reply, never keep more than the room for addresses, and always leave a terminated name.
#include "nadr_dns.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 65535)
        return 0;
    // An exact-size copy, so that any read past the end is caught.
    auto *reply = static_cast<unsigned char *>(malloc(size ? size : 1));
    if (size)
        memcpy(reply, data, size);
    dnsresult result;
    memset(&result, 0x5a, sizeof result);
    dns_analyse_reply(reply, static_cast<int>(size), &result);
    if (result.count < 0 || result.count > DNS_MAX_ADDRESSES)
        abort();
    if (memchr(result.name, 0, sizeof result.name) == nullptr)
        abort();
    if (result.status == 0 && result.name[0] == '\0')
        abort();
    for (int i = 0; i < result.count; ++i)
        if (result.addresses[i].family != AF_INET && result.addresses[i].family != AF_INET6)
            abort();
    free(reply);
    return 0;
}
