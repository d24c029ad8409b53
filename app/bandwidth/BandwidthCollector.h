// BandwidthCollector::shared(): the process-wide sampler of interface counters. Once a second
// (its repeater, started and stopped by the application delegate) it reads the byte and packet
// counters of every interface that is up and has an address, keeps a time-stamped history per
// interface for the retention period, and turns a history into per-second rates, plain or
// averaged. Readers on any thread get copies: all names, one sample or one whole history.
#pragma once

#include "Mutex.h"
#include "Repeater.h"
#include "Timeval.h"
#include "nadr_if.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

// One sample of one interface.
struct ifstats {
    enum stats_direction { stats_in = 0, stats_out = 1 };
    enum stats_type { stats_bytes = 0, stats_packets = 1 };

    // Wall-clock time of the sample: for headers and the time ruler.
    Timeval when;
    // Microseconds on the boot-time clock, which is never set: ages, intervals and positions in
    // a history come from it, so a change of the wall clock neither fills a history with zeros
    // nor keeps samples past the retention. It counts a suspend, which shows as zeros.
    int64_t uptime = 0;
    interface_stats stats{};

    uint64_t value(stats_direction direction, stats_type type) const;
};

class BandwidthCollector final
{
public:
    struct dict_entry {
        bool valid = false;
        QVector<ifstats> stats; // oldest first
    };

    static BandwidthCollector &shared();
    // The boot-time clock in microseconds.
    static int64_t uptimeNow();

    BandwidthCollector() = default;
    BandwidthCollector(const BandwidthCollector &) = delete;
    BandwidthCollector &operator=(const BandwidthCollector &) = delete;

    // One sampling pass: every interface reported by the system gets a sample, the others go
    // with their history, and samples older than the retention are dropped.
    void runCollector();
    // Records one sample of `name` now (both clocks read here).
    void collector(const QString &name, const interface_stats &stats);
    // Forgets every interface and its history.
    void clear();

    QStringList interfaceNames() const;
    std::optional<ifstats> lastStats(const QString &name) const;
    std::optional<QVector<ifstats>> interfaceStats(const QString &name) const;
    std::optional<Timeval> finishTime(const QString &name) const;
    std::optional<QVector<double>> rateCalc(const QString &name, ifstats::stats_direction direction,
                                            ifstats::stats_type type) const;
    std::optional<QVector<double>> ratesAvg(const QString &name, ifstats::stats_direction direction,
                                            ifstats::stats_type type, int window,
                                            double scale) const;
    std::optional<QVector<double>> ratesExp(const QString &name, ifstats::stats_direction direction,
                                            ifstats::stats_type type, int window,
                                            double scale) const;

    // The same computations over a history or a rate list the caller holds.
    // One entry per whole second since the first sample: entry k is the rate over the interval
    // that ends with the sample k seconds after the first, 0 where no sample fell. A counter
    // smaller than the one before means the counters started again (the interface was made
    // anew): the delta is then the new value. Absent with fewer than two samples.
    static std::optional<QVector<double>> rateCalc(const QVector<ifstats> &history,
                                                   ifstats::stats_direction direction,
                                                   ifstats::stats_type type);
    // Sliding average over `window` entries (below 1 counts as 1), times scale.
    static QVector<double> ratesAvg(const QVector<double> &rates, int window, double scale);
    // Exponential average with weight 1 / (window / 3 + 1) (1 below a window of 2), times scale.
    static QVector<double> ratesExp(const QVector<double> &rates, int window, double scale);

    // Present while sampling runs.
    std::unique_ptr<Repeater> m_interval_timer;
    // Seconds of history kept; written by the bandwidth window.
    std::atomic<int> m_retention{3600};
    // true: sliding average, false: exponential; written by the bandwidth window.
    std::atomic<bool> m_sliding_window{true};

private:
    void collectLocked(const QString &name, const ifstats &sample);

    mutable Mutex m_mutex; // guards m_ifdict and its entries
    QHash<QString, std::shared_ptr<dict_entry>> m_ifdict;
};
