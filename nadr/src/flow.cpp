// libnadrdyn: flows. flow_make turns one captured frame into a one-packet flow; the flow set
// folds them together under its lock. The set is a dense array of records with an open-
// addressing index on the key hash, so a packet of a known flow costs one lookup and an update
// in place; the flow_less order is produced when the set is walked, outside the lock. One file,
// though longer than most: the frame parser, the index and the merge share the key and hash
// helpers and are tuned together for the per-packet path.
#include "nadr_flow.h"
#include "nadr_internal.h"

#include <arpa/inet.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

using nadr_internal::fail_errno;
using nadr_internal::set_lasterror;

namespace
{

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86dd;
constexpr int kEtherHeader = 14;
constexpr int kIPv6Header = 40;
constexpr int kProtoTCP = 6;
constexpr int kProtoUDP = 17;

inline uint16_t be16(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

bool macIs(const uint8_t *mac, const uint8_t *prefix, size_t n)
{
    return memcmp(mac, prefix, n) == 0;
}

bool macIsZero(const uint8_t *mac)
{
    static const uint8_t zero[6] = {};
    return memcmp(mac, zero, 6) == 0;
}

// Direction of an Ethernet frame relative to the capturing interface: 1 in, 0 out, -1 none.
int etherDirection(const uint8_t *frame, int promiscuous, const uint8_t *own_mac)
{
    static const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    static const uint8_t mcast4[3] = {0x01, 0x00, 0x5e};
    static const uint8_t mcast6[2] = {0x33, 0x33};
    const uint8_t *dst = frame;
    const uint8_t *src = frame + 6;
    if (macIs(src, bcast, 6))
        return 1;
    if (macIs(dst, bcast, 6))
        return 0;
    if (macIs(src, mcast4, 3))
        return 1;
    if (macIs(dst, mcast4, 3))
        return 0;
    if (macIs(src, mcast6, 2))
        return 1;
    if (macIs(dst, mcast6, 2))
        return 0;
    if (own_mac && macIs(dst, own_mac, 6))
        return 1;
    if (own_mac && macIs(src, own_mac, 6))
        return 0;
    return promiscuous ? 0 : -1;
}

// Fills the key and the byte count from an IP packet of len bytes; false when it is no usable
// IP packet. Ports come only from a first fragment and must be within the captured bytes.
bool parseIP(const uint8_t *ip, int len, int version, flow_t *f, uint64_t *bytes)
{
    if (version == 4) {
        if (len < 20 || (ip[0] >> 4) != 4)
            return false;
        const int ihl = (ip[0] & 0x0f) * 4;
        const int total = be16(ip + 2);
        if (ihl < 20 || len < ihl || total < ihl)
            return false;
        f->hdr.src_ip.family = AF_INET;
        f->hdr.dst_ip.family = AF_INET;
        memcpy(f->hdr.src_ip.addr, ip + 12, 4);
        memcpy(f->hdr.dst_ip.addr, ip + 16, 4);
        f->hdr.prot = ip[9];
        const bool first_fragment = (be16(ip + 6) & 0x1fff) == 0;
        if ((f->hdr.prot == kProtoTCP || f->hdr.prot == kProtoUDP) && first_fragment) {
            if (len < ihl + 4)
                return false;
            f->hdr.src_port = be16(ip + ihl);
            f->hdr.dst_port = be16(ip + ihl + 2);
        }
        *bytes = static_cast<uint64_t>(total);
        return true;
    }
    if (version == 6) {
        if (len < kIPv6Header || (ip[0] >> 4) != 6)
            return false;
        f->hdr.src_ip.family = AF_INET6;
        f->hdr.dst_ip.family = AF_INET6;
        memcpy(f->hdr.src_ip.addr, ip + 8, 16);
        memcpy(f->hdr.dst_ip.addr, ip + 24, 16);
        // Extension headers are not followed: their flows are keyed by the header type.
        f->hdr.prot = ip[6];
        if (f->hdr.prot == kProtoTCP || f->hdr.prot == kProtoUDP) {
            if (len < kIPv6Header + 4)
                return false;
            f->hdr.src_port = be16(ip + kIPv6Header);
            f->hdr.dst_port = be16(ip + kIPv6Header + 2);
        }
        *bytes = be16(ip + 4);
        return true;
    }
    return false;
}

bool tvLess(const timeval &a, const timeval &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec < b.tv_usec);
}

// IPv4 keys must hold zeros past the 4 address bytes: equal flows then have equal bytes.
void normaliseKey(flow_header &h)
{
    if (h.src_ip.family == AF_INET)
        memset(h.src_ip.addr + 4, 0, 12);
    if (h.dst_ip.family == AF_INET)
        memset(h.dst_ip.addr + 4, 0, 12);
}

flow_header reversedKey(const flow_header &h)
{
    flow_header r = h;
    r.src_ip = h.dst_ip;
    r.dst_ip = h.src_ip;
    r.src_port = h.dst_port;
    r.dst_port = h.src_port;
    return r;
}

// The flow under its reversed key, to be folded into that entry. Captured counts say which way
// a packet crossed this machine, whatever the key's order, so they stay as they are: exchanging
// them would count every answer as sent. Counts from the source's side (an exporter's records)
// are exchanged: what the flow's source sent, the entry's source received. The hardware
// addresses are the frame's, and the entry's own stay.
flow_t reversed(const flow_t &f, bool source_view)
{
    flow_t r = f;
    r.hdr = reversedKey(f.hdr);
    if (source_view) {
        r.bytes_in = f.bytes_out;
        r.packets_in = f.packets_out;
        r.bytes_out = f.bytes_in;
        r.packets_out = f.packets_in;
    }
    memset(r.src_mac, 0, 6);
    memset(r.dst_mac, 0, 6);
    return r;
}

// Folds record r into entry e of the same key.
void update(flow_t &e, const flow_t &r)
{
    e.bytes_in += r.bytes_in;
    e.packets_in += r.packets_in;
    e.bytes_out += r.bytes_out;
    e.packets_out += r.packets_out;
    if (tvLess(r.ts_start, e.ts_start))
        e.ts_start = r.ts_start;
    if (tvLess(e.ts_end, r.ts_end))
        e.ts_end = r.ts_end;
    // What the entry already knows stays unless the record knows better.
    if (!macIsZero(r.src_mac))
        memcpy(e.src_mac, r.src_mac, 6);
    if (!macIsZero(r.dst_mac))
        memcpy(e.dst_mac, r.dst_mac, 6);
    if (r.pid != -1)
        e.pid = r.pid;
    e.signature = FLOW_SIGNATURE;
}

// The packets of a record's reversed key that a fold put into it, by the side of the record's
// counters they went to: a record can then be parted into its two keys again, whatever the
// capture counts on each side (on lo, raw IP or in promiscuous mode every packet counts out).
// Kept in the record's spare and pad bytes while it is in the set, cleared when it is copied
// out. Unknown: the part counted on both sides, or too many to keep (the record stays whole).
struct Folded {
    enum Side : uint8_t { None = 0, In = 1, Out = 2, Unknown = 3 };
    uint8_t side = None;
    uint64_t bytes = 0;
    uint64_t packets = 0;
};
// The spare word keeps the side in its two low bits and the bytes above; the pad the packets.
constexpr uint64_t kFoldedBytesMax = (uint64_t(1) << 62) - 1;
constexpr uint64_t kFoldedPacketsMax = UINT32_MAX;

Folded foldedOf(const flow_t &f)
{
    uint64_t word;
    uint32_t packets;
    memcpy(&word, f.spare, sizeof word);
    memcpy(&packets, f.pad_, sizeof packets);
    return Folded{uint8_t(word & 3), word >> 2, packets};
}

void setFolded(flow_t &f, const Folded &part)
{
    const bool counted = part.side == Folded::In || part.side == Folded::Out;
    const uint64_t word = (counted ? part.bytes << 2 : 0) | part.side;
    const uint32_t packets = counted ? uint32_t(part.packets) : 0;
    static_assert(sizeof f.spare == sizeof word && sizeof f.pad_ == sizeof packets);
    memcpy(f.spare, &word, sizeof word);
    memcpy(f.pad_, &packets, sizeof packets);
}

// The counters of a flow as one part.
Folded partOf(const flow_t &f)
{
    const bool in = f.packets_in != 0 || f.bytes_in != 0;
    const bool out = f.packets_out != 0 || f.bytes_out != 0;
    if (!in && !out)
        return {};
    const Folded part = in ? Folded{Folded::In, f.bytes_in, f.packets_in}
                           : Folded{Folded::Out, f.bytes_out, f.packets_out};
    if ((in && out) || part.bytes > kFoldedBytesMax || part.packets > kFoldedPacketsMax)
        return {Folded::Unknown};
    return part;
}

Folded plus(const Folded &a, const Folded &b)
{
    if (a.side == Folded::None)
        return b;
    if (b.side == Folded::None)
        return a;
    // Each is within its bounds, so the sums cannot wrap.
    const Folded sum{a.side, a.bytes + b.bytes, a.packets + b.packets};
    if (a.side != b.side || a.side == Folded::Unknown || sum.bytes > kFoldedBytesMax ||
        sum.packets > kFoldedPacketsMax)
        return {Folded::Unknown};
    return sum;
}

// Record f's counters less a part of them (not Unknown).
flow_t without(const flow_t &f, const Folded &part)
{
    flow_t own = f;
    if (part.side == Folded::In) {
        own.bytes_in -= std::min(own.bytes_in, part.bytes);
        own.packets_in -= std::min(own.packets_in, part.packets);
    } else if (part.side == Folded::Out) {
        own.bytes_out -= std::min(own.bytes_out, part.bytes);
        own.packets_out -= std::min(own.packets_out, part.packets);
    }
    return own;
}

// Folds flow r, of e's reversed key and already reversed, into entry e.
void foldReversed(flow_t &e, const flow_t &r)
{
    const Folded part = plus(foldedOf(e), partOf(r));
    update(e, r);
    setFolded(e, part);
}

// Folds entry o, of e's reversed key, into entry e: o's own packets become e's reversed part,
// and what o held of e's key becomes e's own.
void foldEntry(flow_t &e, const flow_t &o, bool source_view)
{
    const Folded held = foldedOf(o);
    const Folded part = held.side == Folded::Unknown
                            ? Folded{Folded::Unknown}
                            : partOf(reversed(without(o, held), source_view));
    const Folded total = plus(foldedOf(e), part);
    update(e, reversed(o, source_view));
    setFolded(e, total);
}

bool passes(const flow_t &f, int filter)
{
    int family_bit;
    if (f.hdr.src_ip.family == AF_INET)
        family_bit = FLOW_FILTER_IPV4;
    else if (f.hdr.src_ip.family == AF_INET6)
        family_bit = FLOW_FILTER_IPV6;
    else
        return false;
    int prot_bit = FLOW_FILTER_OTHER;
    if (f.hdr.prot == kProtoTCP)
        prot_bit = FLOW_FILTER_TCP;
    else if (f.hdr.prot == kProtoUDP)
        prot_bit = FLOW_FILTER_UDP;
    return (filter & family_bit) && (filter & prot_bit);
}

bool addrWildcard(const nadr &a)
{
    static const uint8_t zero[16] = {};
    const size_t width = a.family == AF_INET ? 4 : 16;
    return memcmp(a.addr, zero, width) == 0;
}

bool addrEqual(const nadr &a, const nadr &b)
{
    return ip_compare(a, b) == 0;
}

// The set's own index hash: a few multiplications over the six words of the key. It runs once
// or twice per captured packet, where SpookyHash (the exported flow_hash) would cost several
// times as much.
uint64_t mulMix(uint64_t a, uint64_t b)
{
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

uint32_t indexHash(const flow_header &key)
{
    static_assert(sizeof key == 48, "six words");
    uint64_t w[6];
    memcpy(w, &key, sizeof w);
    const uint64_t h = mulMix(w[0] ^ 0xa0761d6478bd642fULL, w[1] ^ 0xe7037ed1a0b428dbULL) ^
                       mulMix(w[2] ^ 0x8ebc6af09c88c6e3ULL, w[3] ^ 0x589965cc75374cc3ULL) ^
                       mulMix(w[4] ^ 0x1d8e4e27c47d124fULL, w[5] ^ 0xeb44accab455d165ULL);
    return static_cast<uint32_t>(mulMix(h, 0x9e3779b97f4a7c15ULL));
}

// Storage of the set's arrays. A set of 100k flows spans over 14 MB that each packet touches at
// a random place; backed by 4 KiB pages nearly every lookup also misses the TLB, so the whole
// 2 MiB extents inside a large array are given to transparent huge pages (no memory is added:
// the block is not rounded up).
void adviseHuge(void *p, size_t bytes)
{
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    if (bytes < 2 * kHuge)
        return;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kHuge - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
}

template <typename T> struct HugeAlloc {
    using value_type = T;
    HugeAlloc() = default;
    template <typename U> HugeAlloc(const HugeAlloc<U> &) {}
    T *allocate(size_t n)
    {
        const size_t bytes = n * sizeof(T);
        void *p = malloc(bytes ? bytes : 1);
        if (!p)
            throw std::bad_alloc();
        adviseHuge(p, bytes);
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t) { free(p); }
    template <typename U> bool operator==(const HugeAlloc<U> &) const { return true; }
};

// Storage of the index, whose empty slot is all zero bits. A large index is mapped from the
// system, which hands out zeroed pages without writing them, and its slots are left as they
// come: making the index for a set's bound (some 4 MiB) costs no pass over it, and the pages
// are first touched by the packets that fill them. Small ones come zeroed from calloc. An index
// is only ever made at its size (never grown in place after a shrink), so every slot is zero.
template <typename T> struct ZeroedAlloc {
    static_assert(std::is_trivially_default_constructible_v<T>);
    using value_type = T;
    static constexpr size_t kMapped = size_t(1) << 20;
    ZeroedAlloc() = default;
    template <typename U> ZeroedAlloc(const ZeroedAlloc<U> &) {}
    T *allocate(size_t n)
    {
        if (n > SIZE_MAX / sizeof(T))
            throw std::bad_alloc();
        const size_t bytes = n * sizeof(T);
        if (bytes < kMapped) {
            void *p = calloc(n ? n : 1, sizeof(T));
            if (!p)
                throw std::bad_alloc();
            return static_cast<T *>(p);
        }
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        adviseHuge(p, bytes);
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t n)
    {
        const size_t bytes = n * sizeof(T);
        if (bytes < kMapped)
            free(p);
        else
            munmap(p, bytes);
    }
    // A slot made without a value keeps the zero it came with.
    template <typename U> void construct(U *p) noexcept { ::new (static_cast<void *>(p)) U; }
    template <typename U, typename... A> void construct(U *p, A &&...args)
    {
        ::new (static_cast<void *>(p)) U(std::forward<A>(args)...);
    }
    template <typename U> bool operator==(const ZeroedAlloc<U> &) const { return true; }
};

} // namespace

// The set: records in an array of positions, found through an open-addressing index of
// (hash, position) slots with linear probing, at most half full. A record keeps its position for
// its life (a removed one leaves a free position, reused by the next new flow), so that readers
// can walk the array in short locked steps; only a clear or the compaction after a large purge
// moves records, and those change `layout`.
struct flowset {
    struct Slot {
        uint32_t hash;
        uint32_t index; // position + 1; 0 = empty
    };

