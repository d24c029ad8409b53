// The packet-timing anomaly detector (see NetworkAnomaly.h).
#include "NetworkAnomaly.h"

#include "nadr.h"

#include <charconv>
#include <cmath>
#include <iostream>
#include <string>

NetworkAnomaly::NetworkAnomaly(const std::vector<int> &layerSizes, int distrClasses,
                               const NNRandom &random, std::ostream *out)
    : LAYER_SIZES(layerSizes), DISTR_CLASSES(std::max(distrClasses, 0)),
      m_distr(size_t(std::max(distrClasses, 0)), 0), m_out(out != nullptr ? out : &std::cout)
{
    m_neural.emplace(LAYER_SIZES, random);
}

int NetworkAnomaly::trainingPackets()
{
    return ip_hdr_size() * 30;
}

void NetworkAnomaly::setRunning(bool running)
{
    m_mutex.acquire_block([&] { m_running = running; });
}

int64_t NetworkAnomaly::count()
{
    return m_mutex.acquire_block([&] { return m_count; });
}

std::vector<int64_t> NetworkAnomaly::distribution()
{
    return m_mutex.acquire_block([&] { return m_distr; });
}

std::optional<int> NetworkAnomaly::distributionClass(double anomaly, int classes)
{
    if (!std::isfinite(anomaly) || classes <= 0)
        return std::nullopt;
    const double index = std::trunc(double(classes - 1) * anomaly + 0.5);
    if (index < 0 || index >= double(classes))
        return std::nullopt;
    return int(index);
}

intptr_t NetworkAnomaly::action(const bpf_packet_data *packet)
{
    return m_mutex.acquire_block([&]() -> intptr_t {
        if (!m_running)
            return -1;
        std::vector<uint8_t> hdr(size_t(ip_hdr_size()), 0);
        timeval ts{};
        if (bpf_ip_hdr(packet, &ts, hdr.data()) == 0)
            inspect(ts, hdr);
        return 0;
    });
}

bool NetworkAnomaly::inspect(const timeval &ts, const std::vector<uint8_t> &hdr)
{
    // The input layer is 41 wide by contract; a narrower one takes what fits.
    std::vector<double> input(LAYER_SIZES.empty() ? 0 : size_t(std::max(LAYER_SIZES[0], 0)), 0.0);
    const Timeval now(ts);
    if (!input.empty())
        input[0] = double(now.usec() - m_prev_ts.usec()) / 1000000.0;
    m_prev_ts = now;
    for (size_t i = 0; i < hdr.size() && i + 1 < input.size(); ++i)
        input[i + 1] = double(hdr[i]);

    bool training = false;
    if (m_training || m_count < trainingPackets()) {
        m_neural->train(input, {1.0}, 0.5, 0.5);
        m_count += 1;
        training = true;
    }
    const std::vector<double> output = m_neural->run(input);
    const double anomaly = 1.0 - (output.empty() ? 0.0 : output[0]);
    const std::optional<int> index = distributionClass(anomaly, DISTR_CLASSES);
    if (index)
        m_distr[size_t(*index)] += 1;

    // The shortest text that reads back as the same score.
    char number[32];
    const auto written = std::to_chars(number, number + sizeof number, anomaly);
    std::string line = training ? "training: true anomaly: " : "training: false anomaly: ";
    line.append(number, written.ptr);
    line += " distr_class_index: ";
    line += index ? std::to_string(*index) : std::string("-");
    line += '\n';
    m_out->write(line.data(), std::streamsize(line.size()));
    return anomaly > 0.5;
}
