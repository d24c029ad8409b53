// geturl against a small HTTP server on loopback, served from the same thread's event loop
// (or the GUI thread's, for a worker's request), and a request in flight at the exit.
#include "ExitGate.h"
#include "GetUrl.h"
#include "HttpServer.h"
#include "WrapDispatchQueue.h"
#include "qtapp.h"

#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{
// Answers /ok with 200 and a body, /missing with 404, and never answers /slow.
class TinyHttp : public QObject
{
public:
    TinyHttp()
    {
        m_server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = m_server.nextPendingConnection()) {
                QObject::connect(s, &QTcpSocket::readyRead, s, [s] {
                    // Requests are small: the request line arrives in the first read.
                    const QByteArray buf = s->readAll();
                    const QByteArray first = buf.left(buf.indexOf("\r\n"));
                    if (first.startsWith("GET /ok ")) {
                        s->write("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n"
                                 "\r\nhello world");
                        s->disconnectFromHost();
                    } else if (first.startsWith("GET /missing ")) {
                        s->write("HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n"
                                 "Connection: close\r\n\r\nnot found");
                        s->disconnectFromHost();
                    }
                    // /slow: say nothing
                });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
    }
    QUrl url(const char *path) const
    {
        return QUrl(QStringLiteral("http://127.0.0.1:%1%2")
                        .arg(m_server.serverPort())
                        .arg(QLatin1String(path)));
    }

private:
    QTcpServer m_server;
};
} // namespace

TEST(GetUrl, OkNotFoundAndTimeOut)
{
    qtApp();
    TinyHttp http;
    int status = -1;
    QString error;

    auto body = geturl(http.url("/ok"), 5000, 1024, &status, &error);
    ASSERT_TRUE(body.has_value()) << error.toStdString();
    EXPECT_EQ(*body, QByteArray("hello world"));
    EXPECT_EQ(status, 200);
    EXPECT_TRUE(error.isEmpty());

    body = geturl(http.url("/missing"), 5000, 1024, &status, &error);
    EXPECT_FALSE(body.has_value());
    EXPECT_EQ(status, 404);
    EXPECT_TRUE(error.contains(QStringLiteral("404"))) << error.toStdString();

    QElapsedTimer t;
    t.start();
    body = geturl(http.url("/slow"), 300, 1024, &status, &error);
    EXPECT_FALSE(body.has_value());
    EXPECT_EQ(status, 0);
    EXPECT_GE(t.elapsed(), 290);
    EXPECT_LT(t.elapsed(), 5000);
    EXPECT_TRUE(error.contains(QStringLiteral("timed out"))) << error.toStdString();
}

TEST(GetUrl, FromAWorkerThread)
{
    qtApp();
    TinyHttp http; // served by the GUI thread's loop below
    const QUrl url = http.url("/ok");
    std::atomic<bool> done{false};
    std::optional<QByteArray> body;
    int status = -1;
    std::thread worker([&] {
        body = geturl(url, 5000, 1024, &status);
        done = true;
    });
    ASSERT_TRUE(spinUntil([&] { return done.load(); }));
    worker.join();
    ASSERT_TRUE(body.has_value());
    EXPECT_EQ(*body, QByteArray("hello world"));
    EXPECT_EQ(status, 200);
}

