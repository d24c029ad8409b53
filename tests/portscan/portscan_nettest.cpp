// The port scan engine end to end against nmap: a target namespace with listeners, a UDP echo,
// a silent UDP socket and nftables drop rules, scanned from a client namespace over IPv4 and
// IPv6 by every TCP probe kind and by the UDP scan; then scans of the client's own addresses
// and of loopback. Each test re-runs itself in a child process inside the client namespace,
// where it starts the real helper.
#include "../helper/HelperProcess.h"
#include "../tools/ToolsTestEnv.h"
#include "PathlarkHelper.h"
#include "ScanLab.h"
#include "childtest.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace std::chrono_literals;
using scanlab::ScanRun;

namespace
{

constexpr const char *CHILD_ENV = "PATHLARK_PORTSCAN_CHILD";

constexpr uint16_t FIRST = 20, LAST = 40;
const std::vector<uint16_t> TCP_OPEN = {22, 25, 30, 40};
const std::vector<uint16_t> UDP_ECHO = {27};
const std::vector<uint16_t> UDP_SILENT = {31};
const std::vector<uint16_t> TCP_DROPPED = {33};
const std::vector<uint16_t> UDP_DROPPED = {35};

// The helper in this (the client's) namespace, started once per child.
void startHelper()
{
    static std::unique_ptr<helpertest::HelperProcess> helper;
    if (!helper) {
        helper = std::make_unique<helpertest::HelperProcess>("");
        ASSERT_TRUE(PathlarkHelper::shared().start(QString::fromStdString(helper->socket())))
            << helper->log();
        PortScan::setPortScanIdent(uint16_t(getpid() * 13 + 10100));
    }
}

std::string describe(const std::map<uint16_t, std::string> &states)
{
    std::string s;
    for (const auto &[port, state] : states) {
        if (state != "closed") {
            s += std::to_string(port) + ":" + state + " ";
        }
    }
    return s;
}

// Every TCP probe kind and the UDP scan give nmap's verdicts, over both families.
TEST(PortScanEngine, SameVerdictsAsNmap)
{
    if (!testnet::inChild(CHILD_ENV)) {
        scanlab::Lab lab(TCP_DROPPED, UDP_DROPPED);
        scanlab::Services services(lab.target.name(), TCP_OPEN, UDP_ECHO, UDP_SILENT);
        testnet::runCurrentTestIn(lab.client.name(), CHILD_ENV);
        return;
    }
    startHelper();
    for (const char *target : {scanlab::TARGET4, scanlab::TARGET6}) {
        SCOPED_TRACE(target);
        const auto tcpWant = scanlab::nmapStates("-sS", target, FIRST, LAST);
        ASSERT_EQ(tcpWant.at(22), "open") << describe(tcpWant);
        ASSERT_EQ(tcpWant.at(33), "filtered") << describe(tcpWant);
        for (tcp_scan_type kind :
             {tcp_scan_type::look_FOR_OPEN, tcp_scan_type::look_FOR_CLOSED_NULL,
              tcp_scan_type::look_FOR_CLOSED_FIN, tcp_scan_type::look_FOR_CLOSED_XMAS}) {
            SCOPED_TRACE(scan_type_text(kind).toStdString());
            ScanRun run(target, FIRST, LAST, true);
            run.opts->user_scan_type = kind;
            run.run();
            EXPECT_TRUE(run.errors.empty()) << run.errors.front().toStdString();
            const auto got = scanlab::scanStates(run.scan().results(), QStringLiteral("tcp"),
                                                 FIRST, LAST);
            EXPECT_EQ(got, tcpWant) << "scan: " << describe(got) << "\nnmap: " << describe(tcpWant)
                                    << "\n" << run.text().toStdString();
            // Every port but the dropped one answered, each counted once.
            EXPECT_EQ(run.scan().responses(), LAST - FIRST);
            EXPECT_TRUE(run.text().contains(QStringLiteral("Open   TCP ports found   : 4\n")))
                << run.text().toStdString();
        }

        const auto udpWant = scanlab::nmapStates("-sU", target, FIRST, LAST);
        ASSERT_EQ(udpWant.at(27), "open") << describe(udpWant);
        ScanRun run(target, FIRST, LAST, false);
        run.run();
        EXPECT_TRUE(run.errors.empty()) << run.errors.front().toStdString();
        const auto got =
            scanlab::scanStates(run.scan().results(), QStringLiteral("udp"), FIRST, LAST);
        EXPECT_EQ(got, udpWant) << "scan: " << describe(got) << "\nnmap: " << describe(udpWant);
        EXPECT_EQ(run.scan().probesSent(), LAST - FIRST + 1);
        EXPECT_EQ(run.scan().responses(), LAST - FIRST - 1); // the silent and dropped ports
        // The report's totals add up to the range: the two ports that gave no answer are
        // counted on a line of their own.
        EXPECT_TRUE(run.text().contains(QStringLiteral("Open   UDP ports found   : 1\n"
                                                       "Closed UDP ports found   : 18\n"
                                                       "Unanswered UDP ports     : 2 (open or "
                                                       "filtered)\n")))
            << run.text().toStdString();
        EXPECT_LE(run.scan().maxInFlight(), PortScan::MAX_UDP_IN_FLIGHT);
    }
}

// Scanning this host itself (its own address and loopback, where the scan also sees its own
// probes) finds exactly nmap's open ports, however many sweeps run.
TEST(PortScanEngine, OwnAddressAndLoopback)
{
    if (!testnet::inChild(CHILD_ENV)) {
        scanlab::Lab lab({}, {});
        testnet::runCurrentTestIn(lab.client.name(), CHILD_ENV);
        return;
    }
    startHelper();
    const uint16_t first = 4990, last = 5010;
    scanlab::Services services("", {4995, 5000, 5010}, {});
    for (const char *target : {scanlab::CLIENT4, "127.0.0.1", scanlab::CLIENT6, "::1"}) {
        SCOPED_TRACE(target);
        const auto want = scanlab::nmapStates("-sS", target, first, last);
        ASSERT_EQ(want.at(5000), "open") << describe(want);
        for (tcp_scan_type kind : {tcp_scan_type::look_FOR_OPEN, tcp_scan_type::look_FOR_CLOSED_FIN}) {
            ScanRun run(target, first, last, true);
            run.opts->user_scan_type = kind;
            run.opts->scan_max_retry = 4;
            run.opts->scan_timeout = 1;
            run.run();
            const auto got =
                scanlab::scanStates(run.scan().results(), QStringLiteral("tcp"), first, last);
            EXPECT_EQ(got, want) << "scan: " << describe(got) << "\nnmap: " << describe(want);
        }
    }
}

// A UDP scan keeps at most 20 ports in progress (and uses them all when the ports are silent);
// two scans in a row take identifiers one apart, so late answers to one never count for the
// other; a send that fails ends the scan with one error.
TEST(PortScanEngine, UdpPortsInFlightAndIdentifiers)
{
    if (!testnet::inChild(CHILD_ENV)) {
        scanlab::Lab lab({}, {}, "  udp dport 1000-1099 drop\n");
        testnet::runCurrentTestIn(lab.client.name(), CHILD_ENV);
        return;
    }
    startHelper();
    ScanRun silent(scanlab::TARGET4, 1000, 1099, false);
    silent.opts->probe_delay = 0;
    silent.run();
    EXPECT_EQ(silent.scan().maxInFlight(), PortScan::MAX_UDP_IN_FLIGHT);
    EXPECT_EQ(silent.scan().probesSent(), 100);
    EXPECT_EQ(silent.scan().responses(), 0);
    // The bar counted the probed ports up to the whole range.
    ASSERT_FALSE(silent.progress.empty());
    EXPECT_EQ(silent.progress.back(), 100);

    ScanRun closed(scanlab::TARGET4, 2000, 2009, false);
    // Each port's wait ends with its answer: a loaded machine may hand one over late, past the
    // one second each port gets otherwise.
    closed.opts->scan_timeout = 20;
    closed.run();
    EXPECT_EQ(closed.scan().responses(), 10);
    EXPECT_EQ(uint16_t(closed.scan().udpIdent() - silent.scan().udpIdent()), 1);

    // No route to the target: the first failed send gives one error and ends the scan.
    ScanRun unroutable("198.18.121.9", 1, 200, false);
    unroutable.run();
    EXPECT_EQ(unroutable.errors.size(), 1) << unroutable.errors.join(QStringLiteral("; "));
    EXPECT_LE(unroutable.scan().probesSent(), PortScan::MAX_UDP_IN_FLIGHT);
    EXPECT_EQ(unroutable.scan().responses(), 0);
}

// Stop ends either scan long before the wait it interrupts would have ended, in the sweep's
// wait, the UDP port's wait and the connected-datagram test alike; the cancel line follows the
// summary. How fast it ends is measured by bench/portscan.
TEST(PortScanEngine, StopEndsTheScanInItsWait)
{
    if (!testnet::inChild(CHILD_ENV)) {
        scanlab::Lab lab({33}, {33});
        testnet::runCurrentTestIn(lab.client.name(), CHILD_ENV);
        return;
    }
    startHelper();
    struct Case {
        bool tcp;
        int timeout; // s
        const char *wait; // the status that begins the wait Stop comes in
    } cases[] = {
        {true, 30, "Scanning for open ports"},
        {false, 30, "Waiting for ICMP response: 33"},
        // The port's wait for ICMP runs out first.
        {false, 5, "Waiting for connection response: 33"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tcp ? "TCP" : "UDP") + ", stopped in: " + c.wait);
        // A dropped port keeps the scan waiting for its whole time-out.
        ScanRun run(scanlab::TARGET4, 33, 33, c.tcp);
        run.opts->scan_timeout = c.timeout;
        std::atomic<bool> waiting{false};
        std::chrono::steady_clock::time_point began;
        run.onStatus = [&](const QString &text) {
            if (!waiting && text == QLatin1String(c.wait)) {
                began = std::chrono::steady_clock::now();
                waiting = true;
            }
        };
        std::thread stopper([&] {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!waiting && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(10ms);
            }
            run.stop(true);
        });
        run.run();
        stopper.join();
        ASSERT_TRUE(waiting) << run.text().toStdString();
        EXPECT_LT(run.end() - began, std::chrono::seconds(c.timeout));
        EXPECT_TRUE(run.text().endsWith(QStringLiteral("Responses received : 0\n\n"
                                                       "Port Scan cancelled by user")))
            << run.text().toStdString();
    }
}

} // namespace

PATHLARK_TOOLS_CHILD_TEST_MAIN(testnet::inChild(CHILD_ENV), (void)0)
