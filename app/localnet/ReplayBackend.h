// Recorded nl80211 messages played back in place of the kernel, for tests, benchmarks and the
// fuzz target: the Wi-Fi code reads them through the same backend interface as live replies.
#pragma once

#include "WiFi.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

// Recorded nl80211 messages played back in place of the kernel: each request is answered by
// the recorded messages of its command (and interface index, where the request names one).
class ReplayBackend final : public WiFiBackend
{
public:
    void add(const QByteArray &message);
    // A file of concatenated netlink messages; false when it does not parse as such.
    bool load(const QByteArray &file);
    QByteArray save() const;
    void setRadio(const QString &ifname, bool powerOn, bool active);

    bool request(uint8_t cmd, int ifindex,
                 const std::function<void(const nlmsghdr *, size_t)> &fn) override;
    void scan(const std::vector<std::pair<int, QString>> &ifaces, int timeoutMs) override;
    bool powerOn(const QString &ifname) override;
    bool linkActive(const QString &ifname) override;

    int scansTriggered() const;

private:
    mutable std::mutex m_mutex;
    QList<QByteArray> m_messages;
    QHash<QString, std::pair<bool, bool>> m_radio;
    int m_triggered = 0;
};
