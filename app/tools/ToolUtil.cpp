#include "ToolUtil.h"

#include "PathlarkHelper.h"

#include <QByteArray>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace toolutil {

ProbeSockets::ProbeSockets(const nadr &dst, uint32_t protocol, const QString &interface)
{
    PathlarkHelper &helper = PathlarkHelper::shared();
    if (dst.family == AF_INET) {
        recv = helper.socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
        send = helper.socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    } else if (dst.family == AF_INET6) {
        recv = helper.socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
        // The UDP probe socket is an ordinary one, made with the user's own rights.
        send = protocol == IPPROTO_ICMP ? recv : ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    if (send < 0 || recv < 0) {
        error = QString::fromUtf8(getlastnetworkerror());
        return;
    }
    const QByteArray intf = interface.toUtf8();
    setupsockets(intf.constData(), send, recv, dst);
}

bool ProbeSockets::ready(const std::function<void(const QString &)> &networkError) const
{
    if (send >= 0 && recv >= 0) {
        return true;
    }
    if (networkError) {
        networkError(error.isEmpty() ? QStringLiteral("no probe socket") : error);
    }
    return false;
}

ProbeSockets::~ProbeSockets()
{
    if (recv >= 0) {
        ::close(recv);
    }
    if (send >= 0 && send != recv) {
        ::close(send);
    }
}

} // namespace toolutil
