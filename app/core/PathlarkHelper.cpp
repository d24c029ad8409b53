// The application's client of the privileged helper.
#include "PathlarkHelper.h"

#include "Logger.h"

#include <string>
#include <vector>

PathlarkHelper &PathlarkHelper::shared()
{
    static PathlarkHelper instance;
    return instance;
}

PathlarkHelper::PathlarkHelper()
{
    m_client.setLog([](const std::string &line) { log(QString::fromStdString(line)); });
}

bool PathlarkHelper::start(const QString &socketPath)
{
    return m_client.start(socketPath.toStdString());
}

QString PathlarkHelper::send(const QString &line, bool *truncated)
{
    return QString::fromStdString(m_client.send(line.toStdString(), truncated));
}

int32_t PathlarkHelper::socket(int32_t domain, int32_t type, int32_t protocol)
{
    return m_client.socket(domain, type, protocol);
}

int32_t PathlarkHelper::socket_BPF(const QString &interfaceName, bool promisc)
{
    return m_client.socket_BPF(interfaceName.toStdString(), promisc);
}

QString PathlarkHelper::pktapCreate(const QString &interfaceName)
{
    return QString::fromStdString(m_client.pktapCreate(interfaceName.toStdString()));
}

QString PathlarkHelper::wifiScan(const QString &interfaceName)
{
    return QString::fromStdString(m_client.wifiScan(interfaceName.toStdString()));
}

QString PathlarkHelper::terminateProcess(int32_t pid, int32_t sig, uint64_t startTime)
{
    return QString::fromStdString(m_client.terminateProcess(pid, sig, startTime));
}

std::optional<std::vector<int32_t>> PathlarkHelper::socketOwners(const std::vector<uint64_t> &inodes)
{
    return m_client.socketOwners(inodes);
}

void PathlarkHelper::pktapDestroy(const QString &pktapName)
{
    m_client.pktapDestroy(pktapName.toStdString());
}

int32_t PathlarkHelper::launchPrivCommand(const QString &path, const QStringList &args,
                                          const QString &mode, QList<int32_t> &fds,
                                          uint64_t *connection)
{
    std::vector<std::string> argv;
    for (const QString &a : args)
        argv.push_back(a.toStdString());
    std::vector<int> out;
    const int pid =
        m_client.launchPrivCommand(path.toStdString(), argv, mode.toStdString(), out, connection);
    fds = {out.size() > 0 ? out[0] : -1, out.size() > 1 ? out[1] : -1};
    return pid;
}

QString PathlarkHelper::terminateAndReap(int32_t pid, int32_t sig)
{
    return QString::fromStdString(m_client.terminateAndReap(pid, sig));
}

bool PathlarkHelper::uninstall(const QString &serviceName)
{
    return m_client.uninstall(serviceName.toStdString());
}

void PathlarkHelper::shutdown()
{
    m_client.shutdown();
}
