// NetworkAnomaly: a capture client that learns the timing and header bytes of the traffic it
// sees. For every IP packet it feeds a small neural network the seconds since the previous
// packet and the first 40 bytes of the IP header. For its first 1200 packets it trains the
// network to answer 1.0; afterwards it only asks it, takes 1 - answer as the packet's anomaly
// score, counts the score in a histogram and writes one line per packet. Nothing in the
// application makes one: whoever does chooses the sizes and registers it with a capture.
#pragma once

#include "Condition.h"
#include "Mutex.h"
#include "NetworkMonitor.h"
#include "NeuralNetwork.h"
#include "Timeval.h"
#include "WrapDispatchQueue.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

class NetworkAnomaly : public BPFMonitorHandler
{
public:
    // layerSizes: the network's neuron counts, input layer first (41: the interval and 40
    // header bytes); distrClasses: the histogram's classes. random draws the initial weights;
    // out receives the per-packet lines (standard output when none is given).
    NetworkAnomaly(const std::vector<int> &layerSizes, int distrClasses,
                   const NNRandom &random = {}, std::ostream *out = nullptr);

    // A negative result (once m_running is false) makes the capture drop this handler.
    intptr_t action(const bpf_packet_data *packet) override;

    // The creator's start and stop: while false, the next packet detaches the handler.
    void setRunning(bool running);
    int64_t count();
    std::vector<int64_t> distribution();
    // The histogram class of a score: the nearest of DISTR_CLASSES classes spread over [0, 1];
    // none for a score that is not a finite number in that range.
    static std::optional<int> distributionClass(double anomaly, int classes);
    // Packets trained on before the detector only scores.
    static int trainingPackets();

    const int POLL_INTERVAL = 1;
    const std::vector<int> LAYER_SIZES;
    const int DISTR_CLASSES;

    std::optional<NeuralNetwork> m_neural;
    bool m_training = false; // train on every packet, not only the first ones
    int64_t m_count = 0;
    std::vector<int64_t> m_distr;
    std::shared_ptr<BPFMonitor> m_bpf_monitor;
    bool m_running = false;
    bool m_completed = false;
    std::unique_ptr<WrapDispatchQueue> m_queue;
    Mutex m_mutex; // held while a packet is handled; guards every field
    Condition m_cond;
    Timeval m_prev_ts;

private:
    bool inspect(const timeval &ts, const std::vector<uint8_t> &hdr);

    std::ostream *m_out;
};
