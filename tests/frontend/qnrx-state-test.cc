/*
 * Checks that QNRx_InitCore turns an uncleared state record into one set up for its sample rate,
 * with the noise estimator's start values, and that a refused call leaves every byte unchanged. It
 * also checks the policy and dereverb setters, the constant tables and QNRx_Log2Q8. The fixture
 * fills the record with 0xA5 bytes, so any field init skips fails its comparison instead of
 * passing by chance as zero. Init remembers whether any call succeeded, and TearDown deletes the
 * dereverb parameters only in that case.
 */
#include "frontend/qnrx-state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frontend/dereverb.h"
#include "frontend/qnrx-analysis.h"

namespace {

// A state record as the handle layer allocates it: not cleared.
class QNRxStateTest : public testing::Test {
 protected:
  void SetUp() override {
    state_ = static_cast<QNRx_State*>(std::malloc(sizeof(QNRx_State)));
    // Every byte is non-zero after this fill, so the zero checks below only pass for fields that
    // init writes itself.
    std::memset(state_, 0xA5, sizeof(QNRx_State));
  }
  void TearDown() override {
    if (initialised_) Delete_QDereverb_x_Params(&state_->dereverb);
    std::free(state_);
  }
  int Init(uint32_t rate) {
    const int result = QNRx_InitCore(state_, rate);
    // Once a call succeeds this stays true, so a later refused call cannot drop the cleanup.
    initialised_ = initialised_ || result == 0;
    return result;
  }

  QNRx_State* state_ = nullptr;
  bool initialised_ = false;
};

TEST_F(QNRxStateTest, InitSetsTheRateValues) {
  struct Case {
    uint32_t rate;
    int block_len, ana_len, magn_len, stages;
    const int16_t* window;
    int32_t threshold, max_lrt, min_lrt;
  };
  // 32000 and 48000 expect the same frame layout as 16000. magn_len is ana_len / 2 + 1 (256 gives
  // 129), and stages is log2 of ana_len (256 gives 8).
  const Case cases[] = {
      {8000, 80, 128, 65, 7, QNRx_kWindow128, 131072, 262144, 52429},
      {16000, 160, 256, 129, 8, QNRx_kWindow256, 212644, 524288, 104858},
      {32000, 160, 256, 129, 8, QNRx_kWindow256, 212644, 524288, 104858},
      {48000, 160, 256, 129, 8, QNRx_kWindow256, 212644, 524288, 104858},
  };
  for (const Case& c : cases) {
    // The same record is initialised again on each pass. The previous parameters are deleted
    // first, as TearDown would do.
    if (initialised_) Delete_QDereverb_x_Params(&state_->dereverb);
    initialised_ = false;
    ASSERT_EQ(Init(c.rate), 0) << c.rate;
    const QNRx_State& s = *state_;
    EXPECT_EQ(s.init_flag, 1);
    EXPECT_EQ(s.sample_rate, c.rate);
    EXPECT_EQ(s.block_len, c.block_len);
    EXPECT_EQ(s.ana_len, c.ana_len);
    EXPECT_EQ(s.ana_len2, c.ana_len / 2);
    EXPECT_EQ(s.magn_len, c.magn_len);
    EXPECT_EQ(s.stages, c.stages);
    EXPECT_EQ(s.window, c.window);
    EXPECT_EQ(s.threshold_log_lrt, c.threshold);
    // The likelihood-ratio feature starts equal to its threshold.
    EXPECT_EQ(s.feature_log_lrt, c.threshold);
    EXPECT_EQ(s.max_lrt, c.max_lrt);
    EXPECT_EQ(s.min_lrt, c.min_lrt);
    EXPECT_EQ(s.dereverb.bins, c.magn_len);
  }
}

TEST_F(QNRxStateTest, InitSetsTheStartValues) {
  ASSERT_EQ(Init(16000), 0);
  const QNRx_State& s = *state_;
  // Policy 0 until the caller chooses another.
  EXPECT_EQ(s.policy, 0);
  EXPECT_EQ(s.overdrive, 256);
  EXPECT_EQ(s.gain_floor, 8192);
  EXPECT_EQ(s.gain_map, 0);
  // log_quantile and quantile_density hold 3 x 129 entries. The three counters below start 67
  // apart: 66, 133 and 200.
  for (int i = 0; i < 3 * 129; ++i) {
    ASSERT_EQ(s.log_quantile[i], 2048);
    ASSERT_EQ(s.quantile_density[i], 153);
  }
  EXPECT_EQ(s.quantile_counter[0], 66);
  EXPECT_EQ(s.quantile_counter[1], 133);
  EXPECT_EQ(s.quantile_counter[2], 200);
  EXPECT_EQ(s.weight_log_lrt, 6);
  EXPECT_EQ(s.feature_spec_diff, 50u);
  EXPECT_EQ(s.threshold_spec_diff, 50u);
  EXPECT_EQ(s.weight_spec_diff, 0);
  EXPECT_EQ(s.feature_spec_flat, 20480u);
  EXPECT_EQ(s.threshold_spec_flat, 20480u);
  EXPECT_EQ(s.weight_spec_flat, 0);
  EXPECT_EQ(s.min_norm, 15);
  EXPECT_EQ(s.prior_non_speech_prob, 8192);
  EXPECT_EQ(s.block_index, -1);
  EXPECT_EQ(s.model_update, 512);
  EXPECT_EQ(s.thres_update_count, 0);
  EXPECT_EQ(s.dereverb_enabled, 0);
  EXPECT_EQ(s.q_noise, 0);
  EXPECT_EQ(s.prev_q_noise, 0);
  EXPECT_EQ(s.prev_q_magn, 0);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(s.analysis_buffer[i], 0);
    ASSERT_EQ(s.synthesis_buffer[i], 0);
    ASSERT_EQ(s.high_band_buffer[i], 0);
    ASSERT_EQ(s.high_band_buffer2[i], 0);
  }
  for (int i = 0; i < 129; ++i) {
    ASSERT_EQ(s.prev_noise[i], 0u);
    ASSERT_EQ(s.init_magn_est[i], 0u);
    ASSERT_EQ(s.log_lrt_time_avg[i], 0);
    ASSERT_EQ(s.avg_magn_pause[i], 0);
  }
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(s.hist_lrt[i] | s.hist_spec_flat[i] | s.hist_spec_diff[i], 0);
  }
}

