// The Lookup, Whois and ASN tools through a real tool window (offscreen), the whole test process
// inside the DNS laboratory's namespace: dnsmasq answers pl.test and the IP-to-AS zone, an nsd
// is the root server for dig's trace, a silent server never answers, and the routing-registry
// and whois answers come from a whois server on the namespace's loopback.
#include "../tools/ToolsTestEnv.h"
#include "LookupToolsTest.h"
#include "ASNLookup.h"
#include "ASNLookupControls.h"
#include "ActionArgs.h"
#include "ActionWindow.h"
#include "Bus.h"
#include "CacheASN.h"
#include "DNSLookup.h"
#include "DNSLookupControls.h"
#include "Defaults.h"
#include "NumberStepper.h"
#include "Whois.h"
#include "WhoisControls.h"
#include "childtest.h"
#include "dns_lab.h"
#include "lookup_lab.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>

using namespace std::chrono_literals;

namespace
{

constexpr const char *CHILD_ENV = "PATHLARK_LOOKUPTOOLS_CHILD";

DnsLab &rootLab()
{
    static DnsLab lab(true);
    return lab;
}

#define IN_LAB()                                                                                   \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        testnet::runCurrentTestIn(rootLab().ns(), CHILD_ENV);                                      \
        return;                                                                                    \
    }

using lookuptest::childrenRunning;

struct ToolWindow {
    ActionWindow w;

    explicit ToolWindow(ActionMenu::ActionType tool)
    {
        Defaults::shared().saveBool(QStringLiteral("PREFS_ShowTimestamp"), false);
        Defaults::shared().saveString(ASN_ZONE_KEY, QStringLiteral("asn.pl.test"));
        Defaults::shared().saveString(ASN_WHOIS_KEY, QStringLiteral("127.0.0.1"));
        CacheASN::shared().clear();
        w.show();
        w.toolPopUp()->setCurrentIndex(ActionMenu::raw(tool));
        w.changeFunction(ActionMenu::raw(tool));
    }
    template <class T> T *panel(ActionMenu::ActionType tool)
    {
        return static_cast<T *>(w.panel(tool));
    }
    bool idle() { return !w.isBusy(); }
    QString run(const QString &host)
    {
        w.hostEntry()->setEditText(host);
        w.performAction();
        EXPECT_TRUE(toolstest::waitFor([&] { return idle(); }, 30000)) << out();
        return out();
    }
    QString out() const { return w.outputText(); }
    // The output without the closing elapsed-time line.
    QString body() const
    {
        const QString o = out();
        const qsizetype at = o.lastIndexOf(QStringLiteral("\nElapsed (sec): "));
        return at < 0 ? o : o.left(at);
    }
};

TEST(LookupWindowTest, HostLookupAndMailExchanger)
{
    IN_LAB();
    ToolWindow t(ActionMenu::ActionType::ACT_DNSLOOKUP);
    auto *p = t.panel<DNSLookupControls>(ActionMenu::ActionType::ACT_DNSLOOKUP);
    t.run(QStringLiteral("v4.pl.test"));
    EXPECT_EQ(t.body(), QStringLiteral("/usr/bin/host v4.pl.test\n\nv4.pl.test has address "
                                       "10.99.53.10\n"));

    p->m_rr_specified->setChecked(true);
    p->m_rr_menu->setCurrentIndex(p->m_rr_menu->findText(QStringLiteral("MX")));
    p->m_use_server->setChecked(true);
    p->m_servers->setEditText(QStringLiteral("127.0.0.1"));
    const QString out = t.run(QStringLiteral("mx.pl.test"));
    EXPECT_TRUE(out.startsWith(QStringLiteral("/usr/bin/host -t mx mx.pl.test 127.0.0.1\n\n")))
        << out;
    EXPECT_TRUE(out.contains(QStringLiteral("mx.pl.test mail is handled by 10 mail.pl.test.")))
        << out;
}

