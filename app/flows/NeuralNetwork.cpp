// The layered network (see NeuralNetwork.h).
#include "NeuralNetwork.h"

#include <algorithm>

NeuralNetwork::NeuralNetwork(const std::vector<int> &sizes, const NNRandom &random)
{
    const NNRandom fallback = random ? NNRandom() : defaultNNRandom();
    const NNRandom &draw = random ? random : fallback;
    for (size_t k = 0; k + 1 < sizes.size(); ++k)
        m_layers.push_back(std::make_unique<NNLayer>(sizes[k], sizes[k + 1], draw));
}

NeuralNetwork::NeuralNetwork(int inputSize, int hiddenSize, int outputSize,
                             const NNRandom &random)
    : NeuralNetwork(std::vector<int>{inputSize, hiddenSize, outputSize}, random)
{
}

std::vector<double> NeuralNetwork::run(const std::vector<double> &input)
{
    std::vector<double> values = input;
    for (const auto &layer : m_layers)
        values = layer->run(values);
    return values;
}

void NeuralNetwork::train(const std::vector<double> &input,
                          const std::vector<double> &targetOutput, double learningRate,
                          double momentum)
{
    const std::vector<double> output = run(input);
    std::vector<double> error(std::min(output.size(), targetOutput.size()));
    for (size_t i = 0; i < error.size(); ++i)
        error[i] = targetOutput[i] - output[i];
    for (auto it = m_layers.rbegin(); it != m_layers.rend(); ++it)
        error = (*it)->train(error, learningRate, momentum);
}
