// libnadrdyn: the capture descriptor's memory-mapped TPACKET_V3 ring, set up by the maker of the
// descriptor, and the capture loop's reader of it, which hands the frames out in place.
#include "capture_internal.h"
#include "nadr_internal.h"

#include <linux/if_packet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

using nadr_internal::fail_errno;
using namespace nadr_capture;

namespace
{

// The ring: the kernel writes frames one after another into a block and hands the block over
// when it is full or kRingRetireMs after its first frame, one wake-up per block. Its 4 MiB
// stand in for the receive buffer of copied reads (capture.cpp) (frames go to the ring, never to
// the socket's queue), so a descriptor pins no more memory than before. About 29,000 frames of 60
// bytes fit, 29 ms at a million a second. At lower rates blocks leave part full on the time-out, so
// what the ring can hold while the reader is held up is the block count times that time-out: 64
// blocks give 128 ms. A block of 64 KiB still takes a whole offloaded (GSO) frame but its last
// bytes.
constexpr unsigned kRingBlockSize = 64 << 10;
constexpr unsigned kRingBlocks = 64;
constexpr size_t kRingBytes = size_t(kRingBlockSize) * kRingBlocks;
// V3 packs frames of any size into a block; the frame size is only the kernel's bookkeeping.
constexpr unsigned kRingFrameSize = 2048;
// A lone packet waits about this long for its block, longer where the kernel's timer is coarse:
// nothing to traffic, but a prober that waits on each answer reads without the ring
// (bpf_immediate).
constexpr unsigned kRingRetireMs = 2;
// Most packets handed over in one call: a block holds up to ~450 small frames, and a handler
// should not hold its locks for all of them at once.
constexpr int kMaxBurst = 256;

// The descriptor's ring mapped into this process for the span of one loop.
class MappedRing
{
public:
    explicit MappedRing(int fd)
    {
        void *p = mmap(nullptr, kRingBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED)
            m_base = static_cast<uint8_t *>(p);
    }
    ~MappedRing()
    {
        if (m_base)
            munmap(m_base, kRingBytes);
    }
    MappedRing(const MappedRing &) = delete;
    MappedRing &operator=(const MappedRing &) = delete;

