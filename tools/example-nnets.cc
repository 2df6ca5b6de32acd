/*
 * Builds small untrained networks as GeneratedNnet values: an anonymous helper makes an all-zero
 * affine layer, which NormalisingNnet fills diagonally from column statistics and
 * VoiceActivityNnet sets one weight and bias in before a softmax.
 */
#include "tools/example-nnets.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace korvale {

namespace {

// How sharply the non-voice probability turns at the level, per unit of c0.
constexpr float kVadSlope = 2.0f;

GeneratedLayer ZeroAffine(int32_t input_dim, int32_t output_dim) {
  GeneratedLayer layer;
  layer.type = "AffineComponent";
  layer.input_dim = input_dim;
  layer.output_dim = output_dim;
  layer.linear.assign(static_cast<size_t>(input_dim) * output_dim, 0.0f);
  layer.bias.assign(output_dim, 0.0f);
  return layer;
}

}  // namespace

GeneratedNnet NormalisingNnet(const std::vector<Matrix>& features) {
  std::vector<double> sum;
  std::vector<double> sum_squares;
  double count = 0.0;
  for (const Matrix& m : features) {
    sum.resize(m.NumCols(), 0.0);
    sum_squares.resize(m.NumCols(), 0.0);
    for (int32_t r = 0; r < m.NumRows(); ++r) {
      for (int32_t c = 0; c < m.NumCols(); ++c) {
        sum[c] += m(r, c);
        sum_squares[c] += static_cast<double>(m(r, c)) * m(r, c);
      }
    }
    count += m.NumRows();
  }
  // Fewer than two frames in all, or only zero-column matrices, give no usable variance.
  if (count < 2 || sum.empty()) {
    throw std::runtime_error("the recordings hold too few frames");
  }
  const int32_t dim = static_cast<int32_t>(sum.size());
  GeneratedLayer layer = ZeroAffine(dim, dim);
  for (int32_t c = 0; c < dim; ++c) {
    const double mean = sum[c] / count;
    // Population variance, E[x²] − mean², summed in double to limit cancellation.
    const double variance = sum_squares[c] / count - mean * mean;
    // Flooring the variance at 1e-6 keeps a constant column finite, at scale 1000. Example: mean
    // 5, variance 4 gives scale 0.5 and bias −2.5, so 7 maps to 1.
    const double scale = 1.0 / std::sqrt(std::max(variance, 1e-6));
    layer.linear[c * dim + c] = static_cast<float>(scale);
    layer.bias[c] = static_cast<float>(-mean * scale);
  }
  GeneratedNnet nnet;
  nnet.layers.push_back(layer);
  return nnet;
}

GeneratedNnet VoiceActivityNnet(int32_t dim, float level) {
  // Logit of non-voice against voice: kVadSlope * (level - c0).
  GeneratedLayer affine = ZeroAffine(dim, 2);
  // Only c0 feeds output 0; output 1's logit stays 0. With level 13, c0 = 10 gives logit 6,
  // non-voice probability about 0.998.
  affine.linear[0] = -kVadSlope;
  affine.bias[0] = kVadSlope * level;
  GeneratedLayer softmax;
  softmax.type = "SoftmaxComponent";
  softmax.input_dim = softmax.output_dim = 2;
  GeneratedNnet nnet;
  nnet.layers = {affine, softmax};
  return nnet;
}

}  // namespace korvale
