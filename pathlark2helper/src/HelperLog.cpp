// Logging for pathlark2helper.
#include "HelperLog.h"

#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <exception>
#include <iterator>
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

// The characters a viewer does not show as such. Unicode's format category (Cf): they would let
// client text hide or reorder what a viewer shows of a line (the bidirectional ones among them).
// Every default-ignorable code point (Unicode's Default_Ignorable_Code_Point, assigned or not):
// the variation selectors (U+FE00 to U+FE0F, U+E0100 to U+E01EF), the Mongolian and Khmer ones,
// the fillers (U+034F, U+115F, U+1160, U+3164, U+FFA0), U+2065 and U+FFF0 to U+FFF8, and the
// whole block from U+E0000 to U+E0FFF with the tag characters: a viewer shows a run of them as
// nothing, so they could carry text no one sees. Sorted; a test cross-checks it with Python's
// table of categories and Unicode's own list of default-ignorable code points.
constexpr std::pair<char32_t, char32_t> kInvisible[] = {
    {0x00ad, 0x00ad},   {0x034f, 0x034f},   {0x0600, 0x0605},   {0x061c, 0x061c},
    {0x06dd, 0x06dd},   {0x070f, 0x070f},   {0x0890, 0x0891},   {0x08e2, 0x08e2},
    {0x115f, 0x1160},   {0x17b4, 0x17b5},   {0x180b, 0x180f},   {0x200b, 0x200f},
    {0x202a, 0x202e},   {0x2060, 0x206f},   {0x3164, 0x3164},   {0xfe00, 0xfe0f},
    {0xfeff, 0xfeff},   {0xffa0, 0xffa0},   {0xfff0, 0xfffb},   {0x110bd, 0x110bd},
    {0x110cd, 0x110cd}, {0x13430, 0x1343f}, {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a},
    {0xe0000, 0xe0fff},
};

