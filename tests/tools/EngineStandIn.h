// What a tool engine takes from its window, stood in by plain members: the window's lock and
// condition, the run's flags, the output text and the failure sheet, and the target and source
// the run task would find. Engine tests and benchmarks run a TraceRoute, Ping or PortScan
// through the context it makes.
#pragma once

#include "AtomicBool.h"
#include "Condition.h"
#include "Mutex.h"
#include "TraceRoute.h"

#include <QString>
#include <QStringList>

#include <mutex>

class EngineStandIn
{
public:
    // The context of a run; a reported failure stops the run, as the window's alert does.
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

    // The context of a run towards dst, with the source address and interface the system
    // routes from.
    TraceContext context(const nadr &dst)
    {
        TraceContext ctx = context();
        ctx.address = dst;
        nadr src{};
        char intf[16] = {};
        if (net_getsourceaddress(&src, dst) == 0) {
            char buf[64];
            ctx.source_address = QString::fromLatin1(address_to_string(buf, sizeof buf, src));
            net_getsourceinterface(intf, dst);
            ctx.source_interface = QString::fromLatin1(intf);
        }
        ctx.src_ip = src;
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
    // How often the whole text was replaced.
    int replacements() const
    {
        std::lock_guard<std::mutex> lock(m_out);
        return m_replacements;
    }

    Mutex mutex;
    Condition condition;
    AtomicBool running{true};
    AtomicBool cancelled{false};
    QStringList errors; // the failure sheets' texts

private:
    mutable std::mutex m_out; // guards the text, its replacements and errors
    QString m_text;
    int m_replacements = 0;
};
