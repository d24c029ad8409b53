// The NetFlow import's reader over crafted output of the collector: columns by header name,
// lines cut anywhere between chunks, malformed lines, the exporter filter, times and protocols;
// and the collector's configuration text.
#include "Logger.h"
#include "Netflow.h"
#include "../tools/XdgTestDirs.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace
{
const QByteArray kHeader = "PEER_SRC_IP,SRC_IP,DST_IP,SRC_PORT,DST_PORT,PROTOCOL,TIMESTAMP_START,"
                           "TIMESTAMP_END,PACKETS,BYTES\n";

std::string text(const nadr &a)
{
    char buf[64];
    return address_to_string(buf, sizeof buf, a) ? buf : "?";
}

// A reader with private XDG folders (for its log) in UTC.
class Reader : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        static QTemporaryDir root;
        testenv::useXdgRoot(QFile::encodeName(root.path()));
        setenv("TZ", "UTC", 1);
        tzset();
    }

    std::vector<flow_t> feed(const std::vector<QByteArray> &chunks, const QString &peer = {})
    {
        Netflow n;
        std::vector<flow_t> out;
        n.prepare(peer, [&out](flow_t f) { out.push_back(f); });
        for (const QByteArray &c : chunks)
            n.readData(c);
        return out;
    }

    static QString logText()
    {
        QFile f(Logger::directory() + "/" + Logger::TMP_LOG);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};
} // namespace

TEST_F(Reader, ColumnsAreFoundByName)
{
    // Another order than the collector's, every field checked.
    const QByteArray header = "BYTES,PACKETS,TIMESTAMP_END,TIMESTAMP_START,PROTOCOL,DST_PORT,"
                              "SRC_PORT,DST_IP,SRC_IP,PEER_SRC_IP\n";
    const auto flows = feed({header + "1500,3,2026-12-13 01:44:46.250000,2026-12-13 "
                                      "01:44:45.000001,udp,53,40000,198.18.0.9,10.99.0.1,127.0.0.1\n"
                                      "9,1,2026-12-13 01:44:46,2026-12-13 01:44:45,tcp,443,70000,"
                                      "fd99::2,fd99::1,::1\n"});
    ASSERT_EQ(flows.size(), 2u);
    const flow_t &a = flows[0];
    EXPECT_EQ(text(a.hdr.src_ip), "10.99.0.1");
    EXPECT_EQ(text(a.hdr.dst_ip), "198.18.0.9");
    EXPECT_EQ(a.hdr.src_ip.family, AF_INET);
    for (int i = 4; i < 16; ++i)
        EXPECT_EQ(a.hdr.src_ip.addr[i] | a.hdr.dst_ip.addr[i], 0);
    EXPECT_EQ(a.hdr.prot, 17);
    EXPECT_EQ(a.hdr.src_port, 40000);
    EXPECT_EQ(a.hdr.dst_port, 53);
    EXPECT_EQ(a.bytes_out, 1500u);
    EXPECT_EQ(a.packets_out, 3u);
    EXPECT_EQ(a.bytes_in + a.packets_in, 0u); // counted from the source's side
    EXPECT_EQ(a.ts_start.tv_sec, 1797126285);
    EXPECT_EQ(a.ts_start.tv_usec, 1);
    EXPECT_EQ(a.ts_end.tv_sec, 1797126286);
    EXPECT_EQ(a.ts_end.tv_usec, 250000);
    EXPECT_EQ(a.pid, 0);
    EXPECT_EQ(flow_validate_signature(&a), 0);
    const flow_t &b = flows[1];
    EXPECT_EQ(b.hdr.src_ip.family, AF_INET6);
    EXPECT_EQ(text(b.hdr.dst_ip), "fd99::2");
    EXPECT_EQ(b.hdr.prot, 6);
    EXPECT_EQ(b.hdr.src_port, 4464); // the low 16 bits of 70000
}

TEST_F(Reader, ALineCutAnywhereArrivesOnce)
{
    const QByteArray body = "127.0.0.1,10.99.0.1,198.18.0.1,1024,80,tcp,2026-12-13 01:44:45.000000,"
                            "2026-12-13 01:44:46.000000,1,100\n"
                            "127.0.0.1,10.99.0.2,198.18.0.2,1025,81,udp,2026-12-13 01:44:45.000000,"
                            "2026-12-13 01:44:46.000000,2,200\n";
    const QByteArray all = kHeader + body;
    for (qsizetype cut = 0; cut <= all.size(); ++cut) {
        const auto flows = feed({all.left(cut), all.mid(cut)});
        ASSERT_EQ(flows.size(), 2u) << "cut at " << cut;
        EXPECT_EQ(flows[0].packets_out, 1u);
        EXPECT_EQ(flows[1].packets_out, 2u);
    }
    // Byte by byte.
    std::vector<QByteArray> bytes;
    for (char c : all)
        bytes.push_back(QByteArray(1, c));
    EXPECT_EQ(feed(bytes).size(), 2u);
}

