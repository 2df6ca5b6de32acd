#include "frontend/qnrx-features.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "frontend/dereverb.h"
#include "frontend/qnrx-state.h"

namespace {

class QNRxFeaturesTest : public testing::Test {
 protected:
  void SetUp() override {
    state_ = static_cast<QNRx_State*>(std::calloc(1, sizeof(QNRx_State)));
    ASSERT_EQ(QNRx_InitCore(state_, 16000), 0);
  }
  void TearDown() override {
    Delete_QDereverb_x_Params(&state_->dereverb);
    std::free(state_);
  }

  // Magnitudes with the given value in bins 1..128 and `sum_magn` to match.
  std::vector<uint16_t> Spectrum(uint16_t value) {
    std::vector<uint16_t> magn(129, value);
    magn[0] = 77;
    state_->sum_magn = 77 + 128u * value;
    return magn;
  }

  QNRx_State* state_ = nullptr;
};

TEST_F(QNRxFeaturesTest, FlatSpectrumHasFlatnessOne) {
  // Geometric and arithmetic mean agree: the current flatness is 1.0 (1024
  // in Q10), and the feature moves 30 % of the way toward it.
  const std::vector<uint16_t> magn = Spectrum(512);
  const uint32_t before = state_->feature_spec_flat;
  QNRx_ComputeSpectralFlatness(state_, magn.data());
  const int32_t step = ((1024 - static_cast<int32_t>(before)) * 4915) >> 14;
  EXPECT_EQ(state_->feature_spec_flat, before + step);
}

TEST_F(QNRxFeaturesTest, PeakySpectrumHasLowFlatness) {
  std::vector<uint16_t> magn = Spectrum(4);
  magn[30] = 30000;
  state_->sum_magn += 30000 - 4;
  state_->feature_spec_flat = 1024;
  QNRx_ComputeSpectralFlatness(state_, magn.data());
  EXPECT_LT(state_->feature_spec_flat, 1024u * 8 / 10);
}

TEST_F(QNRxFeaturesTest, ZeroMagnitudeOnlyDecaysFlatness) {
  std::vector<uint16_t> magn = Spectrum(512);
  magn[100] = 0;
  state_->feature_spec_flat = 20000;
  QNRx_ComputeSpectralFlatness(state_, magn.data());
  EXPECT_EQ(state_->feature_spec_flat, 20000u - ((20000u * 4915) >> 14));
}

TEST_F(QNRxFeaturesTest, EmptyHistogramsUseOnlyTheLikelihoodRatio) {
  state_->threshold_log_lrt = 1;
  state_->weight_spec_flat = 3;
  QNRx_FeatureParameterExtraction(state_, 1);
  EXPECT_EQ(state_->threshold_log_lrt, state_->max_lrt);
  EXPECT_EQ(state_->weight_log_lrt, 6);
  EXPECT_EQ(state_->weight_spec_flat, 0);
  EXPECT_EQ(state_->weight_spec_diff, 0);
}

TEST_F(QNRxFeaturesTest, HistogramPeaksSetThresholdsAndWeights) {
  QNRx_State& s = *state_;
  // Likelihood ratio: 100 frames in bin 2 (centre 5) and 100 in bin 200
  // (centre 401) fluctuate enough; threshold 6 x 500 / 100 / 25 in Q(stages
  // + 9).
  s.hist_lrt[2] = 100;
  s.hist_lrt[200] = 100;
  // Flatness: a second peak just below the first (centres 25 and 27) merges
  // with it at 26.
  s.hist_spec_flat[12] = 200;
  s.hist_spec_flat[13] = 300;
  s.hist_spec_flat[500] = 50;
  // Difference: one peak at centre 15.
  s.hist_spec_diff[7] = 200;
  QNRx_FeatureParameterExtraction(&s, 1);

  EXPECT_EQ(s.threshold_log_lrt, ((6 * 500) << 17) / 100 / 25);
  EXPECT_EQ(s.threshold_spec_flat, 922u * 26);
  EXPECT_EQ(s.threshold_spec_diff, 90u);
  EXPECT_EQ(s.weight_log_lrt, 2);
  EXPECT_EQ(s.weight_spec_flat, 2);
  EXPECT_EQ(s.weight_spec_diff, 2);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(s.hist_lrt[i] | s.hist_spec_flat[i] | s.hist_spec_diff[i], 0);
  }
}

