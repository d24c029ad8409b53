// The helper's log: syslog when /dev/log exists, else standard error (and both in foreground
// runs, so that a test or an administrator sees it on the terminal). Every line is one line:
// control characters are escaped and the line is cut, so no client text can start a line of
// its own or bury the ones around it.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace helper
{

void logInit(const char *ident, bool alsoStderr);
void logf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// The longest log line, in bytes after escaping; a longer one is cut and says so.
inline constexpr std::size_t kMaxLogLine = 1024;
// The most of one piece of client text (a name, a command line) that a log line quotes.
inline constexpr std::size_t kMaxLoggedClientText = 160;

// text with every control character (C0, DEL and C1), line and paragraph separator (U+2028,
// U+2029), character of Unicode's format category (Cf: the invisible and bidirectional ones, the
// tag characters U+E0000 to U+E007F), filler that shows as nothing (U+034F, U+115F, U+1160,
// U+3164, U+FFA0), noncharacter and byte that is not UTF-8 written as \n, \t or \xHH (one for
// each byte of the character), and a backslash as "\\": what reaches the log is always one line
// of printable UTF-8, which a journal shows as text in the order it was written.
std::string escapeControls(const std::string &text);
// The line logf writes for text: escaped, and past kMaxLogLine bytes cut before the first
// character or escape that does not fit whole, followed by " [cut]".
std::string logLine(const std::string &text);
// Client text for a log line: at most kMaxLoggedClientText bytes of it, cut between two
// characters, with the size of the whole when it was cut (escaping is logf's).
std::string clientText(const std::string &text);

// A budget of log lines keyed by uid and counted by kind. Each kind belongs to a class, and each
// class allows at most perUid lines an interval for each uid and at most total lines an interval
// for all uids together. Past them lines are only counted, by kind: a uid's counts are said in one
// line once its interval is over (at most `summaries` such lines an interval over all uids; past
// them the counts join the pool), and the pool (lines past a total, counts of uids past those
// remembered or past the summaries) in one line once the interval over all uids is over. A count
// is said when its uid's next line comes, when the flusher wakes at the end of its interval, or
// at flushAll, whichever is first: never lost to a uid that does not come back.
class LineBudget
{
public:
    static constexpr std::size_t kMaxKinds = 8;
    static constexpr std::size_t kMaxClasses = 2;
    using Counts = std::array<unsigned long, kMaxKinds>;
    struct Class {
        unsigned perUid;
        unsigned total;
    };
    struct Config {
        std::vector<Class> classes;
        std::vector<unsigned> classOfKind; // indexed by kind
        unsigned summaries = 0;            // uid count lines an interval, over all uids
        std::chrono::milliseconds interval{10000};
    };
    // Lines not written: one uid's, or the pool's (pooled, of `uids` uids whose own counts went to
    // it besides the lines past a total).
    struct Summary {
        bool pooled = false;
        uid_t uid = 0;
        std::size_t uids = 0;
        Counts counts{};
        unsigned long total() const;
    };
    using Say = std::function<void(const Summary &)>;

    LineBudget(Config config, Say say);
    ~LineBudget();
    LineBudget(const LineBudget &) = delete;
    LineBudget &operator=(const LineBudget &) = delete;

    // Whether a line of kind for uid may be written now; counts that are due are said first.
    bool admit(uid_t uid, unsigned kind);
    // Says the counts whose interval is over.
    void flushDue();
    // Says every count now, over or not: the helper is about to exit.
    void flushAll();
    // Starts a thread that says each count when its interval is over, for the life of the budget.
    // False while no thread can be made (the counts are then said with the uid's next line, the
    // pool's with the next line of any uid, and at flushAll).
    bool startFlusher();
    const Config &config() const { return m_config; }
    long long seconds() const
    {
        return std::chrono::duration_cast<std::chrono::seconds>(m_config.interval).count();
    }

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Clock::time_point start; // of the uid's interval
        std::array<unsigned, kMaxClasses> written{};
        Counts unwritten{};
        bool counted = false;
    };
    // Distinct uids remembered; past this, those whose interval has passed are forgotten, their
    // counts going to the pool.
    static constexpr std::size_t kMaxUids = 4096;

    void count(Counts &counts, bool &counted, unsigned kind);
    void toPool(const Counts &counts, std::size_t uids);
    // The uid's counts as a line to say, or to the pool past this interval's summaries.
    void summarize(uid_t uid, const Entry &e, std::vector<Summary> &out);
    void rollPeriod(Clock::time_point now, bool force, std::vector<Summary> &out);
    std::vector<Summary> takeDue(Clock::time_point now, bool all,
                                 std::optional<Clock::time_point> &next);
    void say(const std::vector<Summary> &summaries);
    // Says the counts that are due, or every count when all.
    void flush(bool all);
    void flushLoop();

    const Config m_config;
    const Say m_say;
    std::mutex m_mutex;
    std::map<uid_t, Entry> m_entries;
    std::optional<Clock::time_point> m_periodStart;
    std::array<unsigned, kMaxClasses> m_periodWritten{};
    unsigned m_periodSummaries = 0;
    Counts m_pool{};
    bool m_pooled = false;
    std::size_t m_poolUids = 0;
    // The flusher: woken when a count appears where none waited, or at the budget's end.
    std::condition_variable m_wake;
    bool m_changed = false;
    bool m_stop = false;
    std::thread m_flusher;
};

