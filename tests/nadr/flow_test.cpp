// Flows: the SpookyHash V2 vectors, flow_make over crafted frames, the merge and direction
// rules, purging, walking and the set's index under many inserts and removals.
#include "nadr.h"
#include "spooky.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// ---- SpookyHash ----

// The published V2 results: the low 32 bits of Hash128 (both seeds 0) of the messages
// buf[0..i), buf[k] = k + 128, for i = 0..511 (the short path below 192 bytes, the long one
// from there on).
const uint32_t kSpookyV2[512] = {
    0x6bf50919, 0x70de1d26, 0xa2b37298, 0x35bc5fbf, 0x8223b279, 0x5bcb315e, 0x53fe88a1,
    0xf9f1a233, 0xee193982, 0x54f86f29, 0xc8772d36, 0x9ed60886, 0x5f23d1da, 0x1ed9f474,
    0xf2ef0c89, 0x83ec01f9, 0xf274736c, 0x7e9ac0df, 0xc7aed250, 0xb1015811, 0xe23470f5,
    0x48ac20c4, 0xe2ab3cd5, 0x608f8363, 0xd0639e68, 0xc4e8e7ab, 0x863c7c5b, 0x4ea63579,
    0x99ae8622, 0x170c658b, 0x149ba493, 0x027bca7c, 0xe5cfc8b6, 0xce01d9d7, 0x11103330,
    0x5d1f5ed4, 0xca720ecb, 0xef408aec, 0x733b90ec, 0x855737a6, 0x9856c65f, 0x647411f7,
    0x50777c74, 0xf0f1a8b7, 0x9d7e55a5, 0xc68dd371, 0xfc1af2cc, 0x75728d0a, 0x390e5fdc,
    0xf389b84c, 0xfb0ccf23, 0xc95bad0e, 0x5b1cb85a, 0x6bdae14f, 0x6deb4626, 0x93047034,
    0x6f3266c6, 0xf529c3bd, 0x396322e7, 0x3777d042, 0x1cd6a5a2, 0x197b402e, 0xc28d0d2b,
    0x09c1afb4, 0x069c8bb7, 0x6f9d4e1e, 0xd2621b5c, 0xea68108d, 0x8660cb8f, 0xd61e6de6,
    0x7fba15c7, 0xaacfaa97, 0xdb381902, 0x4ea22649, 0x5d414a1e, 0xc3fc5984, 0xa0fc9e10,
    0x347dc51c, 0x37545fb6, 0x8c84b26b, 0xf57efa5d, 0x56afaf16, 0xb6e1eb94, 0x9218536a,
    0xe3cc4967, 0xd3275ef4, 0xea63536e, 0x6086e499, 0xaccadce7, 0xb0290d82, 0x4ebfd0d6,
    0x46ccc185, 0x2eeb10d3, 0x474e3c8c, 0x23c84aee, 0x3abae1cb, 0x1499b81a, 0xa2993951,
    0xeed176ad, 0xdfcfe84c, 0xde4a961f, 0x4af13fe6, 0xe0069c42, 0xc14de8f5, 0x6e02ce8f,
    0x90d19f7f, 0xbca4a484, 0xd4efdd63, 0x780fd504, 0xe80310e3, 0x03abbc12, 0x90023849,
    0xd6f6fb84, 0xd6b354c5, 0x5b8575f0, 0x758f14e4, 0x450de862, 0x90704afb, 0x47209a33,
    0xf226b726, 0xf858dab8, 0x7c0d6de9, 0xb05ce777, 0xee5ff2d4, 0x7acb6d5c, 0x2d663f85,
    0x41c72a91, 0x82356bf2, 0x94e948ec, 0xd358d448, 0xeca7814d, 0x78cd7950, 0xd6097277,
    0x97782a5d, 0xf43fc6f4, 0x105f0a38, 0x9e170082, 0x4bfe566b, 0x4371d25f, 0xef25a364,
    0x698eb672, 0x74f850e4, 0x4678ff99, 0x4a290dc6, 0x3918f07c, 0x32c7d9cd, 0x9f28e0af,
    0x0d3c5a86, 0x7bfc8a45, 0xddf0c7e1, 0xdeacb86b, 0x970b3c5c, 0x5e29e199, 0xea28346d,
    0x6b59e71b, 0xf8a8a46a, 0x862f6ce4, 0x3ccb740b, 0x08761e9e, 0xbfa01e5f, 0xf17cfa14,
    0x2dbf99fb, 0x7a0be420, 0x06137517, 0xe020b266, 0xd25bfc61, 0xff10ed00, 0x42e6be8b,
    0x029ef587, 0x683b26e0, 0xb08afc70, 0x7c1fd59e, 0xbaae9a70, 0x98c8c801, 0xb6e35a26,
    0x57083971, 0x90a6a680, 0x1b44169e, 0x1dce237c, 0x518e0a59, 0xccb11358, 0x7b8175fb,
    0xb8fe701a, 0x10d259bb, 0xe806ce10, 0x9212be79, 0x4604ae7b, 0x7fa22a84, 0xe715b13a,
    0x0394c3b2, 0x11efbbae, 0xe13d9e19, 0x77e012bd, 0x2d05114c, 0xaecf2ddd, 0xb2a2b4aa,
    0xb9429546, 0x55dce815, 0xc89138f8, 0x46dcae20, 0x1f6f7162, 0x0c557ebc, 0x5b996932,
    0xafbbe7e2, 0xd2bd5f62, 0xff475b9f, 0x9cec7108, 0xeaddcffb, 0x5d751aef, 0xf68f7bdf,
    0xf3f4e246, 0x00983fcd, 0x00bc82bb, 0xbf5fd3e7, 0xe80c7e2c, 0x187d8b1f, 0xefafb9a7,
    0x8f27a148, 0x5c9606a9, 0xf2d2be3e, 0xe992d13a, 0xe4bcd152, 0xce40b436, 0x63d6a1fc,
    0xdc1455c4, 0x64641e39, 0xd83010c9, 0x2d535ae0, 0x5b748f3e, 0xf9a9146b, 0x80f10294,
    0x2859acd4, 0x5fc846da, 0x56d190e9, 0x82167225, 0x98e4daba, 0xbf7865f3, 0x00da7ae4,
    0x9b7cd126, 0x644172f8, 0xde40c78f, 0xe8803efc, 0xdd331a2b, 0x48485c3c, 0x4ed01ddc,
    0x9c0b2d9e, 0xb1c6e9d7, 0xd797d43c, 0x274101ff, 0x3bf7e127, 0x91ebbc56, 0x7ffeb321,
    0x4d42096f, 0xd6e9456a, 0x0bade318, 0x2f40ee0b, 0x38cebf03, 0x0cbc2e72, 0xbf03e704,
    0x7b3e7a9a, 0x8e985acd, 0x90917617, 0x413895f8, 0xf11dde04, 0xc66f8244, 0xe5648174,
    0x6c420271, 0x2469d463, 0x2540b033, 0xdc788e7b, 0xe4140ded, 0x0990630a, 0xa54abed4,
    0x6e124829, 0xd940155a, 0x1c8836f6, 0x38fda06c, 0x5207ab69, 0xf8be9342, 0x774882a8,
    0x56fc0d7e, 0x53a99d6e, 0x8241f634, 0x9490954d, 0x447130aa, 0x8cc4a81f, 0x0868ec83,
    0xc22c642d, 0x47880140, 0xfbff3bec, 0x0f531f41, 0xf845a667, 0x08c15fb7, 0x1996cd81,
    0x86579103, 0xe21dd863, 0x513d7f97, 0x3984a1f1, 0xdfcdc5f4, 0x97766a5e, 0x37e2b1da,
    0x41441f3f, 0xabd9ddba, 0x23b755a9, 0xda937945, 0x103e650e, 0x3eef7c8f, 0x2760ff8d,
    0x2493a4cd, 0x1d671225, 0x3bf4bd4c, 0xed6e1728, 0xc70e9e30, 0x4e05e529, 0x928d5aa6,
    0x164d0220, 0xb5184306, 0x4bd7efb3, 0x63830f11, 0xf3a1526c, 0xf1545450, 0xd41d5df5,
    0x25a5060d, 0x77b368da, 0x4fe33c7e, 0xeae09021, 0xfdb053c4, 0x2930f18d, 0xd37109ff,
    0x8511a781, 0xc7e7cdd7, 0x6aeabc45, 0xebbeaeaa, 0x9a0c4f11, 0xda252cbb, 0x5b248f41,
    0x5223b5eb, 0xe32ab782, 0x8e6a1c97, 0x11d3f454, 0x3e05bd16, 0x0059001d, 0xce13ac97,
    0xf83b2b4c, 0x71db5c9a, 0xdc8655a6, 0x9e98597b, 0x3fcae0a2, 0x75e63ccd, 0x076c72df,
    0x4754c6ad, 0x26b5627b, 0xd818c697, 0x998d5f3d, 0xe94fc7b2, 0x1f49ad1a, 0xca7ff4ea,
    0x9fe72c05, 0xfbd0cbbf, 0xb0388ceb, 0xb76031e3, 0xd0f53973, 0xfb17907c, 0xa4c4c10f,
    0x9f2d8af9, 0xca0e56b0, 0xb0d9b689, 0xfcbf37a3, 0xfede8f7d, 0xf836511c, 0x744003fc,
    0x89eba576, 0xcfdcf6a6, 0xc2007f52, 0xaaaf683f, 0x62d2f9ca, 0xc996f77f, 0x77a7b5b3,
    0x8ba7d0a4, 0xef6a0819, 0xa0d903c0, 0x01b27431, 0x58fffd4c, 0x4827f45c, 0x44eb5634,
    0xae70edfc, 0x591c740b, 0x478bf338, 0x2f3b513b, 0x67bf518e, 0x6fef4a0c, 0x1e0b6917,
    0x5ac0edc5, 0x2e328498, 0x077de7d5, 0x5726020b, 0x2aeda888, 0x45b637ca, 0xcf60858d,
    0x3dc91ae2, 0x3e6d5294, 0xe6900d39, 0x0f634c71, 0x827a5fa4, 0xc713994b, 0x1c363494,
    0x3d43b615, 0xe5fe7d15, 0xf6ada4f2, 0x472099d5, 0x04360d39, 0x7f2a71d0, 0x88a4f5ff,
    0x2c28fac5, 0x4cd64801, 0xfd78dd33, 0xc9bdd233, 0x21e266cc, 0x9bbf419d, 0xcbf7d81d,
    0x80f15f96, 0x04242657, 0x53fb0f66, 0xded11e46, 0xf2fdba97, 0x8d45c9f1, 0x4eeae802,
    0x17003659, 0xb9db81a7, 0xe734b1b2, 0x9503c54e, 0xb7c77c3e, 0x271dd0ab, 0xd8b906b5,
    0x0d540ec6, 0xf03b86e0, 0x0fdb7d18, 0x95e261af, 0xad9ec04e, 0x381f4a64, 0xfec798d7,
    0x09ea20be, 0x0ef4ca57, 0x1e6195bb, 0xfd0da78b, 0xcea1653b, 0x157d9777, 0xf04af50f,
    0xad7baa23, 0xd181714a, 0x9bbdab78, 0x6c7d1577, 0x645eb1e7, 0xa0648264, 0x35839ca6,
    0x2287ef45, 0x32a64ca3, 0x26111f6f, 0x64814946, 0xb0cddaf1, 0x4351c59e, 0x1b30471c,
    0xb970788a, 0x30e9f597, 0xd7e58df1, 0xc6d2b953, 0xf5f37cf4, 0x3d7c419e, 0xf91ecb2d,
    0x9c87fd5d, 0xb22384ce, 0x8c7ac51c, 0x62c96801, 0x57e54091, 0x964536fe, 0x13d3b189,
    0x4afd1580, 0xeba62239, 0xb82ea667, 0xae18d43a, 0xbef04402, 0x1942534f, 0xc54bf260,
    0x3c8267f5, 0xa1020ddd, 0x112fcc8a, 0xde596266, 0xe91d0856, 0xf300c914, 0xed84478e,
    0x5b65009e, 0x4764da16, 0xaf8e07a2, 0x4088dc2c, 0x9a0cad41, 0x2c3f179b, 0xa67b83f7,
    0xf27eab09, 0xdbe10e28, 0xf04c911f, 0xd1169f87, 0x8e1e4976, 0x17f57744, 0xe4f5a33f,
    0x27c2e04b, 0x0b7523bd, 0x07305776, 0xc6be7503, 0x918fa7c9, 0xaf2e2cd9, 0x82046f8e,
    0xcc1c8250,
};

