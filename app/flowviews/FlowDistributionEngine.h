// The response-time analysis behind the flow distribution window: flows of one service port
// arrive one by one from the flow monitors' capture threads, wait in a batch, and are paired on
// the analysis queue with the first flow that comes back the other way; the time between the two
// is one response time, kept per source and binned into a histogram of the selected sources.
// Memory that outside traffic drives is bounded: the batch, the flows waiting for a reply and
// the responses per source each have a cap, with the oldest given up first.
#pragma once

#include "Flow.h"
#include "Mutex.h"
#include "WrapDispatchQueue.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <span>
#include <map>
#include <sys/time.h>
#include <unordered_set>
#include <vector>

// The one-way flows waiting for their reply, found by Flow's equality and hash (protocol,
// addresses and ports) and kept in arrival order, so that the oldest can be given up first.
class WaitingFlows final
{
public:
    // The held flow equal to `flow`, or null.
    const Flow *find(const Flow &flow) const;
    // Keeps the flow unless an equal one is held (which then keeps its earlier times); true when
    // it was added.
    bool insert(const Flow &flow);
    void erase(const Flow &flow);
    // Gives up the flow that arrived first.
    void eraseOldest();
    // Removes every flow whose start time is `limitUsec` or more before `nowUsec`; returns how
    // many.
    size_t eraseStartedBefore(int64_t nowUsec, int64_t limitUsec);
    void clear();
    size_t size() const { return m_index.size(); }

private:
    using Entry = std::list<Flow>::const_iterator;
    struct Hash {
        using is_transparent = void;
        size_t operator()(const Flow &f) const noexcept { return f.hashValue(); }
        size_t operator()(const Entry &e) const noexcept { return e->hashValue(); }
    };
    struct Equal {
        using is_transparent = void;
        bool operator()(const Entry &a, const Entry &b) const { return *a == *b; }
        bool operator()(const Entry &a, const Flow &b) const { return *a == b; }
        bool operator()(const Flow &a, const Entry &b) const { return a == *b; }
    };
    std::list<Flow> m_order; // arrival order, oldest first
    std::unordered_set<Entry, Hash, Equal> m_index;
};

// The flows of one source in arrival order, kept in chunks of fixed size: an append under the
// capture threads' lock never copies the flows before it (as a growing array would) and
// allocates at most once per chunk. Emptied after its analysis, a batch keeps up to kKeep
// flows' worth of chunks for the next one: fresh memory costs a page fault per page on first
// touch, which would otherwise fall on the capture threads every tick.
class FlowBatch final
{
public:
    void push_back(const Flow &flow)
    {
        if (m_current == m_chunks.size()) {
            m_chunks.emplace_back();
            m_chunks.back().reserve(kChunk);
        }
        std::vector<Flow> &chunk = m_chunks[m_current];
        chunk.push_back(flow);
        ++m_size;
        if (chunk.size() == kChunk)
            ++m_current;
    }
    size_t size() const { return m_size; }
    template <class F> void forEach(F &&f) const
    {
        for (const std::vector<Flow> &chunk : m_chunks)
            for (const Flow &flow : chunk)
                f(flow);
    }
    void clear()
    {
        if (m_size > kKeep) {
            m_chunks = {};
        } else {
            for (std::vector<Flow> &chunk : m_chunks)
                chunk.clear();
        }
        m_current = 0;
        m_size = 0;
    }

private:
    static constexpr size_t kChunk = 256;
    static constexpr size_t kKeep = 16 * kChunk;
    std::vector<std::vector<Flow>> m_chunks;
    size_t m_current = 0; // the chunk being filled
    size_t m_size = 0;
};

class FlowDistributionEngine final
{
public:
    struct dist_response {
        int64_t usec = 0; // response time, always above 0
        timeval when{};   // wall-clock time it was recorded
    };

    struct hist_data {
        int64_t count = 0;
        int64_t minimum = 1000000000;
        int64_t maximum = 0;
        std::map<int64_t, int64_t> histogram; // class index to count; empty classes absent
        bool operator==(const hist_data &) const = default;
    };

