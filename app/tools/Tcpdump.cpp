// The Tcpdump tool (see Tcpdump.h) and its entry in the window's table.
#include "Tcpdump.h"

#include "ActionWindow.h"
#include "CommandRun.h"
#include "Constants.h"
#include "MainThread.h"
#include "Strings.h"
#include "TcpdumpControls.h"

#include <QCoreApplication>
#include <QLineEdit>

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <optional>

const QString tcpdump_opts_key = QStringLiteral("tcpdump_opts_key");

namespace
{
QString tr(const char *text)
{
    return QCoreApplication::translate("Tcpdump", text);
}

// How often the buffered output reaches the window.
constexpr double FLUSH_SECONDS = 2.0;
// What Stop ends tcpdump with.
constexpr int32_t STOP_SIGNAL = SIGKILL;

// tcpdump ended in error: a non-zero exit status (a filter or option it rejects), or a signal.
// Stop ends its run before it sends its signal, so a signal that ends a run still going came
// from outside (the out-of-memory killer, an administrator's kill -9), whichever it was.
bool endedInError(std::optional<int> status)
{
    if (!status) {
        return false;
    }
    if (WIFEXITED(*status)) {
        return WEXITSTATUS(*status) != 0;
    }
    return WIFSIGNALED(*status);
}
} // namespace

TcpdumpDelegate::TcpdumpDelegate(ActionWindow *window, std::shared_ptr<RunState> run)
    : m_actions(window), m_run(std::move(run))
{
}

void TcpdumpDelegate::willTerminate(PrivilegedTask &, int32_t) {}

void TcpdumpDelegate::hasTerminated(PrivilegedTask &task, int32_t)
{
    // A helper that went away took tcpdump with it: that run failed too, and says so from the
    // stop on rather than reading "Completed" until the run's own end.
    const bool failed = endedInError(task.exitStatus()) || task.helperLost();
    // No lock of the task is held here (each question above takes it for itself): this runs on
    // the thread that ended the task, its reader or the run after a stop. Not waited for: the
    // stop needs nothing back from the GUI thread.
    main_async([window = m_actions, run = m_run, failed] {
        const std::shared_ptr<RunState> state = run.lock();
        if (window && state && state->running.value()) {
            // Marked before the stop, whose header would otherwise read "Completed".
            if (failed) {
                window->setRunFailed();
            }
            window->stop();
        }
    });
}

QStringList Tcpdump::parseoptions(const QString &text)
{
    const QStringList words = split(text, QStringLiteral(" "), false).value_or(QStringList());
    QStringList kept;
    for (qsizetype i = 0; i < words.size(); ++i) {
        if (words[i] == QLatin1String("-l")) {
            continue;
        }
        if (words[i] == QLatin1String("-Z")) {
            ++i;
            continue;
        }
        kept << words[i];
    }
    return kept;
}

QStringList Tcpdump::arguments(const QString &user, const QStringList &options)
{
    return QStringList{QStringLiteral("-l"), QStringLiteral("-Z"), user} + options;
}

QString Tcpdump::loginName()
{
    const passwd *pw = getpwuid(getuid());
    return pw != nullptr && pw->pw_name != nullptr ? QString::fromLocal8Bit(pw->pw_name)
                                                   : QString::number(getuid());
}

void Tcpdump::setupPrefsTcpdump(ActionWindow &window)
{
    auto *panel =
        static_cast<TcpdumpControls *>(window.panel(ActionMenu::ActionType::ACT_TCPDUMP));
    const std::shared_ptr<tcpdump_opts> opts = window.options<tcpdump_opts>(tcpdump_opts_key);
    opts->options = parseoptions(panel->m_tcpdump_options->text());
    panel->saveDefaults();
    opts->bufferLock.acquire_block([&] { opts->textBuffer.clear(); });
    // The window outlives the repeater's passes: the run stops it before it ends.
    ActionWindow *w = &window;
    tcpdump_opts *o = opts.get();
    opts->repeater.start(FLUSH_SECONDS, [w, o] { updateText(*w, *o); });
}

void Tcpdump::updateText(ActionWindow &window, tcpdump_opts &opts)
{
    QStringList pieces;
    opts.bufferLock.acquire_block([&] { pieces.swap(opts.textBuffer); });
    if (pieces.isEmpty()) {
        return;
    }
    // Of a batch longer than the output keeps, only its end would stay: the rest is dropped
    // here, off the GUI thread, rather than laid out and cut there.
    const QString text =
        BoundedOutputView::lastLines(pieces.join(QString()), ActionWindow::KEEP_OUTPUT_LINES);
    window.setText(text, true, true);
}

void Tcpdump::doTcpdump(ActionWindow &window, ActionRun &run)
{
    const std::shared_ptr<tcpdump_opts> opts = window.options<tcpdump_opts>(tcpdump_opts_key);
    const QStringList args = arguments(loginName(), opts->options);
    window.setText(CommandRun::commandLine(TCPDUMP, args), false, false);

    auto delegate = std::make_shared<TcpdumpDelegate>(&window, run.state());
    auto task = std::make_shared<PrivilegedTask>(delegate);
    QPointer<ActionWindow> guarded(&window);
    const bool launched =
        task->launch(TCPDUMP, args, QStringLiteral("r"), 2, [guarded, opts](const QString &piece) {
            if (!guarded) {
                return;
            }
            opts->bufferLock.acquire_block([&] { opts->textBuffer << piece; });
        });
    if (!launched) {
        opts->repeater.stop();
        window.setText(task->launchError() + QLatin1Char('\n'), true, false);
        window.setRunFailed();
        return;
    }

    while (run.running()) {
        run.wait(1000000);
    }
    task->terminate(STOP_SIGNAL);
    if (task->helperLost()) {
        run.helperWentAway();
    }
    // Stopped here, not inside a GUI-thread call: a flush in progress may be waiting for the
    // GUI thread to show its text.
    opts->repeater.stop();
    // Every piece the reader handed over before the end is queued for the GUI thread before
    // this empty call, so it is in the buffer once the call returns.
    main_sync([] {});
    updateText(window, *opts);
    if (run.cancelled()) {
        window.setText(QLatin1Char('\n') + tr("'tcpdump' cancelled by user"), true, true);
    }
}

void Tcpdump::registerTool()
{
    ToolDefinition def;
    def.makePanel = [](ActionWindow *w, QWidget *parent) -> ToolPanel * {
        return new TcpdumpControls(w, parent);
    };
    def.setupPrefs = [](ActionWindow &w) { setupPrefsTcpdump(w); };
    def.run = [](ActionWindow &w, ActionRun &run) { doTcpdump(w, run); };
    ToolRunner::registerTool(ActionMenu::ActionType::ACT_TCPDUMP, std::move(def));
}
