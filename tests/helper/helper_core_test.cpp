// The helper's request decoder, its allow-list and argument rules, the command-line splitter,
// the log's escaping and refusal count, and the reading of the kernel's packet socket table.
#include "AllowList.h"
#include "SocketCounts.h"
#include "Children.h"
#include "HelperLog.h"
#include "HelperWire.h"
#include "Request.h"
#include "Utf8.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

using helper::AllowList;
using helper::Request;
using helper::RequestKind;
using helperwire::Json;

namespace
{

Request decode(const Json &j, bool *ok = nullptr)
{
    auto bytes = Json::to_cbor(j);
    Request r;
    std::string error;
    bool res = helper::decodeRequest(bytes.data(), bytes.size(), r, error);
    if (ok != nullptr)
        *ok = res;
    return r;
}

// What logf writes on standard error while log runs, read as it comes so that no amount of it
// blocks the writer.
std::string capturedLog(const std::function<void()> &log)
{
    int err[2];
    if (pipe(err) != 0)
        return "pipe failed";
    std::string text;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(err[0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
    });
    const int saved = dup(2);
    dup2(err[1], 2);
    close(err[1]);
    helper::logInit("helper_core_test", true);
    log();
    dup2(saved, 2); // the pipe's last writer goes: the reader meets its end
    close(saved);
    reader.join();
    close(err[0]);
    return text;
}

std::vector<std::string> linesOf(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

} // namespace

TEST(HelperRequest, SelectingKeysInOrderAndTheirTypes)
{
    struct Case {
        Json map;
        RequestKind kind;
        std::string malformed;
    } cases[] = {
        {{{"id", 1}, {"zombie", ""}, {"pid", 5}, {"sig", 15}}, RequestKind::Zombie, ""},
        {{{"id", 1}, {"process", ""}, {"zombie", ""}, {"pid", 5}, {"sig", 9}},
         RequestKind::Zombie,
         ""},
        {{{"id", 1}, {"zombie", 1}, {"request", "QUIT"}}, RequestKind::Command, ""}, // not text
        {{{"id", 1}, {"zombie", ""}, {"pid", "5"}, {"sig", 9}},
         RequestKind::Zombie,
         "\"pid\" is not an integer"},
        {{{"id", 1}, {"zombie", ""}, {"pid", 5}}, RequestKind::Zombie, "missing \"sig\""},
        {{{"id", 1}, {"zombie", ""}, {"pid", 5}, {"sig", -1}},
         RequestKind::Zombie,
         "\"sig\" out of range"},
        {{{"id", 1}, {"zombie", ""}, {"pid", 1LL << 40}, {"sig", 9}},
         RequestKind::Zombie,
         "\"pid\" out of range"},
        {{{"id", 1}, {"process", ""}, {"cmd", "/bin/x"}, {"args", {"x", "y"}}},
         RequestKind::Process,
         ""},
        {{{"id", 1}, {"process", ""}, {"cmd", "/bin/x"}, {"args", {"x", 3}}},
         RequestKind::Process,
         "an argument is not text"},
        {{{"id", 1}, {"process", ""}, {"cmd", "/bin/x"}, {"args", "x"}},
         RequestKind::Process,
         "missing array \"args\""},
        {{{"id", 1}, {"process", ""}, {"args", Json::array()}},
         RequestKind::Process,
         "missing text \"cmd\""},
        {{{"id", 1}, {"process", ""}, {"cmd", std::string("/bin/x\0y", 8)}, {"args", {"x"}}},
         RequestKind::Process,
         "\"cmd\" holds a zero byte"},
        {{{"id", 1}, {"request", "EXECUTE /usr/bin/lsof"}}, RequestKind::Command, ""},
        {{{"id", 1}, {"socket", ""}, {"domain", 2}, {"type", 3}, {"prot", 1}},
         RequestKind::Socket,
         ""},
        {{{"id", 1}, {"socket", ""}, {"domain", 2}, {"type", 3}},
         RequestKind::Socket,
         "missing \"prot\""},
        {{{"id", 1}, {"socket", ""}, {"domain", 1LL << 33}, {"type", 3}, {"prot", 1}},
         RequestKind::Socket,
         "\"domain\" out of range"},
        {{{"id", 1}, {"bpf", ""}, {"interface", "eth0"}, {"promisc", 1}}, RequestKind::Bpf, ""},
        {{{"id", 1}, {"bpf", ""}, {"promisc", 1}}, RequestKind::Bpf, "missing text \"interface\""},
        {{{"id", 1}, {"pktap", "create"}, {"interface", "en0"}}, RequestKind::Pktap, ""},
        {{{"id", 1}, {"pktap", "destroy"}, {"interface", "pktap0"}}, RequestKind::Pktap, ""},
        {{{"id", 1}, {"pktap", "bogus"}, {"interface", "x"}},
         RequestKind::Pktap,
         "unknown pktap verb"},
        {{{"id", 1}, {"terminate", ""}, {"pid", 9}, {"sig", 15}, {"start", 77}},
         RequestKind::Terminate,
         ""},
        {{{"id", 1}, {"terminate", ""}, {"pid", 9}, {"sig", 15}},
         RequestKind::Terminate,
         "missing \"start\""},
        {{{"id", 1}, {"terminate", ""}, {"pid", 9}, {"sig", 15}, {"start", -1}},
         RequestKind::Terminate,
         "\"start\" out of range"},
        {{{"id", 1}, {"terminate", ""}, {"request", "QUIT"}}, RequestKind::Command, ""},
        {{{"id", 1}, {"sockowners", ""}, {"inodes", {5, 1ULL << 40}}}, RequestKind::SockOwners, ""},
        {{{"id", 1}, {"sockowners", ""}, {"inodes", {5, -1}}},
         RequestKind::SockOwners,
         "an inode must be an unsigned integer"},
        {{{"id", 1}, {"sockowners", ""}}, RequestKind::SockOwners, "\"inodes\" must be an array"},
        {{{"id", 1}, {"sockowners", ""}, {"inodes", Json(std::vector<int>(1025, 1))}},
         RequestKind::SockOwners,
         "too many inodes"},
        {{{"id", 1}, {"auth", Json::binary({1, 2})}}, RequestKind::Unknown, "unknown request"},
    };
    for (const Case &c : cases) {
        bool ok = false;
        Request r = decode(c.map, &ok);
        EXPECT_TRUE(ok) << c.map.dump();
        EXPECT_EQ(r.kind, c.kind) << c.map.dump();
        EXPECT_EQ(r.malformed, c.malformed) << c.map.dump();
    }
    Request r = decode({{"id", 7}, {"process", ""}, {"cmd", "/p"}, {"args", {"a", "b"}}});
    EXPECT_EQ(r.id, 7u);
    EXPECT_EQ(r.args, (std::vector<std::string>{"a", "b"}));
    r = decode({{"id", 8}, {"terminate", ""}, {"pid", 4711}, {"sig", 9}, {"start", 1ULL << 40}});
    EXPECT_EQ(r.pid, 4711);
    EXPECT_EQ(r.sig, 9);
    EXPECT_EQ(r.startTime, 1ULL << 40);
}

TEST(HelperRequest, ArgumentVectorHoldsAtMost32Strings)
{
    Json args = Json::array();
    for (int i = 0; i < 32; i++)
        args.push_back("a");
    Request r = decode({{"id", 1}, {"process", ""}, {"cmd", "/p"}, {"args", args}});
    EXPECT_EQ(r.malformed, "");
    EXPECT_EQ(r.args.size(), 32u);
    args.push_back("b");
    r = decode({{"id", 1}, {"process", ""}, {"cmd", "/p"}, {"args", args}});
    EXPECT_EQ(r.malformed, "more than 32 arguments");
    EXPECT_TRUE(r.args.empty());
}

TEST(HelperRequest, UndecodableDatagramsAreDropped)
{
    std::vector<std::vector<uint8_t>> bad = {
        {},
        {0xa0},                                                 // a map without "id"
        {0x80},                                                 // an array
        {0xa1, 0x62, 'i', 'd', 0x20},                           // "id": -1
        {0xa1, 0x62, 'i', 'd'},                                 // cut short
        {0xa1, 0x62, 'i', 'd', 0x01, 0x00},                     // trailing byte
        {0xbf, 0x62, 'i', 'd', 0x01},                           // indefinite map without its break
        {0xa1, 0x62, 'i', 'd', 0xc1, 0x01},                     // a tag
        {0x5b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, // a huge byte string length
        {0xbb, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, // a huge map
    };
    // Deep nesting is refused before the recursive decoder sees it.
    std::vector<uint8_t> deep(50000, 0x81);
    deep.push_back(0x00);
    bad.push_back(deep);
    for (const auto &b : bad) {
        Request r;
        std::string error;
        EXPECT_FALSE(helper::decodeRequest(b.data(), b.size(), r, error));
        EXPECT_FALSE(error.empty());
    }
    // Indefinite-length containers are well-formed CBOR and accepted.
    std::vector<uint8_t> indef = {0xbf, 0x62, 'i', 'd', 0x05, 0x66, 'z', 'o',
                                  'm',  'b',  'i', 'e', 0x7f, 0xff, 0xff};
    Request r;
    std::string error;
    EXPECT_TRUE(helper::decodeRequest(indef.data(), indef.size(), r, error)) << error;
    EXPECT_EQ(r.id, 5u);
    EXPECT_EQ(r.kind, RequestKind::Zombie);
}

TEST(HelperAllowList, TcpdumpArguments)
{
    struct Case {
        std::vector<std::string> in;
        bool ok;
        std::vector<std::string> out; // after "-Z alice"
    } cases[] = {
        {{"-l", "-n", "-i", "lo"}, true, {"-l", "-n", "-i", "lo"}},
        {{"-Z", "root", "-l"}, true, {"-l"}},
        {{"-lnZroot", "-i", "lo"}, true, {"-ln", "-i", "lo"}},
        {{"-lnZ", "root", "host", "a"}, true, {"-ln", "host", "a"}},
        {{"--relinquish-privileges", "root", "-n"}, true, {"-n"}},
        {{"--relinquish-privileges=root", "-n"}, true, {"-n"}},
        {{"-ni", "lo", "port", "53"}, true, {"-ni", "lo", "port", "53"}},
        {{"-c5", "-s", "0"}, true, {"-c5", "-s", "0"}},
        {{"-i", "lo", "--", "-w"}, true, {"-i", "lo", "--", "-w"}},
        {{"-i", "any", "-B", "32768"}, true, {"-i", "any", "-B", "32768"}},
        {{"-ilo", "-B4096", "-I"}, true, {"-ilo", "-B4096", "-I"}}, // the RF monitor's -I
        // Capture sources that are not network interfaces, and numbers of libpcap's own list.
        {{"-i", "nfqueue"}, false, {}},
        {{"-i", "dbus-system"}, false, {}},
        {{"-inflog"}, false, {}},
        {{"-i", "4"}, false, {}},
        {{"-n", "-i", std::string(60000, 'e')}, false, {}},
        // Files as root, and a buffer beyond the cap.
        {{"-m", "/etc/shadow"}, false, {}},
        {{"-nm/etc/shadow"}, false, {}},
        {{"-E", "file /etc/shadow"}, false, {}},
        {{"-B", "262144"}, false, {}},
        {{"-B", "32769"}, false, {}},
        {{"-B", "0"}, false, {}},
        {{"-B", " 99"}, false, {}},
        {{"-B", "1e9"}, false, {}},
        {{"-w", "/tmp/x"}, false, {}},
        {{"-nw/tmp/x"}, false, {}},
        {{"host", "a", "-r", "f"}, false, {}}, // getopt permutes: options after words count
        {{"-z", "x"}, false, {}},
        {{"-F", "f"}, false, {}},
        {{"-V", "f"}, false, {}},
        {{"-C", "1"}, false, {}},
        {{"-G", "1"}, false, {}},
        {{"-W", "1"}, false, {}},
        {{"-i"}, false, {}},
        {{"-Z"}, false, {}},
        {{"--relinquish-privileges"}, false, {}},
        {{"--immediate-mode"}, false, {}},
        {{"--time-stamp-precision=nano"}, false, {}},
        {{"-s", "0", "-iw"}, false, {}}, // "w" is -i's value here: no such interface
    };
    for (const Case &c : cases) {
        std::vector<std::string> out;
        std::string why;
        const bool ok = helper::filterTcpdumpArgs(c.in, "alice", out, why);
        ASSERT_EQ(ok, c.ok) << testing::PrintToString(c.in) << " " << why;
        if (!ok)
            continue;
        std::vector<std::string> expected{"-Z", "alice"};
        expected.insert(expected.end(), c.out.begin(), c.out.end());
        EXPECT_EQ(out, expected) << testing::PrintToString(c.in);
    }
}

TEST(HelperAllowList, BuiltinTableAndConfiguration)
{
    AllowList a = AllowList::builtin();
    std::vector<std::string> argv;
    std::string why;
    EXPECT_TRUE(a.check("/usr/bin/lsof", {"-Pan", "-i", "udp"}, "root", argv, why));
    EXPECT_EQ(argv, (std::vector<std::string>{"lsof", "-Pan", "-i", "udp"}));
    EXPECT_FALSE(a.check("/usr/bin/lsof", {"-Pan", "-i", "udp", "-p", "1"}, "root", argv, why));
    EXPECT_TRUE(a.check("/usr/bin/tcpdump", {"-l"}, "bob", argv, why));
    EXPECT_EQ(argv, (std::vector<std::string>{"tcpdump", "-Z", "bob", "-l"}));
    EXPECT_TRUE(a.check("/usr/bin/resolvectl", {"flush-caches"}, "root", argv, why));
    EXPECT_FALSE(a.check("/usr/bin/resolvectl", {"dns", "eth0", "1.2.3.4"}, "root", argv, why));
    // The neighbour caches are flushed whole, per family; nothing else of ip runs.
    EXPECT_TRUE(a.check("/usr/sbin/ip", {"-4", "neigh", "flush", "all"}, "root", argv, why));
    EXPECT_TRUE(a.check("/usr/sbin/ip", {"-6", "neigh", "flush", "all"}, "root", argv, why));
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"neigh", "flush", "all"},
          std::vector<std::string>{"-6", "neigh", "del", "fd99::1", "dev", "eth0"},
          std::vector<std::string>{"-4", "neigh", "flush", "dev", "eth0"},
          std::vector<std::string>{"link", "set", "eth0", "down"}})
        EXPECT_FALSE(a.check("/usr/sbin/ip", args, "root", argv, why));
    EXPECT_FALSE(a.check("/bin/sh", {}, "root", argv, why));
    EXPECT_EQ(why, "program not allowed: /bin/sh");

