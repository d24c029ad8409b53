// The helper's allow-list, its configuration file and the argument rules of its programs.
#include "AllowList.h"

#include "HelperWire.h"

#include <net/if.h>
#include <pwd.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <sstream>

namespace helper
{

AllowList AllowList::builtin()
{
    AllowList a;
    // The tcpdump tool and the RF monitor run tcpdump as root, reading its output.
    a.add({"/usr/bin/tcpdump", ArgRule::Tcpdump, {}});
    // Process attribution reads the TCP and UDP socket listings.
    a.add({"/usr/bin/lsof", ArgRule::Exact, {{"-Pan", "-i", "tcp"}, {"-Pan", "-i", "udp"}}});
    // The DNS cache flush empties systemd-resolved's cache too, where it runs.
    a.add({"/usr/bin/resolvectl", ArgRule::Exact, {{"flush-caches"}}});
    // The local network map empties the neighbour caches (PERMANENT entries stay).
    a.add({"/usr/sbin/ip", ArgRule::Exact,
           {{"-4", "neigh", "flush", "all"}, {"-6", "neigh", "flush", "all"}}});
    return a;
}

void AllowList::add(ProgramEntry e)
{
    for (ProgramEntry &p : m_programs) {
        if (p.path == e.path) {
            // A rule of the built-in table is never widened; Exact entries gain alternatives.
            if (p.rule == ArgRule::Exact && e.rule == ArgRule::Exact)
                p.argSets.insert(p.argSets.end(), e.argSets.begin(), e.argSets.end());
            else if (p.rule == ArgRule::Exact && e.rule == ArgRule::Any)
                p.rule = ArgRule::Any;
            return;
        }
    }
    m_programs.push_back(std::move(e));
}

static std::vector<std::string> blankWords(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

bool AllowList::parseConfig(const std::string &text, std::string &why)
{
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        auto hash = line.find('#');
        if (hash != std::string::npos)
            line.erase(hash);
        std::vector<std::string> w = blankWords(line);
        if (w.empty())
            continue;
        const std::string where = "line " + std::to_string(lineno) + ": ";
        if (w[0] == "allow-uid" && w.size() == 2) {
            errno = 0;
            char *end = nullptr;
            unsigned long v = std::strtoul(w[1].c_str(), &end, 10);
            if (errno != 0 || *end != '\0' || w[1][0] == '-' || v > UINT_MAX - 1) {
                why = where + "bad uid " + w[1];
                return false;
            }
            m_uids.insert(static_cast<uid_t>(v));
        } else if (w[0] == "allow-user" && w.size() == 2) {
            passwd pw{}, *res = nullptr;
            char buf[4096];
            if (getpwnam_r(w[1].c_str(), &pw, buf, sizeof buf, &res) != 0 || res == nullptr) {
                why = where + "unknown user " + w[1];
                return false;
            }
            m_uids.insert(pw.pw_uid);
        } else if (w[0] == "program" && w.size() >= 2) {
            if (w[1].empty() || w[1][0] != '/') {
                why = where + "program path must be absolute";
                return false;
            }
            if (w.size() == 3 && w[2] == "*") {
                add({w[1], ArgRule::Any, {}});
            } else {
                if (w.size() - 2 > helperwire::kMaxArgs - 1) {
                    why = where + "too many arguments";
                    return false;
                }
                add({w[1], ArgRule::Exact, {std::vector<std::string>(w.begin() + 2, w.end())}});
            }
        } else {
            why = where + "unknown entry " + w[0];
            return false;
        }
    }
    return true;
}

bool AllowList::loadConfig(const std::string &path, std::string &why)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        why = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0 ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        close(fd);
        why = path + ": must be a regular file owned by root and writable by root only";
        return false;
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > 1024 * 1024) {
            close(fd);
            why = path + ": too large";
            return false;
        }
    }
    close(fd);
    return parseConfig(text, why);
}

