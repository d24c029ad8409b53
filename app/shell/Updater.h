// The update check: reads an appcast feed (RSS items with the updater's version attributes),
// compares the newest version with the running one and offers its download page. It installs
// nothing: the system's package manager does that. The feed address is a setting.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

class QNetworkAccessManager;

class Updater : public QObject
{
    Q_OBJECT
public:
    enum class Outcome { Newer, Same, Failed };
    struct Result {
        Outcome outcome = Outcome::Failed;
        QString version; // the newest version in the feed
        QUrl page;       // its download or release page
        QString error;   // why the check failed
    };
    struct Item {
        QString version;
        QUrl page;
    };

    static const QString kFeedKey;
    static const QString kLastCheckKey;
    static const QString kDefaultFeed;

    explicit Updater(QObject *parent = nullptr);

    QUrl feedURL() const;
    void setFeedURL(const QUrl &url);
    // The time of the last finished check; invalid before the first.
    QDateTime lastUpdateCheckDate() const;
    bool checking() const { return m_checking; }

    // Starts a check; finished() follows once, within the deadline. A check already running is
    // not started twice: its outcome is the one that follows.
    void checkForUpdates();

    // The whole check, however slowly the server sends (the transfer timeout restarts with
    // every byte): past this it is cut off and fails saying so.
    int m_deadline_ms = 30000;

    // The feed's newest item; none when the feed holds no usable item. Malformed XML fails with
    // the reason in *error.
    static std::optional<Item> newestItem(const QByteArray &xml, QString *error);
    // The outcome for a feed against the running version.
    static Result evaluate(const QByteArray &xml, const QString &running);
    // The version this application runs.
    static QString runningVersion();

signals:
    void finished(const Updater::Result &result);

private:
    QNetworkAccessManager *m_network;
    bool m_checking = false;
};
Q_DECLARE_METATYPE(Updater::Result)