TEST(SpookyHash, MatchesPublishedV2Vectors)
{
    uint8_t buf[512];
    for (size_t i = 0; i < 512; ++i) {
        buf[i] = static_cast<uint8_t>(i + 128);
        uint64_t h1 = 0, h2 = 0;
        SpookyHash::Hash128(buf, i, &h1, &h2);
        ASSERT_EQ(static_cast<uint32_t>(h1), kSpookyV2[i]) << "length " << i;
    }
}

TEST(SpookyHash, StreamingEqualsOneShotForAnySplit)
{
    std::vector<uint8_t> msg(700);
    for (size_t i = 0; i < msg.size(); ++i)
        msg[i] = static_cast<uint8_t>(i * 7 + 3);
    for (size_t len : {0, 1, 15, 16, 31, 32, 100, 191, 192, 193, 288, 383, 384, 700}) {
        uint64_t a = 3, b = 5;
        SpookyHash::Hash128(msg.data(), len, &a, &b);
        for (size_t step : {1, 5, 64, 95, 96, 97, 191, 192, 1000}) {
            SpookyHash s;
            s.Init(3, 5);
            for (size_t off = 0; off < len; off += step)
                s.Update(msg.data() + off, std::min(step, len - off));
            uint64_t c, d;
            s.Final(&c, &d);
            EXPECT_EQ(c, a) << "length " << len << " step " << step;
            EXPECT_EQ(d, b) << "length " << len << " step " << step;
        }
    }
}

TEST(SpookyHash, Hash32UsesSeedsOneAndTheFirstHalf)
{
    const char text[] = "pathlark flow key";
    uint64_t h1 = 1, h2 = 1;
    SpookyHash::Hash128(text, sizeof text, &h1, &h2);
    EXPECT_EQ(hash32(text, sizeof text), static_cast<uint32_t>(h1));
    EXPECT_EQ(jenkins_spooky(text, sizeof text), static_cast<uint32_t>(h1));
    flow_header h = {};
    h.prot = 6;
    EXPECT_EQ(flow_hash(&h), hash32(&h, sizeof h));
}

// ---- crafted frames ----

const uint8_t kOwn[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x02};
const uint8_t kOther[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x03};
const uint8_t kBcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const uint8_t kMdns4[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
const uint8_t kMcast6[6] = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};

using Bytes = std::vector<uint8_t>;