// A server typed in the field (not picked from its list, not confirmed with Return) is the one
// every later lookup uses, in this window and the next.
TEST(LookupWindowTest, ATypedServerIsKeptForTheNextLookups)
{
    IN_LAB();
    const QString typed = QString::fromLatin1(DnsLab::SMALL4);
    {
        ToolWindow t(ActionMenu::ActionType::ACT_DNSLOOKUP);
        auto *p = t.panel<DNSLookupControls>(ActionMenu::ActionType::ACT_DNSLOOKUP);
        p->m_use_server->setChecked(true);
        ASSERT_EQ(p->m_servers->findText(typed), -1);
        p->m_servers->setEditText(typed);
        for (int run = 0; run < 2; ++run) {
            const QString out = t.run(QStringLiteral("v4.pl.test"));
            EXPECT_TRUE(out.startsWith(QStringLiteral("/usr/bin/host v4.pl.test ") + typed +
                                       QStringLiteral("\n\n")))
                << run << out;
            EXPECT_TRUE(out.contains(QStringLiteral("v4.pl.test has address 10.99.53.10")))
                << run << out;
            EXPECT_EQ(p->m_servers->currentText(), typed) << run;
            EXPECT_EQ(p->m_servers->findText(typed), 0) << run;
        }
    }
    ToolWindow again(ActionMenu::ActionType::ACT_DNSLOOKUP);
    auto *p = again.panel<DNSLookupControls>(ActionMenu::ActionType::ACT_DNSLOOKUP);
    EXPECT_EQ(p->m_servers->currentText(), typed);
    EXPECT_TRUE(again.run(QStringLiteral("v4.pl.test"))
                    .startsWith(QStringLiteral("/usr/bin/host v4.pl.test ") + typed));
}

// The silent server never answers: Stop ends the run at once and leaves no child behind.
TEST(LookupWindowTest, StopEndsAnUnansweredLookup)
{
    IN_LAB();
    ToolWindow t(ActionMenu::ActionType::ACT_DNSLOOKUP);
    auto *p = t.panel<DNSLookupControls>(ActionMenu::ActionType::ACT_DNSLOOKUP);
    p->m_use_server->setChecked(true);
    p->m_servers->setEditText(QString::fromLatin1(DnsLab::SILENT4));
    t.w.hostEntry()->setEditText(QStringLiteral("v4.pl.test"));
    t.w.performAction();
    ASSERT_TRUE(toolstest::waitFor([&] { return childrenRunning(QStringLiteral("host")) == 1; }))
        << t.out();
    QTest::qWait(200);
    const auto pressed = std::chrono::steady_clock::now();
    t.w.performAction(); // Stop
    ASSERT_TRUE(toolstest::waitFor(
        [&] { return t.out().contains(QStringLiteral("'Lookup' cancelled by user")); }, 20000));
    // The run itself ends within a few milliseconds of the flag (the command run's own test);
    // here the window's side of Stop (the panel's settings written) comes on top, which a
    // loaded machine running a sanitizer build makes slow: the bound is far below host's own
    // wait for the silent server and far above that.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 3s);
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }));
    EXPECT_TRUE(t.body().startsWith(
        QStringLiteral("/usr/bin/host v4.pl.test 127.0.0.2\n\n'Lookup' cancelled by user")))
        << t.out();
    EXPECT_TRUE(toolstest::waitFor([] { return childrenRunning(QStringLiteral("host")) == 0; },
                                   1000));
}

