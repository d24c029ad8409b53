// The system tools under load, in a namespace of the benchmark's own with a veth pair:
// - a Neighbours pass (names off) over 1,000 permanent IPv4 entries, beside neighbours.sh run
//   alone (goal: the pass within 1.5 times the script);
// - a tcpdump capture through a tool window and the real helper while about 20,000 UDP
//   datagrams a second leave the link for PATHLARK_FLOOD_SECONDS (30 by default): the GUI
//   thread's longest stall (a 2-second flush; goal under 50 ms), the resident memory, and
//   whether the last line shown is tcpdump's last (the flood's final datagram is 999 bytes).
// The benchmark re-runs itself inside the namespace.
#include "ActionWindow.h"
#include "Defaults.h"
#include "Execute.h"
#include "HelperProcess.h"
#include "LookupToolsTest.h"
#include "Neighbours.h"
#include "Path.h"
#include "PathlarkHelper.h"
#include "Tcpdump.h"
#include "TcpdumpControls.h"
#include "Timeval.h"
#include "testnet.h"

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace
{

const char *const CHILD_ENV = "PATHLARK_SYSTOOLS_BENCH_CHILD";

void BM_NeighboursPass(benchmark::State &state)
{
    neighbours_opts opts;
    opts.show_names = false;
    opts.script = Path::script(QStringLiteral("neighbours.sh")).value_or(QString());
    for (auto _ : state) {
        lookuptest::Run run;
        Neighbours::RunNeighbours(run.context(), opts, [](const QString &) {});
        if (run.output().count(QLatin1Char('\n')) < 1000) {
            state.SkipWithError("incomplete listing");
        }
    }
}
BENCHMARK(BM_NeighboursPass)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_NeighboursScriptAlone(benchmark::State &state)
{
    const QString script = Path::script(QStringLiteral("neighbours.sh")).value_or(QString());
    for (auto _ : state) {
        benchmark::DoNotOptimize(Execute(script, {QStringLiteral("-4"), QStringLiteral("-6")}));
    }
}
BENCHMARK(BM_NeighboursScriptAlone)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

long residentKb(const char *field)
{
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray &line : f.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(int(strlen(field))).trimmed().split(' ').first().toLong();
        }
    }
    return -1;
}