// Refusals of connections are logged at most once per interval for each uid, and in at most
// kLinesPerInterval lines for all uids together, so that neither a refused user connecting in a
// loop nor connections from many uids can flood the log (nor, under a journal's rate limit, push
// out the lines the helper keeps on record). Those not logged are counted, and said once the
// interval is over.
class RefusalLog
{
public:
    // Refusal lines for all uids together in one interval; past them refusals are only
    // counted, and said in one line once the interval is over.
    static constexpr unsigned kLinesPerInterval = 5;

    explicit RefusalLog(std::chrono::milliseconds interval = std::chrono::seconds(10));
    // Logs "refused a connection from uid U (pid P): why" unless a refusal for uid was logged
    // within the interval or this interval's lines are spent; then it is only counted, and a
    // later line says how many were not logged. Returns whether a line was written for it.
    bool refused(uid_t uid, pid_t pid, const std::string &why);
    bool startFlusher() { return m_budget.startFlusher(); }
    void flushAll() { m_budget.flushAll(); }

private:
    LineBudget m_budget;
};

// The kinds of line that a client's requests cause. Those about requests (refusals, malformed or
// unknown requests, shortages, replies not taken) are few an interval for each uid; those on
// record of what the helper did as root for the client have an allowance of their own, which
// ordinary use of every tool together stays far below.
enum class ClientLine : unsigned {
    Request,       // a connection accepted, a refusal, a request dropped or unknown, a shortage
    ReplyNotTaken, // a reply not taken within its deadline, which ends the connection
    Started,       // "started PROGRAM (pid N)"
    Ended,         // a child ended because its client went
    Execute,       // "EXECUTE PROGRAM ARGS"
    ExecuteEnded,  // an EXECUTE program ended at its deadline
    Signal,        // "signal S sent to pid P for uid U"
    Quit,          // QUIT while other users are connected
};

// Every line that an allowed client's connections and requests cause counts against its uid, so
// that neither one user nor many together can flood the log and, under a journal's rate limit,
// push out other users' records. Past a budget the lines are counted by kind, and one line for
// each uid and interval says how many of each kind were not written. The lines the helper writes
// about itself (listening, the guard, exiting) go to logf, outside any budget.
class ClientLog
{
public:
    // Lines about requests: for each uid, and for all uids together, each interval.
    static constexpr unsigned kLinesPerUid = 5;
    static constexpr unsigned kLinesInAll = 50;
    // Lines on record: for each uid, and for all uids together, each interval. A session using
    // every tool at once writes a few an interval (a capture or program started and ended, a
    // command run, a process ended from the flow monitor, each at the user's click).
    static constexpr unsigned kRecordsPerUid = 100;
    static constexpr unsigned kRecordsInAll = 1000;
    // Lines with one uid's counts each interval, over all uids; the rest are counted in one.
    static constexpr unsigned kCountLinesInAll = 20;

    explicit ClientLog(std::chrono::milliseconds interval = std::chrono::seconds(10));
    // Writes the line as logf does unless uid's lines of its kind are spent for this interval;
    // returns whether it was written.
    bool line(uid_t uid, ClientLine kind, const char *fmt, ...)
        __attribute__((format(printf, 4, 5)));
    // A line about a request (ClientLine::Request).
    bool line(uid_t uid, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
    bool startFlusher() { return m_budget.startFlusher(); }
    void flushDue() { m_budget.flushDue(); }
    void flushAll() { m_budget.flushAll(); }

private:
    bool vline(uid_t uid, ClientLine kind, const char *fmt, va_list ap)
        __attribute__((format(printf, 4, 0)));
    LineBudget m_budget;
};

} // namespace helper
