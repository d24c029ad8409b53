// A blocking HTTP(S) GET for background queues, over Qt Network. Returns the body when a 2xx
// answer of at most `maxBytes` arrived within `msecs`; otherwise none, with the HTTP status (0
// when no answer) and a readable reason. Each caller passes the size its answer can have: an
// answer that announces or sends more is cut off there, never read whole. Needs a
// QCoreApplication; on the GUI thread it spins a local event loop.
#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <optional>

std::optional<QByteArray> geturl(const QNetworkRequest &request, int msecs, qint64 maxBytes,
                                 int *status = nullptr, QString *error = nullptr);
std::optional<QByteArray> geturl(const QUrl &url, int msecs, qint64 maxBytes, int *status = nullptr,
                                 QString *error = nullptr);

class QNetworkReply;
// Cancels a reply that is still under way. A reply that has failed already only waits for its
// finished signal: aborting it then would fail it a second time (Qt warns of an internal
// problem), so it is left to finish.
void abortReply(QNetworkReply *reply);
