/*
 * Runs the noise suppressor core through a small Suppressor wrapper that allocates, initialises
 * and frees one QNRx_State, and checks its output at 8000, 16000, 32000 and 48000 samples per
 * second. The tests cover silence, the single delayed output frame, attenuation of stationary
 * noise down to each policy's floor, and a tone that starts after the noise has been learnt. They
 * also cover in-place processing, the low band's independence from the upper bands, the extra
 * suppression from dereverberation, refused calls, the start-up blend, an exact reference for the
 * quantile update, and repeatability.
 */
#include "frontend/qnrx-core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "frontend/dereverb.h"
#include "frontend/qnrx-state.h"

namespace {

// One initialised suppressor state, released at the end.
class Suppressor {
 public:
  // The block is zeroed with calloc before QNRx_InitCore; then the policy and the dereverberation
  // switch are set in that order, and each step must return 0.
  Suppressor(uint32_t rate, int policy, int dereverb = 0)
      : state_(static_cast<QNRx_State*>(std::calloc(1, sizeof(QNRx_State)))) {
    EXPECT_EQ(QNRx_InitCore(state_, rate), 0);
    EXPECT_EQ(QNRx_set_policy_core(state_, policy), 0);
    EXPECT_EQ(QNRx_set_dereverb_core(state_, dereverb), 0);
  }
  // The dereverberation parameters are released before the block that holds them is freed.
  ~Suppressor() {
    Delete_QDereverb_x_Params(&state_->dereverb);
    std::free(state_);
  }
  // Copying is deleted because two copies would free the same state twice.
  Suppressor(const Suppressor&) = delete;
  Suppressor& operator=(const Suppressor&) = delete;

  QNRx_State* state() { return state_; }
  int block_len() const { return state_->block_len; }
  // Upper-band samples per frame: 320 at 48000, where two 160-sample bands interleave, 160 at
  // 32000, and none below.
  int high_len() const {
    return state_->sample_rate == 48000 ? 320
                                        : state_->sample_rate == 32000 ? 160 : 0;
  }
  // The overlap between analysis windows; an input sample comes out this many samples later.
  int delay() const { return state_->ana_len - state_->block_len; }

  // Processes one frame; the outputs are resized to the call's sizes.
  int Process(const std::vector<int16_t>& in, const std::vector<int16_t>& high,
              std::vector<int16_t>* out, std::vector<int16_t>* out_high) {
    // out_high keeps at least one element even when there is no upper band; in that case both
    // upper-band pointers are passed as null.
    out->assign(block_len(), 0);
    out_high->assign(std::max(high_len(), 1), 0);
    return QNRx_ProcessCore(state_, in.data(),
                            high_len() > 0 ? high.data() : nullptr, out->data(),
                            high_len() > 0 ? out_high->data() : nullptr, 1);
  }

