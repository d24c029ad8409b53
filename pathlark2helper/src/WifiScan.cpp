// The scan trigger over libnl-genl: resolve the nl80211 family, find the interface in its own
// interface dump (so no other name reaches the kernel), send TRIGGER_SCAN and wait for the ack.
#include "WifiScan.h"

#include <linux/nl80211.h>
#include <netlink/attr.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <netlink/netlink.h>

#include <cstring>
#include <memory>

namespace helper
{
namespace
{
struct SockDeleter {
    void operator()(nl_sock *s) const { nl_socket_free(s); }
};
using Sock = std::unique_ptr<nl_sock, SockDeleter>;

struct DumpState {
    const std::string *wanted;
    unsigned ifindex = 0;
};

int onInterface(nl_msg *msg, void *arg)
{
    auto *st = static_cast<DumpState *>(arg);
    nlattr *tb[NL80211_ATTR_MAX + 1] = {};
    if (genlmsg_parse(nlmsg_hdr(msg), 0, tb, NL80211_ATTR_MAX, nullptr) != 0)
        return NL_SKIP;
    const nlattr *name = tb[NL80211_ATTR_IFNAME];
    const nlattr *index = tb[NL80211_ATTR_IFINDEX];
    if (name == nullptr || index == nullptr || nla_len(index) < 4)
        return NL_SKIP;
    const char *p = static_cast<const char *>(nla_data(name));
    const std::string n(p, strnlen(p, static_cast<size_t>(nla_len(name))));
    if (n == *st->wanted)
        st->ifindex = nla_get_u32(const_cast<nlattr *>(index));
    return NL_SKIP;
}
} // namespace

std::string triggerWifiScan(const std::string &ifname)
{
    if (ifname.empty() || ifname.size() >= 16)
        return "not a Wi-Fi interface: " + ifname;
    Sock sock(nl_socket_alloc());
    if (!sock || genl_connect(sock.get()) != 0)
        return "cannot open a generic netlink socket";
    const int family = genl_ctrl_resolve(sock.get(), "nl80211");
    if (family < 0)
        return "nl80211 is not available on this system";

    DumpState st{&ifname};
    {
        nl_msg *msg = nlmsg_alloc();
        if (msg == nullptr)
            return "out of memory";
        genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, NLM_F_DUMP,
                    NL80211_CMD_GET_INTERFACE, 0);
        nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_CUSTOM, onInterface, &st);
        const int sent = nl_send_auto(sock.get(), msg);
        nlmsg_free(msg);
        if (sent < 0 || nl_recvmsgs_default(sock.get()) < 0)
            return "cannot list the Wi-Fi interfaces";
    }
    if (st.ifindex == 0)
        return "not a Wi-Fi interface: " + ifname;

    nl_msg *msg = nlmsg_alloc();
    if (msg == nullptr)
        return "out of memory";
    genlmsg_put(msg, NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, 0, NL80211_CMD_TRIGGER_SCAN, 0);
    nla_put_u32(msg, NL80211_ATTR_IFINDEX, st.ifindex);
    nl_socket_modify_cb(sock.get(), NL_CB_VALID, NL_CB_DEFAULT, nullptr, nullptr);
    int err = nl_send_auto(sock.get(), msg);
    nlmsg_free(msg);
    if (err >= 0)
        err = nl_wait_for_ack(sock.get());
    if (err < 0)
        return std::string("the scan was refused: ") + nl_geterror(err);
    return {};
}
} // namespace helper
