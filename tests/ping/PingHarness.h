// Test support for the ping: the real helper started in the client namespace of the shared
// topology, and a run of the ping engine with the window's lock, condition, run flags and
// output stood in by plain members (so the engine runs without a window).
#pragma once

#include "../helper/HelperProcess.h"
#include "../tools/EngineStandIn.h"
#include "AtomicBool.h"
#include "Condition.h"
#include "Mutex.h"
#include "PathlarkHelper.h"
#include "Ping.h"
#include "testnet.h"

#include <QString>
#include <QStringList>

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pingtest
{

inline nadr address(const char *text)
{
    nadr a{};
    if (inet_pton(AF_INET, text, a.addr) == 1) {
        a.family = AF_INET;
    } else if (inet_pton(AF_INET6, text, a.addr) == 1) {
        a.family = AF_INET6;
    }
    return a;
}

// The helper of the test program, started once in the client namespace.
inline helpertest::HelperProcess &helper()
{
    static std::unique_ptr<helpertest::HelperProcess> h;
    if (!h) {
        h = std::make_unique<helpertest::HelperProcess>(testnet::Topology::get().ns("client"));
        if (!PathlarkHelper::shared().start(QString::fromStdString(h->socket()))) {
            ADD_FAILURE() << "cannot connect to the helper: " << h->log();
        }
    }
    return *h;
}

// One ping run with everything it would take from its window.
class PingRun : public EngineStandIn
{
public:
    explicit PingRun(const char *target)
    {
        opts->hostName = QString::fromLatin1(target);
        opts->payload = 64;
        opts->timeout = 1000;
        opts->pingsleep = 100;
        opts->maxpings = 5;
        opts->continuous = false;
        dst = address(target);
    }

    // Runs the ping to its end on this thread (which must be in the client namespace).
    void run()
    {
        m_ping = std::make_unique<Ping>(context(dst), opts,
                                        [this](double v) { progress.push_back(v); });
        m_ping->doPing(dst);
        m_end = std::chrono::steady_clock::now();
    }

    const Ping &ping() const { return *m_ping; }
    std::chrono::steady_clock::time_point end() const { return m_end; }

    std::shared_ptr<ping_opts> opts = std::make_shared<ping_opts>();
    nadr dst{};
    std::vector<double> progress;

private:
    std::unique_ptr<Ping> m_ping;
    std::chrono::steady_clock::time_point m_end;
};

} // namespace pingtest