    // A record chosen for eviction, as the scan saw it: it goes only if still so.
    struct Victim {
        int64_t end;
        uint32_t pos;
        uint32_t hash;
    };

    std::mutex mutex;
    // With timing on (flowset_time_holds), the longest hold of `mutex` since, in wall-clock and
    // in the holder's processor time (which leaves out the time it was not running).
    bool timing = false;
    int64_t longest_hold_ns = 0, longest_hold_cpu_ns = 0;
    using Flows = std::vector<flow_t, HugeAlloc<flow_t>>;
    using Table = std::vector<Slot, ZeroedAlloc<Slot>>;
    Flows flows;                    // a free position holds a record without the signature
    std::vector<uint32_t> free_pos; // free positions, reused last-freed first
    size_t live = 0;
    size_t limit = 0; // 0: no bound
    uint64_t evicted = 0;
    uint64_t created = 0;
    uint64_t layout = 0;
    // Whether a flow and its reversal may both hold records: only flows kept apart make such
    // pairs, so a set folding both directions from its start looks each packet up once.
    bool pairs = false;
    std::vector<std::pair<int64_t, uint32_t>> scratch; // eviction's (last packet, position)
    Table table = Table(16);

    // A compaction in steps: records from the end fill the free positions from `hole` on.
    bool compacting = false;
    size_t hole = 0;

