// Shared support of the lookup tools' offscreen tests: whole texts in assertion messages, a run
// context over a lock and flags of the test's own, and the children of this process.
#pragma once

#include "TraceRoute.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <unistd.h>

#include <atomic>
#include <ostream>

inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace lookuptest
{

// A run without a window: the text the tool writes and the flags Stop sets.
struct Run {
    Mutex mutex;
    Condition condition;
    std::atomic<bool> running{true};
    std::atomic<bool> cancelled{false};
    Mutex textLock; // guards text
    QString text;

    TraceContext context()
    {
        TraceContext ctx;
        ctx.mutex = &mutex;
        ctx.condition = &condition;
        ctx.running = [this] { return running.load(); };
        ctx.cancelled = [this] { return cancelled.load(); };
        ctx.setText = [this](const QString &t, bool append) {
            textLock.acquire_block([&] { text = append ? text + t : t; });
        };
        return ctx;
    }
    QString output()
    {
        return textLock.acquire_block([&] { return text; });
    }
    // What the user's Stop does to a run.
    void stop()
    {
        cancelled = true;
        running = false;
        condition.broadcast();
    }
};

// Processes of ours still running the program.
inline int childrenRunning(const QString &program)
{
    int n = 0;
    const QString self = QString::number(getpid());
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (!status.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QString text = QString::fromUtf8(status.readAll());
        if (text.contains(QStringLiteral("\nPPid:\t") + self + QLatin1Char('\n')) &&
            text.startsWith(QStringLiteral("Name:\t") + program + QLatin1Char('\n'))) {
            ++n;
        }
    }
    return n;
}

} // namespace lookuptest
