// Fuzzes the NetFlow CSV reader. The first byte picks the exporter filter; the rest is cut into
// chunks at the positions the next bytes give, so lines straddle chunk boundaries. Every record
// delivered must carry the signature, IPv4 or IPv6 addresses and a protocol of 0-255.
#include "NetflowReader.h"

#include <cstdlib>
#include <unistd.h>
#include <sys/socket.h>

// Ignored exporters are logged: into a scratch folder, not the user's log.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char dir[] = "/tmp/netflow_fuzz.XXXXXX";
    if (mkdtemp(dir) != nullptr)
        setenv("XDG_STATE_HOME", dir, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const char *const filters[] = {"", "127.0.0.1", "::1", "0.0.0.0"};
    NetflowReader reader;
    reader.prepare(QString::fromLatin1(filters[data[0] % 4]), [](flow_t f) {
        const bool families = (f.hdr.src_ip.family == AF_INET || f.hdr.src_ip.family == AF_INET6) &&
                              (f.hdr.dst_ip.family == AF_INET || f.hdr.dst_ip.family == AF_INET6);
        if (flow_validate_signature(&f) != 0 || !families || f.hdr.prot < 0 || f.hdr.prot > 255)
            abort();
    });
    const size_t step = 1 + data[1] % 97;
    const char *text = reinterpret_cast<const char *>(data + 2);
    const size_t length = size - 2;
    for (size_t at = 0; at < length; at += step)
        reader.readData(QByteArray(text + at, qsizetype(std::min(step, length - at))));
    return 0;
}