TEST_F(QNRxFeaturesTest, SecondPeakAboveTheFirstIsNotMerged) {
  QNRx_State& s = *state_;
  s.hist_spec_flat[12] = 300;  // centre 25, first peak
  s.hist_spec_flat[13] = 200;  // centre 27: the distance is negative
  QNRx_FeatureParameterExtraction(&s, 1);
  EXPECT_EQ(s.threshold_spec_flat, 922u * 25);
  EXPECT_EQ(s.weight_spec_flat, 3);
  EXPECT_EQ(s.weight_log_lrt, 3);
}

TEST_F(QNRxFeaturesTest, HistogramUpdateCountsTheCurrentFeatures) {
  QNRx_State& s = *state_;
  s.feature_log_lrt = 37;
  s.feature_spec_flat = 1000;  // x 5 / 256 = bin 19
  s.feature_spec_diff = 2560;  // (x 5 >> 8) / (99 + 1) = bin 0
  s.time_avg_magn_energy = 99;
  QNRx_FeatureParameterExtraction(&s, 0);
  EXPECT_EQ(s.hist_lrt[37], 1);
  EXPECT_EQ(s.hist_spec_flat[19], 1);
  EXPECT_EQ(s.hist_spec_diff[0], 1);
  // Out-of-range features are not counted.
  s.feature_log_lrt = -5;
  s.feature_spec_flat = 60000;
  s.time_avg_magn_energy = 0;
  QNRx_FeatureParameterExtraction(&s, 0);
  int total = 0;
  for (int i = 0; i < 1000; ++i) {
    total += s.hist_lrt[i] + s.hist_spec_flat[i] + s.hist_spec_diff[i];
  }
  EXPECT_EQ(total, 3);
}

TEST_F(QNRxFeaturesTest, NonPositivePriorGivesZeroProbabilities) {
  QNRx_State& s = *state_;
  // A likelihood-ratio sum far above its threshold: the indicator is 1, the
  // prior non-speech probability target 0, and from 0 it stays there.
  s.threshold_log_lrt = -1000000000;
  s.prior_non_speech_prob = 0;
  std::vector<uint32_t> snr(129, 8000);
  std::vector<uint16_t> p(129, 99);
  QNRx_SpeechNoiseProb(&s, p.data(), snr.data(), snr.data());
  EXPECT_EQ(s.prior_non_speech_prob, 0);
  for (uint16_t v : p) ASSERT_EQ(v, 0);
}

TEST_F(QNRxFeaturesTest, ProbabilityFollowsTheLikelihoodRatio) {
  QNRx_State& s = *state_;
  // Sum far below the threshold: indicator 0, the prior moves toward 1.
  s.threshold_log_lrt = 1000000000;
  s.prior_non_speech_prob = 8192;
  const int32_t start[] = {-40000, -8000, 0, 3000, 8000, 20000, 50000, 200000};
  for (int i = 0; i < 129; ++i) s.log_lrt_time_avg[i] = start[i % 8];
  std::vector<uint32_t> snr(129, 2048);
  std::vector<uint16_t> p(129);
  QNRx_SpeechNoiseProb(&s, p.data(), snr.data(), snr.data());
  EXPECT_EQ(s.prior_non_speech_prob, 8192 + ((8192 * 1638) >> 14));

  const double prior = s.prior_non_speech_prob / 16384.0;
  for (int i = 0; i < 8; ++i) {
    const int32_t lrt = s.log_lrt_time_avg[i];  // Q12, after the update
    if (lrt >= 65300) {
      EXPECT_EQ(p[i], 0) << i;
      continue;
    }
    const double ratio = std::exp(lrt / 4096.0);
    const double expected = 256 * prior / (prior + (1 - prior) * ratio);
    EXPECT_NEAR(p[i], expected, 2.0 + 0.02 * expected) << "log ratio " << lrt;
  }
}

}  // namespace