    // An eviction in steps (flowset_evict_step). evict_mutex makes one at a time and guards the
    // fields below; it is taken before `mutex`, and the choice is made holding it alone.
    enum class EvictPhase { None, Scan, Erase };
    std::mutex evict_mutex;
    EvictPhase evict_phase = EvictPhase::None;
    size_t evict_cursor = 0;
    size_t evict_next = 0;
    size_t evict_gone = 0;
    uint64_t evict_layout = 0;
    std::vector<Victim> victims;

    static bool isLive(const flow_t &f) { return f.signature == FLOW_SIGNATURE; }
    static int64_t endUsec(const flow_t &f)
    {
        return int64_t(f.ts_end.tv_sec) * 1000000 + f.ts_end.tv_usec;
    }

    size_t mask() const { return table.size() - 1; }

    // Slot of the key, or of the empty slot where it would go.
    size_t find(const flow_header &key, uint32_t h) const
    {
        size_t i = h & mask();
        while (table[i].index) {
            if (table[i].hash == h && memcmp(&flows[table[i].index - 1].hdr, &key, sizeof key) == 0)
                return i;
            i = (i + 1) & mask();
        }
        return i;
    }

    flow_t *lookup(const flow_header &key, uint32_t h)
    {
        const size_t i = find(key, h);
        return table[i].index ? &flows[table[i].index - 1] : nullptr;
    }

    void rehash(size_t size)
    {
        Table old(size);
        old.swap(table);
        for (const Slot &s : old) {
            if (!s.index)
                continue;
            size_t i = s.hash & mask();
            while (table[i].index)
                i = (i + 1) & mask();
            table[i] = s;
        }
    }

    // A free position to reuse, if any. While a compaction runs, the list may name positions it
    // has filled or cut off: those are passed over.
    bool takeFree(size_t &pos)
    {
        while (!free_pos.empty()) {
            pos = free_pos.back();
            free_pos.pop_back();
            if (pos < flows.size() && !isLive(flows[pos]))
                return true;
        }
        return false;
    }

