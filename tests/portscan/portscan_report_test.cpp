// The port scan's report over port maps (which records give lines, which are counted, the
// header lines of each protocol) and the UDP scans' identifier counter.
#include "PortScan.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace
{

struct Entry {
    const char *protocol;
    uint16_t port;
    port_state state;
};

TEST(PortScanReport, TableOfPortMaps)
{
    struct Case {
        const char *what;
        bool tcp;
        tcp_scan_type kind;
        std::vector<Entry> entries;
        QString want;
    } cases[] = {
        {"TCP: open ports listed with their services, closed ones counted, filtered left out",
         true,
         tcp_scan_type::look_FOR_OPEN,
         {{"tcp", 25, port_open},
          {"tcp", 22, port_open},
          {"tcp", 23, port_closed},
          {"tcp", 24, port_filtered},
          {"tcp", 40000, port_open},
          {"udp", 53, port_open}},
         QStringLiteral("TCP Port Scan          : target.test (10.99.121.2)\n"
                        "TCP Ports              : 20 to 40000\n"
                        "TCP Scan Type          : Scan for open ports ACK | SYN\n"
                        "TCP Probe delay (usec) : 50\n"
                        "\n"
                        "Open TCP ports\n"
                        "   22        open            ssh\n"
                        "   25        open            smtp\n"
                        "40000        open    \n"
                        "\n"
                        "Open   TCP ports found   : 3\n"
                        "Closed TCP ports found   : 1\n")},
        {"UDP: no scan type line; the UDP map alone; the silent ports counted apart",
         false,
         tcp_scan_type::look_FOR_OPEN,
         {{"udp", 53, port_open},
          {"udp", 54, port_closed},
          {"udp", 55, port_filtered},
          {"udp", 56, port_filtered},
          {"tcp", 22, port_open},
          {"tcp", 23, port_filtered}},
         QStringLiteral("UDP Port Scan          : target.test (10.99.121.2)\n"
                        "UDP Ports              : 20 to 40000\n"
                        "UDP Probe delay (usec) : 50\n"
                        "\n"
                        "Open UDP ports\n"
                        "   53        open            domain\n"
                        "\n"
                        "Open   UDP ports found   : 1\n"
                        "Closed UDP ports found   : 1\n"
                        "Unanswered UDP ports     : 2 (open or filtered)\n")},
        {"TCP, closed-port kind, nothing answered",
         true,
         tcp_scan_type::look_FOR_CLOSED_XMAS,
         {},
         QStringLiteral("TCP Port Scan          : target.test (10.99.121.2)\n"
                        "TCP Ports              : 20 to 40000\n"
                        "TCP Scan Type          : Scan for closed ports FIN | PUSH | URG\n"
                        "TCP Probe delay (usec) : 50\n"
                        "\n"
                        "Open TCP ports\n"
                        "\n"
                        "Open   TCP ports found   : 0\n"
                        "Closed TCP ports found   : 0\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        portscan_opts o;
        o.hostName = QStringLiteral("target.test");
        o.start_port = 40000; // typed backwards: shown in order
        o.end_port = 20;
        o.scan_tcp = c.tcp;
        o.scan_udp = !c.tcp;
        port_dict results;
        for (const Entry &e : c.entries) {
            results.store(QString::fromLatin1(e.protocol), e.port, port_rec{e.state});
        }
        EXPECT_EQ(PortScan::formatOpenPorts(o, c.kind, results, QStringLiteral("10.99.121.2")),
                  c.want);
    }
}

TEST(PortScanReport, RecordsAndKinds)
{
    const std::pair<tcp_scan_type, unsigned> codes[] = {
        {tcp_scan_type::look_FOR_OPEN, 0},
        {tcp_scan_type::look_FOR_CLOSED_NULL, 1},
        {tcp_scan_type::look_FOR_CLOSED_FIN, 2},
        {tcp_scan_type::look_FOR_CLOSED_XMAS, 4},
    };
    for (const auto &[kind, code] : codes) {
        EXPECT_EQ(scan_type_code(kind), code);
        EXPECT_GE(tcp_scan_probe_flags(code), 0);
    }
    port_dict results;
    EXPECT_FALSE(results.find(QStringLiteral("tcp"), 22));
    results.store(QStringLiteral("tcp"), 22, port_rec{port_closed});
    results.store(QStringLiteral("tcp"), 22, port_rec{port_open}); // a later answer wins
    ASSERT_TRUE(results.find(QStringLiteral("tcp"), 22));
    EXPECT_EQ(results.find(QStringLiteral("tcp"), 22)->text(), QStringLiteral("open"));
    EXPECT_FALSE(results.find(QStringLiteral("udp"), 22));
    EXPECT_EQ(port_rec{}.text(), QStringLiteral("filtered"));
}

// The counter goes on from 65535 to 10100, never to 0 (no source port).
TEST(PortScanReport, IdentifiersWrapToTheirStart)
{
    PortScan::setPortScanIdent(65534);
    EXPECT_EQ(PortScan::nextPortScanIdent(), 65534);
    EXPECT_EQ(PortScan::nextPortScanIdent(), 65535);
    EXPECT_EQ(PortScan::nextPortScanIdent(), 10100);
    EXPECT_EQ(PortScan::nextPortScanIdent(), 10101);
}

} // namespace
