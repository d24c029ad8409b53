// A test program: launches as the application does, starts one run through a window's own
// controls, waits until that run is under way and quits the application's own way (the quit on
// the GUI thread, the event loop's end, applicationWillTerminate, the exit's last step and
// main's return). Run in the quit laboratory (QuitLab.h), which gives the arguments. It prints:
// - "quitting at T" (T: the steady clock in ms) as the quit begins;
// - "phases: loop A ms, terminate B ms" (each since the quit: the event loop's end, then
//   applicationWillTerminate's), then "exit wait ended after C ms" once the exit's wait has
//   ended without its bound;
// - "destroyed at T" after the static destructors (an exit handler registered first).
// Its quit is bounded as the application's is (AppDelegate::kQuitBound); a quit cut short at the
// bound says "the quit still running" on standard error.
// Its arguments, the run: ping (127.0.0.1); ping-silent, traceroute, portscan or netscan HOST
// (a host that never answers, its /24 for netscan); tcpdump (on the loopback); flowmonitor
// INTERFACE (captured under a flood); dnsbench SILENT NAME... (the names, from the name server
// on 127.0.0.1 and from a server that never answers); bandwidth and map (their windows);
// mmdbrefresh (the location database's refresh from the settings, its download from a loopback
// server that never finishes sending); lookup-queued (a closure on the shared pool, as a tool's
// name lookup, that asks for a name and an address as the exit begins and waits for them);
// hostlookup NAME (the bandwidth window, and Qt's own lookup of NAME unanswered at the quit:
// for a name server that never answers).
#include "ActionWindow.h"
#include "AppDelegate.h"
#include "BandwidthWindow.h"
#include "CacheDNS.h"
#include "DNSServerPerf.h"
#include "ExitGate.h"
#include "FlowMonitor.h"
#include "NetScanControls.h"
#include "NetworkMonitor.h"
#include "NumberStepper.h"
#include "Preferences.h"
#include "PreferencesTracePing.h"
#include "QuitWatchdog.h"
#include "TcpdumpControls.h"
#include "WrapDispatchQueue.h"
#include "ui_FlowMonitor.h"

