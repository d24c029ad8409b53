// The helper's log: syslog when /dev/log exists, else standard error (and both in foreground
// runs, so that a test or an administrator sees it on the terminal). Every line is one line:
// control characters are escaped and the line is cut, so no client text can start a line of
// its own or bury the ones around it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

namespace helper
{

void logInit(const char *ident, bool alsoStderr);
void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The longest log line, in bytes after escaping; a longer one is cut and says so.
inline constexpr std::size_t kMaxLogLine = 1024;
// The most of one piece of client text (a name, a command line) that a log line quotes.
inline constexpr std::size_t kMaxLoggedClientText = 160;

// text with every control character (and DEL) written as \n, \t or \xHH, and a backslash as
// "\\": what reaches the log is always one line.
std::string escapeControls(const std::string &text);
// Client text for a log line: at most kMaxLoggedClientText bytes of it, with the size of the
// whole when it was cut (escaping is logf's).
std::string clientText(const std::string &text);

// Refusals of connections are logged at most once per interval for each uid, with the number
// refused since the last line, so that a refused user connecting in a loop cannot flood the log
// (nor, under a journal's rate limit, push out the lines the helper keeps on record).
class RefusalLog
{
public:
    explicit RefusalLog(std::chrono::milliseconds interval = std::chrono::seconds(10))
        : m_interval(interval)
    {
    }
    // Logs "refused a connection from uid U (pid P): why" unless a refusal for uid was logged
    // within the interval; then it is only counted, and the next line says how many were not
    // logged. Returns whether a line was written.
    bool refused(uid_t uid, pid_t pid, const std::string &why);

private:
    struct Entry {
        std::chrono::steady_clock::time_point logged;
        unsigned long unlogged = 0;
    };
    // Distinct uids remembered; the oldest are forgotten past this.
    static constexpr std::size_t kMaxUids = 4096;
    std::chrono::milliseconds m_interval;
    std::mutex m_mutex;
    std::map<uid_t, Entry> m_entries;
};

} // namespace helper
