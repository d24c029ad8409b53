// What a probe tool's run takes from its window, stood in by plain members for engine tests:
// the lock and condition, the run flags, the output text and the failures reported.
#pragma once

#include "AtomicBool.h"
#include "Condition.h"
#include "Mutex.h"
#include "TraceRoute.h"

#include <QString>
#include <QStringList>

#include <mutex>

namespace toolstest
{

class RunStandIn
{
public:
    // A run context over these members; a reported failure stops the run, as the window's
    // alert does.
    TraceContext context()
    {
        TraceContext ctx;
        ctx.mutex = &mutex;
        ctx.condition = &condition;
        ctx.running = [this] { return running.value(); };
        ctx.cancelled = [this] { return cancelled.value(); };
        ctx.setText = [this](const QString &text, bool append) {
            std::lock_guard<std::mutex> lock(m_out);
            if (append) {
                m_text += text;
            } else {
                m_text = text;
                ++m_replacements;
            }
        };
        ctx.networkError = [this](const QString &why) {
            std::lock_guard<std::mutex> lock(m_out);
            errors << why;
            running.setValue(false);
        };
        return ctx;
    }

    // Stop as the window does it: the flags, then a broadcast without the lock.
    void stop(bool user)
    {
        if (user) {
            cancelled.setValue(true);
        }
        running.setValue(false);
        condition.broadcast();
    }

    QString text() const
    {
        std::lock_guard<std::mutex> lock(m_out);
        return m_text;
    }
    QStringList lines() const { return text().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }
    // How often the output was replaced.
    int replacements() const
    {
        std::lock_guard<std::mutex> lock(m_out);
        return m_replacements;
    }

    Mutex mutex;
    Condition condition;
    AtomicBool running{true};
    AtomicBool cancelled{false};
    QStringList errors;

private:
    mutable std::mutex m_out;
    QString m_text;
    int m_replacements = 0;
};

} // namespace toolstest