void put16(Bytes &b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

// An IPv4 packet: header of ihl words (options zero), then payload bytes of which the first
// four are the ports 1111 -> 2222; total-length field = the whole packet.
Bytes ipv4(uint8_t prot, size_t payload, int ihl = 5, uint16_t frag = 0)
{
    Bytes p(ihl * 4 + payload, 0);
    p[0] = static_cast<uint8_t>(0x40 | ihl);
    put16(p, 2, static_cast<uint16_t>(p.size()));
    put16(p, 6, frag);
    p[8] = 64;
    p[9] = prot;
    const uint8_t src[4] = {10, 0, 0, 1}, dst[4] = {10, 0, 0, 2};
    memcpy(&p[12], src, 4);
    memcpy(&p[16], dst, 4);
    if (payload >= 4) {
        put16(p, ihl * 4, 1111);
        put16(p, ihl * 4 + 2, 2222);
    }
    return p;
}

Bytes ipv6(uint8_t next, size_t payload)
{
    Bytes p(40 + payload, 0);
    p[0] = 0x60;
    put16(p, 4, static_cast<uint16_t>(payload));
    p[6] = next;
    p[7] = 64;
    p[8] = 0xfd;
    p[23] = 1; // fd00::1
    p[24] = 0xfd;
    p[39] = 2; // fd00::2
    if (payload >= 4) {
        put16(p, 40, 3333);
        put16(p, 42, 4444);
    }
    return p;
}

Bytes ether(const uint8_t *dst, const uint8_t *src, uint16_t type, const Bytes &payload)
{
    Bytes f(14, 0);
    memcpy(&f[0], dst, 6);
    memcpy(&f[6], src, 6);
    put16(f, 12, type);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes loopback(uint32_t family, const Bytes &payload)
{
    Bytes f(4);
    memcpy(f.data(), &family, 4);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

Bytes cut(Bytes b, size_t n)
{
    b.resize(n);
    return b;
}

bpf_packet_data packetOf(const Bytes &f, int dlt, int pid = -1)
{
    bpf_packet_data p = {};
    p.frame = f.data();
    p.len = static_cast<int32_t>(f.size());
    p.dlt = dlt;
    p.pid = pid;
    p.rx = {1700000000, 250000};
    return p;
}

struct MakeCase {
    const char *name;
    Bytes frame;
    int dlt;
    int promiscuous;
    int result;      // flow_make's
    int direction;   // 1 in, 0 out (when result is 0)
    int family;
    int prot;
    uint16_t sport, dport;
    uint64_t bytes;
};

std::vector<MakeCase> makeCases()
{
    const int E = NADR_DLT_EN10MB, R = NADR_DLT_RAW, L = NADR_DLT_NULL;
    return {
        {"eth v4 tcp to own mac", ether(kOwn, kPeer, 0x0800, ipv4(6, 40)), E, 0, 0, 1, AF_INET, 6, 1111, 2222, 60},
        {"eth v4 udp from own mac", ether(kPeer, kOwn, 0x0800, ipv4(17, 8)), E, 0, 0, 0, AF_INET, 17, 1111, 2222, 28},
        {"broadcast source to own mac is in", ether(kOwn, kBcast, 0x0800, ipv4(17, 8)), E, 0, 0, 1, AF_INET, 17, 1111, 2222, 28},
        {"own mac to mdns group is out", ether(kMdns4, kOwn, 0x0800, ipv4(17, 8)), E, 0, 0, 0, AF_INET, 17, 1111, 2222, 28},
        {"broadcast destination is out", ether(kBcast, kPeer, 0x0800, ipv4(17, 8)), E, 0, 0, 0, AF_INET, 17, 1111, 2222, 28},
        {"v6 multicast source is in", ether(kOwn, kMcast6, 0x86dd, ipv6(17, 8)), E, 0, 0, 1, AF_INET6, 17, 3333, 4444, 8},
        {"v6 multicast destination is out", ether(kMcast6, kPeer, 0x86dd, ipv6(17, 8)), E, 0, 0, 0, AF_INET6, 17, 3333, 4444, 8},
        {"other hosts, not promiscuous", ether(kPeer, kOther, 0x0800, ipv4(6, 20)), E, 0, -1, 0, 0, 0, 0, 0, 0},
        {"other hosts, promiscuous is out", ether(kPeer, kOther, 0x0800, ipv4(6, 20)), E, 1, 0, 0, AF_INET, 6, 1111, 2222, 40},
        {"eth v6 payload 20 counts 20", ether(kOwn, kPeer, 0x86dd, ipv6(6, 20)), E, 0, 0, 1, AF_INET6, 6, 3333, 4444, 20},
        {"arp is no flow", ether(kOwn, kPeer, 0x0806, Bytes(28, 0)), E, 0, -1, 0, 0, 0, 0, 0, 0},
        {"eth header cut", cut(ether(kOwn, kPeer, 0x0800, ipv4(6, 20)), 13), E, 0, -1, 0, 0, 0, 0, 0, 0},
        {"eth v4 header cut", cut(ether(kOwn, kPeer, 0x0800, ipv4(1, 8)), 33), E, 0, -1, 0, 0, 0, 0, 0, 0},
        {"eth v6 header cut", cut(ether(kOwn, kPeer, 0x86dd, ipv6(58, 8)), 53), E, 0, -1, 0, 0, 0, 0, 0, 0},
        {"tcp ports cut", cut(ether(kOwn, kPeer, 0x0800, ipv4(6, 20)), 36), E, 0, -1, 0, 0, 0, 0, 0, 0},
        {"v6 udp ports cut", cut(ether(kOwn, kPeer, 0x86dd, ipv6(17, 8)), 56), E, 0, -1, 0, 0, 0, 0, 0, 0},
        {"icmp needs no ports", cut(ether(kOwn, kPeer, 0x0800, ipv4(1, 8)), 34), E, 0, 0, 1, AF_INET, 1, 0, 0, 28},
        {"v4 options move the ports", ether(kOwn, kPeer, 0x0800, ipv4(17, 8, 6)), E, 0, 0, 1, AF_INET, 17, 1111, 2222, 32},
        {"v4 options cut", cut(ether(kOwn, kPeer, 0x0800, ipv4(17, 8, 15)), 14 + 40), E, 0, -1, 0, 0, 0, 0, 0, 0},
        {"v4 header length below 20", [] { Bytes p = ipv4(17, 8); p[0] = 0x44; return p; }(), R, 0, -1, 0, 0, 0, 0, 0, 0},
        {"v4 total length below header", [] { Bytes p = ipv4(17, 8); put16(p, 2, 12); return p; }(), R, 0, -1, 0, 0, 0, 0, 0, 0},
        {"first fragment has ports", ether(kOwn, kPeer, 0x0800, ipv4(17, 8, 5, 0x2000)), E, 0, 0, 1, AF_INET, 17, 1111, 2222, 28},
        {"later fragment has none", ether(kOwn, kPeer, 0x0800, ipv4(17, 8, 5, 0x0010)), E, 0, 0, 1, AF_INET, 17, 0, 0, 28},
        {"later fragment, short", cut(ipv4(17, 8, 5, 0x0010), 20), R, 0, 0, 0, AF_INET, 17, 0, 0, 28},
        {"ipv4 says version 6", ether(kOwn, kPeer, 0x0800, ipv6(17, 8)), E, 0, -1, 0, 0, 0, 0, 0, 0},
        {"raw v4", ipv4(6, 20), R, 0, 0, 0, AF_INET, 6, 1111, 2222, 40},
        {"raw v6", ipv6(17, 12), R, 0, 0, 0, AF_INET6, 17, 3333, 4444, 12},
        {"raw version 5", [] { Bytes p = ipv4(6, 20); p[0] = 0x55; return p; }(), R, 0, -1, 0, 0, 0, 0, 0, 0},
        {"raw v6 cut", cut(ipv6(17, 12), 39), R, 0, -1, 0, 0, 0, 0, 0, 0},
        {"loopback v4", loopback(AF_INET, ipv4(17, 8)), L, 0, 0, 0, AF_INET, 17, 1111, 2222, 28},
        {"loopback v6", loopback(AF_INET6, ipv6(6, 20)), L, 0, 0, 0, AF_INET6, 6, 3333, 4444, 20},
        {"loopback other family", loopback(7, ipv4(17, 8)), L, 0, -1, 0, 0, 0, 0, 0, 0},
        {"loopback word cut", Bytes{2, 0, 0}, L, 0, -1, 0, 0, 0, 0, 0, 0},
        {"loopback v4 header cut", cut(loopback(AF_INET, ipv4(17, 8)), 23), L, 0, -1, 0, 0, 0, 0, 0, 0},
        {"unknown link type", ipv4(6, 20), 105, 1, -1, 0, 0, 0, 0, 0, 0},
    };
}

TEST(FlowMake, TableOfFrames)
{
    for (const MakeCase &c : makeCases()) {
        SCOPED_TRACE(c.name);
        const bpf_packet_data pkt = packetOf(c.frame, c.dlt, 4242);
        flow_t f;
        memset(&f, 0xa5, sizeof f);
        ASSERT_EQ(flow_make(c.promiscuous, kOwn, &pkt, &f), c.result);
        if (c.result != 0)
            continue;
        EXPECT_EQ(flow_validate_signature(&f), 0);
        EXPECT_EQ(f.hdr.src_ip.family, c.family);
        EXPECT_EQ(f.hdr.dst_ip.family, c.family);
        EXPECT_EQ(f.hdr.prot, c.prot);
        EXPECT_EQ(f.hdr.src_port, c.sport);
        EXPECT_EQ(f.hdr.dst_port, c.dport);
        EXPECT_EQ(f.packets_in, c.direction == 1 ? 1u : 0u);
        EXPECT_EQ(f.packets_out, c.direction == 0 ? 1u : 0u);
        EXPECT_EQ(f.bytes_in + f.bytes_out, c.bytes);
        EXPECT_EQ(c.direction == 1 ? f.bytes_in : f.bytes_out, c.bytes);
        EXPECT_EQ(f.pid, 4242);
        EXPECT_EQ(f.ts_start.tv_sec, 1700000000);
        EXPECT_EQ(f.ts_end.tv_usec, 250000);
        for (size_t i = 0; i < sizeof f.spare; ++i)
            EXPECT_EQ(f.spare[i], 0);
        if (c.family == AF_INET) {
            const uint8_t zero[12] = {};
            EXPECT_EQ(memcmp(f.hdr.src_ip.addr + 4, zero, 12), 0);
            EXPECT_EQ(memcmp(f.hdr.dst_ip.addr + 4, zero, 12), 0);
        }
        if (c.dlt == NADR_DLT_EN10MB) {
            EXPECT_EQ(memcmp(f.dst_mac, c.frame.data(), 6), 0);
            EXPECT_EQ(memcmp(f.src_mac, c.frame.data() + 6, 6), 0);
        }
    }
}

TEST(FlowMake, NoPacketNoFrameOrNegativeLength)
{
    flow_t f;
    EXPECT_EQ(flow_make(1, kOwn, nullptr, &f), -1);
    bpf_packet_data tick = {};
    tick.dlt = NADR_DLT_EN10MB;
    tick.pid = -1;
    EXPECT_EQ(flow_make(1, kOwn, &tick, &f), -1);
    const Bytes frame = ipv4(6, 20);
    bpf_packet_data neg = packetOf(frame, NADR_DLT_RAW);
    neg.len = -5;
    EXPECT_EQ(flow_make(1, kOwn, &neg, &f), -1);
    EXPECT_EQ(flow_validate_signature(&f), -1);
    // No own address: only broadcast, multicast and promiscuous decide.
    const Bytes unicast = ether(kOwn, kPeer, 0x0800, ipv4(6, 20));
    const bpf_packet_data p = packetOf(unicast, NADR_DLT_EN10MB);
    EXPECT_EQ(flow_make(0, nullptr, &p, &f), -1);
    EXPECT_EQ(flow_make(1, nullptr, &p, &f), 0);
}

TEST(FlowHash, SameIPv4FlowFromDifferentPacketsHashesAlike)
{
    Bytes a = ipv4(6, 20), b = ipv4(6, 500);
    b[8] = 3; // another TTL and length
    flow_t fa, fb;
    const bpf_packet_data pa = packetOf(a, NADR_DLT_RAW), pb = packetOf(b, NADR_DLT_RAW);
    ASSERT_EQ(flow_make(0, kOwn, &pa, &fa), 0);
    ASSERT_EQ(flow_make(0, kOwn, &pb, &fb), 0);
    EXPECT_EQ(memcmp(&fa.hdr, &fb.hdr, sizeof fa.hdr), 0);
    EXPECT_EQ(flow_hash(&fa.hdr), flow_hash(&fb.hdr));
    fb.hdr.dst_port++;
    EXPECT_NE(flow_hash(&fa.hdr), flow_hash(&fb.hdr));
}

// ---- the set ----

nadr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    nadr n = {};
    n.family = AF_INET;
    n.addr[0] = a;
    n.addr[1] = b;
    n.addr[2] = c;
    n.addr[3] = d;
    return n;
}

nadr v6(uint16_t last)
{
    nadr n = {};
    n.family = AF_INET6;
    n.addr[0] = 0xfd;
    n.addr[14] = static_cast<uint8_t>(last >> 8);
    n.addr[15] = static_cast<uint8_t>(last);
    return n;
}

flow_t mkflow(nadr src, nadr dst, int prot, uint16_t sport, uint16_t dport, bool in,
              uint64_t bytes, time_t sec)
{
    flow_t f = {};
    f.hdr.src_ip = src;
    f.hdr.dst_ip = dst;
    f.hdr.prot = prot;
    f.hdr.src_port = sport;
    f.hdr.dst_port = dport;
    (in ? f.packets_in : f.packets_out) = 1;
    (in ? f.bytes_in : f.bytes_out) = bytes;
    f.ts_start = f.ts_end = {sec, 0};
    f.pid = -1;
    flow_set_signature(&f);
    return f;
}

std::vector<flow_t> all(flowset *set, int filter = 0x1f)
{
    std::vector<flow_t> out;
    flow_foreach(set, filter, &out,
                 [](void *ctx, flow_t f) { static_cast<std::vector<flow_t> *>(ctx)->push_back(f); });
    return out;
}

struct SetDeleter {
    void operator()(flowset *s) const { flowset_delete(s); }
};
using SetPtr = std::unique_ptr<flowset, SetDeleter>;

TEST(FlowSetLib, SameFlowTwiceIsOneEntryWithTheFirstStart)
{
    SetPtr set(flowset_new());
    const flow_t a = mkflow(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 6, 1000, 80, false, 100, 10);
    flow_t b = a;
    b.ts_start = b.ts_end = {20, 5};
    ASSERT_EQ(flow_merge(set.get(), 0, &a), 0);
    ASSERT_EQ(flow_merge(set.get(), 0, &b), 0);
    const auto flows = all(set.get());
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].packets_out, 2u);
    EXPECT_EQ(flows[0].bytes_out, 200u);
    EXPECT_EQ(flows[0].ts_start.tv_sec, 10);
    EXPECT_EQ(flows[0].ts_end.tv_sec, 20);
    EXPECT_EQ(flows[0].ts_end.tv_usec, 5);
    // A late record (another capture thread) neither moves the end back nor the start forward.
    flow_t late = a;
    late.ts_start = late.ts_end = {15, 0};
    flow_merge(set.get(), 0, &late);
    const auto again = all(set.get());
    EXPECT_EQ(again[0].ts_start.tv_sec, 10);
    EXPECT_EQ(again[0].ts_end.tv_sec, 20);
}