    EXPECT_FALSE(a.uidAllowed(1000));
    EXPECT_TRUE(a.uidAllowed(0));
    ASSERT_TRUE(a.parseConfig("# comment\nallow-uid 1000\nallow-user root\n"
                              "program /opt/x *   # any arguments\n"
                              "program /opt/y -a\nprogram /opt/y -b c\n"
                              "program /usr/bin/tcpdump *\n",
                              why))
        << why;
    EXPECT_TRUE(a.uidAllowed(1000));
    EXPECT_TRUE(a.check("/opt/x", {"1", "2"}, "root", argv, why));
    EXPECT_TRUE(a.check("/opt/y", {"-b", "c"}, "root", argv, why));
    EXPECT_FALSE(a.check("/opt/y", {"-c"}, "root", argv, why));
    // The built-in rule for tcpdump is never widened by the configuration.
    EXPECT_FALSE(a.check("/usr/bin/tcpdump", {"-w", "f"}, "root", argv, why));

    for (const char *bad : {"allow-uid -1\n", "allow-uid x\n", "program relative *\n",
                            "frobnicate 1\n", "allow-user no-such-user-here\n"}) {
        AllowList b;
        EXPECT_FALSE(b.parseConfig(bad, why)) << bad;
        EXPECT_NE(why.find("line 1"), std::string::npos) << why;
    }
}