    // The window's control values, read on the GUI thread and handed to the analysis as one
    // snapshot: source menu selection, port, class width (ms) and period (s).
    struct Controls {
        int source_index = 0; // 0 all sources, 1 NetFlow, then interfaces
        QString source_title;
        uint16_t port = 53;
        int64_t classwidth_ms = 50;
        int64_t period_s = 300;
    };

    // Drops since the engine was made.
    struct Drops {
        uint64_t batch = 0;     // flows beyond the batch cap
        uint64_t waiting = 0;   // waiting flows given up for newer ones
        uint64_t responses = 0; // responses given up for newer ones of their source
    };

    static constexpr size_t kMaxBatch = 100000;
    static constexpr size_t kMaxWaiting = 100000;
    static constexpr size_t kMaxResponses = 1000000;
    // Responses of more classes than this count in the last class.
    static constexpr int64_t kMaxClasses = 10000;
    // A one-way flow waits this long for its reply.
    static constexpr int64_t kWaitUsec = 61000000;

    // Receives a copy of the histogram at each display and after every change; runs on the
    // analysis queue.
    using Publisher = std::function<void(const hist_data &)>;

    explicit FlowDistributionEngine(Publisher publish = {});
    FlowDistributionEngine(const FlowDistributionEngine &) = delete;
    FlowDistributionEngine &operator=(const FlowDistributionEngine &) = delete;

    // On any thread (a monitor's capture thread, inside its synchronous broadcast): keeps a TCP
    // or UDP flow of the chosen port for the next analysis. Never waits for an analysis.
    void flowBatch(const QString &source, const Flow &flow);
    // The same for the flows of one burst, under one hold of the lock.
    void flowBatch(const QString &source, std::span<const Flow> flows);

    // The serial queue that owns the analysis state: everything below runs there (or, in tests,
    // on one thread while no queue work runs).
    const WrapDispatchQueue &queue() const { return m_queue; }

    void setControls(const Controls &controls);
    const Controls &controls() const { return m_controls; }
    // Takes the batch out under m_mutex and pairs its flows after releasing it.
    void analyseFlowBatch();
    void analyseFlow(const QString &source, const Flow &flow, uint16_t port);
    bool isSelected(const QString &source) const;
    void addHistogram(const QString &source, int64_t usec);
    void buildHistogram();
    // Forgets waiting flows after kWaitUsec and responses older than the period.
    void cleaner();
    // analyseFlowBatch, a log line for the drops since the last tick, publish.
    void display();
    // Forgets all measurements (not the batch) and publishes the empty histogram.
    void clear();
    void publish();

    // The class of a response time: rounded to the nearest multiple of the class width (halves
    // up), the last class for anything beyond it.
    static int64_t binIndex(int64_t usec, int64_t classwidth_usec);
    Drops drops();

    uint64_t m_filter_port = 0; // guarded by m_mutex
    std::map<QString, std::deque<dist_response>> m_responses;
    hist_data m_histogram;
    WaitingFlows m_flows;
    std::map<QString, FlowBatch> m_flow_batch; // guarded by m_mutex
    // The batch last analysed, emptied, swapped in for the next (analysis queue; the swap under
    // m_mutex).
    std::map<QString, FlowBatch> m_spare_batch;
    // Flows batched and not yet analysed.
    size_t batched();
    Mutex m_mutex;

private:
    // Records one response of `source`, giving up its oldest beyond the cap.
    void record(const QString &source, int64_t usec);

    Controls m_controls;
    WrapDispatchQueue m_queue;
    Publisher m_publish;
    size_t m_batch_size = 0;      // guarded by m_mutex
    uint64_t m_batch_dropped = 0; // guarded by m_mutex
    Drops m_drops;                // waiting and responses; batch read from m_batch_dropped
    Drops m_logged;               // totals at the last log line
    bool m_rebuild = false;       // a selected source lost responses to its cap
};