    bool mapped() const { return m_base != nullptr; }
    uint8_t *block(unsigned i) const { return m_base + size_t(i) * kRingBlockSize; }
    static tpacket_hdr_v1 &header(uint8_t *block)
    {
        return reinterpret_cast<tpacket_block_desc *>(block)->hdr.bh1;
    }
    // The kernel's frames in the block are complete once it is handed over.
    bool ready(unsigned i) const
    {
        return __atomic_load_n(&header(block(i)).block_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER;
    }
    void release(unsigned i) const
    {
        __atomic_store_n(&header(block(i)).block_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    }
    // The kernel fills blocks in ring order and numbers them: the handed-over block it filled
    // first, or -1 when none is.
    int oldestReady() const
    {
        int oldest = -1;
        uint64_t seq = 0;
        for (unsigned i = 0; i < kRingBlocks; ++i) {
            if (!ready(i))
                continue;
            const uint64_t s = header(block(i)).seq_num;
            if (oldest < 0 || s < seq) {
                oldest = static_cast<int>(i);
                seq = s;
            }
        }
        return oldest;
    }

private:
    uint8_t *m_base = nullptr;
};

// The loop over the ring: every handed-over block in the kernel's order, its frames read in
// place and handed out in bursts, then the block goes back to the kernel.
int readRing(int fd, int wake_fd, const MappedRing &ring, const Presenter &how, int timeout_ms,
             void *context, bpf_burst_callback callback)
{
    bpf_packet_data burst[kMaxBurst];
    int next = ring.oldestReady();
    for (;;) {
        for (;;) {
            if (next < 0)
                next = ring.oldestReady();
            if (next < 0 || !ring.ready(static_cast<unsigned>(next)))
                break;
            const unsigned at = static_cast<unsigned>(next);
            uint8_t *block = ring.block(at);
            const tpacket_hdr_v1 &bh = MappedRing::header(block);
            int count = 0;
            bool stop = false;
            size_t off = bh.offset_to_first_pkt;
            for (uint32_t k = 0; k < bh.num_pkts && !stop; ++k) {
                if (off < sizeof(tpacket_block_desc) || off + TPACKET3_HDRLEN > kRingBlockSize)
                    break;
                auto *h = reinterpret_cast<tpacket3_hdr *>(block + off);
                if (size_t(h->tp_mac) + h->tp_snaplen > kRingBlockSize - off)
                    break;
                const auto *sll = reinterpret_cast<const sockaddr_ll *>(
                    block + off + TPACKET_ALIGN(sizeof(tpacket3_hdr)));
                timeval rx;
                rx.tv_sec = static_cast<time_t>(h->tp_sec);
                rx.tv_usec = static_cast<suseconds_t>(h->tp_nsec / 1000);
                if (how.present(block + off + h->tp_mac, static_cast<int>(h->tp_snaplen),
                                sll->sll_pkttype, rx, &burst[count]) &&
                    ++count == kMaxBurst) {
                    stop = callback(context, burst, count) != 0;
                    count = 0;
                }
                if (h->tp_next_offset == 0)
                    break;
                off += h->tp_next_offset;
            }
            if (!stop && count > 0)
                stop = callback(context, burst, count) != 0;
            // A stop drops the rest of the block, as it drops the rest of a read.
            ring.release(at);
            next = static_cast<int>((at + 1) % kRingBlocks);
            if (stop)
                return 0;
        }

        short revents = 0;
        const Traffic traffic =
            awaitTraffic(fd, wake_fd, how, timeout_ms, context, callback, &revents);
        if (traffic == Traffic::Stopped)
            return 0;
        if (traffic == Traffic::Failed)
            return -1;
        if (traffic == Traffic::Again)
            continue;
        if (revents & POLLERR) {
            int err = 0;
            socklen_t len = sizeof err;
            if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                return fail_errno();
            if (err != 0 && !survivesError(fd, err))
                return -1;
        }
        // Readable means a block is handed over; when it is not the one expected, look again.
        if (next >= 0 && !ring.ready(static_cast<unsigned>(next)))
            next = -1;
    }
}

} // namespace

namespace nadr_capture
{

// Sets up the ring on a socket not bound yet, so that no frame ever goes to its queue. The
// maker of the descriptor (the privileged helper) chooses the size: whoever holds the
// descriptor afterwards cannot change a ring while it is mapped.
bool setupRing(int fd)
{
    const int version = TPACKET_V3;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0)
        return false;
    tpacket_req3 req = {};
    req.tp_block_size = kRingBlockSize;
    req.tp_block_nr = kRingBlocks;
    req.tp_frame_size = kRingFrameSize;
    req.tp_frame_nr = kRingBlockSize / kRingFrameSize * kRingBlocks;
    req.tp_retire_blk_tov = kRingRetireMs;
    return setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) == 0;
}

// Gives the ring's memory back so that frames reach the socket's queue, for copied reads: a
// ring this process cannot map would hold every frame away from them. False (errno set) when a
// ring stays. Only a ring: giving back purges the queue, and the kernel refuses a change of
// version exactly while a ring is there.
bool dropRing(int fd)
{
    const int version = TPACKET_V3;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) == 0)
        return true;
    if (errno != EBUSY)
        return false;
    tpacket_req3 none = {};
    return setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof none) == 0;
}

std::optional<int> ringLoop(int fd, int wake_fd, const Presenter &how, int timeout_ms,
                            void *context, bpf_burst_callback callback)
{
    const MappedRing ring(fd);
    if (!ring.mapped())
        return std::nullopt;
    return readRing(fd, wake_fd, ring, how, timeout_ms, context, callback);
}

} // namespace nadr_capture

extern "C" int bpf_ring_size(int fd)
{
    const MappedRing ring(fd);
    return ring.mapped() ? static_cast<int>(kRingBytes) : 0;
}