// Whether a well-formed character may stand in a log line as it is. Controls and the Unicode
// separators end or break lines in some readers, and the journal stores a message holding any
// of these or a noncharacter as a blob, which a plain read of the journal does not show; the
// invisible characters above would hide or reorder text.
bool printable(char32_t cp)
{
    if (cp < 0xad)
        return cp >= 0x20 && (cp < 0x7f || cp > 0x9f);
    if (cp == 0x2028 || cp == 0x2029 || (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe)
        return false;
    const auto *after = std::upper_bound(
        std::begin(kInvisible), std::end(kInvisible), cp,
        [](char32_t c, const std::pair<char32_t, char32_t> &r) { return c < r.first; });
    return after == std::begin(kInvisible) || cp > std::prev(after)->second;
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

unsigned long LineBudget::Summary::total() const
{
    unsigned long sum = 0;
    for (unsigned long n : counts)
        sum += n;
    return sum;
}

bool LineBudget::Window::allows(Clock::time_point now, Clock::duration interval,
                                unsigned most) const
{
    if (m_times.size() < most)
        return true;
    return most > 0 && now - m_times[m_oldest] >= interval;
}

void LineBudget::Window::add(Clock::time_point now, unsigned most)
{
    if (m_times.size() < most) {
        m_times.push_back(now);
        return;
    }
    m_times[m_oldest] = now;
    m_oldest = (m_oldest + 1) % m_times.size();
}

LineBudget::LineBudget(Config config, Say say) : m_config(std::move(config)), m_say(std::move(say))
{
}

LineBudget::~LineBudget()
{
    stopFlusher();
}

void LineBudget::stopFlusher()
{
    std::lock_guard<std::mutex> joining(m_flusherMutex);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_flusher.joinable())
        m_flusher.join();
}

void LineBudget::count(Entry &e, unsigned kind, Clock::time_point now)
{
    e.unwritten[kind]++;
    if (!e.counted) {
        // A count waits where none did: the flusher's next wake may be sooner.
        e.counted = true;
        e.countStart = now;
        m_changed = true;
        m_wake.notify_all();
    }
}

void LineBudget::toPool(const Counts &counts, std::size_t uids, Clock::time_point now)
{
    for (std::size_t k = 0; k < kMaxKinds; k++)
        m_pool[k] += counts[k];
    m_poolUids += uids;
    if (!m_pooled) {
        m_pooled = true;
        m_poolStart = now;
        m_changed = true;
        m_wake.notify_all();
    }
}

void LineBudget::summarize(uid_t uid, Entry &e, Clock::time_point now, std::vector<Summary> &out)
{
    if (!e.counted)
        return;
    if (!m_summaries.allows(now, m_config.interval, m_config.summaries)) {
        toPool(e.unwritten, 1, now);
    } else {
        m_summaries.add(now, m_config.summaries);
        Summary s;
        s.uid = uid;
        s.counts = e.unwritten;
        out.push_back(s);
    }
    e.unwritten = {};
    e.counted = false;
}

void LineBudget::takePool(Clock::time_point now, bool force, std::vector<Summary> &out)
{
    if (!m_pooled || (!force && now - m_poolStart < m_config.interval))
        return;
    Summary s;
    s.pooled = true;
    s.uids = m_poolUids;
    s.counts = m_pool;
    out.push_back(s);
    m_pool = {};
    m_pooled = false;
    m_poolUids = 0;
}

bool LineBudget::admit(uid_t uid, unsigned kind)
{
    const auto now = Clock::now();
    const auto interval = m_config.interval;
    std::vector<Summary> due;
    bool write = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        takePool(now, false, due);
        auto it = m_entries.find(uid);
        if (it != m_entries.end()) {
            Entry &e = it->second;
            if (e.counted && now - e.countStart >= interval)
                summarize(uid, e, now, due);
            // Nothing of the uid's within the interval: there is nothing to remember.
            if (!e.counted && now - e.latest >= interval) {
                m_entries.erase(it);
                it = m_entries.end();
            }
        }
        const unsigned cls = m_config.classOfKind.at(kind);
        const Class &limits = m_config.classes.at(cls);
        if (it != m_entries.end() &&
            !it->second.written[cls].allows(now, interval, limits.perUid)) {
            count(it->second, kind, now);
        } else if (!m_written[cls].allows(now, interval, limits.total)) {
            Counts one{};
            one[kind] = 1;
            toPool(one, 0, now);
        } else {
            if (it == m_entries.end() && m_entries.size() >= kMaxUids) {
                std::erase_if(m_entries, [&](auto &e) {
                    const bool expired = now - e.second.latest >= interval;
                    if (expired && e.second.counted)
                        toPool(e.second.unwritten, 1, now);
                    return expired;
                });
            }
            // Only the uids with a line in the last interval are left: with a total far below
            // kMaxUids, far fewer. Should that ever fail, the line is counted in the pool rather
            // than a uid's count forgotten.
            if (it == m_entries.end() && m_entries.size() >= kMaxUids) {
                Counts one{};
                one[kind] = 1;
                toPool(one, 0, now);
            } else {
                if (it == m_entries.end())
                    it = m_entries.try_emplace(uid).first;
                it->second.written[cls].add(now, limits.perUid);
                it->second.latest = now;
                m_written[cls].add(now, limits.total);
                write = true;
            }
        }
        // Past the last flush, a count is said at once: the helper exits without another.
        if (m_closed && !write) {
            std::optional<Clock::time_point> next;
            for (Summary &s : takeDue(now, true, next))
                due.push_back(s);
        }
    }
    say(due);
    return write;
}

std::vector<LineBudget::Summary> LineBudget::takeDue(Clock::time_point now, bool all,
                                                     std::optional<Clock::time_point> &next)
{
    std::vector<Summary> out;
    next.reset();
    const auto sooner = [&](Clock::time_point t) {
        if (!next || t < *next)
            next = t;
    };
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        Entry &e = it->second;
        if (e.counted && (all || now - e.countStart >= m_config.interval))
            summarize(it->first, e, now, out);
        if (e.counted) {
            sooner(e.countStart + m_config.interval);
            ++it;
        } else if (now - e.latest >= m_config.interval) {
            it = m_entries.erase(it);
        } else {
            ++it;
        }
    }
    takePool(now, all, out);
    if (m_pooled)
        sooner(m_poolStart + m_config.interval);
    return out;
}

void LineBudget::say(const std::vector<Summary> &summaries)
{
    for (const Summary &s : summaries)
        m_say(s);
}

void LineBudget::flush(bool all)
{
    std::optional<Clock::time_point> next;
    std::vector<Summary> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        due = takeDue(Clock::now(), all, next);
        if (all)
            m_closed = true;
    }
    say(due);
}

void LineBudget::flushDue()
{
    flush(false);
}

void LineBudget::flushAll()
{
    // A count the flusher has taken is said before the flusher ends, and so before the exit.
    stopFlusher();
    flush(true);
}