 private:
  QNRx_State* state_;
};

// Sums the squares in double, which cannot overflow at these frame lengths.
double Energy(const std::vector<int16_t>& x) {
  double e = 0;
  for (int16_t v : x) e += static_cast<double>(v) * v;
  return e;
}

// Power ratio in dB: an amplitude gain of 0.25 is an energy ratio of 0.0625, about -12.04 dB.
double Db(double ratio) { return 10 * std::log10(ratio); }

class QNRxCoreRateTest : public testing::TestWithParam<uint32_t> {};

TEST_P(QNRxCoreRateTest, SilenceStaysSilence) {
  Suppressor ns(GetParam(), 1);
  const std::vector<int16_t> zeros(ns.block_len(), 0);
  const std::vector<int16_t> high_zeros(std::max(ns.high_len(), 1), 0);
  std::vector<int16_t> out, out_high;
  for (int frame = 0; frame < 30; ++frame) {
    ASSERT_EQ(ns.Process(zeros, high_zeros, &out, &out_high), 0);
    for (int16_t v : out) ASSERT_EQ(v, 0);
    for (int16_t v : out_high) ASSERT_EQ(v, 0);
  }
  // Thirty all-zero frames leave block_index at -1, so silent frames do not count toward the
  // start-up.
  EXPECT_EQ(ns.state()->block_index, -1);
}

TEST_P(QNRxCoreRateTest, WritesOneFrameDelayedByTheOverlap) {
  Suppressor ns(GetParam(), 1);
  const int n = ns.block_len();
  const int nh = ns.high_len();
  std::vector<int16_t> in(n, 0);
  // A single click at sample 10 of an otherwise silent frame.
  in[10] = 20000;
  std::vector<int16_t> high(std::max(nh, 1), 0);
  if (nh > 0) high[10 * (nh / 160)] = 20000;  // first upper band, sample 10

  // Guards behind the frames show that a call writes exactly one frame.
  std::vector<int16_t> out(n + 8, 555);
  std::vector<int16_t> out_high(nh + 8, 555);
  // One call, checked against guards of 555 past the end of each frame.
  ASSERT_EQ(QNRx_ProcessCore(ns.state(), in.data(), nh ? high.data() : nullptr,
                             out.data(), nh ? out_high.data() : nullptr, 0),
            0);
  for (int i = n; i < n + 8; ++i) EXPECT_EQ(out[i], 555);
  for (int i = nh; i < nh + 8; ++i) EXPECT_EQ(out_high[i], 555);

  // The click comes out ana_len - block_len samples later (96 or 48).
  int peak = 0;
  for (int i = 0; i < n; ++i) {
    if (std::abs(out[i]) > std::abs(out[peak])) peak = i;
  }
  // The largest output sits at 10 plus the delay, which still falls inside the frame.
  EXPECT_EQ(peak, 10 + ns.delay());
  EXPECT_GT(std::abs(out[peak]), 2000);

  if (nh > 0) {
    // The upper band is delayed alike and scaled by one gain; at 48000 the
    // second band (odd positions) stays silent.
    const int bands = nh / 160;
    for (int i = 0; i < nh; ++i) {
      // bands is 1 at 32000 and 2 at 48000, so the delayed click lands at (10 + delay) * bands.
      if (i == (10 + ns.delay()) * bands) {
        EXPECT_GT(out_high[i], 2000);
      } else {
        EXPECT_EQ(out_high[i], 0) << i;
      }
    }
  }
}

TEST_P(QNRxCoreRateTest, StationaryNoiseIsAttenuatedAfterStartUp) {
  Suppressor ns(GetParam(), 1);
  std::mt19937 gen(31);
  std::normal_distribution<double> noise(0, 1000);
  std::vector<int16_t> in(ns.block_len()), high(std::max(ns.high_len(), 1));
  std::vector<int16_t> out, out_high;
  double in_energy = 0, out_energy = 0, high_in = 0, high_out = 0;
  for (int frame = 0; frame < 150; ++frame) {
    for (auto& v : in) v = static_cast<int16_t>(std::lrint(noise(gen)));
    for (auto& v : high) v = static_cast<int16_t>(std::lrint(noise(gen)));
    ASSERT_EQ(ns.Process(in, high, &out, &out_high), 0);
    // Frames before 60 are skipped so that the start-up does not count in the ratio.
    if (frame >= 60) {
      in_energy += Energy(in);
      out_energy += Energy(out);
      high_in += Energy(high);
      high_out += Energy(out_high);
    }
  }
  // Policy 1 floors the gain at 0.25 (-12 dB).
  EXPECT_LT(Db(out_energy / in_energy), -9.0);
  EXPECT_GT(Db(out_energy / in_energy), -15.0);
  if (ns.high_len() > 0) {
    EXPECT_LT(Db(high_out / high_in), -9.0);
  }
}

TEST_P(QNRxCoreRateTest, ToneInNoiseKeepsMostOfItsEnergy) {
  // The noise is learnt first, through the 200-frame start-up; a tone that
  // then starts is speech to the suppressor (a tone present from the start
  // would be learnt as noise).
  Suppressor ns(GetParam(), 1);
  // At 32000 and 48000 the low band carries 160 samples per frame, as at 16000, so the tone is
  // computed at that rate.
  const double fs = GetParam() == 8000 ? 8000 : 16000;
  std::mt19937 gen(37);
  std::normal_distribution<double> noise(0, 1000);
  std::vector<int16_t> in(ns.block_len()), high(std::max(ns.high_len(), 1), 0);
  std::vector<int16_t> out, out_high;
  double in_energy = 0, out_energy = 0;
  int64_t t = 0;
  for (int frame = 0; frame < 250; ++frame) {
    // Frames 0 to 209 hold noise only; the measurement starts at 212, which skips the tone's first
    // two frames.
    const bool tone = frame >= 210;
    for (auto& v : in) {
      const double s =
          noise(gen) + (tone ? 3000 * std::sin(2 * M_PI * 1000 * t / fs) : 0);
      v = static_cast<int16_t>(std::lrint(s));
      ++t;
    }
    ASSERT_EQ(ns.Process(in, high, &out, &out_high), 0);
    if (frame >= 212) {
      in_energy += Energy(in);
      out_energy += Energy(out);
    }
  }
  // The tone carries 4.5 / 5.5 of the input energy (-0.9 dB).
  EXPECT_GT(Db(out_energy / in_energy), -3.0);
  EXPECT_LT(Db(out_energy / in_energy), 0.5);
}

TEST_P(QNRxCoreRateTest, InPlaceProcessingMatchesSeparateBuffers) {
  // Both instances get identical settings and input. One writes into separate buffers and the
  // other back into its input buffers, and their outputs must match sample for sample in every
  // frame.
  Suppressor separate(GetParam(), 2, 1);
  Suppressor in_place(GetParam(), 2, 1);
  std::mt19937 gen(41);
  std::normal_distribution<double> noise(0, 2000);
  const int nh = separate.high_len();
  std::vector<int16_t> in(separate.block_len()), high(std::max(nh, 1));
  for (int frame = 0; frame < 40; ++frame) {
    for (auto& v : in) v = static_cast<int16_t>(std::lrint(noise(gen)));
    for (auto& v : high) v = static_cast<int16_t>(std::lrint(noise(gen)));
    std::vector<int16_t> out, out_high;
    ASSERT_EQ(separate.Process(in, high, &out, &out_high), 0);
    std::vector<int16_t> buffer = in;
    std::vector<int16_t> high_buffer = high;
    ASSERT_EQ(QNRx_ProcessCore(in_place.state(), buffer.data(),
                               nh ? high_buffer.data() : nullptr, buffer.data(),
                               nh ? high_buffer.data() : nullptr, 1),
              0);
    ASSERT_EQ(buffer, out) << frame;
    if (nh > 0) {
      out_high.resize(nh);
      ASSERT_EQ(high_buffer, out_high) << frame;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, QNRxCoreRateTest,
                         testing::Values(8000u, 16000u, 32000u, 48000u));

TEST(QNRxCoreTest, StrongerPoliciesSuppressMore) {
  // The noise settles at each policy's gain floor.
  struct Case {
    int policy;
    double floor_db;
  };
  // Each policy gets a fresh suppressor and the same seed, so all four see identical noise; each
  // measured ratio must lie within 1.5 dB of its floor.
  for (const Case& c : {Case{0, -6.0}, Case{1, -12.0}, Case{2, -18.1},
                        Case{3, -20.9}}) {
    Suppressor ns(16000, c.policy);
    std::mt19937 gen(43);
    std::normal_distribution<double> noise(0, 1000);
    std::vector<int16_t> in(160), high(1), out, out_high;
    double in_energy = 0, out_energy = 0;
    for (int frame = 0; frame < 150; ++frame) {
      for (auto& v : in) v = static_cast<int16_t>(std::lrint(noise(gen)));
      ASSERT_EQ(ns.Process(in, high, &out, &out_high), 0);
      if (frame >= 60) {
        in_energy += Energy(in);
        out_energy += Energy(out);
      }
    }
    EXPECT_NEAR(Db(out_energy / in_energy), c.floor_db, 1.5) << c.policy;
  }
}

TEST(QNRxCoreTest, LowBandAbove16000IsProcessedAsAt16000) {
  Suppressor wide(16000, 1, 1);
  Suppressor super(32000, 1, 1);
  Suppressor full(48000, 1, 1);
  std::mt19937 gen(47);
  std::normal_distribution<double> noise(0, 1500);
  // The same upper-band samples go to all three, and at 16000 they are not passed at all; the
  // low-band outputs must still agree exactly.
  std::vector<int16_t> in(160), high(320);
  for (int frame = 0; frame < 80; ++frame) {
    for (auto& v : in) v = static_cast<int16_t>(std::lrint(noise(gen)));
    for (auto& v : high) v = static_cast<int16_t>(std::lrint(noise(gen)));
    std::vector<int16_t> a, b, c, ha, hb, hc;
    ASSERT_EQ(wide.Process(in, high, &a, &ha), 0);
    ASSERT_EQ(super.Process(in, high, &b, &hb), 0);
    ASSERT_EQ(full.Process(in, high, &c, &hc), 0);
    ASSERT_EQ(a, b);
    ASSERT_EQ(a, c);
  }
}

TEST(QNRxCoreTest, DereverberationAddsSuppression) {
  double ratio_db[2];
  // The same noise is run with dereverberation off and then on; switching it on must lower the
  // energy ratio by more than 4 dB.
  for (int dereverb = 0; dereverb < 2; ++dereverb) {
    Suppressor ns(16000, 1, dereverb);
    std::mt19937 gen(53);
    std::normal_distribution<double> noise(0, 1000);
    std::vector<int16_t> in(160), high(1), out, out_high;
    double in_energy = 0, out_energy = 0;
    for (int frame = 0; frame < 120; ++frame) {
      for (auto& v : in) v = static_cast<int16_t>(std::lrint(noise(gen)));
      ASSERT_EQ(ns.Process(in, high, &out, &out_high), 0);
      if (frame >= 60) {
        in_energy += Energy(in);
        out_energy += Energy(out);
      }
    }
    ratio_db[dereverb] = Db(out_energy / in_energy);
  }
  EXPECT_LT(ratio_db[1], ratio_db[0] - 4.0);
}

TEST(QNRxCoreTest, RefusalsLeaveTheOutputsUntouched) {
  for (uint32_t rate : {32000u, 48000u}) {
    Suppressor ns(rate, 1);
    std::vector<int16_t> in(160, 1000), out(160, 7), high(320, 5), out_high(320, 9);
    // At 32000 and 48000, an upper-band input without an upper-band output, or the reverse, is
    // refused with -1. The guard values 7 and 9 and block_index of -1 show that nothing was
    // written or counted.
    EXPECT_EQ(QNRx_ProcessCore(ns.state(), in.data(), nullptr, out.data(),
                               out_high.data(), 1),
              -1);
    EXPECT_EQ(QNRx_ProcessCore(ns.state(), in.data(), high.data(), out.data(),
                               nullptr, 1),
              -1);
    for (int16_t v : out) ASSERT_EQ(v, 7);
    for (int16_t v : out_high) ASSERT_EQ(v, 9);
    EXPECT_EQ(ns.state()->block_index, -1);
  }

  // A zeroed state that never went through QNRx_InitCore is refused, and so is a null state.
  QNRx_State* fresh = static_cast<QNRx_State*>(std::calloc(1, sizeof(QNRx_State)));
  std::vector<int16_t> in(160, 1000), out(160, 7);
  EXPECT_EQ(QNRx_ProcessCore(fresh, in.data(), nullptr, out.data(), nullptr, 1), -1);
  for (int16_t v : out) ASSERT_EQ(v, 7);
  std::free(fresh);
  EXPECT_EQ(QNRx_ProcessCore(nullptr, in.data(), nullptr, out.data(), nullptr, 1), -1);
}

TEST(QNRxCoreTest, StartUpBlendsQuantileAndModelEstimates) {
  // During the first 50 analysed frames the start-up model is blended in:
  // frame 0 uses the model alone; afterwards the quantile estimate weighs in
  // with block_index / 50.
  Suppressor ns(16000, 1);
  std::mt19937 gen(59);
  std::normal_distribution<double> noise(0, 1000);
  std::vector<int16_t> in(160), high(1), out, out_high;
  for (int frame = 0; frame < 60; ++frame) {
    for (auto& v : in) v = static_cast<int16_t>(std::lrint(noise(gen)));
    ASSERT_EQ(ns.Process(in, high, &out, &out_high), 0);
    // block_index is 0 after the first call and advances by one per frame.
    EXPECT_EQ(ns.state()->block_index, frame);
  }
  // The start-up statistics stop after frame 50 (index 49 before it
  // advanced), so the pink-noise sums are fixed from then on.
  const int32_t numerator = ns.state()->pink_noise_numerator;
  const int32_t exponent = ns.state()->pink_noise_exp;
  // One more frame, the 61st, must leave both sums as they were after frame 60.
  ASSERT_EQ(ns.Process(in, high, &out, &out_high), 0);
  EXPECT_EQ(ns.state()->pink_noise_numerator, numerator);
  EXPECT_EQ(ns.state()->pink_noise_exp, exponent);
  EXPECT_GT(numerator, 0);
}

// The quantile update runs without branches and divides in single
// precision; against the plain per-bin update with the integer division, on
// random estimator states (every density range, negative ones included).
TEST(QNRxCoreTest, QuantileUpdateMatchesThePlainIntegerForm) {
  std::mt19937 gen(61);
  for (uint32_t rate : {8000u, 16000u}) {
    Suppressor ns(rate, 1);
    QNRx_State& s = *ns.state();
    const int n = s.magn_len;
    for (int trial = 0; trial < 300; ++trial) {
      // Set well past the start-up frames.
      s.block_index = 300;
      s.norm_data = static_cast<int32_t>(gen() % 16);
      std::vector<uint16_t> magn(n);
      // About a third of the magnitudes are zero; the rest are random words shifted right by 0 to
      // 31 bits and cut to 16 bits, so both small and large values appear.
      for (auto& m : magn) m = static_cast<uint16_t>(gen() % 3 ? gen() >> (gen() % 32) : 0);
      for (int k = 0; k < kQNRxSimult * n; ++k) {
        s.log_quantile[k] = static_cast<int16_t>(gen() % 4000);
        // Odd trials take densities over the whole int16 range, negative ones included, while even
        // trials keep them below 1200.
        s.quantile_density[k] = static_cast<int16_t>(
            trial % 2 ? gen() : gen() % 1200);
      }
      for (int e = 0; e < kQNRxSimult; ++e) {
        s.quantile_counter[e] = static_cast<int16_t>(gen() % 200);
      }
      std::vector<int16_t> quantile(s.log_quantile, s.log_quantile + kQNRxSimult * n);
      std::vector<int16_t> density(s.quantile_density,
                                   s.quantile_density + kQNRxSimult * n);
      // The log magnitude gets an offset of 177 and a half per step of t, with t/2 rounding toward
      // zero.
      const int t = s.stages - s.norm_data;
      for (int e = 0; e < kQNRxSimult; ++e) {
        const int32_t counter = s.quantile_counter[e];
        // The reference rounds 32768 / (counter + 1) and caps it at 32767. Counter 2 gives 10922
        // remainder 2, and since 4 > 3 it rounds up to 10923; counter 0 gives 32768, which is
        // capped.
        int32_t count_div = 32768 / (counter + 1);
        if (2 * (32768 % (counter + 1)) > counter + 1) ++count_div;
        count_div = std::min(count_div, 32767);
        // The product is kept to 16 bits, as an int16 would store it.
        const int32_t count_prod = static_cast<int16_t>(counter * count_div);
        const int32_t width_div = (count_div * 21845 + 16384) >> 15;
        for (int i = 0; i < n; ++i) {
          const int32_t log_magn = static_cast<int16_t>(
              (magn[i] != 0 ? (QNRx_Log2Q8(magn[i]) * 22713) >> 15 : 0) +
              177 * t + t / 2);
          int16_t& q = quantile[e * n + i];
          int16_t& d = density[e * n + i];
          // The step shrinks as the density grows: density 1024 gives 2621440 / 1024 = 2560, while
          // any density up to 512, negative ones included, uses 5120.
          const int32_t delta = d > 512 ? 2621440 / d : 5120;
          const int32_t u = (delta * count_div) >> 14;
          // The quantile rises by about u/4 and falls by about 3u/4. For u = 100 that is 102 >> 2
          // = 25 up or (50 * 3) >> 1 = 75 down, and a tie moves it down.
          if (log_magn > q) {
            q = static_cast<int16_t>(q + ((u + 2) >> 2));
          } else {
            q = static_cast<int16_t>(q - ((((u + 1) >> 1) * 3) >> 1));
          }
          // The density is refreshed only where the moved quantile lands within 2 of the log
          // magnitude.
          if (std::abs(log_magn - q) <= 2) {
            d = static_cast<int16_t>(((d * count_prod + 16384) >> 15) + width_div);
          }
        }
      }
      std::vector<uint32_t> noise(n);
      int32_t q_noise = 0;
      // The tested update must then leave exactly the reference quantiles and densities.
      QNRx_NoiseEstimation(&s, magn.data(), noise.data(), &q_noise);
      ASSERT_EQ(std::vector<int16_t>(s.log_quantile, s.log_quantile + kQNRxSimult * n),
                quantile)
          << rate << " trial " << trial;
      ASSERT_EQ(std::vector<int16_t>(s.quantile_density,
                                     s.quantile_density + kQNRxSimult * n),
                density)
          << rate << " trial " << trial;
    }
  }
}

TEST(QNRxCoreTest, FeatureUpdateAfter512FramesKeepsSuppressing) {
  Suppressor ns(8000, 1);
  std::mt19937 gen(67);
  std::normal_distribution<double> noise(0, 1000);
  // At 8000 each frame is 80 samples.
  std::vector<int16_t> in(80), high(1), out, out_high;
  double in_energy = 0, out_energy = 0;
  for (int frame = 0; frame < 600; ++frame) {
    for (auto& v : in) v = static_cast<int16_t>(std::lrint(noise(gen)));
    ASSERT_EQ(ns.Process(in, high, &out, &out_high), 0);
    if (frame >= 520) {
      in_energy += Energy(in);
      out_energy += Energy(out);
    }
  }
  // The thresholds and weights were re-derived at frame 512.
  EXPECT_EQ(ns.state()->thres_update_count, 600 - 512);
  EXPECT_NE(ns.state()->weight_log_lrt, 6);
  // Suppression after the re-derivation stays near the policy 1 floor.
  EXPECT_NEAR(Db(out_energy / in_energy), -12.0, 2.0);
}

TEST(QNRxCoreTest, ProcessingIsDeterministic) {
  std::vector<int16_t> first, second;
  // Two fresh instances run on the same seed; the second run must reproduce the first exactly, so
  // nothing left behind by one instance changes another.
  for (std::vector<int16_t>* result : {&first, &second}) {
    Suppressor ns(16000, 3, 1);
    std::mt19937 gen(61);
    std::normal_distribution<double> noise(0, 3000);
    std::vector<int16_t> in(160), high(1), out, out_high;
    for (int frame = 0; frame < 60; ++frame) {
      for (auto& v : in) v = static_cast<int16_t>(std::lrint(noise(gen)));
      ASSERT_EQ(ns.Process(in, high, &out, &out_high), 0);
      result->insert(result->end(), out.begin(), out.end());
    }
  }
  EXPECT_EQ(first, second);
}

}  // namespace
