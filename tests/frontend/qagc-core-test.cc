#include "frontend/qagc-core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/agc-handle.h"

namespace {

// Analog target of the adaptive modes for a compression gain.
int16_t AnalogTarget(int gain_db) {
  const int v = (5 * gain_db + 1) / 2;
  return static_cast<int16_t>(v < 0 ? 4 : v + 4);
}

// The compressor curve in double precision: below the limiter index the gain
// brings the level to the target, above it a soft knee (log2(1 + e^x)) with
// compression ratio 3 rises to the maximum gain.
double ReferenceGainDb(int i, int gain_db, int target, bool limiter,
                       int analog) {
  const int limiter_idx = 2 + analog * 8192 / 24660;
  if (limiter && i < limiter_idx) {
    return (i - 1) * 10.0 * std::log10(2.0) - target;
  }
  const int diff_gain = (2 * gain_db + 1) / 3;
  const int t = analog - target + (2 * (gain_db - analog) + 1) / 3;
  const int max_gain = std::max(t, analog - target);
  const double in_level = (i - 1) * 20.0 * std::log10(2.0) / 3.0;
  auto knee = [](double x) { return std::log2(1.0 + std::exp(x)); };
  return max_gain - diff_gain * knee(diff_gain - in_level) / knee(diff_gain);
}

struct TableCase {
  int target;
  int gain_db;
  bool limiter;
};

class GainTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(GainTableTest, FollowsTheCompressorCurve) {
  const TableCase& c = GetParam();
  int32_t table[32];
  const int16_t analog = AnalogTarget(c.gain_db);
  ASSERT_EQ(0, QAgc_CalculateGainTable(table, c.gain_db, c.target,
                                       c.limiter ? 1 : 0, analog));
  for (int i = 0; i < 32; ++i) {
    const double expected =
        65536.0 *
        std::pow(10.0,
                 ReferenceGainDb(i, c.gain_db, c.target, c.limiter, analog) /
                     20.0);
    // The fixed-point 2^x uses two straight lines per octave: about 2 %.
    EXPECT_NEAR(table[i], expected, 0.025 * expected + 2)
        << "entry " << i << " target " << c.target << " gain " << c.gain_db;
    // Never falls toward lower levels, beyond rounding on the plateau.
    if (i > 0) {
      EXPECT_GE(table[i], table[i - 1] - table[i - 1] / 1000) << "entry " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Configurations, GainTableTest,
    ::testing::Values(TableCase{2, 12, true},    // the front end's settings
                      TableCase{3, 9, true}, TableCase{9, 20, false},
                      TableCase{0, 30, true}, TableCase{31, 0, true},
                      // A maximum gain near 0 dB makes the curve's numerator
                      // tiny, which used to overflow the normalised divisor.
                      TableCase{5, 0, true}, TableCase{7, 1, true},
                      TableCase{12, -1, true}),
    [](const ::testing::TestParamInfo<TableCase>& info) {
      const TableCase& c = info.param;
      return "Target" + std::to_string(c.target) + "Gain" +
             (c.gain_db < 0 ? "Minus" + std::to_string(-c.gain_db)
                            : std::to_string(c.gain_db)) +
             (c.limiter ? "Limiter" : "");
    });

TEST(GainTableTest, RefusesDifferenceGainsOutsideTheTable) {
  int32_t table[32];
  EXPECT_EQ(-1, QAgc_CalculateGainTable(table, -2, 2, 1, 4));
  EXPECT_EQ(-1, QAgc_CalculateGainTable(table, 187, 2, 1, AnalogTarget(187)));
  EXPECT_EQ(0, QAgc_CalculateGainTable(table, -1, 2, 1, 4));
  EXPECT_EQ(0, QAgc_CalculateGainTable(table, 186, 2, 1, AnalogTarget(186)));
}

TEST(GainTableTest, LogTableIsTheRoundedSoftPlus) {
  for (int x = 0; x < 128; ++x) {
    EXPECT_EQ(std::lround(256.0 * std::log2(1.0 + std::exp(x))),
              QAgc_kLog2ExpTable[x])
        << x;
  }
}

class QAgcStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, QAgc_Create(&state));
    ASSERT_EQ(0, QAgc_Init_org(state, 0, 255, kQAgcModeAdaptiveDigital,
                               16000));
  }
  void TearDown() override { QAgc_Free(state); }

  QAgc_State* state = nullptr;
};

