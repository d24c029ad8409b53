// The lookup tools offscreen: the host, dig and whois arguments over their edge cases, the
// command run's Stop, manual page text, and the Lookup, Whois and ASN panels in a real window
// (record types from a fixture list, most-recently-used server lists, enable rules, settings).
#include "../tools/ToolsTestEnv.h"
#include "ASNLookup.h"
#include "ASNLookupControls.h"
#include "ActionWindow.h"
#include "CommandRun.h"
#include "Constants.h"
#include "DNSLookup.h"
#include "DNSLookupControls.h"
#include "Defaults.h"
#include "Location.h"
#include "LookupToolsTest.h"
#include "ManPage.h"
#include "Whois.h"
#include "WhoisControls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace
{

TEST(LookupArgumentsTest, HostAndDigArguments)
{
    struct Case {
        bool verbose, typed, trace, useServer;
        const char *server;
        QString program;
        QStringList args;
    };
    const QString h = QStringLiteral("name.pl.test");
    const QList<Case> cases = {
        {false, false, false, false, "", HOST, {h}},
        // The trace ignores the verbose box but for "+short", and the server box entirely.
        {true, false, true, false, "", DIG, {"+trace", "-q", h}},
        {false, true, true, true, "127.0.0.1", DIG, {"+short", "+trace", "mx", "-q", h}},
        {false, true, false, true, "", HOST, {"-t", "mx", h}},
        {true, false, false, true, "127.0.0.1", HOST, {"-v", h, "127.0.0.1"}},
        {false, false, false, false, "127.0.0.1", HOST, {h}},
    };
    for (const Case &c : cases) {
        lookup_opts o;
        o.verbose = c.verbose;
        o.rr_type_specified = c.typed;
        o.trace = c.trace;
        o.use_server = c.useServer;
        o.server = QString::fromLatin1(c.server);
        o.rr_type = QStringLiteral("mx");
        const DNSLookup::Command cmd = DNSLookup::command(o, h);
        EXPECT_EQ(cmd.program, c.program) << c.args.join(' ').toStdString();
        EXPECT_EQ(cmd.args, c.args) << cmd.args.join(' ').toStdString();
    }
    EXPECT_EQ(CommandRun::commandLine(DIG, {"+short", "+trace", "mx", "-q", "NAME"}),
              QStringLiteral("/usr/bin/dig +short +trace mx -q NAME\n"));
}

TEST(WhoisArgumentsTest, ServerWordsAndServerOptions)
{
    struct Case {
        bool useServer;
        const char *server;
        QStringList words;
        const char *serverOptions;
        QStringList args;
    };
    const QString h = QStringLiteral("10.99.3.2");
    const QList<Case> cases = {
        // Server options are used only with a chosen server.
        {false, "whois.test", {"-r", "-B"}, "-T route", {"-r", "-B", "--", h}},
        {true, "whois.test", {}, "-T route", {"-h", "whois.test", "--", "-T route " + h}},
        {true, "whois.test", {"-r"}, "", {"-h", "whois.test", "-r", "--", h}},
        // Blanks at the ends of the server options are the user's.
        {true, "whois.test", {}, " -T route ", {"-h", "whois.test", "--", " -T route  " + h}},
        {true, "", {}, "", {"-h", "", "--", h}},
    };
    for (const Case &c : cases) {
        whois_opts o;
        o.use_server = c.useServer;
        o.server = QString::fromLatin1(c.server);
        o.other_args = c.words;
        o.server_options = QString::fromLatin1(c.serverOptions);
        EXPECT_EQ(Whois::arguments(o, h), c.args) << c.args.join('|').toStdString();
    }
    const QList<std::pair<QString, QString>> answers = {
        {QString(), QString()},
        {QStringLiteral(" \n\n \n"), QStringLiteral("\n\n")},
        {QStringLiteral("\n  route: x \n\n"), QStringLiteral("\nroute: x\n")},
    };
    for (const auto &[answer, shown] : answers) {
        EXPECT_EQ(Whois::formatAnswer(answer), shown) << answer;
    }
}

// Stop ends a command at once, leaves no child behind and drops what the command printed.
TEST(CommandRunTest, StopEndsTheChildAtOnce)
{
    lookuptest::Run run;
    const TraceContext ctx = run.context();
    std::atomic<bool> returned{false};
    std::thread t([&] {
        CommandRun::run(
            ctx, QStringLiteral("/bin/sleep"), {QStringLiteral("30")},
            [](const QString &out) { return QLatin1Char('\n') + out; },
            QStringLiteral("cancelled"));
        returned = true;
    });
    ASSERT_TRUE(toolstest::waitFor([] { return lookuptest::childrenRunning("sleep") == 1; }));
    run.stop();
    // Far inside the child's 30 s: only the Stop can have ended it.
    ASSERT_TRUE(toolstest::waitFor([&] { return returned.load(); }, 10000));
    t.join();
    EXPECT_EQ(run.output(), QStringLiteral("/bin/sleep 30\n\ncancelled"));
    EXPECT_TRUE(toolstest::waitFor([] { return lookuptest::childrenRunning("sleep") == 0; }, 2000));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(run.output(), QStringLiteral("/bin/sleep 30\n\ncancelled"));
}

TEST(CommandRunTest, OutputOnceAndProgramsThatCannotStart)
{
    lookuptest::Run run;
    const auto show = [](const QString &out) { return QLatin1Char('\n') + out; };
    CommandRun::run(run.context(), QStringLiteral("/bin/echo"), {QStringLiteral("-n"), "a b"},
                    show, QStringLiteral("cancelled"));
    EXPECT_EQ(run.output(), QStringLiteral("/bin/echo -n a b\n\na b"));
    // The run ends without Stop and shows why.
    CommandRun::run(run.context(), QStringLiteral("/nonexistent/prog"), {}, show,
                    QStringLiteral("cancelled"));
    EXPECT_TRUE(run.output().startsWith(QStringLiteral("/nonexistent/prog\n\n/nonexistent/prog: ")))
        << run.output();
}

TEST(ManPageTest, TerminalFormattingRemoved)
{
    const QList<std::pair<QString, QString>> cases = {
        {QStringLiteral("N\bNA\bAM\bME\bE"), QStringLiteral("NAME")},
        {QStringLiteral("_\bh_\bo_\bs_\bt"), QStringLiteral("host")},
        {QStringLiteral("\x1b[1mbold\x1b[0m plain"), QStringLiteral("bold plain")},
        {QStringLiteral("\bstart"), QStringLiteral("start")},
    };
    for (const auto &[raw, plain] : cases) {
        EXPECT_EQ(removeOverstrikes(raw), plain) << raw;
    }
    // Only plain command names reach man.
    EXPECT_EQ(manPageText(QStringLiteral("-Hcat")), QStringLiteral("No manual page for -Hcat.\n"));
    if (QFile::exists(QStringLiteral("/usr/share/man/man1/host.1.gz"))) {
        EXPECT_TRUE(manPageText(QStringLiteral("host")).contains(QStringLiteral("DNS lookup")));
        // Narrow, the formatter warns on standard error that it cannot adjust lines.
        qputenv("MANWIDTH", "20");
        const QString narrow = manPageText(QStringLiteral("host"));
        qunsetenv("MANWIDTH");
        EXPECT_TRUE(narrow.contains(QStringLiteral("DNS"))) << narrow.toStdString();
        EXPECT_FALSE(narrow.contains(QStringLiteral("cannot adjust"))) << narrow.toStdString();
    }
    // Standard error (the formatter's warnings, man's own complaint) is no part of the page.
    EXPECT_EQ(manPageText(QStringLiteral("nosuchpage9")),
              QStringLiteral("No manual page for nosuchpage9.\n"));
}

// ---- Panels in a real window

class PanelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_share.isValid());
        writeTypes("A\n\nAAAA   \nMX\n");
        qputenv("PATHLARK_SHARE_DIR", m_share.path().toLocal8Bit());
        Defaults &d = Defaults::shared();
        for (const char *key :
             {"DNS_Verbose", "DNS_RR_Specified", "DNS_Use_Server", "DNS_Trace", "DNS_RR_Type",
              "DNS_Servers", "WHOIS_Use_Server", "WHOIS_Other_Args", "WHOIS_Server_Options",
              "WHOIS_Servers", "ASN_Timeout", "ASN_query_type", "ACTION_Hosts"}) {
            d.remove(QString::fromLatin1(key));
        }
    }
    void TearDown() override { qunsetenv("PATHLARK_SHARE_DIR"); }
    void writeTypes(const char *text)
    {
        QFile f(m_share.path() + QStringLiteral("/dns-rr.txt"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    static void show(ActionWindow &w, ActionMenu::ActionType tool)
    {
        w.toolPopUp()->setCurrentIndex(ActionMenu::raw(tool));
        w.changeFunction(ActionMenu::raw(tool));
    }
    static QStringList itemsOf(const QComboBox *box)
    {
        QStringList l;
        for (int i = 0; i < box->count(); ++i) {
            l << box->itemText(i);
        }
        return l;
    }
    template <class T> static T *panel(ActionWindow &w, ActionMenu::ActionType tool)
    {
        return static_cast<T *>(w.panel(tool));
    }
    QTemporaryDir m_share;
};

TEST_F(PanelTest, RecordTypesFromTheListOnceEachTime)
{
    ActionWindow w;
    show(w, ActionType::ACT_DNSLOOKUP);
    auto *p = panel<DNSLookupControls>(w, ActionType::ACT_DNSLOOKUP);
    const QStringList expected = {"ANY", "SOA", "A", "AAAA", "MX"};
    EXPECT_EQ(itemsOf(p->m_rr_menu), expected);
    EXPECT_EQ(p->m_rr_menu->currentIndex(), 0); // no saved type: the first item
    show(w, ActionType::ACT_WHOIS);
    show(w, ActionType::ACT_DNSLOOKUP);
    EXPECT_EQ(itemsOf(p->m_rr_menu), expected);
    // An empty list leaves the pop-up as it was.
    writeTypes("\n  \n");
    show(w, ActionType::ACT_WHOIS);
    show(w, ActionType::ACT_DNSLOOKUP);
    EXPECT_EQ(itemsOf(p->m_rr_menu), expected);
}

// Both server lists: the confirmed server goes to the top, at most 128 are kept.
TEST_F(PanelTest, ServerListsMostRecentFirst)
{
    ActionWindow w;
    show(w, ActionType::ACT_DNSLOOKUP);
    auto *dns = panel<DNSLookupControls>(w, ActionType::ACT_DNSLOOKUP);
    show(w, ActionType::ACT_WHOIS);
    auto *whois = panel<WhoisControls>(w, ActionType::ACT_WHOIS);
    const QList<std::pair<QComboBox *, std::function<void()>>> lists = {
        {dns->m_servers, [dns] { dns->updateServerCombo(); }},
        {whois->m_whois_servers, [whois] { whois->updateServerCombo(); }},
    };
    for (const auto &[box, confirm] : lists) {
        box->clear();
        box->addItems({"s1", "s2", "s3", "s4"});
        box->setEditText(QStringLiteral("  s3 "));
        confirm();
        EXPECT_EQ(itemsOf(box), QStringList({"s3", "s1", "s2", "s4"}));
        box->clear();
        for (int i = 0; i < 128; ++i) {
            box->addItem(QStringLiteral("n%1").arg(i));
        }
        box->setEditText(QStringLiteral("new"));
        confirm();
        EXPECT_EQ(box->count(), 128);
        EXPECT_EQ(box->itemText(0), QStringLiteral("new"));
        EXPECT_EQ(box->itemText(127), QStringLiteral("n126"));
    }
    EXPECT_EQ(Defaults::shared().loadStringArray(QStringLiteral("DNS_Servers"))->value(0),
              QStringLiteral("new"));
    EXPECT_EQ(Defaults::shared().loadStringArray(QStringLiteral("WHOIS_Servers"))->size(), 128);
}

TEST_F(PanelTest, EnableRules)
{
    ActionWindow w;
    show(w, ActionType::ACT_DNSLOOKUP);
    auto *dns = panel<DNSLookupControls>(w, ActionType::ACT_DNSLOOKUP);
    for (const bool on : {false, true}) {
        dns->m_rr_specified->setChecked(on);
        dns->m_use_server->setChecked(on);
        EXPECT_EQ(dns->m_rr_label->isEnabled(), on);
        EXPECT_EQ(dns->m_rr_menu->isEnabled(), on);
        EXPECT_EQ(dns->m_servers->isEnabled(), on);
        EXPECT_EQ(dns->m_servers_label->isEnabled(), on);
        EXPECT_EQ(w.validateMenuItem(ActionWindow::TAG_EDIT_DNS), on);
        EXPECT_FALSE(w.validateMenuItem(ActionWindow::TAG_EDIT_WHOIS));
    }
    show(w, ActionType::ACT_WHOIS);
    auto *whois = panel<WhoisControls>(w, ActionType::ACT_WHOIS);
    for (const bool on : {true, false}) {
        whois->m_specify_server->click();
        EXPECT_EQ(whois->m_specify_server->isChecked(), on);
        for (QWidget *c : std::initializer_list<QWidget *>{
                 whois->m_whois_servers, whois->m_whois_servers_label, whois->m_server_opts,
                 whois->m_server_opts_label}) {
            EXPECT_EQ(c->isEnabled(), on) << c->objectName().toStdString();
        }
        EXPECT_EQ(w.validateMenuItem(ActionWindow::TAG_EDIT_WHOIS), on);
        // The box is saved at once.
        EXPECT_EQ(Defaults::shared().loadBool(QStringLiteral("WHOIS_Use_Server"), !on), on);
    }
}

// The panels' settings survive a tool switch and come into a new window; a run reads them.
TEST_F(PanelTest, SettingsKeptAcrossToolSwitchAndNewWindow)
{
    {
        ActionWindow w;
        show(w, ActionType::ACT_DNSLOOKUP);
        auto *dns = panel<DNSLookupControls>(w, ActionType::ACT_DNSLOOKUP);
        dns->m_verbose->setChecked(true);
        dns->m_rr_specified->setChecked(true);
        dns->m_rr_menu->setCurrentIndex(dns->m_rr_menu->findText(QStringLiteral("AAAA")));
        dns->m_servers->setEditText(QStringLiteral(" 127.0.0.1 "));
        dns->updateServerCombo();
        show(w, ActionType::ACT_WHOIS);
        auto *whois = panel<WhoisControls>(w, ActionType::ACT_WHOIS);
        whois->m_other_args->setText(QStringLiteral(" -r \t  -B "));
        whois->m_server_opts->setText(QStringLiteral(" -T route "));
        show(w, ActionType::ACT_ASNLOOKUP);
        auto *asn = panel<ASNLookupControls>(w, ActionType::ACT_ASNLOOKUP);
        asn->m_query_type->setCurrentIndex(asn->m_query_type->findText(QStringLiteral("Peers")));
        show(w, ActionType::ACT_DNSLOOKUP);
        w.close();
    }
    ActionWindow w;
    show(w, ActionType::ACT_DNSLOOKUP);
    auto *dns = panel<DNSLookupControls>(w, ActionType::ACT_DNSLOOKUP);
    EXPECT_TRUE(dns->m_verbose->isChecked());
    EXPECT_TRUE(dns->m_rr_specified->isChecked());
    EXPECT_EQ(dns->m_rr_menu->currentText(), QStringLiteral("AAAA"));
    DNSLookupControls::setupPrefsDNS(w);
    const auto lookup = w.options<lookup_opts>(lookup_opts_key);
    EXPECT_EQ(lookup->server, QStringLiteral("127.0.0.1"));
    EXPECT_EQ(lookup->rr_type, QStringLiteral("aaaa"));
    EXPECT_TRUE(lookup->verbose);

    show(w, ActionType::ACT_WHOIS);
    WhoisControls::setupPrefsWhois(w);
    const auto whois = w.options<whois_opts>(whois_opts_key);
    EXPECT_EQ(whois->other_args.value_or(QStringList()), QStringList({"-r", "-B"}));
    EXPECT_EQ(whois->server_options.value_or(QString()), QStringLiteral(" -T route "));

    show(w, ActionType::ACT_ASNLOOKUP);
    ASNLookupControls::setupPrefsASN(w);
    EXPECT_EQ(w.options<asn_opts>(asn_opts_key)->query_type, QStringLiteral("peers"));
    EXPECT_EQ(w.options<asn_opts>(asn_opts_key)->asn_timeout, 2000);
}

TEST_F(PanelTest, ASNKindTurnsTheHostEntryIntoANumberEntry)
{
    ActionWindow w;
    show(w, ActionType::ACT_ASNLOOKUP);
    auto *asn = panel<ASNLookupControls>(w, ActionType::ACT_ASNLOOKUP);
    EXPECT_EQ(asn->m_label->text(), asn->m_query_type->currentText()); // first start: the file's
    auto choose = [&](const char *kind) {
        asn->m_query_type->setCurrentIndex(asn->m_query_type->findText(QString::fromLatin1(kind)));
        asn->setQueryType();
    };
    struct Case {
        const char *entry;
        const char *kind;
        const char *label;
        const char *kept;
        const char *placeholder;
    };
    const QList<Case> cases = {
        {"v4.pl.test", "ASN", "ASN:", "", "Enter an AS number"},
        {"12345", "ASN", "ASN:", "12345", "Enter a name or IP address"},
        {"v4.pl.test", "Routes 6", "Host:", "v4.pl.test", "Enter a name or IP address"},
    };
    for (const Case &c : cases) {
        choose("Origin 4");
        w.hostEntry()->setEditText(QString::fromLatin1(c.entry));
        choose(c.kind);
        EXPECT_EQ(w.hostLabel()->text(), QString::fromLatin1(c.label)) << c.kind;
        EXPECT_EQ(w.hostEntry()->currentText(), QString::fromLatin1(c.kept)) << c.kind;
        EXPECT_EQ(w.hostEntry()->lineEdit()->placeholderText(), QString::fromLatin1(c.placeholder))
            << c.entry;
        EXPECT_EQ(asn->m_description->text(), asn->query_decriptions.value(c.kind));
    }
    // An outside request fills in its host, shows the panel (still on "ASN"), then the panel
    // takes the request's IP version: the host stays the request's.
    for (const auto &[version, kind] : QList<std::pair<QString, QString>>{
             {"6", "Origin 6"}, {"4", "Origin 4"}, {"", "Origin 4"}}) {
        choose("ASN");
        w.hostEntry()->setEditText(QStringLiteral("v4.pl.test"));
        w.setFunction();
        asn->applyExternal(version, {});
        EXPECT_EQ(asn->m_query_type->currentText(), kind) << version;
        EXPECT_EQ(w.hostLabel()->text(), QStringLiteral("Host:"));
        EXPECT_EQ(w.hostEntry()->currentText(), QStringLiteral("v4.pl.test"));
    }
}

TEST(ASNFormatTest, DescriptionColumns)
{
    asn_desc a{64500, "ZZ", "test", "2020-01-01", "PL-TEST"};
    asn_desc b{4200000000LL, "", "arin-long-name", "", "X"};
    EXPECT_EQ(ASNLookup::formatASNdescription({}), QString());
    EXPECT_EQ(ASNLookup::formatASNdescription({a, b}),
              QStringLiteral(" 64500 ZZ test       2020-01-01   PL-TEST\n"
                             "4200000000    arin-long-name              X\n"));
}

} // namespace

PATHLARK_TOOLS_TEST_MAIN({
    DNSLookup::registerTool();
    Whois::registerTool();
    ASNLookup::registerTool();
    Location::registerTool();
})
