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
// U+2029), character of Unicode's format category (Cf: the invisible and bidirectional ones),
// default-ignorable code point (those a viewer shows as nothing: the variation selectors, the
// fillers, the tag characters, all of U+E0000 to U+E0FFF, assigned or not), noncharacter and
// byte that is not UTF-8 written as \n, \t or \xHH (one for each byte of the character), and a
// backslash as "\\": what reaches the log is always one line of printable UTF-8, which a journal
// shows as text in the order it was written, with nothing hidden in it.
std::string escapeControls(const std::string &text);
// The line logf writes for text: escaped, and past kMaxLogLine bytes cut before the first
// character or escape that does not fit whole, followed by " [cut]".
std::string logLine(const std::string &text);
// Client text for a log line: at most kMaxLoggedClientText bytes of it, cut between two
// characters, with the size of the whole when it was cut (escaping is logf's).
std::string clientText(const std::string &text);

// A budget of log lines keyed by uid and counted by kind. Each kind belongs to a class, and each
// class allows at most perUid lines for each uid and at most total lines for all uids together
// within any span of one interval, wherever it falls: the times of the last lines written are
// kept (the last perUid of each uid, the last total of all), and a line is written only when the
// oldest of them is an interval old. Past them lines are only counted, by kind: a uid's counts
// are said in one line an interval after its first count (at most `summaries` such lines within
// any interval over all uids; past them the counts join the pool), and the pool (lines past a
// total, counts of uids past those remembered or past the summaries) in one line an interval
// after its first count. A count is said when its uid's next line comes, when the flusher wakes
// at the end of its interval, or at flushAll, whichever is first: never lost to a uid that does
// not come back, nor to the helper's exit.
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
    // The helper is about to exit: stops the flusher once it has said what it took, and says every
    // count now, over or not. A count made later is said at once.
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
    // The times of the last lines written, at most `most` of them (the ring grows with the lines
    // written, up to most): one more may be written while fewer than most were written within
    // the interval, that is while the oldest of the last most is an interval old.
    class Window
    {
    public:
        bool allows(Clock::time_point now, Clock::duration interval, unsigned most) const;
        void add(Clock::time_point now, unsigned most);

    private:
        std::vector<Clock::time_point> m_times;
        std::size_t m_oldest = 0; // once all most are in use
    };
    struct Entry {
        std::array<Window, kMaxClasses> written;
        Clock::time_point latest;     // the time of the uid's latest line written
        Clock::time_point countStart; // of the counts waiting, when counted
        Counts unwritten{};
        bool counted = false;
    };
    // Distinct uids remembered; past this, those with no line written within the interval are
    // forgotten, their counts going to the pool.
    static constexpr std::size_t kMaxUids = 4096;

    void count(Entry &e, unsigned kind, Clock::time_point now);
    void toPool(const Counts &counts, std::size_t uids, Clock::time_point now);
    // The uid's counts as a line to say, or to the pool past the summaries.
    void summarize(uid_t uid, Entry &e, Clock::time_point now, std::vector<Summary> &out);
    void takePool(Clock::time_point now, bool force, std::vector<Summary> &out);
    std::vector<Summary> takeDue(Clock::time_point now, bool all,
                                 std::optional<Clock::time_point> &next);
    void say(const std::vector<Summary> &summaries);
    // Says the counts that are due, or every count when all.
    void flush(bool all);
    void flushLoop();
    // Stops the flusher and waits for it: what it took is said by then.
    void stopFlusher();

    const Config m_config;
    const Say m_say;
    std::mutex m_mutex;
    std::map<uid_t, Entry> m_entries;
    std::array<Window, kMaxClasses> m_written; // over all uids
    Window m_summaries;                        // uid count lines said
    Counts m_pool{};
    bool m_pooled = false;
    Clock::time_point m_poolStart;
    std::size_t m_poolUids = 0;
    // flushAll has said every count: one made later is said at once.
    bool m_closed = false;
    // The flusher: woken when a count appears where none waited, or at the budget's end.
    std::condition_variable m_wake;
    bool m_changed = false;
    bool m_stop = false;
    std::mutex m_flusherMutex; // guards m_flusher's start and join; taken before m_mutex
    std::thread m_flusher;
};

// Refusals of connections are logged at most once per interval for each uid, and in at most
// kLinesPerInterval lines within any interval for all uids together, so that neither a refused user
// connecting in a loop nor connections from many uids can flood the log (nor, under a journal's
// rate limit, push out the lines the helper keeps on record). Those not logged are counted, and
// said once the interval is over.
class RefusalLog
{
public:
    // Refusal lines for all uids together within any interval; past them refusals are only
    // counted, and said in one line an interval after the first of them.
    static constexpr unsigned kLinesPerInterval = 5;

    explicit RefusalLog(std::chrono::milliseconds interval = std::chrono::seconds(10));
    // Logs "refused a connection from uid U (pid P): why" unless a refusal for uid was logged
    // within the interval or the lines of the interval before are spent; then it is counted, and a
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
    Quit,          // QUIT while other client processes are connected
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