// A one-packet flow A->B and its answer B->A under each merge mode. Captured flows carry the
// direction they crossed this machine: folded under A->B, the answer stays received. Flows
// counted from their source's side (both "out": each sent by its source) have the answer's
// counts exchanged, so the entry reads from A's side. Either way one entry holds what A sent
// as out and what B sent as in.
TEST(FlowSetLib, BothDirectionsFoldIntoTheFirstKey)
{
    const nadr A = v4(10, 0, 0, 1), B = v4(10, 0, 0, 2);
    struct Case {
        int mode;
        bool answer_counted_in; // how the B->A record counts its packet
    };
    for (const Case c : {Case{FLOW_MERGE_APART, true}, Case{FLOW_MERGE_BOTH, true},
                         Case{FLOW_MERGE_BOTH_SOURCE_VIEW, false}}) {
        SCOPED_TRACE(c.mode);
        SetPtr set(flowset_new());
        flow_t ab = mkflow(A, B, 17, 5000, 53, false, 60, 10);
        memcpy(ab.src_mac, kOwn, 6);
        memcpy(ab.dst_mac, kPeer, 6);
        ab.pid = 77;
        flow_t ba = mkflow(B, A, 17, 53, 5000, c.answer_counted_in, 90, 11);
        memcpy(ba.src_mac, kPeer, 6);
        memcpy(ba.dst_mac, kOwn, 6);
        flow_merge(set.get(), c.mode, &ab);
        flow_merge(set.get(), c.mode, &ba);
        const auto flows = all(set.get());
        if (c.mode == FLOW_MERGE_APART) {
            ASSERT_EQ(flows.size(), 2u);
            for (const flow_t &f : flows) // each keeps its own single packet
                EXPECT_EQ(f.packets_in + f.packets_out, 1u);
            continue;
        }
        ASSERT_EQ(flows.size(), 1u);
        const flow_t &f = flows[0];
        EXPECT_EQ(ip_compare(f.hdr.src_ip, A), 0);
        EXPECT_EQ(f.hdr.src_port, 5000);
        EXPECT_EQ(f.packets_out, 1u);
        EXPECT_EQ(f.bytes_out, 60u);
        EXPECT_EQ(f.packets_in, 1u);
        EXPECT_EQ(f.bytes_in, 90u);
        EXPECT_EQ(f.ts_end.tv_sec, 11);
        // The folded record's hardware addresses are its frame's: the entry keeps its own.
        EXPECT_EQ(memcmp(f.src_mac, kOwn, 6), 0);
        EXPECT_EQ(memcmp(f.dst_mac, kPeer, 6), 0);
        EXPECT_EQ(f.pid, 77);
    }
}

// Received first, then sent: the entry is keyed by the received packet, and still counts the
// sent one as out.
TEST(FlowSetLib, AnswerFirstKeepsBothDirections)
{
    const nadr A = v4(10, 0, 0, 1), B = v4(10, 0, 0, 2);
    SetPtr set(flowset_new());
    const flow_t ba = mkflow(B, A, 6, 443, 4000, true, 1500, 10);
    const flow_t ab = mkflow(A, B, 6, 4000, 443, false, 52, 11);
    flow_merge(set.get(), FLOW_MERGE_BOTH, &ba);
    flow_merge(set.get(), FLOW_MERGE_BOTH, &ab);
    flow_merge(set.get(), FLOW_MERGE_BOTH, &ba);
    const auto flows = all(set.get());
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(ip_compare(flows[0].hdr.src_ip, B), 0);
    EXPECT_EQ(flows[0].packets_in, 2u);
    EXPECT_EQ(flows[0].bytes_in, 3000u);
    EXPECT_EQ(flows[0].packets_out, 1u);
    EXPECT_EQ(flows[0].bytes_out, 52u);
}

TEST(FlowSetLib, FoldingLaterJoinsDirectionsKeptApart)
{
    const nadr A = v6(1), B = v6(2);
    for (const int mode : {FLOW_MERGE_BOTH, FLOW_MERGE_BOTH_SOURCE_VIEW}) {
        SCOPED_TRACE(mode);
        const bool sourceView = mode == FLOW_MERGE_BOTH_SOURCE_VIEW;
        SetPtr set(flowset_new());
        const flow_t ab = mkflow(A, B, 6, 4000, 443, false, 100, 10);
        const flow_t ba = mkflow(B, A, 6, 443, 4000, !sourceView, 1000, 10);
        flow_merge(set.get(), FLOW_MERGE_APART, &ab);
        flow_merge(set.get(), FLOW_MERGE_APART, &ba);
        ASSERT_EQ(all(set.get()).size(), 2u);
        flow_merge(set.get(), mode, &ab);
        const auto flows = all(set.get());
        ASSERT_EQ(flows.size(), 1u);
        EXPECT_EQ(ip_compare(flows[0].hdr.src_ip, A), 0);
        EXPECT_EQ(flows[0].packets_out, 2u); // two of its own
        EXPECT_EQ(flows[0].bytes_out, 200u);
        EXPECT_EQ(flows[0].packets_in, 1u); // the other entry's
        EXPECT_EQ(flows[0].bytes_in, 1000u);
    }
}

TEST(FlowSetLib, FlowToItselfIsNotFoldedTwice)
{
    // 127.0.0.1 -> 127.0.0.1 ICMP is its own reversal.
    SetPtr set(flowset_new());
    const flow_t f = mkflow(v4(127, 0, 0, 1), v4(127, 0, 0, 1), 1, 0, 0, false, 84, 10);
    for (int i = 0; i < 3; ++i)
        flow_merge(set.get(), 1, &f);
    const auto flows = all(set.get());
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].packets_out, 3u);
    EXPECT_EQ(flows[0].bytes_out, 252u);
}