// dig follows the delegation from the lab's own root server down to the dnsmasq: the short form
// shows the answers, the verbose one the referral too.
TEST(LookupWindowTest, TraceFromTheRoot)
{
    IN_LAB();
    ToolWindow t(ActionMenu::ActionType::ACT_DNSLOOKUP);
    auto *p = t.panel<DNSLookupControls>(ActionMenu::ActionType::ACT_DNSLOOKUP);
    p->m_trace->setChecked(true);
    QString out = t.run(QStringLiteral("v4.pl.test"));
    EXPECT_TRUE(out.startsWith(QStringLiteral("/usr/bin/dig +short +trace -q v4.pl.test\n\n")))
        << out;
    EXPECT_TRUE(out.contains(QStringLiteral("NS ns.root.test. from server"))) << out;
    EXPECT_TRUE(out.contains(QRegularExpression(QStringLiteral("\nA 10\\.99\\.53\\.10 from server"))))
        << out;

    p->m_verbose->setChecked(true);
    out = t.run(QStringLiteral("v4.pl.test"));
    EXPECT_TRUE(out.startsWith(QStringLiteral("/usr/bin/dig +trace -q v4.pl.test\n\n"))) << out;
    EXPECT_TRUE(out.contains(QRegularExpression(
        QStringLiteral("\npl\\.test\\.\\s+3600\\s+IN\\s+NS\\s+ns\\.pl\\.test\\.\n"))))
        << out;
    EXPECT_TRUE(out.contains(QRegularExpression(
        QStringLiteral("\nv4\\.pl\\.test\\.\\s+\\d+\\s+IN\\s+A\\s+10\\.99\\.53\\.10\n"))))
        << out;
}

// Texts that a program would read as options never reach one, typed or asked for by another
// window.
TEST(LookupWindowTest, OptionLikeTextsRunNothing)
{
    IN_LAB();
    ToolWindow t(ActionMenu::ActionType::ACT_DNSLOOKUP);
    t.run(QStringLiteral("-f/etc/passwd"));
    EXPECT_TRUE(t.out().startsWith(QStringLiteral("Refused host \"-f\""))) << t.out();
    EXPECT_FALSE(t.out().contains(QStringLiteral("/usr/bin/host"))) << t.out();

    // The request's host in the field shows it was taken (the field holds another before).
    t.w.hostEntry()->setEditText(QStringLiteral("v4.pl.test"));
    Broadcast(ACTION_KEY,
              ActionArgs(ActionMenu::ActionType::ACT_DNSLOOKUP, QStringLiteral("-f/etc/passwd"),
                         QStringLiteral("4")),
              false);
    ASSERT_TRUE(toolstest::waitFor([&] {
        return t.w.hostEntry()->currentText() == QStringLiteral("-f/etc/passwd") && t.idle();
    }));
    EXPECT_TRUE(t.out().startsWith(QStringLiteral("Refused host"))) << t.out();
    EXPECT_FALSE(t.out().contains(QStringLiteral("/usr/bin/host"))) << t.out();

    auto *p = t.panel<DNSLookupControls>(ActionMenu::ActionType::ACT_DNSLOOKUP);
    p->m_use_server->setChecked(true);
    p->m_servers->setEditText(QStringLiteral("-f/etc/passwd"));
    const QString out = t.run(QStringLiteral("v4.pl.test"));
    EXPECT_TRUE(out.startsWith(QStringLiteral("Refused server \"-f/etc/passwd\""))) << out;
    EXPECT_FALSE(out.contains(QStringLiteral("/usr/bin/host"))) << out;
}

TEST(WhoisWindowTest, ServerOptionsAndAnswers)
{
    IN_LAB();
    lookuplab::WhoisServer server({{"-T route 10.99.3.2", "route: 10.99.3.0/24\norigin: AS64500\n"},
                                   {"blank.pl.test", " \n \n\n"},
                                   {"empty.pl.test", ""}});
    ToolWindow t(ActionMenu::ActionType::ACT_WHOIS);
    auto *p = t.panel<WhoisControls>(ActionMenu::ActionType::ACT_WHOIS);
    p->m_specify_server->setChecked(true);
    p->m_whois_servers->setEditText(QStringLiteral("127.0.0.1"));
    p->updateServerCombo(); // as Enter in the box does
    p->m_server_opts->setText(QStringLiteral("-T route"));
    t.run(QStringLiteral("10.99.3.2"));
    EXPECT_EQ(t.body(), QStringLiteral("/usr/bin/whois -h 127.0.0.1 -- -T route 10.99.3.2\n\n"
                                       "route: 10.99.3.0/24\norigin: AS64500\n"));

    p->m_server_opts->clear();
    t.run(QStringLiteral("blank.pl.test"));
    EXPECT_EQ(t.body(), QStringLiteral("/usr/bin/whois -h 127.0.0.1 -- blank.pl.test\n\n\n"));
    t.run(QStringLiteral("empty.pl.test"));
    EXPECT_EQ(t.body(), QStringLiteral("/usr/bin/whois -h 127.0.0.1 -- empty.pl.test\n"));
}