bool LineBudget::startFlusher()
{
    std::lock_guard<std::mutex> joining(m_flusherMutex);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_flusher.joinable())
        return true;
    if (m_stop)
        return false;
    try {
        m_flusher = std::thread([this] { flushLoop(); });
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

void LineBudget::flushLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop) {
        std::optional<Clock::time_point> next;
        const std::vector<Summary> due = takeDue(Clock::now(), false, next);
        if (!due.empty()) {
            // Said without the lock, so that no line waits on the writing of the counts.
            lock.unlock();
            say(due);
            lock.lock();
            continue;
        }
        m_changed = false;
        const auto woken = [this] { return m_stop || m_changed; };
        if (next)
            m_wake.wait_until(lock, *next, woken);
        else
            m_wake.wait(lock, woken);
    }
}

namespace
{
// "kind: N, kind: N" for the kinds counted.
std::string byKind(const LineBudget::Counts &counts, const char *const names[], std::size_t kinds)
{
    std::string out;
    for (std::size_t k = 0; k < kinds; k++) {
        if (counts[k] == 0)
            continue;
        if (!out.empty())
            out += ", ";
        out += names[k];
        out += ": " + std::to_string(counts[k]);
    }
    return out;
}
} // namespace

RefusalLog::RefusalLog(std::chrono::milliseconds interval)
    : m_budget({{{1, kLinesPerInterval}}, {0}, kLinesPerInterval, interval},
               [this](const LineBudget::Summary &s) {
                   const long long seconds = m_budget.seconds();
                   if (s.pooled)
                       logf("%lu more refused connection(s) were not logged (at most %u lines "
                            "in any %lld s)",
                            s.total(), kLinesPerInterval, seconds);
                   else
                       logf("%lu more refused connection(s) from uid %u were not logged in the "
                            "last %lld s",
                            s.total(), static_cast<unsigned>(s.uid), seconds);
               })
{
}

bool RefusalLog::refused(uid_t uid, pid_t pid, const std::string &why)
{
    if (!m_budget.admit(uid, 0))
        return false;
    logf("refused a connection from uid %u (pid %d): %s", static_cast<unsigned>(uid),
         static_cast<int>(pid), why.c_str());
    return true;
}

namespace
{
constexpr const char *kClientLineNames[] = {
    "about requests", "replies not taken", "programs started", "programs ended",
    "EXECUTE",        "EXECUTE ended",     "signals sent",     "QUIT"};
constexpr std::size_t kClientLineKinds = std::size(kClientLineNames);
static_assert(kClientLineKinds == static_cast<std::size_t>(ClientLine::Quit) + 1);
static_assert(kClientLineKinds <= LineBudget::kMaxKinds);
} // namespace

ClientLog::ClientLog(std::chrono::milliseconds interval)
    : m_budget({{{kLinesPerUid, kLinesInAll}, {kRecordsPerUid, kRecordsInAll}},
                {0, 0, 1, 1, 1, 1, 1, 1},
                kCountLinesInAll,
                interval},
               [this](const LineBudget::Summary &s) {
                   const long long seconds = m_budget.seconds();
                   const std::string kinds = byKind(s.counts, kClientLineNames, kClientLineKinds);
                   if (s.pooled)
                       logf("%lu more line(s) about clients' requests were not logged (at most %u "
                            "about requests and %u on record in any %lld s for each uid, %u and %u "
                            "for all; counts of %zu uid(s) among them): %s",
                            s.total(), kLinesPerUid, kRecordsPerUid, seconds, kLinesInAll,
                            kRecordsInAll, s.uids, kinds.c_str());
                   else
                       logf("%lu more line(s) about requests of uid %u were not logged in the "
                            "last %lld s (at most %u about requests and %u on record): %s",
                            s.total(), static_cast<unsigned>(s.uid), seconds, kLinesPerUid,
                            kRecordsPerUid, kinds.c_str());
               })
{
}

bool ClientLog::vline(uid_t uid, ClientLine kind, const char *fmt, va_list ap)
{
    if (!m_budget.admit(uid, static_cast<unsigned>(kind)))
        return false;
    vlogf(fmt, ap);
    return true;
}

bool ClientLog::line(uid_t uid, ClientLine kind, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const bool written = vline(uid, kind, fmt, ap);
    va_end(ap);
    return written;
}

bool ClientLog::line(uid_t uid, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const bool written = vline(uid, ClientLine::Request, fmt, ap);
    va_end(ap);
    return written;
}

} // namespace helper
