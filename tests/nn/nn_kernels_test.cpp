// Our own loops of the nn detector that the model's tests do not reach at every size: a 1x1
// convolution of one pixel, through its panels of weights, against the plain sum, for sizes
// with and without a narrower last panel, whole or from a panel on (as a thread's part).
#include "nn_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

TEST(NnKernelsTest, AVectorThroughPanelsIsThePlainProduct) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  struct Case {
    size_t in, out;
  };
  for (const Case c :
       {Case{1, 1}, Case{8, 32}, Case{3, 33}, Case{576, 144}, Case{120, 480}, Case{37, 95}}) {
    SCOPED_TRACE(std::to_string(c.in) + " to " + std::to_string(c.out));
    std::vector<float> x(c.in), weights(c.in * c.out), bias(c.out);  // weights [out][in]
    for (float& v : x) v = value(random);
    for (float& v : weights) v = value(random);
    for (float& v : bias) v = value(random);
    std::vector<double> want(c.out);
    for (size_t o = 0; o < c.out; ++o) {
      want[o] = bias[o];
      for (size_t i = 0; i < c.in; ++i) want[o] += double(weights[o * c.in + i]) * x[i];
    }
    const std::vector<float> panels = board::nn::vector_panels(weights.data(), c.in, c.out);
    for (size_t first = 0; first < c.out; first += board::nn::kVectorPanel) {
      std::vector<float> y(c.out, 1e9f);
      board::nn::multiply_vector(x.data(), c.in, panels.data() + first * c.in, bias.data() + first,
                                 c.out - first, y.data() + first);
      for (size_t o = 0; o < c.out; ++o)
        if (o < first)
          EXPECT_EQ(y[o], 1e9f) << "channel " << o << " is not in the part from " << first;
        else
          EXPECT_NEAR(y[o], want[o], 1e-4 * double(c.in)) << "channel " << o << " from " << first;
    }
  }
}

}  // namespace