TEST(FlowSetLib, HardwareAddressesAndPidKeptUnlessTheRecordKnowsThem)
{
    SetPtr set(flowset_new());
    flow_t a = mkflow(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 6, 1, 2, false, 1, 10);
    memcpy(a.src_mac, kOwn, 6);
    memcpy(a.dst_mac, kPeer, 6);
    a.pid = 100;
    flow_merge(set.get(), 0, &a);
    flow_t unknown = a;
    memset(unknown.src_mac, 0, 6);
    memset(unknown.dst_mac, 0, 6);
    unknown.pid = -1;
    flow_merge(set.get(), 0, &unknown);
    auto flows = all(set.get());
    EXPECT_EQ(memcmp(flows[0].src_mac, kOwn, 6), 0);
    EXPECT_EQ(memcmp(flows[0].dst_mac, kPeer, 6), 0);
    EXPECT_EQ(flows[0].pid, 100);
    flow_t known = a;
    memcpy(known.dst_mac, kOther, 6);
    known.pid = 200;
    flow_merge(set.get(), 0, &known);
    flows = all(set.get());
    EXPECT_EQ(memcmp(flows[0].dst_mac, kOther, 6), 0);
    EXPECT_EQ(flows[0].pid, 200);
    EXPECT_EQ(flows[0].packets_out, 3u);
}

TEST(FlowSetLib, KeyWithStrayBytesBeyondIPv4MatchesTheCleanKey)
{
    SetPtr set(flowset_new());
    const flow_t clean = mkflow(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 17, 1, 2, false, 1, 10);
    flow_t dirty = clean;
    dirty.hdr.src_ip.addr[9] = 0x55;
    flow_merge(set.get(), 0, &clean);
    flow_merge(set.get(), 0, &dirty);
    const auto flows = all(set.get());
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].packets_out, 2u);
}

TEST(FlowSetLib, PurgeByIdleTime)
{
    SetPtr set(flowset_new());
    timeval now;
    gettimeofday(&now, nullptr);
    const nadr A = v4(10, 0, 0, 1), B = v4(10, 0, 0, 2);
    flow_t old1 = mkflow(A, B, 6, 1, 1, false, 1, now.tv_sec - 3601);
    flow_t young = mkflow(A, B, 6, 2, 2, false, 1, now.tv_sec - 3599);
    flow_t future = mkflow(A, B, 6, 3, 3, false, 1, now.tv_sec + 60);
    for (const flow_t *f : {&old1, &young, &future})
        flow_merge(set.get(), 0, f);
    flow_purgeinactive(set.get(), 3600000);
    auto flows = all(set.get());
    ASSERT_EQ(flows.size(), 2u);
    EXPECT_EQ(flows[0].hdr.src_port, 2);
    EXPECT_EQ(flows[1].hdr.src_port, 3);
    flow_purgeinactive(set.get(), 0);
    flows = all(set.get());
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].hdr.src_port, 3);
    // Still usable after purging: the index was rebuilt.
    flow_merge(set.get(), 0, &future);
    flows = all(set.get());
    ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].packets_out, 2u);
}

TEST(FlowSetLib, ForeachFiltersAndOrders)
{
    SetPtr set(flowset_new());
    const nadr A = v4(10, 0, 0, 1), B = v4(10, 0, 0, 2), C = v4(9, 0, 0, 1);
    const flow_t flows[] = {
        mkflow(B, A, 6, 1, 2, false, 1, 1),  mkflow(A, B, 6, 9, 2, false, 1, 1),
        mkflow(A, B, 6, 1, 3, false, 1, 1),  mkflow(A, B, 6, 1, 2, false, 1, 1),
        mkflow(C, B, 17, 1, 2, false, 1, 1), mkflow(A, B, 1, 0, 0, false, 1, 1),
        mkflow(v6(1), v6(2), 6, 1, 2, false, 1, 1), mkflow(v6(1), v6(2), 58, 0, 0, false, 1, 1),
    };
    for (const flow_t &f : flows)
        flow_merge(set.get(), 0, &f);
    int count = -1;
    flow_stats(set.get(), &count);
    EXPECT_EQ(count, 8);

    const auto ordered = all(set.get());
    ASSERT_EQ(ordered.size(), 8u);
    for (size_t i = 1; i < ordered.size(); ++i)
        EXPECT_TRUE(flow_less(&ordered[i - 1], &ordered[i])) << i;
    EXPECT_EQ(ordered[0].hdr.prot, 1); // protocol first

    const auto tcp4 = all(set.get(), FLOW_FILTER_TCP | FLOW_FILTER_IPV4);
    ASSERT_EQ(tcp4.size(), 4u);
    for (const flow_t &f : tcp4) {
        EXPECT_EQ(f.hdr.prot, 6);
        EXPECT_EQ(f.hdr.src_ip.family, AF_INET);
    }
    // IPv4 before... inside one protocol, source address order: 10.0.0.1 before 10.0.0.2, and
    // equal addresses by destination, then ports.
    EXPECT_EQ(tcp4[0].hdr.dst_port, 2);
    EXPECT_EQ(tcp4[1].hdr.dst_port, 3);
    EXPECT_EQ(tcp4[2].hdr.src_port, 9);
    EXPECT_EQ(ip_compare(tcp4[3].hdr.src_ip, B), 0);

    EXPECT_EQ(all(set.get(), FLOW_FILTER_UDP | FLOW_FILTER_IPV6).size(), 0u);
    EXPECT_EQ(all(set.get(), FLOW_FILTER_OTHER | FLOW_FILTER_IPV6).size(), 1u);
    EXPECT_EQ(all(set.get(), FLOW_FILTER_TCP | FLOW_FILTER_UDP | FLOW_FILTER_OTHER).size(), 0u);
    EXPECT_EQ(all(set.get(), FLOW_FILTER_IPV4 | FLOW_FILTER_IPV6).size(), 0u);

    flow_clearall(set.get());
    flow_stats(set.get(), &count);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(all(set.get()).empty());
}

TEST(FlowSetLib, CallbackMayUseTheSameSet)
{
    SetPtr set(flowset_new());
    const flow_t f = mkflow(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 6, 1, 2, false, 1, 1);
    flow_merge(set.get(), 0, &f);
    struct Ctx {
        flowset *set;
        int seen = 0;
    } ctx{set.get()};
    flow_foreach(set.get(), 0x1f, &ctx, [](void *p, flow_t fl) {
        auto *c = static_cast<Ctx *>(p);
        int n = 0;
        flow_stats(c->set, &n);
        fl.hdr.src_port = 99;
        flow_merge(c->set, 0, &fl);
        c->seen += n;
    });
    EXPECT_EQ(ctx.seen, 1);
    int n = 0;
    flow_stats(set.get(), &n);
    EXPECT_EQ(n, 2);
}

// The set against a plain ordered map, through many inserts, folds and purges: catches a
// damaged index (lost or duplicated keys).
TEST(FlowSetLib, AgreesWithAModelUnderChurn)
{
    using Key = std::tuple<int, uint32_t, uint32_t, uint16_t, uint16_t>;
    struct Counts {
        uint64_t in = 0, out = 0;
        time_t end = 0;
    };
    std::map<Key, Counts> model;
    SetPtr set(flowset_new());
    std::mt19937 rng(7);
    timeval now;
    gettimeofday(&now, nullptr);
    const auto keyOf = [](const flow_t &f) {
        uint32_t s, d;
        memcpy(&s, f.hdr.src_ip.addr, 4);
        memcpy(&d, f.hdr.dst_ip.addr, 4);
        return Key{f.hdr.prot, s, d, f.hdr.src_port, f.hdr.dst_port};
    };
    const auto rev = [](const Key &k) {
        return Key{std::get<0>(k), std::get<2>(k), std::get<1>(k), std::get<4>(k), std::get<3>(k)};
    };
    for (int round = 0; round < 20; ++round) {
        // Apart, folded keeping directions, folded from the source's side.
        const int mode = round % 3;
        const bool both = mode != FLOW_MERGE_APART;
        const bool swap = mode == FLOW_MERGE_BOTH_SOURCE_VIEW;
        for (int i = 0; i < 3000; ++i) {
            const bool in = rng() & 1;
            const nadr a = v4(10, 0, 0, static_cast<uint8_t>(rng() % 40));
            const nadr b = v4(10, 0, 0, static_cast<uint8_t>(rng() % 40));
            // Ages in steps of 1,000 s keep every flow far from the purge boundary below,
            // however slowly the test runs.
            const time_t when = now.tv_sec - 1000 * static_cast<time_t>(rng() % 5);
            const flow_t f = mkflow(a, b, 17, static_cast<uint16_t>(rng() % 4),
                                    static_cast<uint16_t>(rng() % 4), in, 1, when);
            flow_merge(set.get(), mode, &f);
            const Key k = keyOf(f);
            const Key r = rev(k);
            auto add = [&](Counts &c, uint64_t pin, uint64_t pout) {
                c.in += pin;
                c.out += pout;
                c.end = std::max(c.end, when);
            };
            auto it = model.find(k);
            if (it == model.end() && both && r != k && model.count(r)) {
                if (swap)
                    add(model[r], f.packets_out, f.packets_in);
                else
                    add(model[r], f.packets_in, f.packets_out);
                continue;
            }
            add(model[k], f.packets_in, f.packets_out);
            if (both && r != k) {
                auto rit = model.find(r);
                if (rit != model.end()) {
                    Counts &c = model[k];
                    c.in += swap ? rit->second.out : rit->second.in;
                    c.out += swap ? rit->second.in : rit->second.out;
                    c.end = std::max(c.end, rit->second.end);
                    model.erase(rit);
                }
            }
        }
        if (round % 4 == 3) {
            const int64_t idle_s = 2500;
            flow_purgeinactive(set.get(), idle_s * 1000);
            for (auto it = model.begin(); it != model.end();)
                it = (now.tv_sec - it->second.end > idle_s) ? model.erase(it) : std::next(it);
        }
        const auto flows = all(set.get());
        ASSERT_EQ(flows.size(), model.size()) << "round " << round;
        for (const flow_t &f : flows) {
            const auto it = model.find(keyOf(f));
            ASSERT_NE(it, model.end());
            EXPECT_EQ(f.packets_in, it->second.in);
            EXPECT_EQ(f.packets_out, it->second.out);
        }
    }
}

