// The system tools without a network: the neighbour list parser and listing, the argument rules
// of the Interfaces, Netstat and Tcpdump tools, and their panels' settings offscreen.
#include "../tools/ToolsTestEnv.h"
#include "ActionWindow.h"
#include "Defaults.h"
#include "Interfaces.h"
#include "InterfacesControls.h"
#include "Names.h"
#include "Neighbours.h"
#include "Netstat.h"
#include "NetstatControls.h"
#include "Tcpdump.h"
#include "nadr_addr.h"

#include <QCheckBox>
#include <QComboBox>

#include <gtest/gtest.h>

namespace
{

// One entry as "interface mac family address".
QString entryText(const neighbour_t &n)
{
    return n.interface + QLatin1Char(' ') + n.mac.toString() + QLatin1Char(' ') + n.family +
           QLatin1Char(' ') + Names::addressToString(n.address).value_or(QString());
}

QStringList entries(const QMap<QString, QList<neighbour_t>> &dict)
{
    QStringList out;
    for (auto it = dict.cbegin(); it != dict.cend(); ++it) {
        for (const neighbour_t &n : it.value()) {
            out << entryText(n);
        }
    }
    return out;
}

TEST(NeighboursDictTest, EdgeCases)
{
    struct Case {
        const char *text;
        QStringList expected; // by interface name, then line order
    };
    const Case cases[] = {
        {"", {}},
        {"\n  \n\t\n", {}},
        {"ipv4 eth0 a4:5e:60:12:34:56", {}},
        {"ipv4 eth0 incomplete 10.99.0.1\nipv4 eth0 a4:5e:60:12:34 10.99.0.2\n"
         "ipv4 eth0 a4:5e:60:12:34:56 10.99.0.3\n",
         {"eth0 a4:5e:60:12:34:56 ipv4 10.99.0.3"}},
        {"ipv4 eth0 a4:5e:60:12:34:56 router.example\n", {}},
        {"ipv4 eth0 a4:5e:60:12:34:56 10.99.0.4 REACHABLE extra\n",
         {"eth0 a4:5e:60:12:34:56 ipv4 10.99.0.4"}},
        {"ipv6  eth1\t1b:0:0:0:0:2   fd99::2\r\n", {"eth1 1b:00:00:00:00:02 ipv6 fd99::2"}},
        {"ipv4 eth0 0a:00:00:00:00:01 10.99.0.5\nipv4 eth0 0a:00:00:00:00:01 10.99.0.5\n"
         "ipv6 eth0 0a:00:00:00:00:02 fd99::5\n",
         {"eth0 0a:00:00:00:00:01 ipv4 10.99.0.5", "eth0 0a:00:00:00:00:01 ipv4 10.99.0.5",
          "eth0 0a:00:00:00:00:02 ipv6 fd99::5"}},
        {"ipv4 eth1 0a:00:00:00:00:01 10.99.0.6\nipv4 eth0 0a:00:00:00:00:02 10.99.0.7\n",
         {"eth0 0a:00:00:00:00:02 ipv4 10.99.0.7", "eth1 0a:00:00:00:00:01 ipv4 10.99.0.6"}},
        {"arp eth0 0a:00:00:00:00:01 10.99.0.8\n", {"eth0 0a:00:00:00:00:01 arp 10.99.0.8"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(entries(NeighboursDict(QString::fromUtf8(c.text))), c.expected) << c.text;
    }
    EXPECT_EQ(NeighboursDict(QStringLiteral("ipv4 eth1 0a:00:00:00:00:01 10.99.0.6\n"
                                            "ipv4 eth0 0a:00:00:00:00:02 10.99.0.7\n"))
                  .size(),
              2);
}

// Names come from the naming functions given; a listing sorts by family, then MAC text.
TEST(NeighboursListingTest, Layouts)
{
    const QString text = QStringLiteral("ipv6 eth0 1b:00:00:00:00:02 fd99::2\n"
                                        "ipv4 eth0 1b:00:00:00:00:03 10.99.0.3\n"
                                        "ipv4 eth0 0a:00:00:00:00:04 10.99.0.4\n"
                                        "ipv6 eth1 0a:00:00:00:00:05 fd99::5\n");
    Neighbours::Naming naming;
    naming.interfaceName = [](const QString &n) { return QStringLiteral("Ethernet (%1)").arg(n); };
    naming.hostName = [](const nadr &a) -> std::optional<QString> {
        return QStringLiteral("h-") + Names::addressToString(a).value_or(QString());
    };
    struct Case {
        bool names, mac;
        const char *expected;
    };
    const Case cases[] = {
        {true, true,
         "Interface: Ethernet (eth0)\n"
         "  0a:00:00:00:00:04 ipv4 h-10.99.0.4\n"
         "  1b:00:00:00:00:03 ipv4 h-10.99.0.3\n"
         "\n"
         "  1b:00:00:00:00:02 ipv6 h-fd99::2\n"
         "\n"
         "Interface: Ethernet (eth1)\n"
         "  0a:00:00:00:00:05 ipv6 h-fd99::5"},
        {false, false,
         "Interface: eth0\n"
         "  ipv4 10.99.0.4\n"
         "  ipv4 10.99.0.3\n"
         "\n"
         "  ipv6 fd99::2\n"
         "\n"
         "Interface: eth1\n"
         "  ipv6 fd99::5"},
    };
    for (const Case &c : cases) {
        neighbours_opts opts;
        opts.show_names = c.names;
        opts.show_mac = c.mac;
        EXPECT_EQ(Neighbours::showData(text, opts, naming).value_or(QStringLiteral("<none>")),
                  QString::fromUtf8(c.expected));
    }
    neighbours_opts opts;
    EXPECT_EQ(Neighbours::showData(QString(), opts, naming), QString());
    // A lookup cut short by Stop gives no listing.
    naming.hostName = [](const nadr &) -> std::optional<QString> { return std::nullopt; };
    EXPECT_FALSE(Neighbours::showData(text, opts, naming).has_value());
}

TEST(NeighboursListingTest, ScriptArguments)
{
    const struct {
        bool v4, v6;
        QStringList args;
    } cases[] = {{false, false, {}},
                 {true, false, {"-4"}},
                 {false, true, {"-6"}},
                 {true, true, {"-4", "-6"}}};
    for (const auto &c : cases) {
        neighbours_opts opts;
        opts.show_ipv4 = c.v4;
        opts.show_ipv6 = c.v6;
        EXPECT_EQ(Neighbours::arguments(opts), c.args);
    }
}

TEST(InterfacesArgumentsTest, TypedWordsAndChosenInterface)
{
    const auto known = [](const QString &friendly) -> std::optional<QString> {
        if (friendly == QLatin1String("Ethernet (c0)")) {
            return QStringLiteral("c0");
        }
        return std::nullopt;
    };
    struct Case {
        QString interface;
        QStringList typed;
        QStringList args; // when allowed
        QString refused; // the words named, when refused
    };
    const Case cases[] = {
        {"", {}, {}, ""},
        {"Ethernet (c0)", {"-a", "-v"}, {"-a", "-v", "c0"}, ""},
        {"", {"-s", "c0"}, {"-s", "c0"}, ""},
        {"Gone (x9)", {"-v"}, {"-v"}, ""},
        {"", {"c0", "down"}, {}, "\"down\""},
        {"", {"mtu", "1000"}, {}, "\"1000\""},
        {"Ethernet (c0)", {"c1"}, {}, "\"c1\""},
        {"", {"-x", "c0", "up", "-a"}, {}, "\"-x\" \"up\""},
        {"", {"c0;reboot"}, {}, "\"c0;reboot\""},
    };
    for (const Case &c : cases) {
        interfaces_opts opts;
        opts.interface = c.interface;
        opts.other_args = c.typed;
        const QString why = Interfaces::refusal(opts);
        if (c.refused.isEmpty()) {
            EXPECT_EQ(why, QString()) << c.typed.join(' ');
            EXPECT_EQ(Interfaces::arguments(opts, known), c.args);
        } else {
            EXPECT_TRUE(why.startsWith(QStringLiteral("Refused ") + c.refused + QLatin1Char(':')))
                << why;
        }
    }
}

TEST(NetstatArgumentsTest, LinuxWords)
{
    using S = NetstatControls::subcommands;
    using F = NetstatControls::address_family;
    using P = NetstatControls::protocol_family;
    struct Case {
        Netstat::Choice c;
        QStringList args;
    };
    const auto choice = [](S s, F f, P p, bool names, bool fam, bool proto, bool all,
                           bool verbose) {
        return Netstat::Choice{int(s), int(f), int(p), names, fam, proto, all, verbose};
    };
    const Case cases[] = {
        {choice(S::route, F::ipv4, P::tcp, false, false, false, false, false), {"-r", "-n"}},
        {choice(S::route, F::ipv6, P::udp, false, true, true, true, true),
         {"-r", "-n", "-A", "inet6"}},
        {choice(S::route, F::ipv4, P::tcp, true, false, false, false, false), {"-r"}},
        {choice(S::sockets, F::ipv4, P::udp, true, true, true, true, true),
         {"-a", "-A", "inet", "-u", "-v"}},
        {choice(S::sockets, F::unix_, P::tcp, false, true, true, false, false),
         {"-n", "-A", "unix", "-t"}},
        {choice(S::sockets, F::ipv4, P::tcp, false, false, false, false, false), {"-n"}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Netstat::makeArgList(c.c), c.args) << c.args.join(' ');
    }
}

TEST(TcpdumpOptionsTest, ParseOptions)
{
    const struct {
        const char *text;
        QStringList words;
    } cases[] = {
        {"", {}},
        {"   ", {}},
        {"-i en0 -n port 53", {"-i", "en0", "-n", "port", "53"}},
        {"-l -n -Z someone icmp", {"-n", "icmp"}},
        {"-Z", {}},
        {"-n 'port 53'", {"-n", "'port", "53'"}},
        {"-nl -i  c0", {"-nl", "-i", "c0"}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Tcpdump::parseoptions(QString::fromUtf8(c.text)), c.words) << c.text;
    }
    EXPECT_EQ(Tcpdump::arguments(QStringLiteral("ann"), {"-i", "en0"}),
              (QStringList{"-l", "-Z", "ann", "-i", "en0"}));
}

TEST(SystemPanelsTest, InterfacesSavedSelection)
{
    Defaults &d = Defaults::shared();
    d.saveInteger(QStringLiteral("INTERFACES_SelectedIndex"), 3);
    d.saveString(QStringLiteral("INTERFACES_SelectedName"), QStringLiteral("Gone (zz9)"));
    d.saveInteger(QStringLiteral("INTERFACES_AutoRefresh"), 1);
    ActionWindow w;
    auto *p = static_cast<InterfacesControls *>(w.panel(ActionMenu::ActionType::ACT_INTERFACES));
    p->viewWillAppear();
    EXPECT_EQ(p->m_interface->currentIndex(), 0);
    EXPECT_TRUE(p->m_auto_refresh->isChecked());
    p->m_auto_refresh->setChecked(false);
    p->saveDefaults();
    EXPECT_EQ(d.loadInteger(QStringLiteral("INTERFACES_AutoRefresh"), 5), 0);
    EXPECT_EQ(d.loadInteger(QStringLiteral("INTERFACES_SelectedIndex"), 5), 0);
}

TEST(SystemPanelsTest, NetstatEnableRules)
{
    ActionWindow w;
    auto *p = static_cast<NetstatControls *>(w.panel(ActionMenu::ActionType::ACT_NETSTAT));
    p->viewWillAppear();
    p->m_subcommand->setCurrentIndex(int(NetstatControls::subcommands::route));
    p->m_selectprotocol->setChecked(true);
    EXPECT_FALSE(p->m_allsockets->isEnabled());
    EXPECT_FALSE(p->m_selectprotocol->isEnabled());
    EXPECT_FALSE(p->m_verbose->isEnabled());
    EXPECT_TRUE(p->m_protocol->isEnabled());
    EXPECT_FALSE(p->m_address_family->isEnabled());
    p->m_subcommand->setCurrentIndex(int(NetstatControls::subcommands::sockets));
    p->m_selectfamily->setChecked(true);
    EXPECT_TRUE(p->m_allsockets->isEnabled());
    EXPECT_TRUE(p->m_verbose->isEnabled());
    EXPECT_TRUE(p->m_address_family->isEnabled());
}

} // namespace

PATHLARK_TOOLS_TEST_MAIN({
    Interfaces::registerTool();
    Netstat::registerTool();
})
