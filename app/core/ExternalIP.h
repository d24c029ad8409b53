// ExternalIP.shared(): the machine's public address as an outside echo service sees it (the
// service answers a web request with the caller's address as its whole body). The settings
// pane decides whether it is wanted and which service is asked, and calls fetch().
#pragma once

#include "Mutex.h"
#include "nadr.h"

#include <QString>

#include <optional>

extern const QString DEFAULT_URL_GETEXTIP;

class ExternalIP
{
public:
    static ExternalIP &shared();
    virtual ~ExternalIP() = default;

    // Use off forgets the address; use on with no address and no request in flight starts one
    // request (an empty url asks DEFAULT_URL_GETEXTIP).
    void fetch(bool use, const QString &url);
    // What the settings pane's refresh does before fetch: forget the service and the address.
    void forget();

    std::optional<nadr> externalAddress();
    bool busy();
    // The service last asked (for tests and the log).
    QString url();

protected:
    // Only the shared instance: a request in flight refers to it.
    ExternalIP() = default;

private:
    bool m_use_address = false;
    QString m_url;
    std::optional<nadr> m_external_address;
    Mutex m_mutex; // guards every field, on every read and write
    bool m_busy = false;
};
