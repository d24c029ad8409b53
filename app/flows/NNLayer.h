// One fully connected layer of a small neural network, trained by back-propagation with
// momentum, and the activation function its neurons apply.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class ActivationFunction
{
public:
    enum class ACTIVATION { SIGMOID = 0, TANH = 1 };

    ACTIVATION m_func = ACTIVATION::SIGMOID;

    double apply(double s) const;
};

// Draws the uniform integers in [0, 4294967295) from which initial weights are made. The
// default is the system's arc4random_uniform; tests give a seeded generator.
using NNRandom = std::function<uint32_t()>;
NNRandom defaultNNRandom();

class NNLayer
{
public:
    // inputSize inputs (plus the bias input) to outputSize neurons; the weights are drawn
    // uniformly from [-r, r], r = 4 * sqrt(6 / (inputSize + 1 + outputSize)).
    NNLayer(int inputSize, int outputSize, const NNRandom &random = {});
    virtual ~NNLayer() = default;

    // Takes at most inputSize values (missing ones count 0) and returns the outputs.
    virtual std::vector<double> run(const std::vector<double> &inputArray);
    // One back-propagation step after run() on the same input: error holds one entry per output
    // (missing ones count 0). Returns the error for the layer below: inputSize + 1 entries, the
    // last one belonging to the bias input.
    virtual std::vector<double> train(const std::vector<double> &error, double learningRate,
                                      double momentum);

    int inputSize() const { return int(m_input.size()) - 1; }
    int outputSize() const { return int(m_output.size()); }

    ActivationFunction m_activation;
    std::vector<double> m_output;
    std::vector<double> m_input; // the last input followed by the bias input 1.0
    // (inputSize + 1) * outputSize weights, output by output; each group ends in its bias weight.
    std::vector<double> m_weights;
    std::vector<double> m_previousWeights; // the last change of each weight, for momentum
};
