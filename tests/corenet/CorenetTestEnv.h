// Shared pieces of the core network service tests: one laboratory per test executable, made at
// first use and ended after the last test; a polling wait; one QCoreApplication for the services
// that need an event loop, with no proxy of the environment in the way of loopback requests; and
// address text helpers.
#pragma once

#include "MACAddress.h"
#include "nadr.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corenettest
{

// Holds the executable's laboratory: lab() makes it on first use; after the last test `stop`
// runs (to end the services that use it) and the laboratory goes.
template <typename Lab> class SharedLab
{
public:
    explicit SharedLab(std::function<void()> stop = {}) : m_stop(std::move(stop))
    {
        ::testing::AddGlobalTestEnvironment(new Ending(this));
    }
    SharedLab(const SharedLab &) = delete;
    SharedLab &operator=(const SharedLab &) = delete;

    Lab &operator()()
    {
        if (!m_lab)
            m_lab = std::make_unique<Lab>();
        return *m_lab;
    }

private:
    class Ending : public ::testing::Environment
    {
    public:
        explicit Ending(SharedLab *owner) : m_owner(owner) {}
        void TearDown() override
        {
            if (m_owner->m_stop)
                m_owner->m_stop();
            m_owner->m_lab.reset();
        }

    private:
        SharedLab *m_owner;
    };

    std::function<void()> m_stop;
    std::unique_ptr<Lab> m_lab;
};

// Polls `cond` until it holds or `limit` passes; returns whether it held.
inline bool waitFor(const std::function<bool()> &cond,
                    std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The process's QCoreApplication named `name`, made on first call. Loopback requests must not go
// through a proxy of the environment, so the proxy variables are cleared first.
inline QCoreApplication &qtApp(const char *name)
{
    static int argc = 1;
    static std::string appName = name;
    static char *argv[] = {appName.data(), nullptr};
    static QCoreApplication *app = [] {
        for (const char *v :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy"})
            qunsetenv(v);
        return new QCoreApplication(argc, argv);
    }();
    return *app;
}

inline QString text(const nadr &a)
{
    char buf[64];
    return QString::fromLatin1(address_to_string(buf, sizeof buf, a) ? buf : "?");
}

// A hardware address from its text; the text must be valid.
inline MACAddress mac(const char *text)
{
    const auto bytes = MACAddress::macFromString(QString::fromLatin1(text));
    EXPECT_TRUE(bytes.has_value()) << text;
    return MACAddress(bytes.value_or(std::vector<uint8_t>{}));
}

} // namespace corenettest
