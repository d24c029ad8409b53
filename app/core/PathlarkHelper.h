// PathlarkHelper.shared(): everything in the application that needs root goes through this one
// client of pathlark2helper. The protocol lives in the Qt-free helperclient::HelperClient; this
// class gives it the application's types and log.
#pragma once

#include "HelperClient.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>

class PathlarkHelper
{
public:
    static PathlarkHelper &shared();
    virtual ~PathlarkHelper() = default;

    // Opens the connection to the helper's socket (see helperclient::defaultSocketPath()).
    bool start(const QString &socketPath);
    bool connected() const { return m_client.connected(); }

    // Every request blocks its caller until the reply is in (at most 30 s); with no connection
    // it answers its failure value at once. None may be called from the client's reader.
    // truncated, when given, tells whether the helper cut the command's output.
    QString send(const QString &line, bool *truncated = nullptr);
    int32_t socket(int32_t domain, int32_t type, int32_t protocol);
    int32_t socket_BPF(const QString &interfaceName, bool promisc);
    QString pktapCreate(const QString &interfaceName);
    void pktapDestroy(const QString &pktapName);
    // A live Wi-Fi scan on the interface: empty when started, else the reason.
    QString wifiScan(const QString &interfaceName);
    // Ends process pid (SIGTERM or SIGKILL) while it is still the process that started at
    // startTime and the user may end it: empty when sent, else the helper's reason.
    QString terminateProcess(int32_t pid, int32_t sig, uint64_t startTime);
    // The pid holding each socket inode (0: none found); none without a helper that answers.
    std::optional<std::vector<int32_t>> socketOwners(const std::vector<uint64_t> &inodes);
    // Starts an allow-listed program as root; fds[0] reads its output, fds[1] writes its input
    // (-1 for an end the mode did not ask for). The caller owns both. connection, when given,
    // gets the number of the helper connection that started it (client().connectionId()).
    int32_t launchPrivCommand(const QString &path, const QStringList &args, const QString &mode,
                              QList<int32_t> &fds, uint64_t *connection = nullptr);
    // The helper's answer; empty when no helper answered.
    QString terminateAndReap(int32_t pid, int32_t sig);
    bool uninstall(const QString &serviceName);
    virtual void shutdown();

    helperclient::HelperClient &client() { return m_client; }

protected:
    PathlarkHelper();

private:
    helperclient::HelperClient m_client;
};
