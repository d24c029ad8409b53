// Periodic work: a closure run every interval on the repeater's own serial queue, driven by the
// MasterTimer. A pass that is still running when the next falls due makes that next pass skip,
// so passes never pile up. stop() may be called from inside the work itself.
#pragma once

#include "WrapDispatchQueue.h"

#include <QList>
#include <QString>

#include <functional>
#include <memory>

struct RepeaterStats {
    QString label;
    double interval = 0; // seconds
    bool running = false;
    uint64_t passes = 0;
    uint64_t skipped = 0;
    int64_t totalUsec = 0;
    int64_t maxUsec = 0;
};

class Repeater final
{
public:
    explicit Repeater(const QString &label);
    ~Repeater();
    Repeater(const Repeater &) = delete;
    Repeater &operator=(const Repeater &) = delete;

    // Runs `work` every `seconds` (first pass one interval from now) until stop(). Starting a
    // running repeater replaces its work and interval.
    void start(double seconds, std::function<void()> work);
    // Changes the period; the next pass falls one new interval after the last one.
    void set_interval(double seconds);
    // No pass starts after stop() returns. From another thread it also waits for a pass in
    // progress to finish; from inside the work it returns at once.
    void stop();
    // Like stop(), but never waits: a pass in progress ends on its own, so the work must share
    // what it uses rather than borrow it from the caller. The repeater may then go at once (its
    // end waits for nothing either).
    void cancel();

    bool running() const;
    double interval() const;
    QString label() const;

    // Every live repeater's counters, for the statistics window.
    static QList<RepeaterStats> statistics();

    struct State;

private:
    std::shared_ptr<State> m_state;
};
