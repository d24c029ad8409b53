// A fully connected sigmoid layer with back-propagation and momentum (see NNLayer.h).
#include "NNLayer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

double ActivationFunction::apply(double s) const
{
    switch (m_func) {
    case ACTIVATION::TANH:
        return std::tanh(s);
    case ACTIVATION::SIGMOID:
        break;
    }
    return 1.0 / (1.0 + std::exp(-s));
}

NNRandom defaultNNRandom()
{
    return [] { return arc4random_uniform(4294967295U); };
}

NNLayer::NNLayer(int inputSize, int outputSize, const NNRandom &random)
{
    const int n = std::max(inputSize, 0);
    const int m = std::max(outputSize, 0);
    m_output.assign(size_t(m), 0.0);
    m_input.assign(size_t(n) + 1, 0.0);
    const size_t w = (size_t(n) + 1) * size_t(m);
    if (w == 0)
        return;
    // The caller's generator itself, not a copy, so that layers made in turn draw on.
    const NNRandom fallback = random ? NNRandom() : defaultNNRandom();
    const NNRandom &draw = random ? random : fallback;
    const double r = 4.0 * std::sqrt(6.0 / double(n + 1 + m));
    m_weights.reserve(w);
    for (size_t i = 0; i < w; ++i)
        m_weights.push_back(double(draw()) / 4294967295.0 * 2.0 * r - r);
    m_previousWeights.assign(w, 0.0);
}

std::vector<double> NNLayer::run(const std::vector<double> &inputArray)
{
    const size_t n = m_input.size() - 1;
    const size_t given = std::min(n, inputArray.size());
    std::copy_n(inputArray.begin(), given, m_input.begin());
    std::fill(m_input.begin() + long(given), m_input.begin() + long(n), 0.0);
    m_input[n] = 1.0;
    for (size_t j = 0; j < m_output.size(); ++j) {
        const double *w = m_weights.data() + j * (n + 1);
        double s = 0;
        for (size_t i = 0; i <= n; ++i)
            s += w[i] * m_input[i];
        m_output[j] = m_activation.apply(s);
    }
    return m_output;
}

std::vector<double> NNLayer::train(const std::vector<double> &error, double learningRate,
                                   double momentum)
{
    const size_t n = m_input.size() - 1;
    std::vector<double> nextError(n + 1, 0.0);
    for (size_t j = 0; j < m_output.size(); ++j) {
        const double out = m_output[j];
        const double e = j < error.size() ? error[j] : 0.0;
        const double g = e * (1.0 - out) * out;
        for (size_t i = 0; i <= n; ++i) {
            const size_t k = j * (n + 1) + i;
            nextError[i] += m_weights[k] * g;
            const double d = m_input[i] * g * learningRate;
            m_weights[k] += m_previousWeights[k] * momentum + d;
            m_previousWeights[k] = d;
        }
    }
    return nextError;
}