    void insert(const flow_t &f, uint32_t h)
    {
        if ((live + 1) * 2 > table.size())
            rehash(table.size() * 2);
        size_t pos;
        if (takeFree(pos)) {
            flows[pos] = f;
        } else {
            if (flows.size() == flows.capacity())
                flows.reserve(flows.size() + flows.size() / 4 + 16); // modest growth keeps memory low
            flows.push_back(f);
            pos = flows.size() - 1;
        }
        setFolded(flows[pos], {}); // a new record holds its own key's packets alone
        const size_t i = find(f.hdr, h);
        table[i] = Slot{h, static_cast<uint32_t>(pos + 1)};
        ++live;
        ++created;
    }

    // Removes the slot at i, moving later members of its run back (no tombstones).
    void removeSlot(size_t i)
    {
        size_t j = i;
        for (;;) {
            table[i].index = 0;
            for (;;) {
                j = (j + 1) & mask();
                if (!table[j].index)
                    return;
                const size_t home = table[j].hash & mask();
                // Stays when its home lies cyclically in (i, j].
                if (i <= j ? (i < home && home <= j) : (i < home || home <= j))
                    continue;
                break;
            }
            table[i] = table[j];
            i = j;
        }
    }

    // Erases the record at position pos (its slot is at slot_i); the position becomes free.
    // free_pos has room already (reserveFree), so this cannot fail halfway; while a compaction
    // runs the list may be full of positions it has passed, and a position left out is taken
    // back by the next compaction.
    void erase(size_t slot_i, size_t pos)
    {
        removeSlot(slot_i);
        flows[pos].signature = 0;
        if (free_pos.size() < free_pos.capacity())
            free_pos.push_back(static_cast<uint32_t>(pos));
        --live;
    }

    void eraseAt(size_t pos)
    {
        erase(find(flows[pos].hdr, indexHash(flows[pos].hdr)), pos);
    }

    // Room for every position to be free: erasing never allocates.
    void reserveFree() { free_pos.reserve(flows.size()); }

    // The bound: the least recently active eighth goes at once, so that the cost of choosing
    // it (one pass and a selection) is shared by many new flows.
    void evictOldest()
    {
        const size_t n = std::max<size_t>(1, limit / 8);
        scratch.clear();
        scratch.reserve(live);
        reserveFree();
        for (size_t pos = 0; pos < flows.size(); ++pos)
            if (isLive(flows[pos]))
                scratch.emplace_back(endUsec(flows[pos]), static_cast<uint32_t>(pos));
        const size_t gone = std::min(n, scratch.size());
        if (gone < scratch.size())
            std::nth_element(scratch.begin(), scratch.begin() + ptrdiff_t(gone), scratch.end());
        for (size_t k = 0; k < gone; ++k)
            eraseAt(scratch[k].second);
        evicted += gone;
    }

    // The size of an index for n records (at most half full).
    static size_t indexSize(size_t n)
    {
        size_t size = 16;
        while (size < 2 * n)
            size *= 2;
        return size;
    }
    static Table indexFor(size_t n) { return Table(indexSize(n)); }

    // Packs the live records to the front and rebuilds the index into fresh (made by indexFor
    // before anything changed, so that a failed allocation leaves the set as it was). Records
    // move: the layout changes.
    void compact(Table &&fresh)
    {
        flows.erase(std::remove_if(flows.begin(), flows.end(),
                                   [](const flow_t &f) { return !isLive(f); }),
                    flows.end());
        free_pos.clear();
        if (flows.capacity() > 2 * flows.size() + 64) {
            flows.shrink_to_fit();
            std::vector<uint32_t>().swap(free_pos);
        }
        table.swap(fresh);
        for (size_t pos = 0; pos < flows.size(); ++pos) {
            const uint32_t h = indexHash(flows[pos].hdr);
            const size_t i = find(flows[pos].hdr, h);
            table[i] = Slot{h, static_cast<uint32_t>(pos + 1)};
        }
        live = flows.size();
        compacting = releasing = false;
        ++layout;
    }

    // Whether so many positions are free that the records are worth packing.
    bool sparse() const { return flows.size() > 4096 && live * 4 < flows.size(); }

