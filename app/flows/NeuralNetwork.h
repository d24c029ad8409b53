// A small fully connected neural network: layers from input to output, each layer's outputs
// the next one's inputs, trained by back-propagation with momentum.
#pragma once

#include "NNLayer.h"

#include <memory>
#include <vector>

class NeuralNetwork
{
public:
    // One layer per consecutive pair of sizes; fewer than two sizes make a network without
    // layers, which returns its input.
    explicit NeuralNetwork(const std::vector<int> &sizes, const NNRandom &random = {});
    // Two layers: input to hidden, hidden to output.
    NeuralNetwork(int inputSize, int hiddenSize, int outputSize, const NNRandom &random = {});
    virtual ~NeuralNetwork() = default;

    virtual std::vector<double> run(const std::vector<double> &input);
    // One step towards targetOutput; only the entries present in both the target and the
    // output make an error, the others count 0.
    virtual void train(const std::vector<double> &input, const std::vector<double> &targetOutput,
                       double learningRate, double momentum);

    std::vector<std::unique_ptr<NNLayer>> m_layers;
};