#include <QApplication>
#include <QComboBox>
#include <QHostInfo>
#include <QLineEdit>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace
{
using Ready = std::function<bool()>;

void say(const char *format, double ms)
{
    std::printf(format, ms);
    std::fflush(stdout);
}

double steadyMs()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void afterStatics()
{
    say("destroyed at %.1f\n", steadyMs());
}

ActionWindow *toolWindow()
{
    AppDelegate *d = AppDelegate::shared();
    return d->m_action_windows.isEmpty()
               ? nullptr
               : qobject_cast<ActionWindow *>(d->m_action_windows.first().data());
}

using Going = std::function<bool(const ActionWindow &)>;

bool outputShown(const ActionWindow &w)
{
    return !w.outputText().isEmpty();
}

Going outputShows(const QString &text)
{
    return [text](const ActionWindow &w) { return w.outputText().contains(text); };
}

// Starts `tool` on `host` in the launch's tool window, `set` having set its panel; ready once
// the run is past its name lookup and `going` holds.
Ready runTool(ActionMenu::ActionType tool, const QString &host, const Going &going = outputShown,
              const std::function<void(ActionWindow &)> &set = {})
{
    ActionWindow *w = toolWindow();
    if (w == nullptr)
        return {};
    w->toolPopUp()->setCurrentIndex(ActionMenu::raw(tool));
    w->changeFunction(ActionMenu::raw(tool));
    if (set)
        set(*w);
    w->hostEntry()->setEditText(host);
    w->performAction();
    return [w, going] { return w->runner().state() == ToolRunner::State::Running && going(*w); };
}

Ready monitorFlood(const QString &interface)
{
    auto *w = new FlowMonitor;
    w->setDefaults(QString(), false);
    w->show();
    for (int i = 2; i < w->form()->m_data_source->count(); ++i)
        if (w->form()->m_data_source->itemText(i).contains(interface))
            w->form()->m_data_source->setCurrentIndex(i);
    w->doMonitor();
    return [w, interface] {
        const auto capture = NetworkMonitor::shared().monitor(interface);
        return w->running() && capture && capture->running() &&
               w->engine().m_flowdb.stats().m_flows_created > 1000;
    };
}

Ready benchmarkDNS(const QString &silent, const QStringList &names)
{
    DNSServerPerf::showDNSServerPerf();
    DNSServerPerf *w = DNSServerPerf::shared();
    w->m_engine->m_servers = {{QStringLiteral("127.0.0.1"), QStringLiteral("lab")},
                              {silent, QStringLiteral("silent")}};
    w->m_engine->m_domains = names;
    w->measureServers();
    return [w] {
        const DNSPerfEngine::Results results = w->m_engine->snapshot().results;
        const auto lab = results.find(QStringLiteral("127.0.0.1"));
        return w->m_engine->running() && lab != results.end() &&
               std::any_of(lab->second.begin(), lab->second.end(), [](const auto &cell) {
                   return cell.second.elapsed != DNSPerfEngine::NORESULT;
               });
    };
}

// Qt runs its lookup on a thread of its own pool, which its teardown waits for.
Ready lookUpHost(const QString &name)
{
    AppDelegate::shared()->openBandwidth();
    const QPointer<QWidget> w = BandwidthWindow::current();
    auto answered = std::make_shared<bool>(false);
    QHostInfo::lookupHost(name, qApp, [answered](const QHostInfo &) { *answered = true; });
    return [w, answered] { return !w.isNull() && w->isVisible() && !*answered; };
}

// The settings' "update now" of the location database, from a server on loopback that sends a
// response's head and a first part of its body and then nothing; ready once that part is sent.
Ready refreshLocationDatabase()
{
    auto *server = new QTcpServer(qApp);
    if (!server->listen(QHostAddress::LocalHost))
        return {};
    auto sent = std::make_shared<bool>(false);
    QObject::connect(server, &QTcpServer::newConnection, server, [server, sent] {
        while (QTcpSocket *c = server->nextPendingConnection()) {
            QObject::connect(c, &QTcpSocket::bytesWritten, c, [sent] { *sent = true; });
            c->write("HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n" +
                     QByteArray(65536, 'm'));
        }
    });
    PreferencesTracePing *pane = Preferences::shared().prefsTracePing;
    pane->m_mmdb_url->setText(QStringLiteral("http://127.0.0.1:%1/db").arg(server->serverPort()));
    pane->m_refresh_mmdb->click();
    return [sent] { return *sent; };
}

// A closure on the shared pool, as a tool's side closure for a name: it holds the exit's wait
// while it runs, and asks as the exit begins, so that its lookups' closures never start.
Ready lookUpAsTheExitBegins()
{
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    WrapDispatchQueue(QStringLiteral("quitprog.resolve")).async([waiting] {
        std::mutex m;
        std::condition_variable_any exitBegun;
        std::unique_lock<std::mutex> lock(m);
        *waiting = true;
        exitBegun.wait(lock, ExitGate::closingToken(), [] { return false; });
        nadr found{};
        (void)CacheDNS::shared().lookupName(QStringLiteral("late.quit.test"), AF_INET, 8000, found);
        nadr peer{};
        (void)string_to_address("10.99.241.99", &peer);
        (void)getHostByAddress(peer, 8000, false);
    });
    return [waiting] { return waiting->load(); };
}

Ready showWindow(QWidget *w)
{
    if (w == nullptr)
        return {};
    return [w] { return w->isVisible(); };
}

Ready start(const QString &mode, const QStringList &args)
{
    using Tool = ActionMenu::ActionType;
    const QString target = args.value(0);
    if (mode == QLatin1String("ping"))
        return runTool(Tool::ACT_PING, QStringLiteral("127.0.0.1"),
                       outputShows(QStringLiteral("bytes from")));
    if (target.isEmpty() &&
        (mode == QLatin1String("ping-silent") || mode == QLatin1String("traceroute") ||
         mode == QLatin1String("portscan") || mode == QLatin1String("netscan") ||
         mode == QLatin1String("flowmonitor") || mode == QLatin1String("dnsbench")))
        return {};
    if (mode == QLatin1String("ping-silent"))
        return runTool(Tool::ACT_PING, target);
    if (mode == QLatin1String("traceroute"))
        return runTool(Tool::ACT_TRACE, target);
    if (mode == QLatin1String("portscan"))
        // It writes at its end; its header says what it does meanwhile.
        return runTool(Tool::ACT_PORTSCAN, target, [](const ActionWindow &w) {
            const QString header = w.headerStatus()->text();
            return header.contains(QStringLiteral("Scanning")) ||
                   header.contains(QStringLiteral("Waiting for"));
        });
    if (mode == QLatin1String("netscan"))
        return runTool(Tool::ACT_NETSCAN, target, outputShown, [](ActionWindow &w) {
            static_cast<NetScanControls *>(w.shownPanel())->m_prefix_len->setIntegerValue(24);
        });
    if (mode == QLatin1String("tcpdump"))
        return runTool(Tool::ACT_TCPDUMP, {}, outputShows(QStringLiteral("listening on")),
                       [](ActionWindow &w) {
                           static_cast<TcpdumpControls *>(w.shownPanel())
                               ->m_tcpdump_options->setText(QStringLiteral("-i lo -n"));
                       });
    if (mode == QLatin1String("flowmonitor"))
        return monitorFlood(target);
    if (mode == QLatin1String("dnsbench"))
        return benchmarkDNS(target, args.mid(1));
    if (mode == QLatin1String("bandwidth")) {
        AppDelegate::shared()->openBandwidth();
        return showWindow(BandwidthWindow::current());
    }
    if (mode == QLatin1String("hostlookup") && !target.isEmpty())
        return lookUpHost(target);
    if (mode == QLatin1String("mmdbrefresh"))
        return refreshLocationDatabase();
    if (mode == QLatin1String("lookup-queued"))
        return lookUpAsTheExitBegins();
    if (mode == QLatin1String("map"))
        return showWindow(
            AppDelegate::shared()->showRegisteredWindow(QStringLiteral("MAP_WindowVisible")));
    return {};
}
} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    std::atexit(afterStatics);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Pathlark"));
    AppDelegate::installFeatures();
    AppDelegate delegate;
    delegate.applicationDidFinishLaunching();

    QStringList args;
    for (int i = 2; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const Ready ready = start(QString::fromLatin1(argv[1]), args);
    if (!ready)
        return 2;
    double quitAt = 0;
    QTimer poll;
    const auto launched = std::chrono::steady_clock::now();
    poll.callOnTimeout([&] {
        if (ready()) {
            poll.stop();
            quitAt = steadyMs();
            say("quitting at %.1f\n", quitAt);
            AppDelegate::quitApplication();
        } else if (std::chrono::steady_clock::now() - launched > std::chrono::minutes(1)) {
            std::printf("the run never got under way\n");
            if (ActionWindow *w = toolWindow())
                std::printf("state %d, header \"%s\", output \"%s\"\n", int(w->runner().state()),
                            qPrintable(w->headerStatus()->text()), qPrintable(w->outputText()));
            std::fflush(stdout);
            std::_Exit(3);
        }
    });
    poll.start(20);
    QuitWatchdog::enable(AppDelegate::kQuitWatchdog);
    QApplication::exec();
    const double loopEnded = steadyMs();
    delegate.applicationWillTerminate();
    const double terminated = steadyMs();
    std::printf("phases: loop %.1f ms, terminate %.1f ms\n", loopEnded - quitAt,
                terminated - quitAt);
    std::fflush(stdout);
    AppDelegate::finishWorkBeforeExit();
    say("exit wait ended after %.1f ms\n", steadyMs() - quitAt);
    return 0;
}
