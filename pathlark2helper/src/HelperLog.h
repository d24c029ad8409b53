// The helper's log: syslog when /dev/log exists, else standard error (and both in foreground
// runs, so that a test or an administrator sees it on the terminal). Every line is one line:
// control characters are escaped and the line is cut, so no client text can start a line of
// its own or bury the ones around it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace helper
{

void logInit(const char *ident, bool alsoStderr);
void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The longest log line, in bytes after escaping; a longer one is cut and says so.
inline constexpr std::size_t kMaxLogLine = 1024;
// The most of one piece of client text (a name, a command line) that a log line quotes.
inline constexpr std::size_t kMaxLoggedClientText = 160;

// text with every control character (C0, DEL and C1), line and paragraph separator (U+2028,
// U+2029), invisible format and bidirectional character (U+200B to U+200F, U+202A to U+202E,
// U+2060 to U+2064, U+2066 to U+2069, U+FEFF), noncharacter and byte that is not UTF-8 written
// as \n, \t or \xHH (one for each byte of the character), and a backslash as "\\": what
// reaches the log is always one line of printable UTF-8, which a journal shows as text in the
// order it was written.
std::string escapeControls(const std::string &text);
// The line logf writes for text: escaped, and past kMaxLogLine bytes cut before the first
// character or escape that does not fit whole, followed by " [cut]".
std::string logLine(const std::string &text);
// Client text for a log line: at most kMaxLoggedClientText bytes of it, cut between two
// characters, with the size of the whole when it was cut (escaping is logf's).
std::string clientText(const std::string &text);

// A budget of log lines keyed by uid: at most perUid lines an interval for each uid, and at most
// total lines an interval for all uids together. Past them lines are only counted: the uid's
// next line is to say how many of its own were not written, and the first line of a later
// interval how many were not written and are in no uid's count.
class LineBudget
{
public:
    LineBudget(unsigned perUid, unsigned total, std::chrono::milliseconds interval)
        : m_perUid(perUid), m_total(total), m_interval(interval)
    {
    }

    struct Verdict {
        bool write = false;
        // The uid's lines not written since its last one: to be said with this one.
        unsigned long uidUnlogged = 0;
        // Lines not written and in no uid's count: to be said first, in a line of their own.
        unsigned long unlogged = 0;
    };
    Verdict admit(uid_t uid);
    long long seconds() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(m_interval).count();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Clock::time_point start; // of the uid's interval
        unsigned lines = 0;      // written in it
        unsigned long unlogged = 0;
    };
    // Distinct uids remembered; those whose interval has passed are forgotten past this, their
    // counts going to the next summary line.
    static constexpr std::size_t kMaxUids = 4096;
    const unsigned m_perUid;
    const unsigned m_total;
    const std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::map<uid_t, Entry> m_entries;
    std::optional<Clock::time_point> m_periodStart;
    unsigned m_periodLines = 0;
    // Lines in no line written yet and in no uid's count.
    unsigned long m_unlogged = 0;
};

// Refusals of connections are logged at most once per interval for each uid, with the number
// refused since the last line, and in at most kLinesPerInterval lines for all uids together, so
// that neither a refused user connecting in a loop nor connections from many uids can flood the
// log (nor, under a journal's rate limit, push out the lines the helper keeps on record).
class RefusalLog
{
public:
    // Refusal lines for all uids together in one interval; past them refusals are only
    // counted, and the first refusal of a later interval writes one line with that count.
    static constexpr unsigned kLinesPerInterval = 5;

    explicit RefusalLog(std::chrono::milliseconds interval = std::chrono::seconds(10))
        : m_budget(1, kLinesPerInterval, interval)
    {
    }
    // Logs "refused a connection from uid U (pid P): why" unless a refusal for uid was logged
    // within the interval or this interval's lines are spent; then it is only counted, and a
    // later line says how many were not logged. Returns whether a line was written for it.
    bool refused(uid_t uid, pid_t pid, const std::string &why);

private:
    LineBudget m_budget;
};

// The lines that an allowed client's requests cause (refusals, malformed or unknown requests,
// replies it did not take), at most kLinesPerUid an interval for each uid, so that one user
// cannot flood the log and, under a journal's rate limit, push out the lines on record of what
// the helper did as root (which are written with logf, outside any budget). Past them the lines
// are counted, and the uid's next line is preceded by one with that count.
class ClientLog
{
public:
    static constexpr unsigned kLinesPerUid = 5;

    explicit ClientLog(std::chrono::milliseconds interval = std::chrono::seconds(10))
        : m_budget(kLinesPerUid, std::numeric_limits<unsigned>::max(), interval)
    {
    }
    // Writes the line as logf does unless uid's lines of this interval are spent; returns
    // whether it was written.
    bool line(uid_t uid, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

private:
    LineBudget m_budget;
};

} // namespace helper