// The snapshot holds the 0xA5 pattern. The memcmp only passes if init rejects 44100 and 0 before
// writing any field.
TEST_F(QNRxStateTest, RefusedRatesLeaveTheStateUntouched) {
  unsigned char before[sizeof(QNRx_State)];
  std::memcpy(before, state_, sizeof(QNRx_State));
  EXPECT_EQ(Init(44100), -1);
  EXPECT_EQ(Init(0), -1);
  EXPECT_EQ(std::memcmp(before, state_, sizeof(QNRx_State)), 0);
  EXPECT_EQ(QNRx_InitCore(nullptr, 16000), -1);
}

TEST_F(QNRxStateTest, PoliciesSetTheirValues) {
  ASSERT_EQ(Init(16000), 0);
  struct Case {
    int policy;
    int overdrive, gain_floor, gain_map;
    const int16_t* table;
  };
  // Policy 0 gives no table to compare, so the pointer is checked only when the case names one.
  const Case cases[] = {{1, 256, 4096, 1, QNRx_kGainFactorNoise[0]},
                        {2, 282, 2048, 1, QNRx_kGainFactorNoise[1]},
                        {3, 320, 1475, 1, QNRx_kGainFactorNoise[2]},
                        {0, 256, 8192, 0, nullptr}};
  for (const Case& c : cases) {
    ASSERT_EQ(QNRx_set_policy_core(state_, c.policy), 0);
    EXPECT_EQ(state_->policy, c.policy);
    EXPECT_EQ(state_->overdrive, c.overdrive);
    EXPECT_EQ(state_->gain_floor, c.gain_floor);
    EXPECT_EQ(state_->gain_map, c.gain_map);
    if (c.table != nullptr) {
      EXPECT_EQ(state_->noise_factor_table, c.table);
    }
  }
  // Policy 2 is set first so the refused values 4 and -1 can be shown to leave its settings in
  // place.
  ASSERT_EQ(QNRx_set_policy_core(state_, 2), 0);
  EXPECT_EQ(QNRx_set_policy_core(state_, 4), -1);
  EXPECT_EQ(QNRx_set_policy_core(state_, -1), -1);
  EXPECT_EQ(state_->policy, 2);
  EXPECT_EQ(state_->overdrive, 282);
  EXPECT_EQ(state_->gain_floor, 2048);
}

