// The TCP trace's capture handler: copies at most 128 bytes, keeps a bounded queue that drops
// its oldest copy, ignores idle ticks, and wakes a waiting reader.
#include "TCPMonitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace
{
bpf_packet_data packet(std::vector<uint8_t> &bytes)
{
    bpf_packet_data p{};
    p.frame = bytes.data();
    p.len = int32_t(bytes.size());
    p.dlt = NADR_DLT_RAW;
    p.pid = -1;
    return p;
}
} // namespace

TEST(TCPMonitor, BoundedQueueDropsTheOldest)
{
    TCPMonitor m(QStringLiteral("c0"));
    const size_t extra = 40;
    for (size_t i = 0; i < TCPMonitor::MAX_QUEUED + extra; ++i) {
        std::vector<uint8_t> bytes(300, uint8_t(i));
        bytes[0] = uint8_t(i & 0xff);
        bytes[1] = uint8_t(i >> 8);
        const bpf_packet_data p = packet(bytes);
        EXPECT_EQ(m.action(&p), 0); // stays registered
    }
    EXPECT_EQ(m.dropped(), extra);
    bpf_packet_data *first = m.take(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->len, TCPMonitor::COPY_BYTES);
    EXPECT_EQ(size_t(first->frame[0] | first->frame[1] << 8), extra);
    free_bpf_packet_data(first);
    size_t left = 0;
    while (bpf_packet_data *p = m.take(0)) {
        ++left;
        free_bpf_packet_data(p);
    }
    EXPECT_EQ(left, TCPMonitor::MAX_QUEUED - 1);
}

TEST(TCPMonitor, TicksAreIgnoredAndAWaitingReaderWakes)
{
    TCPMonitor m(QStringLiteral("c0"));
    bpf_packet_data tick{};
    tick.pid = -1;
    EXPECT_EQ(m.action(&tick), 0);
    EXPECT_EQ(m.take(0), nullptr);

    std::vector<uint8_t> bytes(60, 7);
    std::thread feeder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const bpf_packet_data p = packet(bytes);
        m.action(&p);
    });
    const auto start = std::chrono::steady_clock::now();
    bpf_packet_data *got = m.take(5'000'000);
    const auto waited = std::chrono::steady_clock::now() - start;
    feeder.join();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->len, 60);
    EXPECT_LT(waited, std::chrono::seconds(2));
    free_bpf_packet_data(got);
    // Copies still queued when the handler goes are freed with it (checked by the sanitizer).
    m.action(&tick);
    const bpf_packet_data again = packet(bytes);
    m.action(&again);
}
