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
    // How long a later start keeps trying to reach the running one.
    static constexpr std::chrono::milliseconds kHandOverWait{5000};
    // How long the running one waits for a connection's request before it drops it.
    static constexpr std::chrono::milliseconds kRequestWait{2000};
    // The one request and its answer, each a short line; anything else is dropped.
    static const QByteArray kReopen;
    static const QByteArray kReopened;

    // Makes this process the one for `folder` (created when missing), or hands over to the
    // process that is: then it returns null, having asked that process to bring its windows
    // forward or having failed to reach it within `wait`, and standard error says which. Two
    // starts at once: the one that gets the lock is the one, the other keeps trying to reach it.
    // A folder whose lock cannot be opened leaves this process running unguarded.
    static std::unique_ptr<SingleInstance> claim(const QString &folder,
                                                 std::chrono::milliseconds wait = kHandOverWait);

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

signals:
    // Another start asked for the windows.
    void reopenRequested();

private:
    SingleInstance(int lock, QString socket);
    void listen();
    void answer(QLocalSocket *peer);

    int m_lock = -1;
    QString m_socket;
    QLocalServer *m_server = nullptr;
};