void tcpdumpFlood()
{
    const int seconds = std::max(1, atoi(getenv("PATHLARK_FLOOD_SECONDS") ? getenv("PATHLARK_FLOOD_SECONDS") : "30"));
    helpertest::HelperProcess helper("");
    PathlarkHelper::shared().start(QString::fromStdString(helper.socket()));
    ActionWindow w;
    w.show();
    w.toolPopUp()->setCurrentIndex(ActionMenu::raw(ActionMenu::ActionType::ACT_TCPDUMP));
    w.changeFunction(ActionMenu::raw(ActionMenu::ActionType::ACT_TCPDUMP));
    static_cast<TcpdumpControls *>(w.shownPanel())
        ->m_tcpdump_options->setText(QStringLiteral("-i sysa0 -n udp"));

    // The GUI thread's stalls, seen by a 1 ms timer.
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0, longest = 0;
    QList<qint64> stalls;
    QTimer tick;
    tick.setInterval(1);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last != 0) {
            if (now - last > 10000000) {
                stalls << (now - last);
            }
            longest = std::max(longest, now - last);
        }
        last = now;
    });
    const long rssBefore = residentKb("VmRSS:");
    w.performAction();
    QTest::qWait(1500);

    std::atomic<bool> done{false};
    std::atomic<long> sent{0};
    std::thread flood([&] {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(9);
        inet_pton(AF_INET, "10.99.123.5", &to.sin_addr);
        char payload[999] = {};
        const Timeval start;
        for (long i = 0; start.elapsed() < int64_t(seconds) * 1000000; ++i) {
            // 20 datagrams every millisecond.
            while (i / 20 > start.elapsed() / 1000) {
                usleep(200);
            }
            sendto(fd, payload, 32, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            sent++;
        }
        usleep(200000);
        sendto(fd, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        close(fd);
        done = true;
    });
    last = 0;
    tick.start();
    while (!done) {
        QTest::qWait(50);
    }
    flood.join();
    const long rssPeak = residentKb("VmRSS:");
    QTest::qWait(2500); // the last line reaches a flush
    tick.stop();
    w.doCancelled();
    QElapsedTimer waitIdle;
    waitIdle.start();
    while (w.isBusy() && waitIdle.elapsed() < 10000) {
        QTest::qWait(20);
    }
    const QString out = w.outputText();
    const qsizetype cancel = out.lastIndexOf(QStringLiteral("\n'tcpdump' cancelled by user"));
    const QString before = out.left(cancel).trimmed();
    const QString lastLine = before.mid(before.lastIndexOf(QLatin1Char('\n')) + 1);
    std::sort(stalls.begin(), stalls.end());
    printf("tcpdump flood: %ld datagrams in %d s; GUI stalls over 10 ms: %lld, longest %.1f ms, "
           "median of those %.1f ms; RSS before %ld kB, at the end of the flood %ld kB, after "
           "the run %ld kB; output lines %lld; last line is the final datagram: %s\n",
           sent.load(), seconds, (long long)stalls.size(), double(longest) / 1e6,
           stalls.isEmpty() ? 0.0 : double(stalls[stalls.size() / 2]) / 1e6, rssBefore, rssPeak,
           residentKb("VmRSS:"), (long long)out.count(QLatin1Char('\n')),
           lastLine.contains(QStringLiteral("length 999")) ? "yes" : qPrintable(lastLine));
    PathlarkHelper::shared().shutdown();
}

} // namespace

int main(int argc, char **argv)
{
    if (getenv(CHILD_ENV) == nullptr) {
        try {
            testnet::ScopedNetns ns("sysbench");
            ns.ip("link add sysa0 type veth peer name sysb0");
            ns.ip("link set sysa0 up");
            ns.ip("link set sysb0 up");
            ns.ip("addr add 10.99.123.1/24 dev sysa0");
            ns.ip("neigh add 10.99.123.5 lladdr 0a:00:00:00:00:05 dev sysa0 nud permanent");
            QTemporaryDir dir;
            QFile batch(dir.path() + QStringLiteral("/neigh"));
            batch.open(QIODevice::WriteOnly);
            for (int i = 0; i < 1000; ++i) {
                batch.write(QStringLiteral("neigh add 10.99.%1.%2 lladdr 0a:00:00:00:%3:%4 dev "
                                           "sysa0 nud permanent\n")
                                .arg(200 + i / 250)
                                .arg(1 + i % 250)
                                .arg(i / 256, 2, 16, QLatin1Char('0'))
                                .arg(i % 256, 2, 16, QLatin1Char('0'))
                                .toUtf8());
            }
            batch.close();
            testnet::run("ip -n " + ns.name() + " -batch " + batch.fileName().toStdString());
            char self[4096] = {};
            if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
                return 1;
            }
            std::string cmd = std::string(CHILD_ENV) + "=1 ip netns exec " + ns.name() + " '" +
                              self + "'";
            for (int i = 1; i < argc; ++i) {
                cmd += " '" + std::string(argv[i]) + "'";
            }
            return std::system(cmd.c_str()) == 0 ? 0 : 1;
        } catch (const std::exception &e) {
            fprintf(stderr, "bench_systools: %s (run as root)\n", e.what());
            return 1;
        }
    }
    QTemporaryDir home;
    for (const char *var : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
        setenv(var, home.path().toLocal8Bit().constData(), 1);
    }
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    Tcpdump::registerTool();
    Defaults::shared().saveBool(QStringLiteral("PREFS_ShowTimestamp"), false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    tcpdumpFlood();
    return 0;
}
