// The DNS laboratory for the benchmark's tests (tests/dns): one laboratory per test process,
// each test's body re-run in a child inside its namespace, whose only interface is its
// loopback, and an engine without a window that counts what it tells its owner.
#pragma once

#include "DNSPerfEngine.h"
#include "SettingsSnapshot.h"
#include "childtest.h"
#include "dns_lab.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QStringList>

#include <chrono>
#include <memory>

namespace dnsperftest
{

inline constexpr const char *CHILD_ENV = "PATHLARK_DNSPERF_CHILD";

inline std::unique_ptr<DnsLab> g_lab;

inline DnsLab &lab()
{
    if (!g_lab)
        g_lab = std::make_unique<DnsLab>();
    return *g_lab;
}

class LabEnvironment : public ::testing::Environment
{
public:
    void TearDown() override { g_lab.reset(); }
};
inline const auto *const g_env = ::testing::AddGlobalTestEnvironment(new LabEnvironment);

#define CHILD_ONLY(resolvConf)                                                                     \
    if (!testnet::inChild(CHILD_ENV)) {                                                            \
        testnet::runCurrentTestIn(lab().ns(), CHILD_ENV, resolvConf);                              \
        return;                                                                                    \
    }

using Results = DNSPerfEngine::Results;

// An engine without a window, counting what it tells its owner.
struct Bench : DNSPerfEngine::Delegate {
    std::shared_ptr<DNSPerfEngine> engine = DNSPerfEngine::make();
    int recorded = 0;
    int finished = 0;
    int ended = 0;

    Bench(const QMap<QString, QString> &servers, const QStringList &domains)
    {
        engine->setDelegate(this);
        engine->m_servers = servers;
        engine->m_domains = domains;
    }
    ~Bench() override { engine->setDelegate(nullptr); }
    void lookupRecorded() override { ++recorded; }
    void serverFinished(bool) override { ++finished; }
    void runEnded() override { ++ended; }
};

inline int64_t msSince(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 t0)
        .count();
}

inline void setTimeout(int ms)
{
    SettingsSnapshot::update([ms](SettingsSnapshot &s) { s.dnsTimeout = ms; });
}

inline const QString BOTH = QStringLiteral("both.pl.test");
inline const QString V4 = QStringLiteral("v4.pl.test");
inline const QString NX = QStringLiteral("nx.pl.test");
inline const QString NUMERIC = QStringLiteral("10.99.53.10");
inline const QStringList DIRECT = {QStringLiteral("127.0.0.1"), QStringLiteral("fd99:53::1"),
                                   QStringLiteral("127.0.0.3")};
inline const QString SILENT = QStringLiteral("127.0.0.2");
inline const QString RELAY = QStringLiteral("127.0.0.4");

} // namespace dnsperftest
