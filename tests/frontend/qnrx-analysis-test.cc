#include "frontend/qnrx-analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <random>
#include <vector>

#include "frontend/dereverb.h"
#include "frontend/qnrx-state.h"
#include "frontend/qspl-lib.h"

namespace {

class QNRxAnalysisTest : public testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    state_ = static_cast<QNRx_State*>(std::calloc(1, sizeof(QNRx_State)));
    ASSERT_EQ(QNRx_InitCore(state_, GetParam()), 0);
  }
  void TearDown() override {
    Delete_QDereverb_x_Params(&state_->dereverb);
    std::free(state_);
  }

  QNRx_State* state_ = nullptr;
};

// The magnitudes are those of the windowed frame, normalised to full scale,
// transformed and divided by the FFT size.
TEST_P(QNRxAnalysisTest, MagnitudesAreTheScaledSpectrumOfTheWindowedFrame) {
  QNRx_State& s = *state_;
  std::mt19937 gen(23);
  std::normal_distribution<double> noise(0, 300);
  std::vector<int16_t> history;
  std::vector<uint16_t> magn(s.magn_len);
  for (int frame = 0; frame < 3; ++frame) {
    std::vector<int16_t> in(s.block_len);
    for (int i = 0; i < s.block_len; ++i) {
      in[i] = static_cast<int16_t>(std::lrint(
          noise(gen) + 2000 * std::sin(0.3 * (frame * s.block_len + i))));
      history.push_back(in[i]);
    }
    QNRx_DataAnalysis(&s, in.data(), magn.data());
  }
  ASSERT_EQ(s.zero_input, 0);

  const int n = s.ana_len;
  std::vector<int32_t> x(n);
  int32_t max_abs = 0;
  for (int i = 0; i < n; ++i) {
    const int32_t sample = history[history.size() - n + i];
    x[i] = (s.window[i] * sample + 8192) >> 14;
    max_abs = std::max(max_abs, std::abs(x[i]));
  }
  int norm = 0;
  while ((max_abs << (norm + 1)) < 32768) ++norm;
  EXPECT_EQ(s.norm_data, norm);

  double energy = 0;
  for (int k = 0; k <= n / 2; ++k) {
    std::complex<double> acc = 0;
    for (int j = 0; j < n; ++j) {
      acc += static_cast<double>(x[j] * (1 << norm)) *
             std::polar(1.0, -2 * M_PI * double(j) * k / n);
    }
    acc /= n;
    EXPECT_NEAR(magn[k], std::abs(acc), 3 + 2e-3 * std::abs(acc)) << k;
    energy += std::norm(acc);
  }
  EXPECT_NEAR(s.magn_energy, energy, 0.01 * energy + 500);
}

TEST_P(QNRxAnalysisTest, SilentFrameIsFlaggedAndReadsOutTheDelayedBuffer) {
  QNRx_State& s = *state_;
  std::vector<int16_t> zeros(s.block_len, 0);
  std::vector<uint16_t> magn(s.magn_len);
  for (int i = 0; i < s.ana_len; ++i) s.synthesis_buffer[i] = static_cast<int16_t>(i + 1);
  QNRx_DataAnalysis(&s, zeros.data(), magn.data());
  EXPECT_EQ(s.zero_input, 1);
  std::vector<int16_t> out(s.block_len + 1, -7);
  QNRx_DataSynthesis(&s, out.data(), nullptr);
  for (int i = 0; i < s.block_len; ++i) ASSERT_EQ(out[i], i + 1);
  EXPECT_EQ(out[s.block_len], -7);
  for (int i = 0; i < s.ana_len - s.block_len; ++i) {
    ASSERT_EQ(s.synthesis_buffer[i], s.block_len + i + 1);
  }
  for (int i = s.ana_len - s.block_len; i < s.ana_len; ++i) {
    ASSERT_EQ(s.synthesis_buffer[i], 0);
  }
}

// With unit gains the squared windows overlap-add to one, so analysis and
// synthesis together only delay the signal by ana_len - block_len samples.
// The inverse transform drops up to a few bits that the denormalisation
// shifts back, so a signal near a quarter of full scale comes back within a
// few tens of units.
TEST_P(QNRxAnalysisTest, UnitGainsReconstructTheDelayedInput) {
  QNRx_State& s = *state_;
  std::mt19937 gen(29);
  std::normal_distribution<double> noise(0, 4000);
  const int delay = s.ana_len - s.block_len;
  std::vector<int16_t> input;
  std::vector<int16_t> output;
  std::vector<uint16_t> magn(s.magn_len);
  for (int frame = 0; frame < 20; ++frame) {
    std::vector<int16_t> in(s.block_len);
    for (auto& v : in) v = static_cast<int16_t>(std::lrint(noise(gen)));
    input.insert(input.end(), in.begin(), in.end());
    QNRx_DataAnalysis(&s, in.data(), magn.data());
    for (int i = 0; i < s.magn_len; ++i) s.suppression_gain[i] = 16384;
    std::vector<int16_t> out(s.block_len);
    QNRx_DataSynthesis(&s, out.data(), nullptr);
    output.insert(output.end(), out.begin(), out.end());
  }
  // Only rounding noise before the first delayed sample.
  for (int i = 0; i < delay; ++i) ASSERT_NEAR(output[i], 0, 32) << i;
  for (size_t i = delay; i < output.size(); ++i) {
    ASSERT_NEAR(output[i], input[i - delay], 32) << i;
  }
}

TEST_P(QNRxAnalysisTest, OverlapAddSaturates) {
  QNRx_State& s = *state_;
  std::vector<int16_t> in(s.block_len, 30000);
  std::vector<uint16_t> magn(s.magn_len);
  std::vector<int16_t> out(s.block_len);
  for (int frame = 0; frame < 4; ++frame) {
    QNRx_DataAnalysis(&s, in.data(), magn.data());
    for (int i = 0; i < s.magn_len; ++i) s.suppression_gain[i] = 16384;
    for (int i = 0; i < s.ana_len; ++i) s.synthesis_buffer[i] = 32000;
    QNRx_DataSynthesis(&s, out.data(), nullptr);
    // Where the frame adds much to the full buffer the sum clips; nothing
    // wraps around.
    const int first = frame == 0 ? s.ana_len - s.block_len : 0;
    for (int i = 0; i < s.block_len; ++i) {
      ASSERT_GE(out[i], 31900) << i;
      if (i >= first && s.window[i] >= 8192) {
        ASSERT_EQ(out[i], 32767) << "frame " << frame << " " << i;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, QNRxAnalysisTest, testing::Values(8000u, 16000u));

}  // namespace