// ---- AS lookups

struct AsnCase {
    const char *kind;
    const char *host;
    const char *expected;
};

TEST(ASNWindowTest, QueryKindsPrintTheirTexts)
{
    IN_LAB();
    lookuplab::WhoisServer registry(std::map<std::string, std::string>{
        {"!gas64500", "A30\n10.99.53.0/24 10.99.0.0/16 10.99.53.0/24\nC\n"}});
    const QString desc64500 =
        QStringLiteral(" 64500 ZZ test       2020-01-01   PL-TEST - Pathlark test network\n");
    auto record = [](const char *prefix, const char *date, const char *asns) {
        return QStringLiteral("\n  BGP Prefix: %1\n     Country: ZZ\n    Registry: test\n"
                              "   Allocated: %2\nAS Number(s): %3\n\nASN Description\n")
            .arg(QLatin1String(prefix), QLatin1String(date), QLatin1String(asns));
    };
    // Each kind: the heading, then its parts in any order (the records come in the DNS
    // answer's order).
    const QList<std::pair<QString, QStringList>> cases = {
        {QStringLiteral("Origin 4"),
         {QStringLiteral("ASN data (Origin IPv4) for v4.pl.test (10.99.53.10)\n"),
          // 64501's answer names another AS and 64502 has none: both are left out.
          record("10.0.0.0/8", "2019-01-01", "64501 64502 "),
          record("10.99.53.0/24", "2020-01-01", "64500 ") + desc64500,
          record("10.99.0.0/16", "2020-01-01", "64503 ")}},
        {QStringLiteral("Peers"),
         {QStringLiteral("ASN data (Peers IPv4) for v4.pl.test (10.99.53.10)\n"),
          record("10.99.53.0/24", "2020-01-01", "64501 64502 ")}},
        {QStringLiteral("ASN"), {desc64500}},
        {QStringLiteral("Routes"),
         {QStringLiteral("ASN Description:") + desc64500 +
          QStringLiteral("\n2 Routes originating from ASN 64500 (v4.pl.test)\n"
                         "10.99.0.0/16\n10.99.53.0/24\n")}},
    };
    for (const auto &[kind, parts] : cases) {
        ToolWindow t(ActionMenu::ActionType::ACT_ASNLOOKUP);
        auto *p = t.panel<ASNLookupControls>(ActionMenu::ActionType::ACT_ASNLOOKUP);
        // Every lookup here is answered: the longest time-out leaves a loaded machine its time.
        p->m_timeout->setIntegerValue(10000);
        p->m_query_type->setCurrentIndex(p->m_query_type->findText(kind));
        p->updateDescription();
        t.run(kind == QLatin1String("ASN") ? QStringLiteral("64500") : QStringLiteral("v4.pl.test"));
        const QString body = t.body();
        EXPECT_TRUE(body.startsWith(parts.first())) << kind << body;
        qsizetype total = 0;
        for (const QString &part : parts) {
            EXPECT_TRUE(body.contains(part)) << kind << body << part;
            total += part.size();
        }
        EXPECT_EQ(body.size(), total) << kind << body;
        EXPECT_EQ(t.w.sheet(), nullptr) << kind;
    }
}

