// Recorded nl80211 messages played back in place of the kernel. Recordings come from files
// and fuzzers as well as from tests: every length is checked before a message is kept.
#include "ReplayBackend.h"

#include <linux/netlink.h>
#include <linux/nl80211.h>

#include <cstring>

void ReplayBackend::add(const QByteArray &message)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.append(message);
}

bool ReplayBackend::load(const QByteArray &file)
{
    QList<QByteArray> messages;
    qsizetype off = 0;
    while (off < file.size()) {
        if (file.size() - off < static_cast<qsizetype>(NLMSG_HDRLEN))
            return false;
        nlmsghdr h;
        std::memcpy(&h, file.constData() + off, sizeof h);
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > static_cast<size_t>(file.size() - off))
            return false;
        messages.append(file.mid(off, h.nlmsg_len));
        off += NLMSG_ALIGN(h.nlmsg_len);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages += messages;
    return true;
}

QByteArray ReplayBackend::save() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    QByteArray out;
    for (const QByteArray &m : m_messages) {
        out += m;
        out.append(static_cast<qsizetype>(NLMSG_ALIGN(m.size()) - m.size()), '\0');
    }
    return out;
}

void ReplayBackend::setRadio(const QString &ifname, bool powerOn, bool active)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_radio[ifname] = {powerOn, active};
}

bool ReplayBackend::request(uint8_t cmd, int ifindex,
                            const std::function<void(const nlmsghdr *, size_t)> &fn)
{
    // Replies carry the command of the request, but for a scan dump, whose entries are
    // NEW_SCAN_RESULTS; a station dump answers NEW_STATION, a survey NEW_SURVEY_RESULTS.
    uint8_t answer = cmd;
    switch (cmd) {
    case NL80211_CMD_GET_SCAN:
        answer = NL80211_CMD_NEW_SCAN_RESULTS;
        break;
    case NL80211_CMD_GET_STATION:
        answer = NL80211_CMD_NEW_STATION;
        break;
    case NL80211_CMD_GET_SURVEY:
        answer = NL80211_CMD_NEW_SURVEY_RESULTS;
        break;
    case NL80211_CMD_GET_INTERFACE:
        answer = NL80211_CMD_NEW_INTERFACE;
        break;
    default:
        break;
    }
    QList<QByteArray> messages;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        messages = m_messages;
    }
    for (const QByteArray &m : messages) {
        const auto *h = reinterpret_cast<const nlmsghdr *>(m.constData());
        const auto size = static_cast<size_t>(m.size());
        if (wifi::genlCommand(h, size) != answer)
            continue;
        if (ifindex != 0 && wifi::messageIfindex(h, size) != static_cast<uint32_t>(ifindex))
            continue;
        fn(h, size);
    }
    return true;
}

void ReplayBackend::scan(const std::vector<std::pair<int, QString>> &ifaces, int)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_triggered += static_cast<int>(ifaces.size());
}

bool ReplayBackend::powerOn(const QString &ifname)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_radio.value(ifname, {true, true}).first;
}

bool ReplayBackend::linkActive(const QString &ifname)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_radio.value(ifname, {true, true}).second;
}

int ReplayBackend::scansTriggered() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_triggered;
}
