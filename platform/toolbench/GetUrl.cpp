// One QNetworkAccessManager per call, on the calling thread, driven by a local event loop with
// a timer for the deadline. Bodies are capped so a runaway server cannot exhaust memory.
#include "GetUrl.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

namespace
{
constexpr qint64 kMaxBody = 256 * 1024 * 1024;

void setOut(int *status, int s, QString *error, const QString &e)
{
    if (status) {
        *status = s;
    }
    if (error) {
        *error = e;
    }
}
} // namespace

std::optional<QByteArray> geturl(const QNetworkRequest &request, int msecs, int *status,
                                 QString *error)
{
    setOut(status, 0, error, {});
    if (QCoreApplication::instance() == nullptr) {
        setOut(status, 0, error, QStringLiteral("no application instance"));
        return std::nullopt;
    }
    const QUrl url = request.url();
    if (!url.isValid() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
        setOut(status, 0, error, QStringLiteral("unsupported URL: %1").arg(url.toString()));
        return std::nullopt;
    }
    if (msecs <= 0) {
        msecs = 30000;
    }

    QNetworkAccessManager manager;
    QNetworkRequest req(request);
    req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                     QNetworkRequest::NoLessSafeRedirectPolicy);
    QEventLoop loop;
    QNetworkReply *reply = manager.get(req);
    bool timedOut = false;
    bool tooLarge = false;
    QTimer timer;
    timer.setSingleShot(true);
    // A coarse timer may fire up to 5% early: the caller's limit is a lower bound too.
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        timedOut = true;
        abortReply(reply);
    });
    QObject::connect(reply, &QNetworkReply::downloadProgress, &loop, [&](qint64 received, qint64) {
        if (received > kMaxBody) {
            tooLarge = true;
            abortReply(reply);
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(msecs);
    if (!reply->isFinished()) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    timer.stop();

    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    std::optional<QByteArray> body;
    if (timedOut) {
        setOut(status, 0, error, QStringLiteral("timed out after %1 ms").arg(msecs));
    } else if (tooLarge) {
        setOut(status, code, error, QStringLiteral("answer too large"));
    } else if (code >= 200 && code < 300 && reply->error() == QNetworkReply::NoError) {
        body = reply->readAll();
        setOut(status, code, error, {});
    } else if (code != 0) {
        const QString reason =
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        setOut(status, code, error, QStringLiteral("HTTP %1 %2").arg(code).arg(reason).trimmed());
    } else {
        setOut(status, 0, error, reply->errorString());
    }
    delete reply;
    return body;
}

std::optional<QByteArray> geturl(const QUrl &url, int msecs, int *status, QString *error)
{
    return geturl(QNetworkRequest(url), msecs, status, error);
}

void abortReply(QNetworkReply *reply)
{
    if (reply != nullptr && !reply->isFinished() && reply->error() == QNetworkReply::NoError) {
        reply->abort();
    }
}
