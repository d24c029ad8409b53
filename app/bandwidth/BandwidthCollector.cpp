// The interface counter sampler.
#include "BandwidthCollector.h"

#include <algorithm>
#include <ctime>
#include <vector>

uint64_t ifstats::value(stats_direction direction, stats_type type) const
{
    if (type == stats_bytes)
        return direction == stats_in ? stats.bytes_in : stats.bytes_out;
    return direction == stats_in ? stats.packets_in : stats.packets_out;
}

BandwidthCollector &BandwidthCollector::shared()
{
    static BandwidthCollector collector;
    return collector;
}

int64_t BandwidthCollector::uptimeNow()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return int64_t(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

namespace
{
// What one pass gathers before it touches the dictionary.
struct PassContext {
    std::vector<std::pair<QString, ifstats>> samples;
};

void statsCallback(void *context, const char *name, const interface_stats *stats)
{
    if (context == nullptr || name == nullptr || stats == nullptr)
        return;
    ifstats sample;
    sample.uptime = BandwidthCollector::uptimeNow();
    sample.stats = *stats;
    static_cast<PassContext *>(context)->samples.emplace_back(QString::fromUtf8(name), sample);
}
} // namespace

void BandwidthCollector::runCollector()
{
    // The counters are read first, so that readers never wait for the system and never see a
    // pass half done.
    PassContext context;
    getifstats(&context, &statsCallback);
    const int64_t now = uptimeNow();
    const int64_t retention = m_retention.load();
    m_mutex.acquire_block([&] {
        for (auto &entry : m_ifdict)
            entry->valid = false;
        for (const auto &[name, sample] : context.samples)
            collectLocked(name, sample);
        for (auto it = m_ifdict.begin(); it != m_ifdict.end();) {
            dict_entry &entry = **it;
            if (!entry.valid) {
                it = m_ifdict.erase(it);
                continue;
            }
            const auto young = std::find_if(entry.stats.cbegin(), entry.stats.cend(),
                                            [&](const ifstats &s) {
                                                return (now - s.uptime) / 1000000 <= retention;
                                            });
            entry.stats.erase(entry.stats.cbegin(), young);
            ++it;
        }
    });
}

void BandwidthCollector::collector(const QString &name, const interface_stats &stats)
{
    ifstats sample;
    sample.uptime = uptimeNow();
    sample.stats = stats;
    m_mutex.acquire_block([&] { collectLocked(name, sample); });
}

void BandwidthCollector::collectLocked(const QString &name, const ifstats &sample)
{
    std::shared_ptr<dict_entry> &entry = m_ifdict[name];
    if (!entry)
        entry = std::make_shared<dict_entry>();
    entry->stats.append(sample);
    entry->valid = true;
}

void BandwidthCollector::clear()
{
    m_mutex.acquire_block([&] { m_ifdict.clear(); });
}

QStringList BandwidthCollector::interfaceNames() const
{
    return m_mutex.acquire_block([&] { return QStringList(m_ifdict.keys()); });
}

std::optional<ifstats> BandwidthCollector::lastStats(const QString &name) const
{
    return m_mutex.acquire_block([&]() -> std::optional<ifstats> {
        const auto it = m_ifdict.constFind(name);
        if (it == m_ifdict.cend() || !(*it)->valid || (*it)->stats.isEmpty())
            return std::nullopt;
        return (*it)->stats.constLast();
    });
}

std::optional<QVector<ifstats>> BandwidthCollector::interfaceStats(const QString &name) const
{
    return m_mutex.acquire_block([&]() -> std::optional<QVector<ifstats>> {
        const auto it = m_ifdict.constFind(name);
        if (it == m_ifdict.cend() || !(*it)->valid)
            return std::nullopt;
        // A deep copy: the reader works on it while passes go on.
        QVector<ifstats> copy((*it)->stats.cbegin(), (*it)->stats.cend());
        return copy;
    });
}

std::optional<Timeval> BandwidthCollector::finishTime(const QString &name) const
{
    const auto history = lastStats(name);
    if (!history)
        return std::nullopt;
    return history->when;
}

std::optional<QVector<double>> BandwidthCollector::rateCalc(const QString &name,
                                                            ifstats::stats_direction direction,
                                                            ifstats::stats_type type) const
{
    if (auto history = interfaceStats(name))
        return rateCalc(*history, direction, type);
    return std::nullopt;
}

std::optional<QVector<double>> BandwidthCollector::ratesAvg(const QString &name,
                                                            ifstats::stats_direction direction,
                                                            ifstats::stats_type type, int window,
                                                            double scale) const
{
    if (auto rates = rateCalc(name, direction, type))
        return ratesAvg(*rates, window, scale);
    return std::nullopt;
}

std::optional<QVector<double>> BandwidthCollector::ratesExp(const QString &name,
                                                            ifstats::stats_direction direction,
                                                            ifstats::stats_type type, int window,
                                                            double scale) const
{
    if (auto rates = rateCalc(name, direction, type))
        return ratesExp(*rates, window, scale);
    return std::nullopt;
}

std::optional<QVector<double>> BandwidthCollector::rateCalc(const QVector<ifstats> &history,
                                                            ifstats::stats_direction direction,
                                                            ifstats::stats_type type)
{
    if (history.size() < 2)
        return std::nullopt;
    const int64_t t0 = history.first().uptime;
    uint64_t previous = history.first().value(direction, type);
    int64_t previousTime = t0;
    QVector<double> result;
    result.reserve(history.size());
    for (const ifstats &s : history) {
        const uint64_t v = s.value(direction, type);
        const uint64_t delta = v >= previous ? v - previous : v;
        // A sample's whole-second offset from the first, a half second counting up; samples
        // never run backwards on this clock, but a bad one must not make a huge vector.
        const int64_t offset = std::max<int64_t>(0, s.uptime - t0);
        const int64_t k = (offset + 500000) / 1000000;
        while (result.size() < k)
            result.append(0.0);
        const double dt = double(s.uptime - previousTime) / 1000000.0;
        if (dt > 0)
            result.append(double(delta) / dt);
        previous = v;
        previousTime = s.uptime;
    }
    if (result.isEmpty())
        return std::nullopt;
    return result;
}

QVector<double> BandwidthCollector::ratesAvg(const QVector<double> &rates, int window, double scale)
{
    const qsizetype n = rates.size();
    const qsizetype w = std::max(1, window);
    // Window sums in linear time without a running total: a running total keeps rounding
    // residue of a large rate long after it left the window (even below zero). The rates are
    // cut into blocks of the window's length; a window is the tail of one block plus the head
    // of the next, and both sums only ever hold rates inside the window.
    QVector<double> head(n), tail(n);
    for (qsizetype i = 0; i < n; ++i)
        head[i] = (i % w == 0 ? 0.0 : head[i - 1]) + rates[i];
    for (qsizetype i = n - 1; i >= 0; --i)
        tail[i] = (i % w == w - 1 || i == n - 1 ? 0.0 : tail[i + 1]) + rates[i];
    QVector<double> out;
    out.reserve(n);
    for (qsizetype i = 0; i < n; ++i) {
        const qsizetype lo = std::max<qsizetype>(0, i - w + 1);
        const double sum = lo / w == i / w ? head[i] : tail[lo] + head[i];
        out.append(sum * scale / double(i - lo + 1));
    }
    return out;
}

QVector<double> BandwidthCollector::ratesExp(const QVector<double> &rates, int window, double scale)
{
    const double weight = window < 2 ? 1.0 : 1.0 / (window / 3.0 + 1.0);
    QVector<double> out;
    out.reserve(rates.size());
    double running = rates.isEmpty() ? 0.0 : rates.first();
    for (double x : rates) {
        running += (x - running) * weight;
        out.append(running * scale);
    }
    return out;
}
