// The public address from an echo service on loopback: what is accepted as an address, when a
// request is made, and what the log says.
#include "CorenetTestEnv.h"
#include "ExternalIP.h"
#include "HttpServer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <thread>

using namespace std::chrono_literals;

namespace
{
using corenettest::text;
using corenettest::waitFor;

QTemporaryDir &stateDir()
{
    static QTemporaryDir *dir = new QTemporaryDir;
    return *dir;
}

void qtApp()
{
    // The service's log goes to the state directory: a private one, set before the application.
    static const bool once = [] {
        qputenv("XDG_STATE_HOME", stateDir().path().toUtf8());
        corenettest::qtApp("corenet_externalip_test");
        return true;
    }();
    (void)once;
}

QString logText()
{
    QFile f(stateDir().path() + "/pathlark/pathlark.log");
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

class ExternalIPTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qtApp();
        ip.forget();
        ip.fetch(false, {});
    }
    void TearDown() override
    {
        EXPECT_TRUE(waitFor([&] { return !ip.busy(); }));
        ip.fetch(false, {});
    }
    QString url(const std::string &path) { return QString::fromStdString(server.base() + path); }
    ExternalIP &ip = ExternalIP::shared();
    HttpServer server;
};
} // namespace

TEST_F(ExternalIPTest, AnswerTable)
{
    struct Case {
        std::string body;
        int status;
        const char *address; // nullptr: stays absent
    } cases[] = {
        {"203.0.113.7", 200, "203.0.113.7"},
        {"2001:db8::7", 200, "2001:db8::7"},
        {"203.0.113.7\n", 200, nullptr}, // the whole answer, untrimmed
        {" 203.0.113.7", 200, nullptr},
        {"<html><body>502 Bad Gateway</body></html>", 200, nullptr},
        {"", 200, nullptr},
        {std::string("203.0.113.7\0junk", 16), 200, nullptr},
        {"203.0.113.7", 404, nullptr}, // no answer
    };
    int n = 0;
    for (const Case &c : cases) {
        const std::string path = "/ip" + std::to_string(n++);
        server.set(path, {c.status, c.body, 0});
        ip.forget();
        ip.fetch(true, url(path));
        ASSERT_TRUE(waitFor([&] { return server.requests(path) == 1 && !ip.busy(); }));
        const auto got = ip.externalAddress();
        if (c.address) {
            ASSERT_TRUE(got) << c.body;
            EXPECT_EQ(text(*got), c.address);
        } else {
            EXPECT_FALSE(got) << c.body;
        }
    }
    EXPECT_TRUE(logText().contains(url("/ip0") + " returned: 203.0.113.7"));
    EXPECT_TRUE(logText().contains("Can't get IP address from " + url("/ip7")));
}

TEST_F(ExternalIPTest, OneRequestInFlightAndNoneOnceKnown)
{
    server.set("/slow", {200, "198.51.100.9", 400});
    ip.fetch(true, url("/slow"));
    ip.fetch(true, url("/slow"));
    EXPECT_TRUE(ip.busy());
    ASSERT_TRUE(waitFor([&] { return ip.externalAddress().has_value(); }));
    EXPECT_EQ(server.requests("/slow"), 1);
    EXPECT_EQ(text(*ip.externalAddress()), "198.51.100.9");

    // Known: a fetch with the use on asks nothing.
    ip.fetch(true, url("/slow"));
    EXPECT_FALSE(ip.busy());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requests("/slow"), 1);

    // The refresh of the settings pane: forget, then fetch asks again.
    ip.forget();
    EXPECT_TRUE(ip.url().isEmpty());
    ip.fetch(true, url("/slow"));
    ASSERT_TRUE(waitFor([&] { return server.requests("/slow") == 2 && !ip.busy(); }));
    EXPECT_TRUE(ip.externalAddress());
}

TEST_F(ExternalIPTest, UseOffClearsAtOnce)
{
    server.set("/ip", {200, "203.0.113.7", 0});
    ip.fetch(true, url("/ip"));
    ASSERT_TRUE(waitFor([&] { return ip.externalAddress().has_value(); }));
    ip.fetch(false, url("/ip"));
    EXPECT_FALSE(ip.externalAddress());
    EXPECT_FALSE(ip.busy());
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(server.requests("/ip"), 1);

    // Switched off while the request is out: the late answer is not kept.
    server.set("/late", {200, "203.0.113.8", 300});
    ip.fetch(true, url("/late"));
    ip.fetch(false, url("/late"));
    ASSERT_TRUE(waitFor([&] { return !ip.busy(); }));
    EXPECT_FALSE(ip.externalAddress());
}

// A service that never stops sending is cut off at the size of an address answer, not after
// whatever a general cap would let through: it sees its connection closed having sent no more
// than the sockets' buffers hold.
TEST_F(ExternalIPTest, AnEndlessAnswerIsCutOffAtAnAddressSize)
{
    server.set("/endless", {200, "203.0.113.7", 0, "text/plain", "", true});
    ip.fetch(true, url("/endless"));
    ASSERT_TRUE(waitFor([&] { return server.requests("/endless") == 1 && !ip.busy(); }, 60s));
    EXPECT_FALSE(ip.externalAddress());
    EXPECT_TRUE(waitFor([&] { return server.clientClosed() == 1; }));
    EXPECT_LT(server.endlessBytes(), 32LL * 1024 * 1024);
    EXPECT_TRUE(logText().contains("Can't get IP address from " + url("/endless")));
}

TEST_F(ExternalIPTest, EmptyURLMeansTheDefaultService)
{
    // Use off, so nothing leaves the machine: only the chosen service is checked.
    ip.fetch(false, {});
    EXPECT_EQ(ip.url(), DEFAULT_URL_GETEXTIP);
    EXPECT_TRUE(DEFAULT_URL_GETEXTIP.startsWith("https://"));
    EXPECT_FALSE(ip.busy());
}