TEST(FlowSetLib, MergesWhileAnotherThreadWalks)
{
    SetPtr set(flowset_new());
    std::atomic<bool> done{false};
    std::thread walker([&] {
        while (!done) {
            uint64_t sum = 0;
            flow_foreach(set.get(), 0x1f, &sum, [](void *c, flow_t f) {
                *static_cast<uint64_t *>(c) += f.packets_out;
            });
        }
    });
    for (int i = 0; i < 50000; ++i) {
        const flow_t f = mkflow(v4(10, 1, 0, static_cast<uint8_t>(i % 250)), v4(10, 2, 0, 1), 6,
                                static_cast<uint16_t>(i % 97), 80, false, 1, 1);
        flow_merge(set.get(), 0, &f);
    }
    done = true;
    walker.join();
    uint64_t total = 0;
    flow_foreach(set.get(), 0x1f, &total,
                 [](void *c, flow_t f) { *static_cast<uint64_t *>(c) += f.packets_out; });
    EXPECT_EQ(total, 50000u);
}

TEST(FlowSetLib, TheBoundEvictsTheLeastRecentlyActiveEighth)
{
    SetPtr set(flowset_new());
    ASSERT_EQ(flowset_set_limit(set.get(), 80), 0);
    const auto one = [](int i, time_t when) {
        return mkflow(v4(10, 3, uint8_t(i >> 8), uint8_t(i)), v4(10, 4, 0, 1), 17,
                      uint16_t(1000 + i), 53, false, 1, when);
    };
    for (int i = 0; i < 80; ++i) {
        const flow_t f = one(i, 1000 + i);
        flow_merge(set.get(), 0, &f);
    }
    // The first flow is active again: it is now the most recent, a packet of a known flow never
    // evicts anything, and the set is full.
    const flow_t again = one(0, 5000);
    flow_merge(set.get(), 0, &again);
    int count = 0;
    flow_stats(set.get(), &count);
    EXPECT_EQ(count, 80);
    EXPECT_EQ(flowset_evicted(set.get()), 0u);
    // A new flow makes room: the ten least recently active (1..10) go, counted.
    const flow_t fresh = one(100, 6000);
    flow_merge(set.get(), 0, &fresh);
    flow_stats(set.get(), &count);
    EXPECT_EQ(count, 71);
    EXPECT_EQ(flowset_evicted(set.get()), 10u);
    std::set<uint16_t> ports;
    for (const flow_t &f : all(set.get()))
        ports.insert(f.hdr.src_port);
    EXPECT_TRUE(ports.count(1000));
    EXPECT_TRUE(ports.count(1100));
    for (int i = 1; i <= 10; ++i)
        EXPECT_FALSE(ports.count(uint16_t(1000 + i))) << i;
    EXPECT_TRUE(ports.count(1011));
    // A flood never takes the set past its bound; evicted and held always add up.
    for (int i = 200; i < 2200; ++i) {
        const flow_t f = one(i, 7000 + i);
        flow_merge(set.get(), 0, &f);
        flow_stats(set.get(), &count);
        ASSERT_LE(count, 80);
    }
    EXPECT_EQ(uint64_t(count) + flowset_evicted(set.get()), 80u + 1 + 2000);
    // No bound: nothing is evicted.
    SetPtr open(flowset_new());
    for (int i = 0; i < 500; ++i) {
        const flow_t f = one(i, 1000 + i);
        flow_merge(open.get(), 0, &f);
    }
    EXPECT_EQ(flowset_evicted(open.get()), 0u);
}

// Merging in bursts is one merge per flow done faster: whatever the burst length (runs past
// the 64 flows of one lock hold included), the mode and the bound, every record, every count
// and every eviction comes out the same. The flows are read in place inside larger values.
TEST(FlowSetLib, BurstsMergeExactlyAsOneFlowAtATime)
{
    struct Held {
        flow_t flow;
        uint64_t other; // what the caller keeps beside each record
    };
    std::mt19937 rng(11);
    std::vector<Held> stream(3000);
    for (size_t i = 0; i < stream.size(); ++i) {
        const bool in = rng() & 1;
        flow_t f = mkflow(v4(10, 0, 0, uint8_t(rng() % 30)), v4(10, 0, 0, uint8_t(rng() % 30)),
                          rng() % 5 == 0 ? 6 : 17, uint16_t(rng() % 3), uint16_t(rng() % 3), in,
                          60 + rng() % 1400, 1000 + time_t(i / 7));
        f.src_mac[5] = uint8_t(rng() % 4); // sometimes none
        if (rng() % 9 == 0)
            f.hdr.src_ip.addr[9] = 0xee; // stray bytes beyond the IPv4 address
        stream[i] = Held{f, i};
    }
    for (const int mode : {FLOW_MERGE_APART, FLOW_MERGE_BOTH, FLOW_MERGE_BOTH_SOURCE_VIEW}) {
        for (const size_t limit : {size_t(0), size_t(400)}) {
            SetPtr one(flowset_new());
            flowset_set_limit(one.get(), limit);
            for (const Held &h : stream)
                flow_merge(one.get(), mode, &h.flow);
            const std::vector<flow_t> expected = all(one.get());
            for (const size_t burst : {size_t(1), size_t(16), size_t(64), size_t(65), size_t(1000)}) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << " limit " << limit
                                                << " burst " << burst);
                SetPtr many(flowset_new());
                flowset_set_limit(many.get(), limit);
                for (size_t at = 0; at < stream.size(); at += burst)
                    ASSERT_EQ(flow_merge_many(many.get(), mode, &stream[at].flow,
                                              std::min(burst, stream.size() - at), sizeof(Held)),
                              0);
                const std::vector<flow_t> got = all(many.get());
                ASSERT_EQ(got.size(), expected.size());
                for (size_t i = 0; i < got.size(); ++i)
                    ASSERT_EQ(memcmp(&got[i], &expected[i], sizeof(flow_t)), 0) << "record " << i;
                EXPECT_EQ(flowset_evicted(many.get()), flowset_evicted(one.get()));
                EXPECT_EQ(flowset_created(many.get()), flowset_created(one.get()));
            }
        }
    }
    // Nothing to merge, or nothing to merge into.
    SetPtr empty(flowset_new());
    EXPECT_EQ(flow_merge_many(empty.get(), 0, nullptr, 0, 0), 0);
    EXPECT_EQ(flow_merge_many(nullptr, 0, &stream[0].flow, 1, 0), -1);
    EXPECT_TRUE(all(empty.get()).empty());
}

TEST(FlowSetLib, AStepWalkSeesEveryFlowThatLivedThroughItOnce)
{
    SetPtr set(flowset_new());
    flowset_set_limit(set.get(), 4000);
    const auto one = [](int i, time_t when) {
        return mkflow(v4(10, 5, uint8_t(i >> 8), uint8_t(i)), v4(10, 6, 0, 1), 6,
                      uint16_t(i), 80, false, 1, when);
    };
    // 1,000 long-lived flows, active throughout; the rest come and go by eviction as the walk
    // goes on, reusing freed positions.
    for (int i = 0; i < 4000; ++i) {
        const flow_t f = one(i, i < 1000 ? 1'000'000 : 1000 + i);
        flow_merge(set.get(), 0, &f);
    }
    size_t cursor = 0, copied = 0;
    uint64_t first = 0, layout = 0;
    std::vector<flow_t> step(64);
    std::map<uint16_t, int> seen;
    int next = 4000, more = 1;
    for (int n = 0; more == 1; ++n) {
        more = flow_copy_step(set.get(), 0x1f, &cursor, step.data(), step.size(), &copied, &layout);
        ASSERT_GE(more, 0);
        if (n == 0)
            first = layout;
        EXPECT_EQ(layout, first);
        for (size_t i = 0; i < copied; ++i)
            ++seen[step[i].hdr.src_port];
        for (int k = 0; k < 40; ++k, ++next) {
            const flow_t f = one(next, 100000 + next);
            flow_merge(set.get(), 0, &f);
        }
    }
    for (const auto &[port, times] : seen)
        EXPECT_EQ(times, 1) << port;
    for (int i = 0; i < 1000; ++i)
        EXPECT_EQ(seen.count(uint16_t(i)), 1u) << i;
    EXPECT_GT(flowset_evicted(set.get()), 0u);
    // A clear moves records: the layout says so.
    flow_clearall(set.get());
    cursor = 0;
    flow_copy_step(set.get(), 0x1f, &cursor, step.data(), step.size(), &copied, &layout);
    EXPECT_NE(layout, first);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(flow_copy_step(nullptr, 0x1f, &cursor, step.data(), 1, &copied, nullptr), -1);
}

