// The DNS server benchmark's engine: times every server of a list against a list of names, one
// worker queue per server so all servers are measured at once, and keeps each server's result
// per name. It runs without a window; its owner is told of progress on the main thread.
#pragma once

#include "Mutex.h"
#include "Timeval.h"
#include "nadr.h"

#include <QMap>
#include <QString>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

struct dnshandle;

class DNSPerfEngine final : public std::enable_shared_from_this<DNSPerfEngine>
{
public:
    // The elapsed value of a name that has no answer.
    static constexpr int NORESULT = -1;

    struct domainResult {
        int elapsed = NORESULT; // whole milliseconds
        int fails = 0;          // lookups of the name that gave no address in this run
        bool operator==(const domainResult &) const = default;
    };

    struct Stats {
        Timeval start_time;
        int servers_tested = 0;
        int domains_queried = 0;
        double best_average = 1e99;
        double best_stdev = 1e99;
        QString best_average_server;
        QString best_stdev_server;
    };

    using ServerResults = std::map<QString, domainResult>;
    using Results = std::map<QString, ServerResults>;

    // What the table and report read: a copy taken under the engine's lock.
    struct Snapshot {
        Results results;
        Stats summary;
    };

    // The owner's side. Every call comes on the main thread while the engine lives.
    class Delegate
    {
    public:
        virtual ~Delegate() = default;
        // A lookup of the current run was recorded.
        virtual void lookupRecorded() = 0;
        // A worker has finished; `advance` when it went through its list for the current run.
        virtual void serverFinished(bool advance) = 0;
        // The current run has ended (its last server finished, or it had nothing to test).
        virtual void runEnded() = 0;
    };

    static std::shared_ptr<DNSPerfEngine> make();
    DNSPerfEngine(const DNSPerfEngine &) = delete;
    DNSPerfEngine &operator=(const DNSPerfEngine &) = delete;

    void setDelegate(Delegate *delegate) { m_delegate = delegate; }

    // The default lists: ten names, the twelve public resolvers and the system's own.
    void populate();
    static QStringList defaultDomains();
    static QMap<QString, QString> publicServers();

    // Begins a run over the current lists with the lookup time-out in milliseconds (main
    // thread). A run with no server ends at once.
    void startTests(int timeout_ms);
    // Ends the run: workers drop the lookup in hand (its wait ends at once) and stop. A stopped
    // run counts no more servers and reports no end; its workers still report they finished.
    void stopTests();
    bool running() const { return m_running.load(); }
    // Forgets the results (not during a run).
    void clearResults();

    Snapshot snapshot() const;
    // The report's best values, kept with the summary.
    void setBest(double average, const QString &average_server, double stdev,
                 const QString &stdev_server);

    // The address a server text stands for when a run makes lookups to it: a plain numeric
    // address that is neither unspecified, broadcast nor multicast.
    static std::optional<nadr> testableAddress(const QString &server);
    // A numeric IPv4 or IPv6 address in its plain form (no leading zeros, no short forms).
    static std::optional<nadr> plainAddress(const QString &text);
    // Any numeric address text the library reads.
    static std::optional<nadr> numericAddress(const QString &text);
    // Server texts in address order: numeric ones first (IPv4 before IPv6, then by their
    // bytes), then the others as text; a strict weak ordering over any texts.
    static bool addressLess(const QString &a, const QString &b);

    // Server address to provider name; the names in test order. Main thread.
    QMap<QString, QString> m_servers;
    QStringList m_domains;

private:
    DNSPerfEngine() = default;

    static void runTests(const std::weak_ptr<DNSPerfEngine> &weak, const QString &server,
                         uint64_t run, const QStringList &domains, int timeout);
    // Records one answer; whether the worker goes on with its list.
    bool lookupDone(uint64_t run, const QString &server, const QString &name, int count,
                    int elapsed_ms);
    void updateResults(const QString &server, const QString &name, int count, int elapsed);
    void testCompletion(uint64_t run, bool listed);
    // Queues a call of the delegate on the main thread, holding the engine weakly.
    void post(void (*step)(Delegate &, bool), bool arg);
    // Queues the delegate's runEnded for `run`, dropped if another run has begun by then.
    void postRunEnded(uint64_t run);

    Delegate *m_delegate = nullptr;
    std::atomic<bool> m_running{false};

    mutable Mutex m_mutex;   // guards everything below
    uint64_t m_run = 0;      // the current run's number, carried by its workers
    bool m_run_open = false; // the current run can still end by its workers: not stopped
    int m_run_servers = 0;   // servers the current run started with
    int m_complete = 0;
    int m_timeout = 0;
    Results m_results;
    Stats m_summary;
    // The servers' handles while their workers ask them: a stop cancels their lookups.
    std::set<dnshandle *> m_handles;
};