TEST_F(QAgcStateTest, FrontEndConfigurationSetsTheAnalogTarget) {
  QAgc_Config config{2, 12, 1};
  ASSERT_EQ(0, QAgc_set_config(state, config));
  EXPECT_EQ(34, state->analog_target);
  // The maximum gain of 32 dB is reached at the lowest levels.
  EXPECT_NEAR(state->digital.gain_table[31], 65536.0 * std::pow(10.0, 1.6),
              0.02 * 65536.0 * std::pow(10.0, 1.6));
}

TEST_F(QAgcStateTest, RefusedConfigurationsKeepTheUsedOne) {
  QAgc_Config good{3, 9, 1};
  ASSERT_EQ(0, QAgc_set_config(state, good));

  QAgc_Config bad_level{32, 7, 0};
  EXPECT_EQ(-1, QAgc_set_config(state, bad_level));
  EXPECT_EQ(kQAgcBadParameter, state->last_error);
  // The limiter flag and the gain are stored before the level is checked.
  EXPECT_EQ(7, state->compression_gain_db);
  EXPECT_EQ(0, state->limiter_enable);
  EXPECT_EQ(3, state->target_level_dbfs);

  state->last_error = 0;
  QAgc_Config bad_gain{3, 187, 1};
  EXPECT_EQ(-1, QAgc_set_config(state, bad_gain));
  EXPECT_EQ(0, state->last_error);

  QAgc_Config bad_limiter{3, 9, 2};
  EXPECT_EQ(-1, QAgc_set_config(state, bad_limiter));
  EXPECT_EQ(kQAgcBadParameter, state->last_error);

  EXPECT_EQ(3, state->used_config.target_level_dbfs);
  EXPECT_EQ(9, state->used_config.compression_gain_db);
}

TEST_F(QAgcStateTest, LimiterStopsAtZeroGainForUnboundedTables) {
  // Without the table's limiter a 100 dB compression gain saturates every
  // entry; a full-scale envelope then allows no gain above zero.
  QAgc_Config config{0, 100, 0};
  ASSERT_EQ(0, QAgc_set_config(state, config));
  EXPECT_EQ(2147483647, state->digital.gain_table[0]);
  std::vector<int16_t> in(160, -32768), out(160);
  int32_t level = 0;
  uint8_t saturated = 0;
  for (int f = 0; f < 3; ++f) {
    ASSERT_EQ(0, QAgc_Process(state, in.data(), nullptr, 160, out.data(),
                              nullptr, 127, &level, 0, &saturated));
  }
  EXPECT_EQ(0, state->digital.gain);
  EXPECT_EQ(std::vector<int16_t>(160, 0), out);
}

TEST(QAgcInitTest, RefusesBadModesAndLevelRanges) {
  QAgc_State* state = nullptr;
  ASSERT_EQ(0, QAgc_Create(&state));
  EXPECT_EQ(0, state->init_flag);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(state);
  EXPECT_EQ(sizeof(QAgc_State),
            static_cast<size_t>(std::count(bytes, bytes + sizeof(QAgc_State), 0)));
  EXPECT_EQ(-1, QAgc_Init_org(state, 0, 255, 4, 16000));
  EXPECT_EQ(-1, QAgc_Init_org(state, 10, 10, kQAgcModeAdaptiveAnalog, 16000));
  EXPECT_EQ(-1, QAgc_Init_org(state, 0, 1 << 26, kQAgcModeAdaptiveAnalog,
                              16000));
  // The digital mode uses its own fixed range whatever the arguments.
  EXPECT_EQ(0, QAgc_Init_org(state, 10, 10, kQAgcModeAdaptiveDigital, 16000));
  EXPECT_EQ(kQAgcInitCheck, state->init_flag);
  EXPECT_EQ(318, state->max_level);
  EXPECT_EQ(12, state->min_output);
  EXPECT_EQ(-1, QAgc_Create(nullptr));
  QAgc_Free(state);
}

TEST(QAgcVadTest, SilenceGivesTheLowestLevel) {
  QAgc_VadState vad;
  QAgc_InitVad(&vad);
  const std::vector<int16_t> zeros(160, 0);
  QAgc_ProcessVad(&vad, zeros.data(), zeros.size());
  EXPECT_EQ(4, vad.counter);
  // dB = -32768 enters both short-term statistics.
  EXPECT_EQ((15 * 15360 - 32768) >> 4, vad.mean_short_term);
  EXPECT_EQ(((32768 * 32768 >> 12) + 15 * 128000) >> 4,
            vad.variance_short_term);
  EXPECT_EQ((15360 * 4 - 32768) / 5, vad.mean_long_term);
}