// Each caller's cap: an answer of exactly the cap is taken whole; one byte more, a length that
// announces more, or a server that never stops is cut off there, from a worker as the callers
// ask, having made the server send no more than the sockets' buffers hold.
TEST(GetUrl, TheCallersCapEndsTheAnswer)
{
    qtApp();
    const struct {
        const char *name;
        HttpServer::Answer answer;
        bool taken;
    } cases[] = {
        {"the cap", {200, std::string(100, 'a')}, true},
        {"one byte more", {200, std::string(101, 'a')}, false},
        {"a length beyond the cap",
         {200, "a", 0, "text/plain", "Content-Length: 999999\r\n", true},
         false},
        {"endless", {200, std::string(4096, 'a'), 0, "text/plain", "", true}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer http;
        http.set("/x", c.answer);
        const QUrl url(QString::fromStdString(http.base() + "/x"));
        std::atomic<bool> done{false};
        std::optional<QByteArray> body;
        QString error;
        std::thread worker([&] {
            body = geturl(url, 60000, 100, nullptr, &error);
            done = true;
        });
        ASSERT_TRUE(spinUntil([&] { return done.load(); }, 60000));
        worker.join();
        EXPECT_EQ(body.has_value(), c.taken) << error.toStdString();
        if (c.taken) {
            EXPECT_EQ(body->size(), 100);
        } else {
            EXPECT_TRUE(error.contains(QStringLiteral("answer too large"))) << error.toStdString();
        }
        if (c.answer.endless) {
            EXPECT_TRUE(spinUntil([&] { return http.clientClosed() == 1; }));
            EXPECT_LT(http.endlessBytes(), 32LL * 1024 * 1024);
        }
    }
}

TEST(GetUrl, RefusesWhatIsNoHttpUrlAndUnreachablePorts)
{
    qtApp();
    int status = -1;
    QString error;
    EXPECT_FALSE(geturl(QUrl(QStringLiteral("file:///etc/passwd")), 1000, 1024, &status, &error));
    EXPECT_TRUE(error.contains(QStringLiteral("unsupported")));
    // A loopback port nobody listens on: refused at once.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    EXPECT_FALSE(geturl(QUrl(QStringLiteral("http://127.0.0.1:%1/").arg(port)), 3000, 1024, &status,
                        &error));
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(error.isEmpty());
}

// A reply that has failed (its error is reported before it finishes) is not failed a second time
// by a cancel: Qt warns of an internal problem when it is. A plain abort() at that moment shows
// that the test reaches it.
TEST(GetUrl, CancellingAFailedReplyFailsItOnce)
{
    qtApp();
    static QStringList warnings;
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext &, const QString &text) { warnings << text; });
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const QUrl closed(QStringLiteral("http://127.0.0.1:%1/").arg(probe.serverPort()));
    probe.close();
    QNetworkAccessManager manager;
    for (const bool plain : {true, false}) {
        warnings.clear();
        QNetworkReply *reply = manager.get(QNetworkRequest(closed));
        bool failed = false;
        QObject::connect(reply, &QNetworkReply::errorOccurred, reply, [&, reply] {
            failed = true;
            if (plain)
                reply->abort();
            else
                abortReply(reply);
        });
        EXPECT_TRUE(spinUntil([&] { return reply->isFinished(); }));
        EXPECT_TRUE(failed);
        EXPECT_EQ(warnings.filter(QStringLiteral("Internal problem")).isEmpty(), !plain)
            << warnings.join(QLatin1Char('\n')).toStdString();
        delete reply;
    }
    qInstallMessageHandler(previous);
    abortReply(nullptr);
}

// The exit's start ends a request in flight on the shared pool (to a server that accepts and
// never answers, with a ten-minute limit), so that the exit's wait for the pool ends with it. In
// a process of its own: the exit's start is for the life of the process.
TEST(GetUrl, TheExitsStartEndsARequestInFlight)
{
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    const auto requestAtTheExit = [] {
        qtApp();
        QTcpServer silent;
        silent.listen(QHostAddress::LocalHost, 0);
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/").arg(silent.serverPort()));
        static std::atomic<bool> returned{false};
        WrapDispatchQueue(QStringLiteral("test.geturl")).async([url] {
            (void)geturl(url, 600000, 1024);
            returned = true;
        });
        const bool connected = spinUntil([&] { return silent.hasPendingConnections(); });
        const bool drained =
            ExitGate::close(std::chrono::steady_clock::now() + std::chrono::seconds(60));
        std::_Exit(connected && drained && returned.load() ? 0 : 1);
    };
    EXPECT_EXIT(requestAtTheExit(), ::testing::ExitedWithCode(0), "");
}
