// The neural network's layers and training with a seeded weight generator.
#include "NeuralNetwork.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace
{
// Uniform integers in [0, 4294967295), as the system generator draws them, from a fixed seed.
NNRandom seeded(uint32_t seed)
{
    auto gen = std::make_shared<std::mt19937>(seed);
    return [gen] { return std::uniform_int_distribution<uint32_t>(0, 4294967294U)(*gen); };
}
} // namespace

TEST(NNLayerTest, WeightsAreDrawnWithinTheirRange)
{
    const double r = 4.0 * std::sqrt(6.0 / 4.0);
    EXPECT_NEAR(r, 4.899, 0.001);
    NNLayer layer(2, 1, seeded(1));
    ASSERT_EQ(layer.m_weights.size(), 3u);
    ASSERT_EQ(layer.m_previousWeights, std::vector<double>(3, 0.0));
    for (double w : layer.m_weights) {
        EXPECT_GE(w, -r);
        EXPECT_LE(w, r);
    }
    // Layers of one network draw on from the same generator: their weights differ.
    NeuralNetwork net({2, 2, 2}, seeded(1));
    EXPECT_NE(net.m_layers[0]->m_weights, net.m_layers[1]->m_weights);
    // The system generator serves when none is given.
    NNLayer unseeded(40, 16);
    EXPECT_EQ(unseeded.m_weights.size(), 41u * 16u);
    EXPECT_EQ(NNLayer(0, 0).m_weights.size(), 0u);
}

TEST(NNLayerTest, RunIsRepeatableAndZeroWeightsGiveOneHalf)
{
    NNLayer layer(3, 2, seeded(7));
    const std::vector<double> in{0.3, -1.0, 2.5};
    const std::vector<double> first = layer.run(in);
    EXPECT_EQ(layer.run(in), first);
    EXPECT_EQ(layer.m_input.back(), 1.0);

    std::fill(layer.m_weights.begin(), layer.m_weights.end(), 0.0);
    for (const auto &input : {in, std::vector<double>{100, -100, 5}, std::vector<double>{}})
        EXPECT_EQ(layer.run(input), std::vector<double>(2, 0.5));
}

TEST(NNLayerTest, RunTakesAtMostItsInputsAndFillsMissingOnesWithZero)
{
    NNLayer layer(2, 1, seeded(3));
    layer.m_weights = {1.0, 1.0, 0.0};
    // The extra value is not read; a short input leaves no stale value behind.
    EXPECT_DOUBLE_EQ(layer.run({1.0, 1.0, 50.0})[0], 1.0 / (1.0 + std::exp(-2.0)));
    EXPECT_DOUBLE_EQ(layer.run({1.0})[0], 1.0 / (1.0 + std::exp(-1.0)));
    EXPECT_EQ(layer.m_input, (std::vector<double>{1.0, 0.0, 1.0}));
}

TEST(NNLayerTest, TrainStepsMatchHandComputedFigures)
{
    NNLayer layer(2, 1, seeded(3));
    layer.m_weights = {0.5, -0.5, 0.1};
    // s = 0.5 - 1.0 + 0.1 = -0.4; out = 1 / (1 + e^0.4); g = 0.5 (1 - out) out.
    EXPECT_NEAR(layer.run({1.0, 2.0})[0], 0.4013123399, 1e-9);
    std::vector<double> next = layer.train({0.5}, 0.5, 0.5);
    ASSERT_EQ(next.size(), 3u);
    EXPECT_NEAR(next[0], 0.0600651864, 1e-9);
    EXPECT_NEAR(next[1], -0.0600651864, 1e-9);
    EXPECT_NEAR(next[2], 0.0120130373, 1e-9);
    EXPECT_NEAR(layer.m_weights[0], 0.5600651864, 1e-9);
    EXPECT_NEAR(layer.m_weights[1], -0.3798696271, 1e-9);
    EXPECT_NEAR(layer.m_weights[2], 0.1600651864, 1e-9);
    // The second step adds half the first step's change (momentum 0.5).
    EXPECT_NEAR(layer.run({1.0, 2.0})[0], 0.4900990741, 1e-9);
    next = layer.train({0.5}, 0.5, 0.5);
    EXPECT_NEAR(next[0], 0.0699806972, 1e-9);
    EXPECT_NEAR(layer.m_weights[0], 0.6525732726, 1e-9);
    EXPECT_NEAR(layer.m_weights[1], -0.1948534549, 1e-9);
    EXPECT_NEAR(layer.m_weights[2], 0.2525732726, 1e-9);

    // A missing error entry counts 0: only the momentum of the last change moves a weight.
    const std::vector<double> before = layer.m_weights;
    const std::vector<double> change = layer.m_previousWeights;
    EXPECT_EQ(layer.train({}, 0.5, 0.5), std::vector<double>(3, 0.0));
    for (size_t k = 0; k < 3; ++k)
        EXPECT_DOUBLE_EQ(layer.m_weights[k], before[k] + change[k] * 0.5);
    EXPECT_EQ(layer.m_previousWeights, std::vector<double>(3, 0.0));
}

TEST(NeuralNetworkTest, ShapesAndPassThrough)
{
    NeuralNetwork single({3}, seeded(2));
    EXPECT_TRUE(single.m_layers.empty());
    EXPECT_EQ(single.run({1.5, -2, 7}), (std::vector<double>{1.5, -2, 7}));
    single.train({1, 2, 3}, {1.0}, 0.5, 0.5); // no layers: nothing to train
    EXPECT_TRUE(NeuralNetwork(std::vector<int>{}).m_layers.empty());

    NeuralNetwork net(41, 16, 1, seeded(2));
    ASSERT_EQ(net.m_layers.size(), 2u);
    EXPECT_EQ(net.m_layers[0]->inputSize(), 41);
    EXPECT_EQ(net.m_layers[0]->outputSize(), 16);
    EXPECT_EQ(net.m_layers[1]->inputSize(), 16);
    EXPECT_EQ(net.run(std::vector<double>(41, 1.0)).size(), 1u);
    // A target longer than the output is read only as far as the output goes.
    net.train(std::vector<double>(41, 1.0), {1.0, 1.0, 1.0}, 0.5, 0.5);
}

TEST(NeuralNetworkTest, LearnsTheOrTable)
{
    NeuralNetwork net({2, 2, 1}, seeded(11));
    const std::vector<std::pair<std::vector<double>, double>> table = {
        {{0, 0}, 0}, {{0, 1}, 1}, {{1, 0}, 1}, {{1, 1}, 1}};
    for (int epoch = 0; epoch < 5000; ++epoch)
        for (const auto &[in, target] : table)
            net.train(in, {target}, 0.5, 0.5);
    for (const auto &[in, target] : table)
        EXPECT_NEAR(net.run(in)[0], target, 0.1) << in[0] << " OR " << in[1];
}
