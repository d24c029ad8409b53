// One running copy of the application per settings folder, as a desktop's launcher keeps one
// copy per user elsewhere: the first start holds a lock in the folder and listens on a local
// socket; a later start asks it over that socket to bring its windows forward, and ends.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QLocalServer;
class QLocalSocket;

class SingleInstance : public QObject
{
    Q_OBJECT
public:
    // How long a later start waits for the running one's answer once it reaches its socket.
    static constexpr std::chrono::milliseconds kHandOverWait{5000};
    // How long a later start waits for a running one that no longer listens (it is quitting) to
    // let go of the lock: well above the longest quit.
    static constexpr std::chrono::milliseconds kQuitWait{15000};
    // How long the running one waits for a connection's request before it drops it.
    static constexpr std::chrono::milliseconds kRequestWait{2000};
    // The one request and its answer, each a short line; anything else is dropped.
    static const QByteArray kReopen;
    static const QByteArray kReopened;

    // Makes this process the one for `folder` (created when missing), or hands over to the
    // process that is. Null when this start ends: with `failure` left empty once that process
    // answered it brings its windows forward; otherwise `failure` says for the user why this
    // start does not run and what to do (standard error says it too): the process holding the
    // lock did not answer within `answerWait`, or listened nowhere for `quitWait`, or there is
    // nowhere to hold the lock. Two starts at once: the one that gets the lock is the one, the
    // other keeps trying to reach it.
    static std::unique_ptr<SingleInstance>
    claim(const QString &folder, QString *failure = nullptr,
          std::chrono::milliseconds answerWait = kHandOverWait,
          std::chrono::milliseconds quitWait = kQuitWait);

    ~SingleInstance() override;
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    // At quit: later starts find no one listening and go on trying the lock, which this
    // process holds until it ends (so they do not start while its quit still uses the helper).
    void stopListening();
    bool listening() const;

    static QString lockPath(const QString &folder);
    // The socket beside the lock; where that path does not fit a socket address, one in the
    // user's runtime folder named after the folder.
    static QString socketPath(const QString &folder);
    // The user's own folder for the lock and socket of a settings folder that cannot hold them
    // (read-only, not creatable, a path too long): the same for every start of the user whatever
    // its environment says. Empty when it is not safe (not the user's, a link, open to others).
    static QString runtimeFolder();

signals:
    // Another start asked for the windows.
    void reopenRequested();

private:
    SingleInstance(int lock, QString folder);
    void listen();
    // Listens on `path`; null once it does, else what failed (errno says why).
    const char *listenOn(const QByteArray &path);
    void answer(QLocalSocket *peer);

    int m_lock = -1;
    QString m_folder;
    QLocalServer *m_server = nullptr;
};
