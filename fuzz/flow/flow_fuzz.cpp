// Fuzzes what the capture path does with a frame off the wire: flow_make under each link type,
// the IP-header copy, the record copy, and merging the result into a flow set in both modes.
// Input: byte 0 picks the link type, byte 1 the promiscuous flag, the rest is the frame (in a
// heap buffer of exactly its size, so ASan sees any read past it).
#include "nadr_capture.h"
#include "nadr_flow.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

void check(bool ok)
{
    if (!ok)
        abort();
}

flowset *theSet()
{
    static flowset *set = flowset_new();
    return set;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    static const int kDlts[] = {NADR_DLT_NULL, NADR_DLT_EN10MB, NADR_DLT_RAW, 149};
    const int dlt = kDlts[data[0] % 4];
    const int promiscuous = data[1] & 1;
    std::vector<uint8_t> frame(data + 2, data + size);
    uint8_t *heap = static_cast<uint8_t *>(malloc(frame.size() ? frame.size() : 1));
    if (!frame.empty())
        memcpy(heap, frame.data(), frame.size());

    bpf_packet_data pkt = {};
    pkt.frame = frame.empty() ? nullptr : heap;
    pkt.len = static_cast<int32_t>(frame.size());
    pkt.dlt = dlt;
    pkt.pid = -1;
    pkt.rx = {1700000000, 1};

    static const uint8_t own[6] = {0x02, 0, 0, 0, 0, 1};
    flow_t f;
    if (flow_make(promiscuous, own, &pkt, &f) == 0) {
        check(flow_validate_signature(&f) == 0);
        check(f.packets_in + f.packets_out == 1);
        check(f.hdr.src_ip.family == f.hdr.dst_ip.family);
        check(f.hdr.src_ip.family == AF_INET || f.hdr.src_ip.family == AF_INET6);
        if (f.hdr.src_ip.family == AF_INET) {
            static const uint8_t zero[12] = {};
            check(memcmp(f.hdr.src_ip.addr + 4, zero, 12) == 0);
            check(memcmp(f.hdr.dst_ip.addr + 4, zero, 12) == 0);
        }
        flowset *set = theSet();
        flow_merge(set, data[1] % 3, &f);
        int count = 0;
        flow_stats(set, &count);
        if (count > 5000)
            flow_clearall(set);
    } else {
        check(flow_validate_signature(&f) == -1);
    }

    uint8_t hdr[40];
    timeval t;
    if (bpf_ip_hdr(&pkt, &t, hdr) == 0)
        check(t.tv_sec == pkt.rx.tv_sec);

    bpf_packet_data *copy = copy_bpf_packet_data(&pkt, data[1] >> 1);
    check(copy != nullptr);
    check(copy->len <= pkt.len);
    free_bpf_packet_data(copy);
    free(heap);
    return 0;
}
