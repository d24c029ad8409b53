// The kernel's nl80211 through libnl-genl: unprivileged dumps on a socket per request, scan
// results and aborts heard on the "scan" multicast group, scans started by the helper, radio
// state from sysfs (rfkill) and link state from the interface flags.
#include "WiFi.h"

#include "Logger.h"
#include "PathlarkHelper.h"

#include <QDir>
#include <QFile>

#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <poll.h>

#include <chrono>

namespace
{
struct SockDeleter {
    void operator()(nl_sock *s) const { nl_socket_free(s); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;

struct DumpContext {
    const std::function<void(const nlmsghdr *, size_t)> *fn;
    bool done = false;
    int error = 0;
};

int onValid(nl_msg *msg, void *arg)
{
    auto *ctx = static_cast<DumpContext *>(arg);
    const nlmsghdr *h = nlmsg_hdr(msg);
    (*ctx->fn)(h, h->nlmsg_len);
    return NL_OK;
}

int onFinish(nl_msg *, void *arg)
{
    static_cast<DumpContext *>(arg)->done = true;
    return NL_STOP;
}

int onAck(nl_msg *, void *arg)
{
    static_cast<DumpContext *>(arg)->done = true;
    return NL_STOP;
}

int onError(sockaddr_nl *, nlmsgerr *err, void *arg)
{
    auto *ctx = static_cast<DumpContext *>(arg);
    ctx->error = err->error;
    ctx->done = true;
    return NL_STOP;
}

int noSeqCheck(nl_msg *, void *)
{
    return NL_OK;
}

QString readSmall(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(f.read(64)).trimmed();
}

bool validName(const QString &name)
{
    return !name.isEmpty() && name.size() < IFNAMSIZ && !name.contains(QLatin1Char('/')) &&
           name != QLatin1String(".") && name != QLatin1String("..");
}

class Nl80211Backend final : public WiFiBackend
{
public:
    explicit Nl80211Backend(QString classNet) : m_class_net(std::move(classNet)) {}

    bool request(uint8_t cmd, int ifindex,
                 const std::function<void(const nlmsghdr *, size_t)> &fn) override
    {
        Sock sock(nl_socket_alloc());
        if (!sock || genl_connect(sock.get()) != 0)
            return false;
        const int family = genl_ctrl_resolve(sock.get(), "nl80211");
        if (family < 0)
            return false; // no Wi-Fi support in this kernel
        nl_msg *msg = nlmsg_alloc();
        if (msg == nullptr)
            return false;
        const int flags = cmd == NL80211_CMD_GET_REG ? 0 : NLM_F_DUMP;
        genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, flags, cmd, 0);
        if (ifindex > 0)
            nla_put_u32(msg, NL80211_ATTR_IFINDEX, static_cast<uint32_t>(ifindex));
        DumpContext ctx{&fn};
        nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
        if (cb == nullptr) {
            nlmsg_free(msg);
            return false;
        }
        nl_cb_set(cb, NL_CB_VALID, NL_CB_CUSTOM, onValid, &ctx);
        nl_cb_set(cb, NL_CB_FINISH, NL_CB_CUSTOM, onFinish, &ctx);
        nl_cb_set(cb, NL_CB_ACK, NL_CB_CUSTOM, onAck, &ctx);
        nl_cb_err(cb, NL_CB_CUSTOM, onError, &ctx);
        int err = nl_send_auto(sock.get(), msg);
        nlmsg_free(msg);
        // A dump ends with DONE, a plain request with its answer then an ack, or an error.
        while (err >= 0 && !ctx.done)
            err = nl_recvmsgs(sock.get(), cb);
        nl_cb_put(cb);
        return err >= 0 && ctx.error == 0;
    }

    void scan(const std::vector<std::pair<int, QString>> &ifaces, int timeoutMs) override
    {
        // Listen before asking, so a quick result is not missed.
        Sock sock(nl_socket_alloc());
        if (!sock || genl_connect(sock.get()) != 0)
            return;
        const int group = genl_ctrl_resolve_grp(sock.get(), "nl80211", NL80211_MULTICAST_GROUP_SCAN);
        if (group < 0 || nl_socket_add_membership(sock.get(), group) != 0)
            return;
        nl_socket_disable_seq_check(sock.get());
        std::set<int> waiting;
        for (const auto &[index, name] : ifaces) {
            const QString why = PathlarkHelper::shared().wifiScan(name);
            if (why.isEmpty())
                waiting.insert(index);
            else
                log(QStringLiteral("Wi-Fi scan on %1 not started: %2").arg(name, why));
        }
        struct Heard {
            std::set<int> *waiting;
        } heard{&waiting};
        nl_cb *cb = nl_cb_alloc(NL_CB_DEFAULT);
        if (cb == nullptr)
            return;
        nl_cb_set(cb, NL_CB_SEQ_CHECK, NL_CB_CUSTOM, noSeqCheck, nullptr);
        nl_cb_set(
            cb, NL_CB_VALID, NL_CB_CUSTOM,
            [](nl_msg *msg, void *arg) -> int {
                auto *h = static_cast<Heard *>(arg);
                const nlmsghdr *hdr = nlmsg_hdr(msg);
                auto *g = static_cast<genlmsghdr *>(nlmsg_data(hdr));
                if (g->cmd != NL80211_CMD_NEW_SCAN_RESULTS && g->cmd != NL80211_CMD_SCAN_ABORTED)
                    return NL_OK;
                nlattr *tb[NL80211_ATTR_MAX + 1] = {};
                if (genlmsg_parse(const_cast<nlmsghdr *>(hdr), 0, tb, NL80211_ATTR_MAX, nullptr) == 0 &&
                    tb[NL80211_ATTR_IFINDEX] != nullptr && nla_len(tb[NL80211_ATTR_IFINDEX]) >= 4)
                    h->waiting->erase(static_cast<int>(nla_get_u32(tb[NL80211_ATTR_IFINDEX])));
                return NL_OK;
            },
            &heard);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        const int fd = nl_socket_get_fd(sock.get());
        while (!waiting.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            if (nl_recvmsgs(sock.get(), cb) < 0)
                break;
        }
        nl_cb_put(cb);
    }

    bool powerOn(const QString &ifname) override
    {
        // Blocked by a soft or hard rfkill switch of the interface's radio means off.
        if (!validName(ifname))
            return false;
        const QDir phy(QStringLiteral("%1/%2/phy80211").arg(m_class_net, ifname));
        for (const QString &entry : phy.entryList({QStringLiteral("rfkill*")}, QDir::Dirs)) {
            const QString base = phy.filePath(entry);
            if (readSmall(base + QStringLiteral("/soft")) == QLatin1String("1") ||
                readSmall(base + QStringLiteral("/hard")) == QLatin1String("1"))
                return false;
        }
        return QFile::exists(QStringLiteral("%1/%2").arg(m_class_net, ifname));
    }

    bool linkActive(const QString &ifname) override
    {
        if (!validName(ifname))
            return false;
        // Up and running: administratively up with an operational link ("unknown" with carrier
        // for drivers that report no operational state).
        const QString base = QStringLiteral("%1/%2/").arg(m_class_net, ifname);
        bool ok = false;
        const unsigned flags = readSmall(base + QStringLiteral("flags")).toUInt(&ok, 16);
        if (!ok || (flags & IFF_UP) == 0)
            return false;
        const QString state = readSmall(base + QStringLiteral("operstate"));
        return state == QLatin1String("up") ||
               (state == QLatin1String("unknown") &&
                readSmall(base + QStringLiteral("carrier")) == QLatin1String("1"));
    }

private:
    const QString m_class_net;
};
} // namespace

std::unique_ptr<WiFiBackend> makeNl80211Backend(const QString &classNet)
{
    return std::make_unique<Nl80211Backend>(classNet);
}