TEST(HelperAllowList, CommandLineWords)
{
    struct Case {
        std::string line;
        bool ok;
        std::vector<std::string> words;
    } cases[] = {
        {"  /usr/bin/lsof  -Pan -i tcp ", true, {"/usr/bin/lsof", "-Pan", "-i", "tcp"}},
        {"/p \"a b\" 'c d' e\"f g\"", true, {"/p", "a b", "c d", "ef g"}},
        {"/p \"\"", true, {"/p", ""}},
        {"/p 'it\"s'", true, {"/p", "it\"s"}},
        {"/p \"open", false, {}},
        {"", true, {}},
        {"\t\n", true, {}},
        {"/p $(id) `id` ; | &", true, {"/p", "$(id)", "`id`", ";", "|", "&"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> words;
        EXPECT_EQ(helper::splitCommandLine(c.line, words), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(words, c.words) << c.line;
        }
    }
}

TEST(HelperAllowList, TcpdumpRefusalTexts)
{
    struct Case {
        std::vector<std::string> in;
        std::string why;
    } cases[] = {
        {{"-i", "nfqueue"}, "tcpdump -i nfqueue: not a network interface"},
        {{"-i", "dbus-system"}, "tcpdump -i dbus-system: not a network interface"},
        {{"-m", "x"}, "tcpdump option not allowed: -m"},
        {{"-E", "x"}, "tcpdump option not allowed: -E"},
        {{"-B", "262144"}, "tcpdump -B 262144: the buffer size must be 1 to 32768 KiB"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> out;
        std::string why;
        EXPECT_FALSE(helper::filterTcpdumpArgs(c.in, "alice", out, why));
        EXPECT_EQ(why, c.why);
    }
}

// /proc/net/packet as the kernel prints it ("%-6lu\n" for the inode): an inode of five digits or
// fewer is followed by blanks, a longer one by nothing.
TEST(HelperSocketCounts, PacketTableInodesShortAndLong)
{
    const std::string heading = "sk               RefCnt Type Proto  Iface R Rmem   User   Inode\n";
    const std::string sample =
        heading + "00000000a68bec2a 3      3    0003   2     1 0      0      47832 \n"
                  "0000000090ff5da6 2      2    0000   0     0 0      0      512   \n"
                  "00000000c1d2e3f4 3      3    0003   5     1 0      1000   123456\n"
                  "00000000b7a9c1d0 3      3    0003   5     1 0      0      4026531993\n";
    struct Case {
        std::string what, text;
        bool table;
        std::vector<std::uint64_t> inodes;
    } cases[] = {
        {"short and long inodes", sample, true, {47832, 512, 123456, 4026531993}},
        {"no packet sockets", heading, true, {}},
        {"no heading", sample.substr(heading.size()), false, {}},
        {"empty", "", false, {}},
        {"a column after the inode",
         "sk RefCnt Type Proto Iface R Rmem User Inode Drops\n",
         false,
         {}},
        {"a line not ending in an inode",
         heading + "00000000a68bec2a 3      3    0003   2 ?\n",
         false,
         {}},
    };
    for (const Case &c : cases) {
        std::vector<std::uint64_t> inodes;
        EXPECT_EQ(helper::parsePacketInodes(c.text, inodes), c.table) << c.what;
        if (c.table)
            EXPECT_EQ(inodes, c.inodes) << c.what;
    }
}

// /proc/net/raw and raw6 as the kernel prints them: the heading names tx_queue and rx_queue, tr
// and tm->when apart, a line joins each pair with a colon.
TEST(HelperSocketCounts, RawTableInodes)
{
    const std::string raw =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode ref pointer drops\n"
        "  28: 00000000:0001 00000000:0000 07 00000000:00000000 00:00000000 00000000     0     "
        "   0 15927 2 00000000a518718f 0\n"
        " 237: 00000000:00FF 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000     "
        "   0 4026531993 2 00000000de2f4506 0\n";
    const std::string raw6 =
        "  sl  local_address                         remote_address                        st "
        "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "   90: 00000000000000000000000000000000:003A 00000000000000000000000000000000:0000 07 "
        "00000000:00000000 00:00000000 00000000     0        0 15929 2 0000000071edb12d 0\n";
    const std::string heading = raw.substr(0, raw.find('\n') + 1);
    struct Case {
        std::string what, text;
        bool table;
        std::vector<std::uint64_t> inodes;
    } cases[] = {
        {"IPv4", raw, true, {15927, 4026531993}},
        {"IPv6", raw6, true, {15929}},
        {"no raw sockets", heading, true, {}},
        {"no heading", raw.substr(heading.size()), false, {}},
        {"the packet table", "sk RefCnt Type Proto Iface R Rmem User Inode\n", false, {}},
        {"a short line", heading + "  28: 00000000:0001 00000000:0000 07\n", false, {}},
        {"no number for the inode",
         heading + "  28: 00000000:0001 00000000:0000 07 00000000:00000000 00:00000000 00000000 "
                   "0 0 x 2 0 0\n",
         false,
         {}},
    };
    for (const Case &c : cases) {
        std::vector<std::uint64_t> inodes;
        EXPECT_EQ(helper::parseRawInodes(c.text, inodes), c.table) << c.what;
        if (c.table)
            EXPECT_EQ(inodes, c.inodes) << c.what;
    }
}

TEST(HelperLog, ControlCharactersNeverStartALineAndClientTextIsCut)
{
    EXPECT_EQ(helper::escapeControls("a\nb"), "a\\nb");
    EXPECT_EQ(helper::escapeControls("INJECT\npathlark2helper[1]: EXECUTE x\r\t\x1b[2J\x7f"),
              "INJECT\\npathlark2helper[1]: EXECUTE x\\x0d\\t\\x1b[2J\\x7f");
    EXPECT_EQ(helper::clientText("short"), "short");
    const std::string cut = helper::clientText(std::string(60000, 'e'));
    EXPECT_EQ(cut, std::string(helper::kMaxLoggedClientText, 'e') + "... (60000 bytes)");

    // logf itself: every line one line, and no longer than the bound.
    const std::string text = capturedLog([] {
        helper::logf("request %s", "INJECT\npathlark2helper[1]: EXECUTE /bin/sh -c forged");
        helper::logf("interface %s", std::string(60000, 'e').c_str());
        helper::logf("escape at the cut %s", std::string(2000, '\x01').c_str());
    });
    std::istringstream lines(text);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_EQ(line.rfind("pathlark2helper[", 0), 0u) << line;
        EXPECT_NE(line.rfind("pathlark2helper[1]", 0), 0u) << line;
        EXPECT_LE(line.size(), helper::kMaxLogLine + 40) << line.size();
        EXPECT_EQ(line.find('\x01'), std::string::npos);
    }
    EXPECT_EQ(count, 3) << text;
}

TEST(HelperLog, RefusalsAreLoggedOncePerIntervalAndUidWithACount)
{
    helper::RefusalLog refusals(std::chrono::milliseconds(300));
    int written = 0;
    for (int i = 0; i < 1000; ++i)
        written += refusals.refused(65534, 100 + i, "not an allowed user") ? 1 : 0;
    EXPECT_EQ(written, 1);                                          // within one interval
    EXPECT_TRUE(refusals.refused(65533, 1, "not an allowed user")); // another uid has its own
    std::this_thread::sleep_for(std::chrono::milliseconds(350));
    EXPECT_TRUE(refusals.refused(65534, 2, "not an allowed user")); // says "999 more"
    EXPECT_FALSE(refusals.refused(65534, 3, "not an allowed user"));
}

// A journal stores a message that is not printable UTF-8 as a blob, which a plain read of it
// does not show: C1 controls, the Unicode separators, noncharacters and stray bytes are escaped,
// a byte each, and printable characters stay.
TEST(HelperLog, WhatIsNotPrintableUtf8IsEscapedByteByByte)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a\u0085b", "a\\xc2\\x85b"},   // NEL
        {"\u009b31m", "\\xc2\\x9b31m"}, // CSI
        {"\u2028\u2029", "\\xe2\\x80\\xa8\\xe2\\x80\\xa9"},
        {"\ufffe\ufdd0", "\\xef\\xbf\\xbe\\xef\\xb7\\x90"}, // noncharacters
        {"\xff\x80x", "\\xff\\x80x"},                       // no lead byte
        {"caf\xc3", "caf\\xc3"},                            // cut short at the end
        {"\xc3x", "\\xc3x"},                                // cut short before a letter
        {"\xc0\xaf", "\\xc0\\xaf"},                         // overlong '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},                // overlong '/'
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                // surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},       // past U+10FFFF
        {"caf\xc3\xa9 \xc2\xa0 \xe6\x97\xa5 \xf0\x9f\x98\x80 \\",
         "caf\xc3\xa9 \xc2\xa0 \xe6\x97\xa5 \xf0\x9f\x98\x80 \\\\"},
        // Bidirectional and invisible format characters, which would let a viewer show a line
        // reordered or with hidden text; the characters beside their ranges stay.
        {"ls \u202e\u2066x\u2069", "ls \\xe2\\x80\\xae\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},
        {"a\u200bb\u200fc\u202ad", "a\\xe2\\x80\\x8bb\\xe2\\x80\\x8fc\\xe2\\x80\\xaad"},
        {"\u2060\u2064\ufeff", "\\xe2\\x81\\xa0\\xe2\\x81\\xa4\\xef\\xbb\\xbf"},
        {"\u200a\u2010\u2027\u202f\u205f", "\u200a\u2010\u2027\u202f\u205f"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(helper::escapeControls(c.in), c.out) << c.in;
}

// A cut never leaves half a character in client text, nor half a character or escape at the
// end of a line.
TEST(HelperLog, CutsFallBetweenCharactersAndEscapes)
{
    const std::string a159(159, 'a');
    struct ClientCase {
        std::string in, kept;
    } client[] = {
        {a159 + "\xc3\xa9" + std::string(50, 'b'), a159},
        {a159.substr(1) + "\xf0\x9f\x98\x80" + "b", a159.substr(1)},
        {a159 + "a\xc3\xa9", a159 + "a"},
        {a159 + "\xff\xff", a159 + "\xff"}, // a stray byte is a piece of its own
    };
    for (const ClientCase &c : client)
        EXPECT_EQ(helper::clientText(c.in),
                  c.kept + "... (" + std::to_string(c.in.size()) + " bytes)")
            << c.in;

    const std::string a1024(helper::kMaxLogLine, 'a');
    const auto head = [&](std::size_t n) { return a1024.substr(0, n); };
    struct LineCase {
        std::string in, out;
    } lines[] = {
        {a1024, a1024},
        {a1024 + "b", a1024 + " [cut]"},
        {head(1023) + "\\tail", head(1023) + " [cut]"},
        {head(1021) + "\\x41tail", head(1021) + "\\\\x [cut]"},
        {head(1022) + "\x01tail", head(1022) + " [cut]"},
        {head(1023) + "\xc3\xa9tail", head(1023) + " [cut]"},
        {head(1020) + "\xc2\x85tail", head(1020) + " [cut]"},
        {head(1016) + "\xc2\x85tail", head(1016) + "\\xc2\\x85 [cut]"},
    };
    for (const LineCase &c : lines)
        EXPECT_EQ(helper::logLine(c.in), c.out) << c.in.substr(1000);
}

// Connections refused from thousands of uids, as from one, cost a few lines an interval and
// one line counting the rest.
TEST(HelperLog, RefusalsFromManyUidsShareOneBudgetOfLines)
{
    const auto interval = std::chrono::milliseconds(300);
    helper::RefusalLog refusals(interval);
    int written = 0;
    const std::string text = capturedLog([&] {
        for (uid_t uid = 70000; uid < 78000; ++uid)
            written += refusals.refused(uid, 1, "not an allowed user") ? 1 : 0;
        std::this_thread::sleep_for(interval);
        written += refusals.refused(90000, 2, "not an allowed user") ? 1 : 0;
    });
    EXPECT_EQ(written, static_cast<int>(helper::RefusalLog::kLinesPerInterval) + 1);
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), helper::RefusalLog::kLinesPerInterval + 2) << text;
    EXPECT_NE(lines[helper::RefusalLog::kLinesPerInterval].find(
                  "7995 more refused connection(s) were not logged"),
              std::string::npos)
        << text;
    EXPECT_NE(lines.back().find("refused a connection from uid 90000"), std::string::npos) << text;
}

// What one user's requests cause is logged a few lines an interval; the next line after it
// says how many were not.
TEST(HelperLog, ClientLinesAreLoggedAFewPerIntervalAndUidWithACount)
{
    const auto interval = std::chrono::milliseconds(300);
    constexpr int perUid = helper::ClientLog::kLinesPerUid;
    helper::ClientLog log(interval);
    int flood = 0, other = 0, after = 0;
    const std::string text = capturedLog([&] {
        for (int i = 0; i < 1000; ++i)
            flood += log.line(1000, "Unknown command: %d", i) ? 1 : 0;
        other += log.line(1001, "process refused: %s", "other uid") ? 1 : 0;
        std::this_thread::sleep_for(interval);
        after += log.line(1000, "Unknown command: %s", "later") ? 1 : 0;
    });
    EXPECT_EQ(flood, perUid);
    EXPECT_EQ(other, 1);
    EXPECT_EQ(after, 1);
    const std::vector<std::string> lines = linesOf(text);
    ASSERT_EQ(lines.size(), perUid + 3u) << text;
    EXPECT_NE(lines[perUid - 1].find("Unknown command: " + std::to_string(perUid - 1)),
              std::string::npos);
    EXPECT_NE(lines[perUid].find("process refused: other uid"), std::string::npos);
    EXPECT_NE(lines[perUid + 1].find(std::to_string(1000 - perUid) +
                                     " more line(s) about requests of uid 1000 were not logged"),
              std::string::npos)
        << text;
    EXPECT_NE(lines[perUid + 2].find("Unknown command: later"), std::string::npos);
}

// The uids a budget remembers are bounded: lines of uids past them are counted, not lost.
TEST(HelperLog, ClientLinesOfMoreUidsThanRememberedAreCounted)
{
    const auto interval = std::chrono::seconds(2);
    helper::ClientLog log(interval);
    int written = 0;
    const std::string text = capturedLog([&] {
        for (uid_t uid = 70000; uid < 80000; ++uid)
            written += log.line(uid, "Unknown command") ? 1 : 0;
        std::this_thread::sleep_for(interval);
        log.line(90000, "Unknown command");
    });
    EXPECT_LT(written, 10000);
    unsigned long counted = 0;
    const std::string more = " more line(s) about clients' requests were not logged";
    for (const std::string &line : linesOf(text))
        if (const auto at = line.find(more); at != std::string::npos)
            counted += std::stoul(line.substr(line.rfind(' ', at - 1) + 1));
    EXPECT_EQ(written + counted, 10000u) << text.substr(text.size() - 400);
}

namespace
{
// Unicode's own list of default-ignorable code points, as its data files give it (Debian's
// unicode-data installs them): the ranges of the lines "XXXX..YYYY ; Default_Ignorable_Code_Point"
// and "XXXX ; Default_Ignorable_Code_Point", each followed by a comment. Empty where the file
// cannot be read; a line of that property that does not read as code points fails the test.
constexpr char kDerivedCoreProperties[] = "/usr/share/unicode/DerivedCoreProperties.txt";

std::vector<std::pair<char32_t, char32_t>> defaultIgnorableRanges()
{
    std::vector<std::pair<char32_t, char32_t>> ranges;
    std::ifstream in(kDerivedCoreProperties);
    const auto trimmed = [](std::string s) {
        const auto first = s.find_first_not_of(" \t\r");
        return first == std::string::npos
                   ? std::string()
                   : s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
    };
    const auto codePoint = [](const std::string &hex, char32_t &cp) {
        if (hex.empty() || hex.size() > 6 ||
            hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return false;
        cp = static_cast<char32_t>(std::stoul(hex, nullptr, 16));
        return cp <= 0x10ffff;
    };
    for (std::string line; std::getline(in, line);) {
        const std::string data = line.substr(0, line.find('#'));
        const auto semicolon = data.find(';');
        if (semicolon == std::string::npos ||
            trimmed(data.substr(semicolon + 1)) != "Default_Ignorable_Code_Point")
            continue;
        const std::string points = trimmed(data.substr(0, semicolon));
        const auto dots = points.find("..");
        char32_t first = 0, last = 0;
        const bool read = dots == std::string::npos
                              ? codePoint(points, first) && codePoint(points, last)
                              : codePoint(points.substr(0, dots), first) &&
                                    codePoint(points.substr(dots + 2), last);
        if (!read || first > last)
            ADD_FAILURE() << "not a code point or range: " << line;
        else
            ranges.emplace_back(first, last);
    }
    return ranges;
}
} // namespace

// Every character of Unicode's format category (Cf) and every default-ignorable code point (the
// variation selectors, the fillers, the tag characters and the rest of U+E0000 to U+E0FFF, as
// Unicode's own list has them) is escaped; the characters beside them stay.
TEST(HelperLog, EveryInvisibleCharacterIsEscaped)
{
    const auto escaped = [&](char32_t cp) { return helper::escapeControls(utf8(cp)) != utf8(cp); };
    struct Case {
        char32_t first, last;
        bool escaped;
    } cases[] = {
        {0x00ad, 0x00ad, true},   {0x00ac, 0x00ac, false},   {0x00ae, 0x00ae, false},
        {0x034f, 0x034f, true},   {0x034e, 0x034e, false},   {0x0350, 0x0350, false},
        {0x0600, 0x0605, true},   {0x0606, 0x0606, false},   {0x061c, 0x061c, true},
        {0x061b, 0x061b, false},  {0x06dd, 0x06dd, true},    {0x070f, 0x070f, true},
        {0x0890, 0x0891, true},   {0x08e2, 0x08e2, true},    {0x115f, 0x1160, true},
        {0x1161, 0x1161, false},  {0x17b4, 0x17b5, true},    {0x17b3, 0x17b3, false},
        {0x17b6, 0x17b6, false},  {0x180b, 0x180f, true},    {0x180a, 0x180a, false},
        {0x1810, 0x1810, false},  {0x200b, 0x200f, true},    {0x202a, 0x202e, true},
        {0x2060, 0x206f, true},   {0x2070, 0x2070, false},   {0x3164, 0x3164, true},
        {0x3165, 0x3165, false},  {0xfe00, 0xfe0f, true},    {0xfdff, 0xfdff, false},
        {0xfe10, 0xfe10, false},  {0xfeff, 0xfeff, true},    {0xffa0, 0xffa0, true},
        {0xffa1, 0xffa1, false},  {0xfff0, 0xfffb, true},    {0xffee, 0xffee, false},
        {0xfffc, 0xfffc, false},  {0x110bd, 0x110bd, true},  {0x110cd, 0x110cd, true},
        {0x13430, 0x1343f, true}, {0x13440, 0x13440, false}, {0x1bca0, 0x1bca3, true},
        {0x1d173, 0x1d17a, true}, {0x1d172, 0x1d172, false}, {0x1d17b, 0x1d17b, false},
        {0xe0000, 0xe0fff, true}, {0xe1000, 0xe1000, false},
    };
    for (const Case &c : cases)
        for (char32_t cp = c.first; cp <= c.last; ++cp)
            EXPECT_EQ(escaped(cp), c.escaped) << std::hex << unsigned(cp);
    EXPECT_EQ(helper::escapeControls("a\U000e0041b"), "a\\xf3\\xa0\\x81\\x81b");

    // Every code point Unicode lists as default-ignorable, assigned or not.
    const auto ignorable = defaultIgnorableRanges();
    ASSERT_FALSE(ignorable.empty())
        << "no Default_Ignorable_Code_Point read from " << kDerivedCoreProperties
        << " (Debian's unicode-data installs it)";
    int wrong = 0;
    for (const auto &[first, last] : ignorable)
        for (char32_t cp = first; cp <= last && wrong < 20; ++cp)
            if (!escaped(cp)) {
                ADD_FAILURE() << std::hex << "default-ignorable U+" << unsigned(cp)
                              << " is not escaped";
                ++wrong;
            }

    // Cross-checked with Python's table of categories, where there is one: every control, format
    // character and separator of lines or paragraphs it knows is escaped, and of the other
    // characters it knows only noncharacters and default-ignorable code points (as Unicode's
    // DerivedCoreProperties lists them) are. (A character newer than its table is not checked the
    // other way.)
    FILE *py =
        popen("python3 -c '"
              "import sys, unicodedata as u\n"
              "k = [u.category(chr(c)) for c in range(0x110000)]\n"
              "sys.stdout.write(\"\".join(\"2\" if c in (\"Cc\", \"Cf\", \"Zl\", \"Zp\") else "
              "\"0\" if c in (\"Cn\", \"Cs\") else \"1\" for c in k))\n"
              "' 2>/dev/null",
              "r");
    ASSERT_NE(py, nullptr);
    std::string kinds;
    char buf[65536];
    for (std::size_t n; (n = fread(buf, 1, sizeof buf, py)) > 0;)
        kinds.append(buf, n);
    if (pclose(py) != 0 || kinds.size() != 0x110000)
        GTEST_SKIP() << "no python3 with unicodedata here";
    const auto defaultIgnorable = [&](char32_t cp) {
        return std::any_of(ignorable.begin(), ignorable.end(),
                           [cp](const auto &r) { return cp >= r.first && cp <= r.second; });
    };
    // The planes that hold format characters: the basic and supplementary multilingual ones and
    // the special-purpose one.
    for (char32_t cp = 0; cp < 0x110000 && wrong < 20; ++cp) {
        if (kinds[cp] == '0' || cp == '\\' || (cp >= 0x20000 && cp < 0xe0000) || cp >= 0xf0000)
            continue;
        const bool noncharacter = (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe;
        const bool expected = kinds[cp] == '2' || noncharacter || defaultIgnorable(cp);
        if (escaped(cp) != expected) {
            ADD_FAILURE() << std::hex << "U+" << unsigned(cp) << " escaped: " << escaped(cp);
            ++wrong;
        }
    }
}

namespace
{
// Standard error read from a pipe while the test waits for what it expects there.
class StderrPipe
{
public:
    StderrPipe()
    {
        if (pipe(m_fds) != 0)
            std::abort();
        fcntl(m_fds[0], F_SETFL, O_NONBLOCK);
        m_saved = dup(2);
        dup2(m_fds[1], 2);
        helper::logInit("helper_core_test", true);
    }
    ~StderrPipe()
    {
        dup2(m_saved, 2);
        close(m_saved);
        close(m_fds[0]);
        close(m_fds[1]);
    }
    // Waits until the text read holds needle; the text so far.
    bool waitFor(const std::string &needle, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (m_text.find(needle) == std::string::npos) {
            pollfd p{m_fds[0], POLLIN, 0};
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (poll(&p, 1, 50) == 1) {
                char buf[4096];
                const ssize_t n = read(m_fds[0], buf, sizeof buf);
                if (n > 0)
                    m_text.append(buf, size_t(n));
            }
        }
        return true;
    }
    const std::string &text() const { return m_text; }

private:
    int m_fds[2] = {-1, -1};
    int m_saved = -1;
    std::string m_text;
};

// The number after "kind: " in line, or 0.
unsigned long countOf(const std::string &line, const std::string &kind)
{
    const auto at = line.find("): ");
    const auto k = at == std::string::npos ? at : line.find(kind + ": ", at);
    return k == std::string::npos ? 0 : std::stoul(line.substr(k + kind.size() + 2));
}
} // namespace

// Lines on record have an allowance of their own beside the few lines about requests; past each,
// the lines are counted by kind, and one line for the uid says how many of each were not written.
// Other uids are not held up by one that spent its own.
TEST(HelperLog, LinesOnRecordHaveTheirOwnAllowanceAndAreCountedByKind)
{
    helper::ClientLog log(std::chrono::seconds(60));
    using helper::ClientLine;
    int records = 0, requests = 0, other = 0;
    const std::string text = capturedLog([&] {
        for (int i = 0; i < 700; ++i) {
            records += log.line(1000, ClientLine::Signal, "signal 15 sent to pid %d", i) ? 1 : 0;
            records += log.line(1000, ClientLine::Execute, "EXECUTE x %d", i) ? 1 : 0;
            requests += log.line(1000, "Unknown command: %d", i) ? 1 : 0;
        }
        other += log.line(1001, ClientLine::Started, "started x (pid 1)") ? 1 : 0;
        other += log.line(1001, "Unknown command") ? 1 : 0;
        log.flushAll(); // as the helper does before it exits
    });
    EXPECT_EQ(records, int(helper::ClientLog::kRecordsPerUid));
    EXPECT_EQ(requests, int(helper::ClientLog::kLinesPerUid));
    EXPECT_EQ(other, 2);
    std::vector<std::string> counts;
    for (const std::string &line : linesOf(text))
        if (line.find("were not logged") != std::string::npos)
            counts.push_back(line);
    ASSERT_EQ(counts.size(), 1u) << text;
    EXPECT_NE(counts[0].find("about requests of uid 1000 were not logged"), std::string::npos);
    EXPECT_EQ(countOf(counts[0], "signals sent") + countOf(counts[0], "EXECUTE"),
              1400u - helper::ClientLog::kRecordsPerUid)
        << counts[0];
    EXPECT_EQ(countOf(counts[0], "about requests"), 700u - helper::ClientLog::kLinesPerUid)
        << counts[0];
}

// Many uids together write at most a total each interval, and one count line for each of a few
// uids and one for the rest: what was not written is counted, none lost.
TEST(HelperLog, ManyUidsTogetherWriteATotalAndEveryLineIsCounted)
{
    helper::ClientLog log(std::chrono::seconds(60));
    int written = 0;
    const std::string text = capturedLog([&] {
        for (uid_t uid = 70000; uid < 70300; ++uid)
            for (int i = 0; i < 20; ++i)
                written += log.line(uid, "Unknown command") ? 1 : 0;
        log.flushAll();
    });
    EXPECT_EQ(written, int(helper::ClientLog::kLinesInAll));
    unsigned long counted = 0;
    int countLines = 0;
    for (const std::string &line : linesOf(text))
        if (line.find("were not logged") != std::string::npos) {
            ++countLines;
            counted += countOf(line, "about requests");
        }
    EXPECT_EQ(written + counted, 6000u) << text.substr(text.size() - 600);
    EXPECT_LE(countLines, int(helper::ClientLog::kCountLinesInAll) + 1);
}

// The count is written once its interval is over, whether or not the uid writes again.
TEST(HelperLog, CountsAreWrittenWhenTheirIntervalIsOverWithoutTheUidComingBack)
{
    StderrPipe err;
    {
        helper::ClientLog log(std::chrono::milliseconds(300));
        ASSERT_TRUE(log.startFlusher());
        for (int i = 0; i < 50; ++i)
            log.line(1000, helper::ClientLine::Quit, "QUIT from uid 1000");
        for (int i = 0; i < 50; ++i)
            log.line(1000, "Unknown command");
        EXPECT_TRUE(
            err.waitFor("about requests of uid 1000 were not logged", std::chrono::seconds(10)))
            << err.text();
        EXPECT_NE(err.text().find("about requests: 45"), std::string::npos) << err.text();
    }
    // The lines on record were within their allowance: none of them is counted.
    EXPECT_EQ(err.text().find("QUIT: "), std::string::npos) << err.text();
}

// At the helper's exit every count reaches the log before flushAll returns, the one the flusher
// has already taken out included (its write made slow here); a count made later is said at once.
TEST(HelperLog, FlushAllSaysEveryCountTheFlushersIncluded)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool taken = false;
    unsigned long said = 0;
    const auto test = std::this_thread::get_id();
    helper::LineBudget budget({{{1, 10}}, {0}, 5, std::chrono::milliseconds(50)},
                              [&](const helper::LineBudget::Summary &s) {
                                  if (std::this_thread::get_id() != test) {
                                      {
                                          std::lock_guard<std::mutex> lock(mutex);
                                          taken = true;
                                      }
                                      changed.notify_all();
                                      std::this_thread::sleep_for(std::chrono::milliseconds(500));
                                  }
                                  std::lock_guard<std::mutex> lock(mutex);
                                  said += s.total();
                              });
    ASSERT_TRUE(budget.startFlusher());
    for (int i = 0; i < 3; ++i)
        budget.admit(1000, 0); // one written, two counted
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return taken; }));
    }
    budget.flushAll();
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(said, 2u);
    }
    EXPECT_TRUE(budget.admit(2000, 0));
    EXPECT_FALSE(budget.admit(2000, 0));
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(said, 3u);
}