// The purge and the eviction in short steps leave the same flows as the whole passes: the steps
// are far smaller than the sets (so a purge ends packed by a compaction of many steps, and an
// eviction's scan and removal take many holds), and flows that tie on their last packet are
// chosen alike. The packed set still finds every record it holds.
TEST(FlowSetLib, StepsPurgeAndEvictAsTheWholePassesDo)
{
    const auto one = [](int i, time_t when) {
        return mkflow(v4(10, 7, uint8_t(i >> 8), uint8_t(i)), v4(10, 8, 0, 1), i % 3 ? 17 : 6,
                      uint16_t(2000 + i), 53, i % 2 == 0, 100 + uint64_t(i), when);
    };
    const auto same = [](flowset *a, flowset *b) {
        const std::vector<flow_t> x = all(a), y = all(b);
        if (x.size() != y.size())
            return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (memcmp(&x[i], &y[i], sizeof(flow_t)) != 0)
                return false;
        return true;
    };
    const timeval now = {2'000'000, 0};
    std::mt19937 rng(5);
    // Purges: nothing idle, most idle (the set is then packed), all idle.
    for (const int idleOneIn : {0, 8, 1}) {
        SCOPED_TRACE(testing::Message() << "idle one in " << idleOneIn);
        SetPtr whole(flowset_new()), steps(flowset_new());
        for (int i = 0; i < 12000; ++i) {
            const bool idle = idleOneIn == 1 || (idleOneIn == 8 && i % 8 != 0);
            const flow_t f = one(i, idle ? 1000 + i % 50 : now.tv_sec - 10);
            flow_merge(whole.get(), 0, &f);
            flow_merge(steps.get(), 0, &f);
        }
        // The whole pass reads the clock; the steps are given it, 3,600 s idle from it.
        timeval clock;
        gettimeofday(&clock, nullptr);
        const int64_t idleMs = (int64_t(clock.tv_sec) - now.tv_sec + 3600) * 1000;
        ASSERT_EQ(flow_purgeinactive(whole.get(), idleMs), 0);
        size_t cursor = 0;
        int steps_taken = 0, more = 1;
        while (more == 1) {
            more = flow_purge_step(steps.get(), idleMs, &clock, &cursor, 100);
            ++steps_taken;
        }
        ASSERT_EQ(more, 0);
        EXPECT_GE(steps_taken, 120);
        EXPECT_TRUE(same(whole.get(), steps.get()));
        int count = 0;
        flow_stats(steps.get(), &count);
        // Packed: a walk finds the records in as many positions as there are records.
        std::vector<flow_t> buffer(20000);
        size_t walked = 0, copied = 0;
        flow_copy_step(steps.get(), 0x1f, &walked, buffer.data(), buffer.size(), &copied, nullptr);
        EXPECT_EQ(copied, size_t(count));
        if (idleOneIn == 8) {
            EXPECT_EQ(walked, size_t(count));
        }
        // Every record is found again by its key: merged once more, none is made twice.
        for (int i = 0; i < 12000; ++i) {
            const flow_t f = one(i, now.tv_sec);
            flow_merge(whole.get(), 0, &f);
            flow_merge(steps.get(), 0, &f);
        }
        flow_stats(steps.get(), &count);
        EXPECT_EQ(count, 12000);
        EXPECT_TRUE(same(whole.get(), steps.get()));
    }

    // Evictions: a full set (ties among the last packets included) and one new flow.
    for (const size_t limit : {size_t(800), size_t(5000)}) {
        SCOPED_TRACE(testing::Message() << "limit " << limit);
        SetPtr whole(flowset_new()), steps(flowset_new());
        flowset_set_limit(whole.get(), limit);
        flowset_set_limit(steps.get(), limit);
        for (size_t i = 0; i < limit; ++i) {
            const flow_t f = one(int(i), 1000 + time_t(rng() % (limit / 4)));
            flow_merge(whole.get(), FLOW_MERGE_BOTH, &f);
            flow_merge(steps.get(), FLOW_MERGE_BOTH, &f);
        }
        const flow_t fresh = one(int(limit) + 1, 900000);
        ASSERT_EQ(flow_merge_many(whole.get(), FLOW_MERGE_BOTH, &fresh, 1, 0), 0);
        size_t merged = 9;
        ASSERT_EQ(flow_merge_some(steps.get(), FLOW_MERGE_BOTH, &fresh, 1, 0, &merged), 1);
        EXPECT_EQ(merged, 0u);
        int steps_taken = 0, more = 1;
        while (more == 1) {
            more = flowset_evict_step(steps.get(), 50);
            ++steps_taken;
        }
        ASSERT_EQ(more, 0);
        EXPECT_GT(steps_taken, int(limit / 50));
        ASSERT_EQ(flow_merge_some(steps.get(), FLOW_MERGE_BOTH, &fresh, 1, 0, &merged), 0);
        EXPECT_EQ(merged, 1u);
        EXPECT_EQ(flowset_evicted(steps.get()), flowset_evicted(whole.get()));
        EXPECT_EQ(flowset_evicted(steps.get()), limit / 8);
        EXPECT_TRUE(same(whole.get(), steps.get()));
        // Not full: nothing to do.
        EXPECT_EQ(flowset_evict_step(steps.get(), 50), 0);
    }

    // A flow chosen by the scan that is active again before its removal stays.
    SetPtr set(flowset_new());
    flowset_set_limit(set.get(), 80);
    for (int i = 0; i < 80; ++i) {
        const flow_t f = one(i, 1000 + i);
        flow_merge(set.get(), 0, &f);
    }
    // One step starts, the next scans the whole set and chooses flows 0..9.
    ASSERT_EQ(flowset_evict_step(set.get(), 1000), 1);
    ASSERT_EQ(flowset_evict_step(set.get(), 1000), 1);
    const flow_t again = one(0, 5000);
    flow_merge(set.get(), 0, &again);
    ASSERT_EQ(flowset_evict_step(set.get(), 1000), 0);
    EXPECT_EQ(flowset_evicted(set.get()), 9u);
    std::set<uint16_t> ports;
    for (const flow_t &f : all(set.get()))
        ports.insert(f.hdr.src_port);
    EXPECT_TRUE(ports.count(2000));
    EXPECT_FALSE(ports.count(2001));
    EXPECT_TRUE(ports.count(2010));
    EXPECT_EQ(flowset_evict_step(nullptr, 10), -1);
    size_t cursor = 0;
    EXPECT_EQ(flow_purge_step(set.get(), 1000, nullptr, nullptr, 10), -1);
    EXPECT_EQ(flow_purge_step(set.get(), 1000, nullptr, &cursor, 0), -1);
}