static std::string lastComponent(const std::string &path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool AllowList::check(const std::string &path, const std::vector<std::string> &args,
                      const std::string &userName, std::vector<std::string> &argv,
                      std::string &why) const
{
    argv.clear();
    const ProgramEntry *entry = nullptr;
    for (const ProgramEntry &p : m_programs)
        if (p.path == path)
            entry = &p;
    if (entry == nullptr) {
        why = "program not allowed: " + path;
        return false;
    }
    std::vector<std::string> rest;
    switch (entry->rule) {
    case ArgRule::Any:
        rest = args;
        break;
    case ArgRule::Exact: {
        bool found = false;
        for (const auto &set : entry->argSets)
            found = found || set == args;
        if (!found) {
            why = "arguments not allowed for " + path;
            return false;
        }
        rest = args;
        break;
    }
    case ArgRule::Tcpdump:
        if (!filterTcpdumpArgs(args, userName, rest, why))
            return false;
        break;
    }
    if (rest.size() + 1 > helperwire::kMaxArgs) {
        why = "more than 32 arguments";
        return false;
    }
    argv.push_back(lastComponent(path));
    argv.insert(argv.end(), rest.begin(), rest.end());
    return true;
}

bool tcpdumpValueAllowed(char option, const std::string &value, std::string &why)
{
    if (option == 'i') {
        // libpcap also opens sources that are not network interfaces (netfilter queues and
        // logs, D-Bus, USB and Bluetooth monitors), and reads a number as a place in its own
        // list of them: only a name the kernel knows as an interface, or "any".
        if (value != "any" && (value.size() >= IF_NAMESIZE || if_nametoindex(value.c_str()) == 0)) {
            why = "tcpdump -i " + value + ": not a network interface";
            return false;
        }
    } else if (option == 'B') {
        // The kernel buffer, in KiB, is memory the child holds as root.
        const bool digits = !value.empty() && value.size() <= 9 &&
                            value.find_first_not_of("0123456789") == std::string::npos;
        if (!digits || std::stoul(value) == 0 || std::stoul(value) > kMaxTcpdumpBufferKiB) {
            why = "tcpdump -B " + value + ": the buffer size must be 1 to " +
                  std::to_string(kMaxTcpdumpBufferKiB) + " KiB";
            return false;
        }
    }
    return true;
}

bool filterTcpdumpArgs(const std::vector<std::string> &args, const std::string &userName,
                       std::vector<std::string> &out, std::string &why)
{
    // tcpdump's options that take a value (getopt "X:"), and those that write or read files or
    // run programs. GNU getopt permutes, so options after the filter expression count too,
    // up to a "--".
    static const std::string withValue = "BcCEFGijmMQrsTVwWyzZ";
    // -m loads a MIB file and -E may read its secrets from a file, both as root. -I (monitor
    // mode) stays: the Wi-Fi monitor's RF capture needs it.
    static const std::string refused = "wrFVzCGWmE";
    out.clear();
    if (userName.empty()) {
        why = "no user name for the privilege drop";
        return false;
    }
    out.push_back("-Z");
    out.push_back(userName);
    bool options = true;
    for (std::size_t i = 0; i < args.size(); i++) {
        const std::string &a = args[i];
        if (!options || a.size() < 2 || a[0] != '-') {
            out.push_back(a);
            continue;
        }
        if (a == "--") {
            options = false;
            out.push_back(a);
            continue;
        }
        if (a[1] == '-') {
            const std::string name =
                a.substr(2, a.find('=') == std::string::npos ? std::string::npos : a.find('=') - 2);
            if (name != "relinquish-privileges") {
                why = "tcpdump option not allowed: " + a;
                return false;
            }
            if (a.find('=') == std::string::npos && ++i >= args.size()) {
                why = "tcpdump option without its value: " + a;
                return false;
            }
            continue;
        }
        std::string kept = "-";
        for (std::size_t j = 1; j < a.size(); j++) {
            const char c = a[j];
            if (refused.find(c) != std::string::npos) {
                why = std::string("tcpdump option not allowed: -") + c;
                return false;
            }
            if (withValue.find(c) == std::string::npos) {
                kept += c;
                continue;
            }
            const bool attached = j + 1 < a.size();
            if (!attached && i + 1 >= args.size()) {
                why = std::string("tcpdump option without its value: -") + c;
                return false;
            }
            if (!tcpdumpValueAllowed(c, attached ? a.substr(j + 1) : args[i + 1], why))
                return false;
            if (c == 'Z') {
                if (!attached)
                    i++;
            } else {
                kept += a.substr(j);
                if (!attached) {
                    out.push_back(kept);
                    kept = "-";
                    out.push_back(args[++i]);
                }
            }
            break;
        }
        if (kept.size() > 1)
            out.push_back(kept);
    }
    return true;
}

bool splitCommandLine(const std::string &line, std::vector<std::string> &words)
{
    words.clear();
    std::string cur;
    bool inWord = false;
    char quote = 0;
    for (char c : line) {
        if (quote != 0) {
            if (c == quote)
                quote = 0;
            else
                cur += c;
            continue;
        }
        if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            if (inWord)
                words.push_back(cur);
            cur.clear();
            inWord = false;
        } else {
            cur += c;
            inWord = true;
        }
    }
    if (quote != 0)
        return false;
    if (inWord)
        words.push_back(cur);
    return true;
}

} // namespace helper
