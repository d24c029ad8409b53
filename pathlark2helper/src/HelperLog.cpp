// Logging for pathlark2helper.
#include "HelperLog.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>

namespace helper
{

namespace
{
bool g_syslog = false;
bool g_stderr = true;
std::mutex g_mutex;
} // namespace

void logInit(const char *ident, bool alsoStderr)
{
    g_syslog = access("/dev/log", W_OK) == 0;
    g_stderr = alsoStderr || !g_syslog;
    if (g_syslog)
        openlog(ident, LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

std::string escapeControls(const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

std::string clientText(const std::string &text)
{
    if (text.size() <= kMaxLoggedClientText)
        return text;
    return text.substr(0, kMaxLoggedClientText) + "... (" + std::to_string(text.size()) + " bytes)";
}

void logf(const char *fmt, ...)
{
    char text[4096];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    std::string line = escapeControls(text);
    if (line.size() > kMaxLogLine) {
        // Cut on a whole escape, so that the line never ends in half of one.
        std::size_t cut = kMaxLogLine;
        const std::size_t slash = line.rfind('\\', cut);
        if (slash != std::string::npos && cut - slash < 4)
            cut = slash;
        line = line.substr(0, cut) + " [cut]";
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_syslog)
        syslog(LOG_NOTICE, "%s", line.c_str());
    if (g_stderr)
        fprintf(stderr, "pathlark2helper[%d]: %s\n", static_cast<int>(getpid()), line.c_str());
}

bool RefusalLog::refused(uid_t uid, pid_t pid, const std::string &why)
{
    using clock = std::chrono::steady_clock;
    const auto now = clock::now();
    unsigned long unlogged = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_entries.find(uid);
        if (it != m_entries.end() && now - it->second.logged < m_interval) {
            it->second.unlogged++;
            return false;
        }
        if (it == m_entries.end()) {
            if (m_entries.size() >= kMaxUids) {
                // Forget the uids whose interval has passed; if none has, start afresh.
                std::erase_if(m_entries,
                              [&](const auto &e) { return now - e.second.logged >= m_interval; });
                if (m_entries.size() >= kMaxUids)
                    m_entries.clear();
            }
            it = m_entries.emplace(uid, Entry{}).first;
        }
        unlogged = it->second.unlogged;
        it->second = Entry{now, 0};
    }
    const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(m_interval).count();
    if (unlogged > 0)
        logf("refused a connection from uid %u (pid %d): %s (and %lu more from this uid not "
             "logged in the last %lld s)",
             static_cast<unsigned>(uid), static_cast<int>(pid), why.c_str(), unlogged, seconds);
    else
        logf("refused a connection from uid %u (pid %d): %s", static_cast<unsigned>(uid),
             static_cast<int>(pid), why.c_str());
    return true;
}

} // namespace helper