    // One step of a compaction: at most `budget` positions passed or records moved. Returns
    // true when the compaction is complete.
    bool compactStep(size_t budget)
    {
        const size_t step = budget;
        bool moved = false;
        while (budget > 0) {
            if (!flows.empty() && !isLive(flows.back())) {
                flows.pop_back();
                --budget;
                continue;
            }
            while (budget > 0 && hole < flows.size() && isLive(flows[hole])) {
                ++hole;
                --budget;
            }
            if (hole >= flows.size())
                break;
            if (budget == 0)
                break;
            // The last record (live: free ones at the end went above) fills the hole.
            const size_t from = flows.size() - 1;
            const size_t i = find(flows[from].hdr, indexHash(flows[from].hdr));
            table[i].index = static_cast<uint32_t>(hole + 1);
            flows[hole] = flows[from];
            flows.pop_back();
            ++hole;
            --budget;
            moved = true;
        }
        if (moved)
            ++layout;
        if (hole < flows.size())
            return false;
        if (!releasing) {
            // Packed: the free list names nothing now, and the index is made to fit if it is
            // far too large. A bounded set keeps the index made for its bound: rebuilding it
            // would hold the lock for a pass over it.
            free_pos.clear();
            const size_t fits = indexSize(live);
            if (limit == 0 && table.size() >= 8 * fits)
                rehash(fits);
            ++layout;
            releasing = true;
            released_base = flows.data();
            released_to = reinterpret_cast<uintptr_t>(flows.data() + flows.capacity()) & ~kPage;
            if (flows.capacity() <= 2 * flows.size() + 64)
                released_to = 0;
            return false;
        }
        // Records that grew into a new block since: the old one is no longer the set's.
        if (flows.data() != released_base)
            released_to = 0;
        // The room past the records is given back to the system without moving them, from its
        // end down, at most `budget` records' worth a step; it comes back, zeroed, as the set
        // grows into it.
        const uintptr_t from = (reinterpret_cast<uintptr_t>(flows.data() + flows.size()) + kPage) &
                               ~kPage;
        const uintptr_t chunk = ((step + 1) * sizeof(flow_t) + kPage) & ~kPage;
        if (released_to > from) {
            const uintptr_t start = released_to - std::min(chunk, released_to - from);
            madvise(reinterpret_cast<void *>(start), released_to - start, MADV_DONTNEED);
            released_to = start;
            if (released_to > from)
                return false;
        }
        compacting = releasing = false;
        return true;
    }
    static constexpr uintptr_t kPage = 4095;
    bool releasing = false;
    const flow_t *released_base = nullptr;
    uintptr_t released_to = 0;
};

namespace
{
int64_t clockNs(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A hold of the set's lock, timed while the set's timing is on.
class SetLock
{
public:
    explicit SetLock(flowset &set) : m_set(set), m_lock(set.mutex)
    {
        if (m_set.timing) {
            m_wall = clockNs(CLOCK_MONOTONIC);
            m_cpu = clockNs(CLOCK_THREAD_CPUTIME_ID);
        }
    }
    ~SetLock()
    {
        if (m_wall < 0 || !m_set.timing)
            return;
        m_set.longest_hold_cpu_ns =
            std::max(m_set.longest_hold_cpu_ns, clockNs(CLOCK_THREAD_CPUTIME_ID) - m_cpu);
        m_set.longest_hold_ns = std::max(m_set.longest_hold_ns, clockNs(CLOCK_MONOTONIC) - m_wall);
    }
    SetLock(const SetLock &) = delete;
    SetLock &operator=(const SetLock &) = delete;

private:
    flowset &m_set;
    std::lock_guard<std::mutex> m_lock; // released after the time is taken
    int64_t m_wall = -1, m_cpu = 0;
};
} // namespace

extern "C" flowset *flowset_new(void)
try {
    return new flowset;
} catch (const std::exception &) {
    fail_errno(ENOMEM);
    return nullptr;
}

extern "C" void flowset_delete(flowset *set)
{
    delete set;
}

extern "C" int flow_make(int promiscuous, const uint8_t *own_mac, const bpf_packet_data *packet,
                         flow_t *flow_out)
{
    if (!flow_out)
        return -1;
    memset(flow_out, 0, sizeof *flow_out);
    if (!packet || !packet->frame || packet->len <= 0)
        return -1;
    flow_out->pid = packet->pid;

    const uint8_t *frame = packet->frame;
    const int len = packet->len;
    const uint8_t *ip;
    int iplen;
    int version;
    int direction = 0; // out

    switch (packet->dlt) {
    case NADR_DLT_EN10MB: {
        if (len < kEtherHeader)
            return -1;
        direction = etherDirection(frame, promiscuous, own_mac);
        if (direction < 0)
            return -1;
        memcpy(flow_out->dst_mac, frame, 6);
        memcpy(flow_out->src_mac, frame + 6, 6);
        const uint16_t ethertype = be16(frame + 12);
        if (ethertype == kEtherIPv4)
            version = 4;
        else if (ethertype == kEtherIPv6)
            version = 6;
        else
            return -1;
        ip = frame + kEtherHeader;
        iplen = len - kEtherHeader;
        break;
    }
    case NADR_DLT_RAW:
        version = frame[0] >> 4;
        ip = frame;
        iplen = len;
        break;
    case NADR_DLT_NULL: {
        if (len < 4)
            return -1;
        uint32_t family;
        memcpy(&family, frame, 4);
        if (family == AF_INET)
            version = 4;
        else if (family == AF_INET6)
            version = 6;
        else
            return -1;
        ip = frame + 4;
        iplen = len - 4;
        break;
    }
    default:
        set_lasterror("Unknown DLT: %d", packet->dlt);
        return -1;
    }

    uint64_t bytes = 0;
    if (!parseIP(ip, iplen, version, flow_out, &bytes)) {
        memset(flow_out, 0, sizeof *flow_out);
        return -1;
    }
    if (direction == 1) {
        flow_out->packets_in = 1;
        flow_out->bytes_in = bytes;
    } else {
        flow_out->packets_out = 1;
        flow_out->bytes_out = bytes;
    }
    flow_out->ts_start = packet->rx;
    flow_out->ts_end = packet->rx;
    flow_set_signature(flow_out);
    return 0;
}

namespace
{
// A flow made ready for the set outside its lock: the key normalised, the spare bytes cleared
// and the index hash taken.
struct Prepared {
    flow_t rec;
    uint32_t hash;
};

void prepare(const flow_t &flow, Prepared &p)
{
    p.rec = flow;
    normaliseKey(p.rec.hdr);
    setFolded(p.rec, {});
    p.rec.signature = FLOW_SIGNATURE;
    p.hash = indexHash(p.rec.hdr);
}

// Folds one prepared flow into the set (its lock held). A new flow that finds the set full
// evicts at once, or, with evict false, is left out: false, and the set is unchanged.
bool mergeLocked(flowset &set, int both_directions, const Prepared &p, bool evict = true)
{
    const flow_t &rec = p.rec;
    // A flow between an endpoint and itself is its own reversal: never fold it twice.
    const flow_header rkey = reversedKey(rec.hdr);
    const bool symmetric = memcmp(&rkey, &rec.hdr, sizeof rkey) == 0;
    const bool source_view = both_directions == FLOW_MERGE_BOTH_SOURCE_VIEW;

    flow_t *e = set.lookup(rec.hdr, p.hash);
    if (!e) {
        if (both_directions && !symmetric) {
            if (flow_t *r = set.lookup(rkey, indexHash(rkey))) {
                foldReversed(*r, reversed(rec, source_view));
                return true;
            }
        }
        if (set.limit != 0 && set.live >= set.limit) {
            if (!evict)
                return false;
            set.evictOldest();
        }
        set.insert(rec, p.hash);
        set.pairs = set.pairs || (!both_directions && !symmetric);
        return true;
    }
    update(*e, rec);
    if (both_directions && !symmetric && set.pairs) {
        // Both directions were kept apart until now: fold the reversed one into this one.
        const uint32_t rh = indexHash(rkey);
        const size_t slot = set.find(rkey, rh);
        if (set.table[slot].index) {
            const size_t pos = set.table[slot].index - 1;
            set.reserveFree();
            foldEntry(*e, set.flows[pos], source_view);
            set.erase(slot, pos);
        }
    }
    return true;
}

// Flows merged under one hold of the set's lock: the hold stays short (well under 100 us).
constexpr size_t kMergeChunk = 64;
// How far ahead the index slot, and then the record it names, are fetched: in a large set both
// are cache misses, which overlap this way instead of following one another.
constexpr size_t kSlotAhead = 8;
constexpr size_t kRecordAhead = 4;
} // namespace

extern "C" int flow_merge(flowset *set, int both_directions, const flow_t *flow)
try {
    if (!set || !flow)
        return -1;
    Prepared p;
    prepare(*flow, p);
    SetLock lock(*set);
    mergeLocked(*set, both_directions, p);
    return 0;
} catch (const std::exception &) {
    // No room for a new flow: the set stays as it was.
    return fail_errno(ENOMEM);
}

extern "C" int flow_merge_many(flowset *set, int both_directions, const flow_t *flows,
                               size_t count, size_t stride)
try {
    if (!set || (!flows && count != 0))
        return -1;
    if (stride == 0)
        stride = sizeof(flow_t);
    const auto at = [&](size_t i) -> const flow_t & {
        return *reinterpret_cast<const flow_t *>(reinterpret_cast<const char *>(flows) +
                                                 i * stride);
    };
    Prepared batch[kMergeChunk];
    for (size_t done = 0; done < count;) {
        const size_t n = std::min(kMergeChunk, count - done);
        for (size_t i = 0; i < n; ++i)
            prepare(at(done + i), batch[i]);
        SetLock lock(*set);
        const auto slotOf = [&](size_t i) { return &set->table[batch[i].hash & set->mask()]; };
        for (size_t i = 0; i < std::min(n, kSlotAhead); ++i)
            __builtin_prefetch(slotOf(i));
        for (size_t i = 0; i < n; ++i) {
            if (i + kSlotAhead < n)
                __builtin_prefetch(slotOf(i + kSlotAhead));
            if (i + kRecordAhead < n) {
                // The first slot probed usually names the record (the index is half empty).
                const flowset::Slot &s = *slotOf(i + kRecordAhead);
                if (s.index && s.index <= set->flows.size())
                    __builtin_prefetch(&set->flows[s.index - 1], 1);
            }
            mergeLocked(*set, both_directions, batch[i]);
        }
        done += n;
    }
    return 0;
} catch (const std::exception &) {
    // No room for a new flow: the flows merged so far stay, the rest are not counted.
    return fail_errno(ENOMEM);
}

extern "C" int flow_merge_some(flowset *set, int both_directions, const flow_t *flows,
                               size_t count, size_t stride, size_t *merged)
try {
    if (!set || !merged || (!flows && count != 0))
        return -1;
    *merged = 0;
    if (stride == 0)
        stride = sizeof(flow_t);
    Prepared batch[kMergeChunk];
    while (*merged < count) {
        const size_t n = std::min(kMergeChunk, count - *merged);
        for (size_t i = 0; i < n; ++i)
            prepare(*reinterpret_cast<const flow_t *>(reinterpret_cast<const char *>(flows) +
                                                      (*merged + i) * stride),
                    batch[i]);
        SetLock lock(*set);
        for (size_t i = 0; i < n; ++i) {
            if (!mergeLocked(*set, both_directions, batch[i], false))
                return 1;
            ++*merged;
        }
    }
    return 0;
} catch (const std::exception &) {
    return fail_errno(ENOMEM);
}

extern "C" int flowset_evict_step(flowset *set, size_t max)
try {
    if (!set || max == 0)
        return -1;
    using Phase = flowset::EvictPhase;
    std::lock_guard<std::mutex> own(set->evict_mutex);
    if (set->evict_phase == Phase::None) {
        size_t live = 0;
        {
            SetLock lock(*set);
            if (set->limit == 0 || set->live < set->limit)
                return 0;
            live = set->live;
            set->evict_layout = set->layout;
        }
        // Room for the scan, made and touched outside the set's lock: no page is first
        // written under it.
        set->victims.resize(live + live / 8);
        set->victims.clear();
        set->evict_cursor = 0;
        set->evict_phase = Phase::Scan;
        return 1;
    }
    if (set->evict_phase == Phase::Scan) {
        size_t limit = 0;
        {
            SetLock lock(*set);
            if (set->layout != set->evict_layout) {
                // Records moved under the scan: it starts again.
                set->victims.clear();
                set->evict_cursor = 0;
                set->evict_layout = set->layout;
            }
            const size_t end = std::min(set->flows.size(), set->evict_cursor + max);
            for (size_t pos = set->evict_cursor; pos < end; ++pos) {
                const flow_t &f = set->flows[pos];
                if (flowset::isLive(f))
                    set->victims.push_back(flowset::Victim{flowset::endUsec(f),
                                                           static_cast<uint32_t>(pos),
                                                           indexHash(f.hdr)});
            }
            set->evict_cursor = end;
            if (end < set->flows.size())
                return 1;
            limit = set->limit;
        }
        // The least recently active eighth of the bound, chosen without the set's lock.
        const size_t n = std::max<size_t>(1, limit / 8);
        set->evict_gone = std::min(n, set->victims.size());
        if (set->evict_gone < set->victims.size())
            std::nth_element(set->victims.begin(),
                             set->victims.begin() + ptrdiff_t(set->evict_gone), set->victims.end(),
                             [](const flowset::Victim &a, const flowset::Victim &b) {
                                 return a.end < b.end || (a.end == b.end && a.pos < b.pos);
                             });
        set->evict_next = 0;
        set->evict_phase = Phase::Erase;
        return 1;
    }
    SetLock lock(*set);
    if (set->layout != set->evict_layout) {
        set->victims.clear();
        set->evict_cursor = 0;
        set->evict_layout = set->layout;
        set->evict_phase = Phase::Scan;
        return 1;
    }
    set->reserveFree();
    const size_t end = std::min(set->evict_gone, set->evict_next + max);
    for (; set->evict_next < end; ++set->evict_next) {
        const flowset::Victim &v = set->victims[set->evict_next];
        // A record that was active since the scan, or another record in its place, stays.
        if (v.pos >= set->flows.size())
            continue;
        const flow_t &f = set->flows[v.pos];
        if (!flowset::isLive(f) || flowset::endUsec(f) != v.end || indexHash(f.hdr) != v.hash)
            continue;
        set->eraseAt(v.pos);
        ++set->evicted;
    }
    if (set->evict_next < set->evict_gone)
        return 1;
    set->evict_phase = Phase::None;
    return 0;
} catch (const std::exception &) {
    return fail_errno(ENOMEM);
}

extern "C" int flow_purgeinactive(flowset *set, int64_t idle_ms)
try {
    if (!set)
        return -1;
    timeval now;
    gettimeofday(&now, nullptr);
    // 128-bit arithmetic: records from elsewhere (NetFlow) may carry any time at all.
    using i128 = __int128;
    const i128 now_us = static_cast<i128>(now.tv_sec) * 1000000 + now.tv_usec;
    const i128 limit_us = static_cast<i128>(idle_ms) * 1000;
    SetLock lock(*set);
    const auto idle = [&](const flow_t &f) {
        const i128 end_us = static_cast<i128>(f.ts_end.tv_sec) * 1000000 + f.ts_end.tv_usec;
        return now_us - end_us > limit_us;
    };
    set->reserveFree();
    for (size_t pos = 0; pos < set->flows.size(); ++pos)
        if (flowset::isLive(set->flows[pos]) && idle(set->flows[pos]))
            set->eraseAt(pos);
    // Mostly free positions are given back, at the price of moving the records.
    if (set->flows.size() > 4096 && set->live * 4 < set->flows.size())
        set->compact(flowset::indexFor(set->live));
    return 0;
} catch (const std::exception &) {
    return fail_errno(ENOMEM);
}

extern "C" int flow_purge_step(flowset *set, int64_t idle_ms, const struct timeval *now,
                               size_t *cursor, size_t max)
try {
    if (!set || !cursor || max == 0)
        return -1;
    timeval clock;
    if (!now) {
        gettimeofday(&clock, nullptr);
        now = &clock;
    }
    using i128 = __int128;
    const i128 now_us = static_cast<i128>(now->tv_sec) * 1000000 + now->tv_usec;
    const i128 limit_us = static_cast<i128>(idle_ms) * 1000;
    SetLock lock(*set);
    // The cursor passes the end once the records are examined; a compaction may follow.
    constexpr size_t kExamined = SIZE_MAX;
    if (*cursor != kExamined) {
        set->reserveFree();
        const size_t end = std::min(set->flows.size(), *cursor + max);
        for (size_t pos = *cursor; pos < end; ++pos) {
            const flow_t &f = set->flows[pos];
            const i128 end_us = static_cast<i128>(f.ts_end.tv_sec) * 1000000 + f.ts_end.tv_usec;
            if (flowset::isLive(f) && now_us - end_us > limit_us)
                set->eraseAt(pos);
        }
        if (end < set->flows.size()) {
            *cursor = end;
            return 1;
        }
        *cursor = kExamined;
        if (!set->compacting && set->sparse()) {
            set->compacting = true;
            set->releasing = false;
            set->hole = 0;
        }
        return set->compacting ? 1 : 0;
    }
    if (!set->compacting)
        return 0;
    return set->compactStep(max) ? 0 : 1;
} catch (const std::exception &) {
    return fail_errno(ENOMEM);
}

namespace
{
// Folds the record at pos and the record of its reversed key into one. The one that began first
// stays: its key is that of the conversation's first packet, the way a flow folding both
// directions from the start keeps it, and the process found for the row goes by it.
void foldPair(flowset &set, size_t pos, bool source_view)
{
    const flow_t &f = set.flows[pos];
    const flow_header rkey = reversedKey(f.hdr);
    if (memcmp(&rkey, &f.hdr, sizeof rkey) == 0)
        return;
    const size_t slot = set.find(rkey, indexHash(rkey));
    if (!set.table[slot].index)
        return;
    const size_t other = set.table[slot].index - 1;
    const flow_t &o = set.flows[other];
    const bool keep = !tvLess(o.ts_start, f.ts_start) &&
                      (tvLess(f.ts_start, o.ts_start) || flow_less(&f, &o));
    set.reserveFree();
    if (keep) {
        foldEntry(set.flows[pos], o, source_view);
        set.erase(slot, other);
    } else {
        foldEntry(set.flows[other], f, source_view);
        set.eraseAt(pos);
    }
}

// Parts the record at pos into its own key's packets and its reversed key's, as far as the
// record knows its reversed key's part.
void splitRecord(flowset &set, size_t pos, bool source_view)
{
    const flow_t &f = set.flows[pos];
    const Folded part = foldedOf(f);
    if (part.side != Folded::In && part.side != Folded::Out)
        return;
    const flow_header rkey = reversedKey(f.hdr);
    // The reversed key's part, counted as it was folded in.
    flow_t rest = f;
    rest.bytes_in = rest.packets_in = rest.bytes_out = rest.packets_out = 0;
    if (part.side == Folded::In)
        rest.bytes_in = part.bytes, rest.packets_in = part.packets;
    else
        rest.bytes_out = part.bytes, rest.packets_out = part.packets;
    flow_t r = reversed(rest, source_view);
    setFolded(r, {});
    // Its own first packet is not known, only that it came after the record's (whose key is
    // that of the conversation's first): it begins just after, so that folded again the record
    // keeps its key.
    if (++r.ts_start.tv_usec >= 1000000)
        r.ts_start.tv_usec = 0, ++r.ts_start.tv_sec;
    if (tvLess(r.ts_end, r.ts_start))
        r.ts_end = r.ts_start;
    memcpy(r.src_mac, f.dst_mac, 6);
    memcpy(r.dst_mac, f.src_mac, 6);
    const uint32_t rh = indexHash(rkey);
    if (flow_t *e = set.lookup(rkey, rh)) {
        update(*e, r);
    } else {
        // A full set keeps the record whole rather than evict for a part of it.
        if (set.limit != 0 && set.live >= set.limit)
            return;
        const uint64_t created = set.created;
        set.insert(r, rh); // may move the records
        set.created = created;
    }
    flow_t &own = set.flows[pos];
    own = without(own, part);
    setFolded(own, {});
    set.pairs = true;
}
} // namespace

extern "C" int flow_remerge_step(flowset *set, int both_directions, int source_view,
                                 size_t *cursor, size_t max)
try {
    if (!set || !cursor || max == 0)
        return -1;
    if (both_directions)
        source_view = both_directions == FLOW_MERGE_BOTH_SOURCE_VIEW;
    SetLock lock(*set);
    size_t pos = std::min(*cursor, set->flows.size());
    const size_t end = std::min(set->flows.size(), pos + max);
    for (; pos < end; ++pos) {
        if (!flowset::isLive(set->flows[pos]))
            continue;
        if (both_directions)
            foldPair(*set, pos, source_view != 0);
        else
            splitRecord(*set, pos, source_view != 0);
    }
    *cursor = pos;
    return pos < set->flows.size() ? 1 : 0;
} catch (const std::exception &) {
    return fail_errno(ENOMEM);
}

extern "C" int flow_clearall(flowset *set)
try {
    if (!set)
        return -1;
    SetLock lock(*set);
    flowset::Table fresh = flowset::indexFor(0);
    flowset::Flows().swap(set->flows);
    set->compact(std::move(fresh));
    return 0;
} catch (const std::exception &) {
    return fail_errno(ENOMEM);
}

extern "C" int flow_stats(flowset *set, int *count_out)
{
    if (!set)
        return -1;
    SetLock lock(*set);
    if (count_out)
        *count_out = static_cast<int>(set->live);
    return 0;
}

extern "C" int flowset_set_limit(flowset *set, size_t max_flows)
{
    if (!set)
        return -1;
    // An empty set makes its room for the bound at once, so that it never grows under the lock
    // (a growth copies every record, a larger index takes every slot): the records' room is
    // only reserved, and the index, made before the lock is taken, is some 8 bytes per flow.
    // Without that room the set grows as it fills.
    const bool room = max_flows != 0 && max_flows <= UINT32_MAX / 2;
    bool wanted = false;
    if (room) {
        SetLock lock(*set);
        wanted = set->flows.empty() && set->table.size() < flowset::indexSize(max_flows);
    }
    flowset::Table index;
    try {
        if (wanted)
            index = flowset::indexFor(max_flows);
    } catch (const std::exception &) {
    }
    SetLock lock(*set);
    set->limit = max_flows;
    if (room && set->flows.empty()) {
        try {
            set->flows.reserve(max_flows);
        } catch (const std::exception &) {
        }
        if (index.size() > set->table.size())
            set->table.swap(index);
    }
    return 0;
}

extern "C" uint64_t flowset_evicted(flowset *set)
{
    if (!set)
        return 0;
    SetLock lock(*set);
    return set->evicted;
}

extern "C" uint64_t flowset_created(flowset *set)
{
    if (!set)
        return 0;
    SetLock lock(*set);
    return set->created;
}

extern "C" int flowset_time_holds(flowset *set, int on)
{
    if (!set)
        return -1;
    SetLock lock(*set);
    set->timing = on != 0;
    set->longest_hold_ns = set->longest_hold_cpu_ns = 0;
    return 0;
}

extern "C" int flowset_longest_hold(flowset *set, int64_t *wall_ns, int64_t *cpu_ns)
{
    if (!set || !wall_ns || !cpu_ns)
        return -1;
    SetLock lock(*set);
    *wall_ns = set->longest_hold_ns;
    *cpu_ns = set->longest_hold_cpu_ns;
    return 0;
}

extern "C" int flow_copy_step(flowset *set, int filter, size_t *cursor, flow_t *out, size_t max,
                              size_t *copied, uint64_t *layout)
{
    if (!set || !cursor || !copied || (!out && max != 0))
        return -1;
    SetLock lock(*set);
    if (layout)
        *layout = set->layout;
    size_t pos = std::min(*cursor, set->flows.size());
    const size_t end = std::min(set->flows.size(), pos + max);
    size_t n = 0;
    for (; pos < end; ++pos) {
        const flow_t &f = set->flows[pos];
        if (flowset::isLive(f) && passes(f, filter)) {
            out[n] = f;
            setFolded(out[n++], {}); // the set's own bookkeeping
        }
    }
    *cursor = pos;
    *copied = n;
    return pos < set->flows.size() ? 1 : 0;
}

extern "C" int flow_foreach(flowset *set, int filter, void *context, flow_callback callback)
try {
    if (!set || !callback)
        return -1;
    // Copied in short steps, ordered and handed out without the lock: capture threads merging
    // into the set wait for one step at most. A walk that a compaction interrupts starts again
    // (a few times; then the last walk's records are used).
    constexpr size_t kStep = 4096;
    std::vector<flow_t> copy;
    for (int attempt = 0; attempt < 4; ++attempt) {
        copy.clear();
        size_t cursor = 0;
        uint64_t first = 0, now = 0;
        bool moved = false;
        for (int more = 1, step = 0; more == 1; ++step) {
            const size_t at = copy.size();
            copy.resize(at + kStep);
            size_t n = 0;
            more = flow_copy_step(set, filter, &cursor, copy.data() + at, kStep, &n, &now);
            copy.resize(at + n);
            if (step == 0)
                first = now;
            moved = moved || now != first;
        }
        if (!moved)
            break;
    }
    std::vector<const flow_t *> order(copy.size());
    for (size_t i = 0; i < copy.size(); ++i)
        order[i] = &copy[i];
    std::sort(order.begin(), order.end(),
              [](const flow_t *a, const flow_t *b) { return flow_less(a, b) != 0; });
    for (const flow_t *f : order)
        callback(context, *f);
    return 0;
} catch (const std::exception &) {
    return fail_errno(ENOMEM);
}

extern "C" int flow_less(const flow_t *a, const flow_t *b)
{
    if (a->hdr.prot != b->hdr.prot)
        return a->hdr.prot < b->hdr.prot;
    if (const int c = ip_compare(a->hdr.src_ip, b->hdr.src_ip))
        return c < 0;
    if (const int c = ip_compare(a->hdr.dst_ip, b->hdr.dst_ip))
        return c < 0;
    if (a->hdr.src_port != b->hdr.src_port)
        return a->hdr.src_port < b->hdr.src_port;
    return a->hdr.dst_port < b->hdr.dst_port;
}

extern "C" int flow_matches(const flow_t *flow, const flow_t *pattern)
{
    const flow_header &f = flow->hdr;
    const flow_header &p = pattern->hdr;
    const auto addrMatch = [](const nadr &a, const nadr &b) {
        return addrEqual(a, b) || addrWildcard(a) || addrWildcard(b);
    };
    const bool prot = f.prot == p.prot || f.prot == 0 || p.prot == 0;
    const bool src = addrMatch(f.src_ip, p.src_ip);
    const bool dst = addrMatch(f.dst_ip, p.dst_ip);
    const bool sport = f.src_port == p.src_port || f.src_port == 0 || p.src_port == 0;
    const bool dport = f.dst_port == p.dst_port || f.dst_port == 0 || p.dst_port == 0;
    return prot && src && dst && sport && dport;
}

extern "C" void flow_set_signature(flow_t *flow)
{
    if (flow)
        flow->signature = FLOW_SIGNATURE;
}

extern "C" int flow_validate_signature(const flow_t *flow)
{
    return flow && flow->signature == FLOW_SIGNATURE ? 0 : -1;
}
