// Logging for pathlark2helper.
#include "HelperLog.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <utility>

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

namespace
{
// The length of the character at text[pos] when it is well-formed UTF-8 (shortest form, no
// surrogate, at most U+10FFFF), with its code point in cp; else 0.
std::size_t utf8At(const std::string &text, std::size_t pos, char32_t &cp)
{
    const auto b0 = static_cast<unsigned char>(text[pos]);
    std::size_t len = 0;
    char32_t least = 0;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2, cp = b0 & 0x1f, least = 0x80;
    } else if ((b0 & 0xf0) == 0xe0) {
        len = 3, cp = b0 & 0x0f, least = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4, cp = b0 & 0x07, least = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - pos < len)
        return 0;
    for (std::size_t i = 1; i < len; i++) {
        const auto b = static_cast<unsigned char>(text[pos + i]);
        if ((b & 0xc0) != 0x80)
            return 0;
        cp = (cp << 6) | (b & 0x3f);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return len;
}

// Whether a well-formed character may stand in a log line as it is. Controls and the Unicode
// separators end or break lines in some readers, and the journal stores a message holding any
// of these or a noncharacter as a blob, which a plain read of the journal does not show. The
// invisible format characters (zero-width ones, the word joiner and its kin, the byte order
// mark) and the bidirectional ones would let client text hide or reorder what a viewer shows of
// a line, a command line among them.
bool printable(char32_t cp)
{
    const auto in = [cp](char32_t first, char32_t last) { return cp >= first && cp <= last; };
    return cp >= 0x20 && !in(0x7f, 0x9f) && !in(0x200b, 0x200f) && !in(0x2028, 0x202e) &&
           !in(0x2060, 0x2064) && !in(0x2066, 0x2069) && cp != 0xfeff && !in(0xfdd0, 0xfdef) &&
           (cp & 0xfffe) != 0xfffe;
}

// Appends the escaped form of the character (or the byte that is not UTF-8) at text[pos];
// returns how much of text it took.
std::size_t appendEscaped(const std::string &text, std::size_t pos, std::string &out)
{
    static const char hex[] = "0123456789abcdef";
    char32_t cp = 0;
    std::size_t len = utf8At(text, pos, cp);
    if (len != 0 && printable(cp)) {
        if (cp == '\\')
            out += "\\\\";
        else
            out.append(text, pos, len);
        return len;
    }
    if (cp == '\n' && len == 1) {
        out += "\\n";
    } else if (cp == '\t' && len == 1) {
        out += "\\t";
    } else {
        len = len == 0 ? 1 : len;
        for (std::size_t i = pos; i < pos + len; i++) {
            const auto c = static_cast<unsigned char>(text[i]);
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return len;
}
} // namespace

std::string escapeControls(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();)
        pos += appendEscaped(text, pos, out);
    return out;
}

std::string logLine(const std::string &text)
{
    // Built a character at a time, so that a cut never ends in half a character or escape.
    std::string out, piece;
    for (std::size_t pos = 0; pos < text.size();) {
        piece.clear();
        pos += appendEscaped(text, pos, piece);
        if (out.size() + piece.size() > kMaxLogLine)
            return out + " [cut]";
        out += piece;
    }
    return out;
}

std::string clientText(const std::string &text)
{
    if (text.size() <= kMaxLoggedClientText)
        return text;
    std::size_t cut = 0;
    for (;;) {
        char32_t cp = 0;
        const std::size_t len = std::max<std::size_t>(utf8At(text, cut, cp), 1);
        if (cut + len > kMaxLoggedClientText)
            break;
        cut += len;
    }
    return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " bytes)";
}

namespace
{
__attribute__((format(printf, 1, 0))) void vlogf(const char *fmt, va_list ap)
{
    char text[4096];
    vsnprintf(text, sizeof text, fmt, ap);
    const std::string line = logLine(text);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_syslog)
        syslog(LOG_NOTICE, "%s", line.c_str());
    if (g_stderr)
        fprintf(stderr, "pathlark2helper[%d]: %s\n", static_cast<int>(getpid()), line.c_str());
}
} // namespace

void logf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vlogf(fmt, ap);
    va_end(ap);
}

LineBudget::Verdict LineBudget::admit(uid_t uid)
{
    const auto now = Clock::now();
    Verdict v;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_periodStart || now - *m_periodStart >= m_interval) {
        m_periodStart = now;
        m_periodLines = 0;
        v.unlogged = std::exchange(m_unlogged, 0);
    }
    auto it = m_entries.find(uid);
    const bool fresh = it == m_entries.end() || now - it->second.start >= m_interval;
    if (!fresh && it->second.lines >= m_perUid) {
        it->second.unlogged++;
        return v;
    }
    if (m_periodLines >= m_total) {
        m_unlogged++;
        return v;
    }
    if (it == m_entries.end() && m_entries.size() >= kMaxUids) {
        std::erase_if(m_entries, [&](const auto &e) {
            const bool expired = now - e.second.start >= m_interval;
            if (expired)
                m_unlogged += e.second.unlogged;
            return expired;
        });
    }
    // Only the uids with a line in the last interval are left: with a total budget far fewer
    // than kMaxUids, and without one as many as are allowed to connect. Should that ever fail,
    // the line is counted rather than a uid's count forgotten.
    if (it == m_entries.end() && m_entries.size() >= kMaxUids) {
        m_unlogged++;
        return v;
    }
    if (it == m_entries.end())
        it = m_entries.emplace(uid, Entry{now}).first;
    if (fresh) {
        v.uidUnlogged = it->second.unlogged;
        it->second = Entry{now};
    }
    it->second.lines++;
    m_periodLines++;
    v.write = true;
    return v;
}

bool RefusalLog::refused(uid_t uid, pid_t pid, const std::string &why)
{
    const LineBudget::Verdict v = m_budget.admit(uid);
    const long long seconds = m_budget.seconds();
    if (v.unlogged > 0)
        logf("%lu more refused connection(s) were not logged (at most %u lines each %lld s)",
             v.unlogged, kLinesPerInterval, seconds);
    if (!v.write)
        return false;
    if (v.uidUnlogged > 0)
        logf("refused a connection from uid %u (pid %d): %s (and %lu more from this uid not "
             "logged in the last %lld s)",
             static_cast<unsigned>(uid), static_cast<int>(pid), why.c_str(), v.uidUnlogged,
             seconds);
    else
        logf("refused a connection from uid %u (pid %d): %s", static_cast<unsigned>(uid),
             static_cast<int>(pid), why.c_str());
    return true;
}

bool ClientLog::line(uid_t uid, const char *fmt, ...)
{
    const LineBudget::Verdict v = m_budget.admit(uid);
    const long long seconds = m_budget.seconds();
    if (v.unlogged > 0)
        logf("%lu more line(s) about clients' requests were not logged (at most %u each %lld s "
             "for each uid)",
             v.unlogged, kLinesPerUid, seconds);
    if (!v.write)
        return false;
    if (v.uidUnlogged > 0)
        logf("%lu more line(s) about requests of uid %u were not logged (at most %u each %lld s)",
             v.uidUnlogged, static_cast<unsigned>(uid), kLinesPerUid, seconds);
    va_list ap;
    va_start(ap, fmt);
    vlogf(fmt, ap);
    va_end(ap);
    return true;
}

} // namespace helper