// A change of the merge setting, both ways, for flows already held: kept apart and then folded,
// the set holds what a set folding from the start holds; parted again, what a set kept apart
// from the start holds. Captured counts (each packet keeps its direction; on lo, raw IP or in
// promiscuous mode both directions count out) and an exporter's (counted from each source's
// side) alike; a flow counted both ways in one record stays whole.
TEST(FlowSetLib, FlowsHeldFollowAChangeOfTheMergeSetting)
{
    const struct {
        const char *source;
        int folding;
        bool answersIn; // how the answers to this machine's packets count
    } cases[] = {{"ethernet capture", FLOW_MERGE_BOTH, true},
                 {"one-sided capture", FLOW_MERGE_BOTH, false},
                 {"exporter", FLOW_MERGE_BOTH_SOURCE_VIEW, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.source);
        const int folding = c.folding;
        const bool exporter = folding == FLOW_MERGE_BOTH_SOURCE_VIEW;
        std::vector<flow_t> stream;
        for (int n = 0; n < 40; ++n) {
            const nadr local = v4(10, 9, 0, 1), peer = v4(10, 9, 1, uint8_t(n));
            const uint16_t port = uint16_t(40000 + n);
            // Each conversation opens from either end; the answers follow.
            const bool fromLocal = n % 3 != 0;
            for (int k = 0; k < 6; ++k) {
                const bool ask = k % 2 == 0;
                const bool outward = ask == fromLocal;
                flow_t f =
                    outward ? mkflow(local, peer, 6, port, 443, false, 100 + k, 100 + n + k)
                            : mkflow(peer, local, 6, 443, port, c.answersIn, 1000 + k, 100 + n + k);
                stream.push_back(f);
            }
        }
        // A record made by a flow counted both ways at once: its parts are not known.
        flow_t both = mkflow(v4(10, 9, 2, 1), v4(10, 9, 2, 2), 17, 5, 6, false, 10, 50);
        both.packets_in = 1, both.bytes_in = 20;
        stream.push_back(both);

        SetPtr apart(flowset_new()), folded(flowset_new()), changed(flowset_new());
        for (const flow_t &f : stream) {
            flow_merge(apart.get(), FLOW_MERGE_APART, &f);
            flow_merge(folded.get(), folding, &f);
            flow_merge(changed.get(), FLOW_MERGE_APART, &f);
        }
        const auto remerge = [&](int mode, flowset *set) {
            size_t cursor = 0;
            int more = 1;
            while (more == 1)
                more = flow_remerge_step(set, mode, exporter, &cursor, 7);
            return more;
        };
        const auto counts = [](flowset *set) {
            std::vector<std::tuple<int, uint16_t, uint16_t, uint64_t, uint64_t, uint64_t, uint64_t>>
                out;
            for (const flow_t &f : all(set))
                out.emplace_back(f.hdr.src_ip.addr[2] * 256 + f.hdr.src_ip.addr[3], f.hdr.src_port,
                                 f.hdr.dst_port, f.packets_in, f.bytes_in, f.packets_out,
                                 f.bytes_out);
            return out;
        };
        const auto times = [](flowset *set) {
            std::vector<std::pair<time_t, time_t>> out;
            for (const flow_t &f : all(set))
                out.emplace_back(f.ts_start.tv_sec, f.ts_end.tv_sec);
            return out;
        };
        ASSERT_EQ(all(apart.get()).size(), 81u);
        ASSERT_EQ(all(folded.get()).size(), 41u);
        ASSERT_EQ(remerge(folding, changed.get()), 0);
        EXPECT_EQ(counts(changed.get()), counts(folded.get()));
        EXPECT_EQ(times(changed.get()), times(folded.get()));
        ASSERT_EQ(remerge(FLOW_MERGE_APART, changed.get()), 0);
        EXPECT_EQ(counts(changed.get()), counts(apart.get()));
        // Folded from the start, then parted.
        ASSERT_EQ(remerge(FLOW_MERGE_APART, folded.get()), 0);
        EXPECT_EQ(counts(folded.get()), counts(apart.get()));
        // New packets after the change go to their own key's record.
        for (const flow_t &f : stream) {
            flow_merge(apart.get(), FLOW_MERGE_APART, &f);
            flow_merge(changed.get(), FLOW_MERGE_APART, &f);
        }
        EXPECT_EQ(counts(changed.get()), counts(apart.get()));
        ASSERT_EQ(remerge(folding, changed.get()), 0);
        EXPECT_EQ(all(changed.get()).size(), 41u);
    }
    size_t cursor = 0;
    EXPECT_EQ(flow_remerge_step(nullptr, 0, 0, &cursor, 1), -1);
}

TEST(FlowRecord, SignatureMatchesAndLess)
{
    flow_t zero = {};
    EXPECT_EQ(flow_validate_signature(&zero), -1);
    flow_set_signature(&zero);
    EXPECT_EQ(flow_validate_signature(&zero), 0);
    EXPECT_EQ(memcmp(&zero.signature, "LFOE", 4), 0);

    const flow_t a = mkflow(v4(10, 0, 0, 1), v4(10, 0, 0, 2), 6, 1000, 80, false, 1, 1);
    flow_t pattern = {};
    EXPECT_EQ(flow_matches(&a, &pattern), 1);
    pattern.hdr.prot = 6;
    pattern.hdr.dst_port = 80;
    pattern.hdr.src_ip = v4(0, 0, 0, 0);
    pattern.hdr.dst_ip = v4(10, 0, 0, 2);
    EXPECT_EQ(flow_matches(&a, &pattern), 1);
    pattern.hdr.dst_port = 81;
    EXPECT_EQ(flow_matches(&a, &pattern), 0);
    pattern.hdr.dst_port = 0;
    pattern.hdr.prot = 17;
    EXPECT_EQ(flow_matches(&a, &pattern), 0);

    const flow_t udp = mkflow(v4(1, 0, 0, 1), v4(1, 0, 0, 2), 17, 1, 1, false, 1, 1);
    const flow_t tcp6 = mkflow(v6(1), v6(2), 6, 1, 1, false, 1, 1);
    EXPECT_TRUE(flow_less(&a, &udp));  // protocol first
    EXPECT_TRUE(flow_less(&a, &tcp6)); // then IPv4 before IPv6
    EXPECT_FALSE(flow_less(&a, &a));
}

// ---- packet records ----

TEST(PacketRecord, CopyCutsTheFrame)
{
    Bytes frame(1500);
    for (size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<uint8_t>(i);
    const bpf_packet_data p = packetOf(frame, NADR_DLT_EN10MB, 9);
    bpf_packet_data *c = copy_bpf_packet_data(&p, 128);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->len, 128);
    EXPECT_NE(c->frame, p.frame);
    EXPECT_EQ(memcmp(c->frame, frame.data(), 128), 0);
    EXPECT_EQ(c->dlt, NADR_DLT_EN10MB);
    EXPECT_EQ(c->pid, 9);
    EXPECT_EQ(c->rx.tv_sec, p.rx.tv_sec);
    free_bpf_packet_data(c);

    bpf_packet_data *whole = copy_bpf_packet_data(&p, 4000);
    EXPECT_EQ(whole->len, 1500);
    free_bpf_packet_data(whole);

    bpf_packet_data tick = {};
    tick.pid = -1;
    bpf_packet_data *t = copy_bpf_packet_data(&tick, 128);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->frame, nullptr);
    free_bpf_packet_data(t);
    EXPECT_EQ(copy_bpf_packet_data(nullptr, 10), nullptr);
    free_bpf_packet_data(nullptr);
}

TEST(PacketRecord, IpHeaderOfEthernetAndLoopbackFrames)
{
    EXPECT_EQ(ip_hdr_size(), 40);
    struct Case {
        const char *name;
        Bytes frame;
        int dlt;
        int result;
        size_t copied;
    };
    const Case cases[] = {
        {"eth v4", ether(kOwn, kPeer, 0x0800, ipv4(6, 20)), NADR_DLT_EN10MB, 0, 20},
        {"eth v6", ether(kOwn, kPeer, 0x86dd, ipv6(6, 20)), NADR_DLT_EN10MB, 0, 40},
        {"eth v4 cut", cut(ether(kOwn, kPeer, 0x0800, ipv4(6, 20)), 33), NADR_DLT_EN10MB, -1, 0},
        {"eth v6 cut", cut(ether(kOwn, kPeer, 0x86dd, ipv6(6, 20)), 53), NADR_DLT_EN10MB, -1, 0},
        {"eth arp", ether(kOwn, kPeer, 0x0806, Bytes(28)), NADR_DLT_EN10MB, -1, 0},
        {"loopback v4", loopback(AF_INET, ipv4(17, 8)), NADR_DLT_NULL, 0, 20},
        {"loopback v6", loopback(AF_INET6, ipv6(17, 8)), NADR_DLT_NULL, 0, 40},
        {"loopback v6 cut", cut(loopback(AF_INET6, ipv6(17, 8)), 30), NADR_DLT_NULL, -1, 0},
        {"raw", ipv4(6, 20), NADR_DLT_RAW, -1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bpf_packet_data p = packetOf(c.frame, c.dlt);
        uint8_t hdr[40];
        memset(hdr, 0xee, sizeof hdr);
        timeval t = {};
        EXPECT_EQ(bpf_ip_hdr(&p, &t, hdr), c.result);
        const size_t off = c.dlt == NADR_DLT_EN10MB ? 14 : 4;
        if (c.result == 0) {
            EXPECT_EQ(memcmp(hdr, c.frame.data() + off, c.copied), 0);
            EXPECT_EQ(t.tv_sec, p.rx.tv_sec);
        }
        for (size_t i = c.copied; i < 40; ++i)
            EXPECT_EQ(hdr[i], 0) << i;
    }
}

TEST(Pktap, ReportsThatItIsUnavailable)
{
    char name[32] = "junk";
    EXPECT_EQ(pktap_create(name, sizeof name), nullptr);
    EXPECT_STREQ(name, "");
    EXPECT_NE(std::string(getlastnetworkerror()).find("not supported"), std::string::npos);
    const char *names[] = {"lo"};
    EXPECT_EQ(pktap_set_if("pktap0", names, 1), -1);
    EXPECT_EQ(pktap_destroy("pktap0"), -1);
    EXPECT_NE(std::string(getlastnetworkerror()).find("not supported"), std::string::npos);
}

TEST(Pktap, PrintsAHeaderOfAnotherSystem)
{
    pktap_header h = {};
    h.pth_length = 156;
    h.pth_dlt = 1;
    h.pth_pid = 1234;
    memset(h.pth_ifname, 'e', sizeof h.pth_ifname); // no terminator
    memcpy(h.pth_comm, "curl", 4);
    testing::internal::CaptureStderr();
    pktap_print(&h);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.rfind("### pktap_debug_print ###\npth_length: 156\n", 0), 0u) << out;
    EXPECT_NE(out.find("pth_pid: 1234\n"), std::string::npos);
    EXPECT_NE(out.find("pth_comm: curl\n"), std::string::npos);
    EXPECT_NE(out.find("pth_ifname: " + std::string(24, 'e') + "\n"), std::string::npos);
    EXPECT_NE(out.find("pth_ecomm: \n"), std::string::npos);
}

} // namespace
