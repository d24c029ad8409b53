// Output writes of the tool window, offscreen: appending 5,000 lines to a 12,000-line output
// (which trims it to its last 10,000 lines) and replacing the output with a 12,600-line text.
// The goal for either is under one frame (16 ms).
#include "ActionWindow.h"
#include "Defaults.h"

#include <QApplication>
#include <QDir>
#include <QPlainTextEdit>

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace
{

QString makeLines(int from, int count)
{
    QString s;
    s.reserve(count * 64);
    for (int i = from; i < from + count; ++i) {
        s += QStringLiteral("%1  10.99.%2.%3  host-%1.example.test  12.345 ms  13.456 ms\n")
                 .arg(i)
                 .arg(i % 250)
                 .arg(i % 200);
    }
    return s;
}

ActionWindow *window()
{
    static ActionWindow *w = [] {
        auto *made = new ActionWindow;
        made->resize(900, 600);
        made->show();
        QCoreApplication::processEvents();
        return made;
    }();
    return w;
}

void BM_Append5000To12000(benchmark::State &state)
{
    ActionWindow *w = window();
    const QString base = makeLines(0, 12000);
    const QString more = makeLines(12000, 5000);
    for (auto _ : state) {
        state.PauseTiming();
        w->setText(base, false, true);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        w->setText(more, true, true);
        QCoreApplication::processEvents();
    }
    state.counters["lines"] = w->outputView()->document()->blockCount();
}
BENCHMARK(BM_Append5000To12000)->Unit(benchmark::kMillisecond);

void BM_Replace12600(benchmark::State &state)
{
    ActionWindow *w = window();
    const QString text = makeLines(0, 12600);
    for (auto _ : state) {
        state.PauseTiming();
        w->setText(QStringLiteral("short\n"), false, false);
        QCoreApplication::processEvents();
        state.ResumeTiming();
        w->setText(text, false, true);
        QCoreApplication::processEvents();
    }
    state.counters["lines"] = w->outputView()->document()->blockCount();
}
BENCHMARK(BM_Replace12600)->Unit(benchmark::kMillisecond);

void BM_AppendOneLineToFullOutput(benchmark::State &state)
{
    ActionWindow *w = window();
    w->setText(makeLines(0, 12400), false, true);
    int i = 0;
    for (auto _ : state) {
        w->setText(QStringLiteral("one more line %1\n").arg(i++), true, true);
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_AppendOneLineToFullOutput)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char **argv)
{
    QByteArray root = qgetenv("XDG_CONFIG_HOME");
    if (root.isEmpty()) {
        char tmpl[] = "/tmp/plbenchXXXXXX";
        if (mkdtemp(tmpl) != nullptr) {
            setenv("XDG_CONFIG_HOME", tmpl, 1);
            setenv("XDG_STATE_HOME", tmpl, 1);
            setenv("XDG_CACHE_HOME", tmpl, 1);
        }
    }
    if (qgetenv("QT_QPA_PLATFORM").isEmpty()) {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }
    QApplication app(argc, argv);
    Defaults::shared().saveBool(QStringLiteral("PREFS_ShowTimestamp"), true);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