TEST_F(QNRxStateTest, DereverbSwitch) {
  ASSERT_EQ(Init(16000), 0);
  EXPECT_EQ(QNRx_set_dereverb_core(state_, 1), 0);
  EXPECT_EQ(state_->dereverb_enabled, 1);
  EXPECT_EQ(QNRx_set_dereverb_core(state_, 2), -1);
  EXPECT_EQ(QNRx_set_dereverb_core(state_, -1), -1);
  EXPECT_EQ(state_->dereverb_enabled, 1);
  EXPECT_EQ(QNRx_set_dereverb_core(state_, 0), 0);
  EXPECT_EQ(state_->dereverb_enabled, 0);
}

TEST(QNRxTablesTest, TablesFollowTheirFormulas) {
  for (int i = 0; i < 256; ++i) {
    // This is the fractional part of log2 in Q8. For example, i = 128 gives 256 x log2(1.5) =
    // 149.8, rounded to 150.
    EXPECT_EQ(QNRx_kLogTableFrac[i], std::lround(256 * std::log2(1 + i / 256.0)))
        << i;
  }
  EXPECT_EQ(QNRx_kLog2Index[0], 0);
  for (int i = 1; i < 129; ++i) {
    // This is log2 of the bin index in Q12. For example, index 2 gives 4096 and index 128 gives
    // 28672.
    EXPECT_EQ(QNRx_kLog2Index[i], std::lround(4096 * std::log2(i))) << i;
  }
  EXPECT_EQ(QNRx_kRoundTable[0], 0);
  // Entry n is half of one unit after a right shift by n, and entry 0 is 0.
  for (int n = 1; n < 16; ++n) EXPECT_EQ(QNRx_kRoundTable[n], 1 << (n - 1));

  struct Window {
    const int16_t* table;
    int n, rise;
  };
  for (const Window& w : {Window{QNRx_kWindow256, 256, 96},
                          Window{QNRx_kWindow128, 128, 48}}) {
    for (int i = 0; i < w.n; ++i) {
      // Taking k as the distance to the nearer end makes the window symmetric. Entry 0 is sin(0) =
      // 0, then a quarter sine rises over `rise` samples to 16384, 1.0 in Q14.
      const int k = std::min(i, w.n - i);
      const long expected =
          k >= w.rise ? 16384 : std::lround(16384 * std::sin(M_PI * k / (2 * w.rise)));
      EXPECT_EQ(w.table[i], expected) << w.n << " " << i;
    }
  }
}

TEST(QNRxTablesTest, GainFactorTablesShareTheirUpperEntries) {
  EXPECT_EQ(QNRx_kGainFactorSpeech[0], 8233);
  EXPECT_EQ(QNRx_kGainFactorSpeech[80], 10882);
  EXPECT_EQ(QNRx_kGainFactorSpeech[191], 8192);
  // Entries 16 to 63 of the three noise tables are the same. Only their first 16 entries differ.
  for (int i = 16; i < 64; ++i) {
    EXPECT_EQ(QNRx_kGainFactorNoise[0][i], QNRx_kGainFactorNoise[1][i]) << i;
    EXPECT_EQ(QNRx_kGainFactorNoise[0][i], QNRx_kGainFactorNoise[2][i]) << i;
  }
  EXPECT_EQ(QNRx_kGainFactorNoise[0][16], 7577);
  EXPECT_EQ(QNRx_kGainFactorNoise[0][63], 8182);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(QNRx_kGainFactorNoise[0][i], 7577);
  EXPECT_EQ(QNRx_kGainFactorNoise[1][0], 7270);
  EXPECT_EQ(QNRx_kGainFactorNoise[1][15], 7558);
  EXPECT_EQ(QNRx_kGainFactorNoise[2][2], 7184);
  EXPECT_EQ(QNRx_kGainFactorNoise[2][3], 7229);
}

TEST(QNRxTablesTest, Log2InQ8) {
  EXPECT_EQ(QNRx_Log2Q8(0), 0);
  EXPECT_EQ(QNRx_Log2Q8(1), 0);
  EXPECT_EQ(QNRx_Log2Q8(2), 256);
  // 65535 gives 4095, one unit below 16.0 in Q8. The loop below allows one unit of error against
  // 256 x log2(v).
  EXPECT_EQ(QNRx_Log2Q8(65535), 16 * 256 - 1);
  for (uint32_t v : {3u, 100u, 1000u, 30000u, 8000000u}) {
    EXPECT_NEAR(QNRx_Log2Q8(v), 256 * std::log2(v), 1.0) << v;
  }
}

}  // namespace
