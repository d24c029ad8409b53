// What the helper may run, and for whom: the one table of allow-listed programs with the
// arguments each may take, extended by the root-owned configuration file, which also lists the
// users besides root who may connect.
#pragma once

#include <sys/types.h>

#include <set>
#include <string>
#include <vector>

namespace helper
{

enum class ArgRule {
    Any,     // any arguments (configuration entries marked "*")
    Exact,   // exactly one of the listed argument vectors
    Tcpdump, // tcpdump's own rule: no options that touch files or run programs, our own -Z
};

struct ProgramEntry {
    std::string path;
    ArgRule rule = ArgRule::Exact;
    std::vector<std::vector<std::string>> argSets; // for Exact
};

class AllowList
{
public:
    // The built-in table: /usr/bin/tcpdump and /usr/bin/lsof. Later features add their
    // programs here.
    static AllowList builtin();

    // Reads a configuration file; lines are
    //   allow-uid N | allow-user NAME | program /ABS/PATH [* | ARG...]
    // with '#' comments. The file must be a regular file owned by root and writable by no one
    // else. A missing file is not an error. Returns false with why on any other problem.
    bool loadConfig(const std::string &path, std::string &why);
    // Parses configuration text (the ownership checks are loadConfig's).
    bool parseConfig(const std::string &text, std::string &why);

    bool uidAllowed(uid_t uid) const { return uid == 0 || m_uids.count(uid) != 0; }
    const std::set<uid_t> &uids() const { return m_uids; }

    // Checks program path with the arguments args (argument 0 excluded) for the connecting
    // user userName. On success argv is the vector to run, argument 0 being the last component
    // of path, never a name of the client's: a multi-call program chooses its command by it;
    // otherwise why says what was refused.
    bool check(const std::string &path, const std::vector<std::string> &args,
               const std::string &userName, std::vector<std::string> &argv, std::string &why) const;

    void add(ProgramEntry e);

private:
    std::vector<ProgramEntry> m_programs;
    std::set<uid_t> m_uids;
};

// The largest tcpdump -B (kernel capture buffer) a client may ask for, in KiB.
inline constexpr unsigned long kMaxTcpdumpBufferKiB = 32768;

// tcpdump's argument rule: refuses the options that write or read files, load files or run
// programs (-w -r -F -V -z -C -G -W -m -E, also inside clusters, and long options), a -i that
// is not a network interface of the helper's namespace or "any", and a -B above
// kMaxTcpdumpBufferKiB; drops any -Z / --relinquish-privileges with its value, and puts
// "-Z userName" first. Returns false with why.
bool filterTcpdumpArgs(const std::vector<std::string> &args, const std::string &userName,
                       std::vector<std::string> &out, std::string &why);
// The value check of one tcpdump option (-i, -B; others pass): false with why.
bool tcpdumpValueAllowed(char option, const std::string &value, std::string &why);

// Splits an EXECUTE command line into words at blanks; single and double quotes group words
// (no escapes, no expansion). Returns false for an unterminated quote.
bool splitCommandLine(const std::string &line, std::vector<std::string> &words);

} // namespace helper
