// The command run of the text tools (see CommandRun.h).
#include "CommandRun.h"

#include "ActionWindow.h"
#include "Execute.h"
#include "Strings.h"
#include "ToolUtil.h"

#include <QCoreApplication>

#include <memory>

TraceContext CommandRun::textContext(ActionWindow &w, ActionRun &run)
{
    TraceContext ctx = TraceContext::forRun(w, run);
    ctx.setText = [&w](const QString &text, bool append) { w.setText(text, append, false); };
    return ctx;
}

QString CommandRun::commandLine(const QString &program, const QStringList &args)
{
    QString line = program;
    for (const QString &a : args) {
        line += QLatin1Char(' ') + a;
    }
    return line + QLatin1Char('\n');
}

QString CommandRun::refusal(const QString &what, const QString &text)
{
    if (!text.startsWith(QLatin1Char('-'))) {
        return {};
    }
    return QCoreApplication::translate("CommandRun", "Refused %1 %2: it cannot begin with \"-\".")
        .arg(what, quoted(text));
}

void CommandRun::refuse(const TraceContext &ctx, const QString &why)
{
    ctx.setText(why + QLatin1Char('\n'), false);
}

QString CommandRun::setOff(const QString &output)
{
    if (output.isEmpty()) {
        return {};
    }
    return QLatin1Char('\n') + trim(output) + QLatin1Char('\n');
}

void CommandRun::run(const TraceContext &ctx, const QString &program, const QStringList &args,
                     const Format &format, const QString &cancelText)
{
    ctx.setText(commandLine(program, args), false);
    execute(
        ctx, program, args,
        [&ctx, &format](const QString &out) {
            const QString text = format(out);
            if (!text.isEmpty()) {
                ctx.setText(text, true);
            }
        },
        cancelText);
}

bool CommandRun::execute(const TraceContext &ctx, const QString &program, const QStringList &args,
                         const std::function<void(const QString &output)> &take,
                         const QString &cancelText)
{
    // Shared by the run and the completion, which may come after the run (and its window) has
    // gone: the completion touches the run only while `left` is false, under `lock`. Lock order:
    // `lock`, then the window lock; the run never holds the window lock while taking `lock`.
    struct Shared {
        Mutex lock;
        bool left = false;
        bool finished = false; // guarded by the window lock
    };
    auto shared = std::make_shared<Shared>();
    const TraceContext *run = &ctx;

    const std::shared_ptr<Process> process =
        ExecuteAsync(program, args, [shared, run, &take](const QString &out, int) {
            shared->lock.acquire_block([&] {
                if (shared->left) {
                    return;
                }
                run->mutex->acquire_block([&] {
                    if (run->running()) {
                        take(out);
                    }
                    shared->finished = true;
                });
                run->condition->broadcast();
            });
        });

    // Stop broadcasts without the window lock, so the wait goes in slices.
    ctx.mutex->acquire_block([&] {
        while (ctx.running() && !shared->finished) {
            ctx.condition->wait(*ctx.mutex, int64_t(toolutil::WAIT_SLICE_MS) * 1000);
        }
    });
    shared->lock.acquire_block([&] { shared->left = true; });
    // A child still running after Stop ends here at once (host and dig take their time over
    // SIGTERM); its completion then finds the run stopped.
    process->cleanup(0);
    if (ctx.cancelled && ctx.cancelled()) {
        ctx.setText(QLatin1Char('\n') + cancelText, true);
        return false;
    }
    return ctx.mutex->acquire_block([&] { return shared->finished; });
}
