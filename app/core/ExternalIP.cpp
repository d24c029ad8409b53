// The public-address request runs on its own "externalip" queue and may block there for 30 s.
#include "ExternalIP.h"

#include "GetUrl.h"
#include "Logger.h"
#include "WrapDispatchQueue.h"

const QString DEFAULT_URL_GETEXTIP = QStringLiteral("https://api.ipify.org");

namespace
{
constexpr int kTimeoutMs = 30000;
// An address is a few dozen characters; anything longer is an error page, not an address.
constexpr qint64 kMaxAnswerBytes = 1024;
constexpr qsizetype kMaxAnswerInLog = 256;
} // namespace

ExternalIP &ExternalIP::shared()
{
    // Never destroyed: a request may still be in flight at exit.
    static ExternalIP *instance = new ExternalIP;
    return *instance;
}

void ExternalIP::fetch(bool use, const QString &url)
{
    QString ask;
    m_mutex.acquire_block([&] {
        m_use_address = use;
        m_url = url.isEmpty() ? DEFAULT_URL_GETEXTIP : url;
        if (!use) {
            m_external_address.reset();
        } else if (!m_external_address && !m_busy) {
            m_busy = true;
            ask = m_url;
        }
    });
    if (ask.isEmpty())
        return;
    WrapDispatchQueue(QStringLiteral("externalip")).async([this, ask] {
        const std::optional<QByteArray> answer = geturl(QUrl(ask), kTimeoutMs, kMaxAnswerBytes);
        if (!answer) {
            log(QStringLiteral("Can't get IP address from ") + ask);
            m_mutex.acquire_block([&] { m_busy = false; });
            return;
        }
        const QString text = QString::fromUtf8(*answer);
        log(ask + QStringLiteral(" returned: ") + text.left(kMaxAnswerInLog));
        // The whole answer, untrimmed: a line end or blank around the address is refused.
        nadr parsed{};
        const bool ok =
            !answer->contains('\0') && string_to_address(answer->constData(), &parsed) != nullptr;
        m_mutex.acquire_block([&] {
            // The use may have been switched off while the request was out.
            if (ok && m_use_address)
                m_external_address = parsed;
            m_busy = false;
        });
    });
}

void ExternalIP::forget()
{
    m_mutex.acquire_block([&] {
        m_url.clear();
        m_external_address.reset();
    });
}

std::optional<nadr> ExternalIP::externalAddress()
{
    return m_mutex.acquire_block([&] { return m_external_address; });
}

bool ExternalIP::busy()
{
    return m_mutex.acquire_block([&] { return m_busy; });
}

QString ExternalIP::url()
{
    return m_mutex.acquire_block([&] { return m_url; });
}