// A start runs the program only once the caller has it on record, and a failed start (a refused
// record, a program that cannot run) leaves no child behind and says why.
TEST(HelperSpawn, TheProgramRunsOnlyAfterTheRecordAndFailuresLeaveNoChild)
{
    helper::setGateProgram(PATHLARK_HELPER_BIN);
    char dir[] = "/tmp/plspawnXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string mark = std::string(dir) + "/ran";
    const std::string notExecutable = std::string(dir) + "/plain";
    std::ofstream(notExecutable) << "#!/bin/sh\n";
    chmod(notExecutable.c_str(), 0644);
    const std::vector<std::string> touch{"sh", "-c", "echo x > " + mark};

    struct Case {
        std::string what, path;
        int refuse; // what the record answers
        int expected;
    } cases[] = {
        {"record refused", "/bin/sh", EPERM, EPERM},
        {"not executable", notExecutable, 0, EACCES},
        {"missing", std::string(dir) + "/none", 0, ENOENT},
    };
    for (const Case &c : cases) {
        pid_t pid = 0, recorded = 0;
        const int rc = helper::spawnProgram(c.path, touch, -1, -1, -1, pid, [&](pid_t p) {
            recorded = p;
            return c.refuse;
        });
        EXPECT_EQ(rc, c.expected) << c.what;
        EXPECT_EQ(pid, -1) << c.what;
        EXPECT_GT(recorded, 0) << c.what;
        EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1) << c.what << ": a child is left";
        EXPECT_NE(access(mark.c_str(), F_OK), 0) << c.what << ": the program ran";
    }

    // A started program: descriptors 0 to 2 only, the fixed environment, no signal blocked or
    // ignored (the C library's own two included, which posix_spawn leaves ignored). The signals
    // are read by the program itself: a shell sets its own mask, and a program it forks would
    // read the shell's while the shell waits for it with every signal blocked.
    const int leaked = open("/dev/null", O_RDONLY); // not close-on-exec: still kept out
    const auto shown = [](const char *path, const std::vector<std::string> &argv) {
        int out[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        pid_t pid = 0, recorded = 0;
        EXPECT_EQ(helper::spawnProgram(path, argv, -1, out[1], -1, pid,
                                       [&](pid_t p) {
                                           recorded = p;
                                           return 0;
                                       }),
                  0);
        close(out[1]);
        EXPECT_EQ(pid, recorded);
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0)
            text.append(buf, size_t(n));
        close(out[0]);
        int status = -1;
        EXPECT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_EQ(status, 0);
        return text;
    };
    EXPECT_EQ(shown("/bin/sh", {"sh", "-c", "ls /proc/$$/fd; echo $PATH"}),
              "0\n1\n2\n/usr/sbin:/usr/bin:/sbin:/bin\n");
    EXPECT_EQ(shown("/bin/grep", {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}),
              "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    close(leaked);
    std::system(("rm -rf " + std::string(dir)).c_str());
}