TEST(ASNWindowTest, FailuresShowTheirSheetOrText)
{
    IN_LAB();
    lookuplab::WhoisServer registry(std::map<std::string, std::string>{}); // "D": no routes for any AS
    ToolWindow t(ActionMenu::ActionType::ACT_ASNLOOKUP);
    auto *p = t.panel<ASNLookupControls>(ActionMenu::ActionType::ACT_ASNLOOKUP);
    p->m_timeout->setIntegerValue(10000);
    auto choose = [&](const char *kind) {
        p->m_query_type->setCurrentIndex(p->m_query_type->findText(QString::fromLatin1(kind)));
        p->updateDescription();
    };

    choose("Routes");
    t.run(QStringLiteral("v4.pl.test"));
    EXPECT_TRUE(t.body().endsWith(QStringLiteral("No routes found for ASN: 64500"))) << t.out();

    const QList<std::pair<QString, QString>> sheets = {
        {QStringLiteral("abc"), QStringLiteral("\"An integer is required\"")},
        {QStringLiteral("99999999999999999999"), QStringLiteral("\"AS number out of range\"")},
        {QStringLiteral("64999"), QStringLiteral("\"asn lookup failed.\"")},
    };
    for (const auto &[text, message] : sheets) {
        choose("ASN");
        t.w.hostEntry()->setEditText(text);
        t.w.performAction();
        ASSERT_TRUE(toolstest::waitFor([&] { return t.w.sheet() != nullptr && t.idle(); }))
            << text;
        EXPECT_EQ(t.w.sheet()->text(), QStringLiteral("ASN error"));
        EXPECT_EQ(t.w.sheet()->informativeText(),
                  QStringLiteral("ASN error has been encountered\n\n") + message);
        EXPECT_FALSE(t.out().contains(QStringLiteral("ZZ"))) << t.out();
        t.w.sheet()->done(0);
        QTest::qWait(20);
    }
}

// Stop while the routing registry keeps the connection open without answering: the run ends at
// once and nothing is written afterwards.
TEST(ASNWindowTest, StopEndsALookupInFlight)
{
    IN_LAB();
    const int mute = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(43);
    inet_pton(AF_INET, "127.0.0.6", &sin.sin_addr);
    ASSERT_EQ(bind(mute, reinterpret_cast<sockaddr *>(&sin), sizeof sin), 0);
    ASSERT_EQ(listen(mute, 4), 0);

    ToolWindow t(ActionMenu::ActionType::ACT_ASNLOOKUP);
    Defaults::shared().saveString(ASN_WHOIS_KEY, QStringLiteral("127.0.0.6"));
    auto *p = t.panel<ASNLookupControls>(ActionMenu::ActionType::ACT_ASNLOOKUP);
    p->m_query_type->setCurrentIndex(p->m_query_type->findText(QStringLiteral("Routes")));
    p->updateDescription();
    p->m_timeout->setIntegerValue(10000);
    t.w.hostEntry()->setEditText(QStringLiteral("v4.pl.test"));
    t.w.performAction();
    ASSERT_TRUE(toolstest::waitFor([&] { return childrenRunning(QStringLiteral("whois")) == 1; }))
        << t.out();
    const auto pressed = std::chrono::steady_clock::now();
    t.w.performAction(); // Stop
    ASSERT_TRUE(toolstest::waitFor([&] { return t.idle(); }, 20000));
    // About 150 ms; the bound is far below the lookup's 10 s time-out and leaves room for the
    // window's side of Stop on a loaded sanitizer build.
    EXPECT_LT(std::chrono::steady_clock::now() - pressed, 3s);
    const QString stopped = t.out();
    EXPECT_TRUE(stopped.startsWith(QStringLiteral("ASN Description: 64500 "))) << stopped;
    QTest::qWait(300);
    EXPECT_EQ(t.out(), stopped);
    close(mute);
}

} // namespace

PATHLARK_TOOLS_CHILD_TEST_MAIN(testnet::inChild(CHILD_ENV), {
    DNSLookup::registerTool();
    Whois::registerTool();
    ASNLookup::registerTool();
})
