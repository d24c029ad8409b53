// One QNetworkAccessManager per call, on the calling thread, driven by a local event loop with
// a timer for the deadline, which the exit's start ends too. Bodies are capped by the caller so a
// runaway server costs no more than the answer is worth.
#include "GetUrl.h"
#include "ExitGate.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <stop_token>

namespace
{
// What Qt's network thread reads ahead of this thread. Unbounded, it reads whatever the server
// sends as fast as it comes, and from a server that never stops it never returns to take the
// abort; bounded, it reads on only as this thread takes the body, counting it.
constexpr qint64 kReadAhead = 64 * 1024;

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

std::optional<QByteArray> geturl(const QNetworkRequest &request, int msecs, qint64 maxBytes,
                                 int *status, QString *error)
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
    maxBytes = std::max<qint64>(0, maxBytes);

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
    QByteArray body;
    // The body is taken as it arrives (readyRead rather than downloadProgress: Qt holds progress
    // back for a while), and one byte past the cap is enough to know the answer is too large.
    const auto take = [&] {
        if (tooLarge)
            return;
        body.append(reply->read(maxBytes + 1 - body.size()));
        if (body.size() > maxBytes) {
            tooLarge = true;
            abortReply(reply);
        }
    };
    reply->setReadBufferSize(std::min(kReadAhead, maxBytes + 1));
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > maxBytes) {
            tooLarge = true;
            abortReply(reply);
        }
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, take);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // The exit's start ends the request: the exit waits for the work this runs in, and the
    // answer would reach nobody.
    const QPointer<QNetworkReply> guarded(reply);
    const std::stop_callback atExit(ExitGate::closingToken(), [&loop, guarded] {
        QMetaObject::invokeMethod(
            &loop, [guarded] { abortReply(guarded.data()); }, Qt::QueuedConnection);
    });
    timer.start(msecs);
    if (!reply->isFinished()) {
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    timer.stop();

    if (!timedOut && reply->error() == QNetworkReply::NoError)
        take();
    const int code = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    std::optional<QByteArray> answer;
    if (timedOut) {
        setOut(status, 0, error, QStringLiteral("timed out after %1 ms").arg(msecs));
    } else if (tooLarge) {
        setOut(status, code, error,
               QStringLiteral("answer too large (more than %1 bytes)").arg(maxBytes));
    } else if (code >= 200 && code < 300 && reply->error() == QNetworkReply::NoError) {
        answer = std::move(body);
        setOut(status, code, error, {});
    } else if (code != 0) {
        const QString reason =
            reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
        setOut(status, code, error, QStringLiteral("HTTP %1 %2").arg(code).arg(reason).trimmed());
    } else {
        setOut(status, 0, error, reply->errorString());
    }
    delete reply;
    return answer;
}

std::optional<QByteArray> geturl(const QUrl &url, int msecs, qint64 maxBytes, int *status,
                                 QString *error)
{
    return geturl(QNetworkRequest(url), msecs, maxBytes, status, error);
}

void abortReply(QNetworkReply *reply)
{
    if (reply != nullptr && !reply->isFinished() && reply->error() == QNetworkReply::NoError) {
        reply->abort();
    }
}