TEST(QAgcVersionTest, NeedsTenBytes) {
  char buffer[16];
  memset(buffer, 'x', sizeof(buffer));
  EXPECT_EQ(-1, QAgc_Version(buffer, 9));
  EXPECT_EQ(-1, QAgc_Version(nullptr, 16));
  EXPECT_EQ(0, QAgc_Version(buffer, 10));
  EXPECT_STREQ("AGC 1.7.0", buffer);
}

// The compressor as the front end drives it: 16000 samples per second,
// 160-sample frames, target 2 dB below full scale, 12 dB compression gain.
class CompressorTest : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    int32_t status = 0;
    handle = AGC_Init(16000, 160, 1, &status);
    ASSERT_EQ(kHandleSuccess, status);
    ASSERT_EQ(kHandleSuccess, AGC_SetPara(handle, "AGC_Level", "2"));
    ASSERT_EQ(kHandleSuccess, AGC_SetPara(handle, "AGC_Power", "12"));
  }
  void TearDown() override {
    AGC_Exit(handle);
    agc_targetlevel = 4;
    agc_targetpower = 5;
  }

  // Runs `frames` frames of a 440 Hz tone (or silence for amplitude 0) and
  // returns the largest magnitude of the last `tail` frames; `overall`
  // receives the largest of all.
  int Run(double amplitude, int frames, int tail, int* overall) {
    int tail_peak = 0;
    int16_t frame[160];
    for (int f = 0; f < frames; ++f) {
      for (int i = 0; i < 160; ++i, ++t) {
        frame[i] = static_cast<int16_t>(std::lround(
            amplitude * std::sin(2.0 * M_PI * 440.0 * t / 16000.0)));
      }
      AGC_Process(handle, frame, nullptr, frame, nullptr, 1);
      for (int16_t s : frame) {
        const int a = std::abs(static_cast<int>(s));
        *overall = std::max(*overall, a);
        if (f >= frames - tail) {
          tail_peak = std::max(tail_peak, a);
        }
      }
    }
    return tail_peak;
  }

  AGC_Handle* handle = nullptr;
  long t = 0;
};

TEST_P(CompressorTest, ConstantToneApproachesTheTargetWithoutOverload) {
  const double amplitude = GetParam();
  int overall = 0;
  const int peak = Run(amplitude, 300, 50, &overall);
  const double peak_dbfs = 20.0 * std::log10(peak / 32768.0);
  EXPECT_GT(peak_dbfs, -2.0 - 1.5) << amplitude;
  EXPECT_LT(peak_dbfs, -2.0 + 1.0) << amplitude;
  EXPECT_LT(overall, 32767) << amplitude;
}

INSTANTIATE_TEST_SUITE_P(Levels, CompressorTest,
                         ::testing::Values(1000.0, 3000.0, 10000.0, 30000.0));

TEST_F(CompressorTest, QuietToneGetsAtMostTheMaximumGain) {
  int overall = 0;
  const int peak = Run(100.0, 300, 50, &overall);
  const double gain_db = 20.0 * std::log10(peak / 100.0);
  EXPECT_LT(gain_db, 32.0 + 0.3);
  EXPECT_GT(gain_db, 26.0);
}

TEST_F(CompressorTest, GateLowersTheGainOnSilence) {
  int overall = 0;
  Run(3000.0, 200, 1, &overall);
  const int32_t tone_gain = handle->agc_state->digital.gain;
  Run(0.0, 100, 1, &overall);
  const QAgc_DigitalState& d = handle->agc_state->digital;
  // Silence is a low-level frame: the slow envelope holds and the fast one
  // decays, so without the gate the gain would rise above the tone's.
  EXPECT_EQ(0, d.capacitor_fast);
  EXPECT_GE(d.gate_previous, 2500);
  const uint32_t slow = static_cast<uint32_t>(d.capacitor_slow);
  const int z = __builtin_clz(slow);
  const int64_t f = ((slow << z) & 0x7FFFFFFFu) >> 19;
  const int64_t ungated =
      d.gain_table[z] + (((d.gain_table[z - 1] - int64_t{d.gain_table[z]}) *
                          f) >> 12);
  EXPECT_GE(ungated, tone_gain);
  // A full gate keeps 178/256 of the gain above the table's floor.
  EXPECT_EQ(d.gain_table[0] + (((ungated - d.gain_table[0]) * 178) >> 8),
            d.gain);
  EXPECT_LT(d.gain, tone_gain);
}

}  // namespace