TEST_F(Reader, MalformedLinesAreDroppedAlone)
{
    const QByteArray good = "127.0.0.1,10.99.0.1,198.18.0.1,1024,80,tcp,2026-12-13 01:44:45,"
                            "2026-12-13 01:44:46,1,100\n";
    struct Case {
        const char *name;
        QByteArray line;
        int protocol; // of the record when it is kept; -1: dropped
    } cases[] = {
        {"nine fields", "127.0.0.1,10.99.0.1,198.18.0.1,1024,80,tcp,2026-12-13 01:44:45,1,100\n", -1},
        {"eleven fields", "127.0.0.1,10.99.0.1,198.18.0.1,1024,80,tcp,2026-12-13 01:44:45,"
                          "2026-12-13 01:44:46,1,100,7\n", -1},
        {"empty line", "\n", -1},
        {"not UTF-8", "127.0.0.1,10.99.0.1,198.18.0.1,1024,80,t\xff\xfe,2026-12-13 01:44:45,"
                      "2026-12-13 01:44:46,1,100\n", -1},
        {"bad port", "127.0.0.1,10.99.0.1,198.18.0.1,x,80,tcp,2026-12-13 01:44:45,"
                     "2026-12-13 01:44:46,1,100\n", -1},
        {"negative count", "127.0.0.1,10.99.0.1,198.18.0.1,1,80,tcp,2026-12-13 01:44:45,"
                           "2026-12-13 01:44:46,-1,100\n", -1},
        {"negative bytes", "127.0.0.1,10.99.0.1,198.18.0.1,1,80,tcp,2026-12-13 01:44:45,"
                           "2026-12-13 01:44:46,1,-100\n", -1},
        {"count too large", "127.0.0.1,10.99.0.1,198.18.0.1,1,80,tcp,2026-12-13 01:44:45,"
                            "2026-12-13 01:44:46,1,99999999999999999999\n", -1},
        {"bad time", "127.0.0.1,10.99.0.1,198.18.0.1,1,80,tcp,2026-13-13 01:44:45,"
                     "2026-12-13 01:44:46,1,100\n", -1},
        {"seven digits", "127.0.0.1,10.99.0.1,198.18.0.1,1,80,tcp,2026-12-13 01:44:45.1234567,"
                         "2026-12-13 01:44:46,1,100\n", -1},
        {"name for an address", "127.0.0.1,host.test,198.18.0.1,1,80,tcp,2026-12-13 01:44:45,"
                                "2026-12-13 01:44:46,1,100\n", -1},
        {"unknown protocol name", "127.0.0.1,10.99.0.1,198.18.0.1,1,80,nosuch,2026-12-13 "
                                  "01:44:45,2026-12-13 01:44:46,1,100\n", -1},
        {"protocol number", "127.0.0.1,10.99.0.1,198.18.0.1,0,0,253,2026-12-13 01:44:45,"
                            "2026-12-13 01:44:46,1,100\n", 253},
        {"protocol number too large", "127.0.0.1,10.99.0.1,198.18.0.1,0,0,256,2026-12-13 "
                                      "01:44:45,2026-12-13 01:44:46,1,100\n", -1},
        {"header again", kHeader, -1},
        {"protocol by name", "127.0.0.1,10.99.0.1,198.18.0.1,0,0,gre,2026-12-13 01:44:45,"
                             "2026-12-13 01:44:46,1,100\n", 47},
    };
    for (const Case &c : cases) {
        // The case sits between two good lines in one chunk; those two always arrive.
        const auto flows = feed({kHeader + good + c.line + good});
        ASSERT_EQ(flows.size(), c.protocol < 0 ? 2u : 3u) << c.name;
        if (c.protocol >= 0)
            EXPECT_EQ(flows[1].hdr.prot, c.protocol) << c.name;
    }
    // A line too long to carry is dropped; the next one is read.
    EXPECT_EQ(feed({kHeader, QByteArray(70 * 1024, 'x'), QByteArray(10, 'y') + "\n" + good})
                  .size(),
              1u);
}

TEST_F(Reader, ExporterFilterComparesAddresses)
{
    auto line = [](const char *peer) {
        return QByteArray(peer) + ",10.99.0.1,198.18.0.1,1,2,udp,2026-12-13 01:44:45,"
                                  "2026-12-13 01:44:46,1,100\n";
    };
    const QByteArray body = line("127.0.0.1") + line("127.0.0.10") + line("::1") +
                            line("127.0.0.2") + line("::ffff:127.0.0.2");
    struct Case {
        const char *filter;
        size_t kept;
    } cases[] = {{"", 5},  {"0.0.0.0", 5}, {" 127.0.0.1 ", 1}, {"127.0.0.2", 2},
                 {"::ffff:127.0.0.2", 2}, {"0:0:0:0:0:0:0:1", 1}, {"::1", 1},
                 {"not-an-address", 0}};
    for (const Case &c : cases)
        EXPECT_EQ(feed({kHeader + body}, c.filter).size(), c.kept) << c.filter;

    // Each dropped exporter is logged once per run; a repeated header counts as one.
    const qsizetype before = logText().count("Ignore netflow record from: 127.0.0.2");
    feed({kHeader + body + kHeader + body}, "127.0.0.1");
    const QString log = logText();
    EXPECT_EQ(log.count("Ignore netflow record from: 127.0.0.2"), before + 1);
    EXPECT_TRUE(log.contains("Ignore netflow record from: PEER_SRC_IP"));
}

TEST(NetflowConfig, FourLinesByteForByte)
{
    EXPECT_EQ(Netflow::configText().toStdString(),
              "plugins: print[data]\n"
              "aggregate[data]: peer_src_ip, src_host, dst_host, src_port, dst_port, proto, "
              "timestamp_start, timestamp_end\n"
              "print_output[data]: csv\n"
              "print_refresh_time[data]: 10\n");
}
