/*
 * Tests the fixed-point dereverberation: the Q11-to-Q16 exponentials, parameter initialization,
 * the frequency smoothing win_smooth_x, and De_Late_reverb_x. Per frame, De_Late_reverb_x
 * estimates each bin's late reverberation power from earlier frames, turns it into a gain with a
 * floor, and smooths that gain over time. A DereverbTest holds one QDereverb_x_Params: Init comes
 * first, then frames are fed in order, and TearDown frees it. Reset brings the state back to the
 * first-frame behaviour.
 */
#include "frontend/dereverb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "frontend/qspl-lib.h"

namespace {

// The first two results are the per-frame decays Init stores for 16000 and 8000; 45196 is four
// times the 8000 exponent (-760 = 4 × -190). 21291 / 2048 is about 10.4, and e to that times 65536
// exceeds the int32 range, so the result saturates at 2147483647; the negative side gives 0.
TEST(SpxExpTest, KnownDecays) {
  EXPECT_EQ(spx_exp(-180), 60004);
  EXPECT_EQ(spx_exp(-190), 59720);
  EXPECT_EQ(spx_exp(-720), 46076);
  EXPECT_EQ(spx_exp(-760), 45196);
  EXPECT_EQ(spx_exp(21291), 2147483647);
  EXPECT_EQ(spx_exp(-21291), 0);
  EXPECT_EQ(spx_exp2(15 * 2048), 2147483647);
  EXPECT_EQ(spx_exp2(-16 * 2048), 0);
}

TEST(SpxExpTest, FollowsTheExponential) {
  // Q11 in, Q16 out; the cubic fraction is good to a few tenths of a percent.
  for (int x = -8000; x <= 8000; x += 97) {
    // The tolerance is 0.4 % plus two units over roughly ±3.9 in Q11.
    const double expected = 65536 * std::exp(x / 2048.0);
    EXPECT_NEAR(spx_exp(static_cast<int16_t>(x)), expected, expected * 4e-3 + 2)
        << x;
  }
  for (int x = -12000; x <= 12000; x += 101) {
    const double expected = 65536 * std::exp2(x / 2048.0);
    EXPECT_NEAR(spx_exp2(static_cast<int16_t>(x)), expected, expected * 4e-3 + 2)
        << x;
  }
}

class DereverbTest : public testing::Test {
 protected:
  void TearDown() override { Delete_QDereverb_x_Params(&params_); }

  // A return value of 1 is success; later code relies on the allocated per-bin arrays.
  void Init(int bins, int rate) {
    ASSERT_EQ(Init_QDereverb_x_Params(&params_, bins, rate), 1);
  }

  QDereverb_x_Params params_;
};

// frame_len is rate / 100, and decay is spx_exp(-180) at 16000 and spx_exp(-190) at 8000, as
// KnownDecays shows. In Q15, time_smoothing 16384 is 0.5 and gain_floor 3277 is about 0.1.
// half_window 4 matches the nine taps.
TEST_F(DereverbTest, InitSetsTheRateConstants) {
  struct Case {
    int rate, bins, frame_len, decay_param, decay;
  };
  for (const Case& c : {Case{16000, 129, 160, 9, 60004},
                        Case{8000, 65, 80, 19, 59720}}) {
    Init(c.bins, c.rate);
    EXPECT_EQ(params_.phase, 2);
    EXPECT_EQ(params_.frame_count, 0);
    EXPECT_EQ(params_.bins, c.bins);
    EXPECT_EQ(params_.frame_len, c.frame_len);
    EXPECT_EQ(params_.decay_param, c.decay_param);
    EXPECT_EQ(params_.decay, c.decay);
    EXPECT_EQ(params_.history_len, 5);
    EXPECT_EQ(params_.time_smoothing, 16384);
    EXPECT_EQ(params_.gain_floor, 3277);
    EXPECT_EQ(params_.half_window, 4);
    EXPECT_EQ(params_.history_write, 0);
    EXPECT_EQ(params_.prev_q, 0);
    const int16_t taps[9] = {626, 2264, 4289, 5928, 6553, 5928, 4289, 2264, 626};
    int sum = 0;
    for (int j = 0; j < 9; ++j) {
      EXPECT_EQ(params_.window[j], taps[j]);
      sum += params_.window[j];
    }
    // The taps sum to 32767, which is one in Q15.
    EXPECT_EQ(sum, 32767);
    for (int i = 0; i < c.bins; ++i) {
      ASSERT_EQ(params_.prev_gain[i], 32767);
      ASSERT_EQ(params_.history[i], 0);
    }
    // Each case frees params_ before the loop initializes it again.
    Delete_QDereverb_x_Params(&params_);
  }
}

// floor(w * v / 32768), the product the smoothing sums.
int64_t FloorQ15(int w, int v) {
  // std::floor rounds negative products toward minus infinity, like an arithmetic right shift.
  return static_cast<int64_t>(std::floor(w * static_cast<double>(v) / 32768));
}

// Interior bins 4 to 124 use all nine taps. At the edges, only the taps that fall inside the
// spectrum are used, and their sum is rescaled by 32768 / taps. At bin 0 that means taps 4 to 8,
// whose weights total 19660. Inputs stay below 3000 + 211 × 100 = 24100.
TEST_F(DereverbTest, FrequencySmoothingUsesAPartialWindowAtTheEdges) {
  Init(129, 16000);
  std::vector<int16_t> in(129);
  for (int i = 0; i < 129; ++i) in[i] = static_cast<int16_t>(3000 + 211 * ((i * 37) % 101));
  std::vector<int16_t> out(129, 0);
  win_smooth_x(in.data(), out.data(), params_.window, 129, 9);
  const int16_t* w = params_.window;
  for (int i = 4; i < 125; ++i) {
    int64_t sum = 0;
    for (int j = 0; j < 9; ++j) sum += FloorQ15(w[j], in[i - 4 + j]);
    ASSERT_EQ(out[i], sum) << i;
  }
  for (int i = 0; i < 4; ++i) {
    int64_t taps = 0, low = 0, high = 0;
    for (int j = 4 - i; j < 9; ++j) {
      taps += w[j];
      low += FloorQ15(w[j], in[i + j - 4]);
      high += FloorQ15(w[j], in[128 - i - (j - 4)]);
    }
    EXPECT_EQ(out[i], low * 32768 / taps) << i;
    EXPECT_EQ(out[128 - i], high * 32768 / taps) << i;
  }
  // A flat gain stays (nearly) flat, edges included.
  std::vector<int16_t> flat(129, 20000);
  win_smooth_x(flat.data(), out.data(), params_.window, 129, 9);
  // Nine floored products can each lose under one unit, hence the tolerance of 9.
  for (int i = 0; i < 129; ++i) EXPECT_NEAR(out[i], 20000, 9) << i;
}

// The interior sums run tap by tap over blocks of bins; against the plain
// per-bin sum of floor(w * v / 32768) written as the split 15-bit product,
// for full-range gains, windows with negative taps, and spectra several
// blocks long.
TEST(WinSmoothTest, InteriorMatchesThePlainPerBinSum) {
  // A fixed seed makes the 300 trials repeatable. Windows have 1 to 11 taps. Odd trials use taps
  // below 6554; even trials use any int16, including negative taps.
  std::mt19937 gen(37);
  for (int trial = 0; trial < 300; ++trial) {
    const int window_len = 1 + 2 * static_cast<int>(gen() % 6);
    const int h = window_len / 2;
    const int bins = window_len + static_cast<int>(gen() % 300);
    std::vector<int16_t> window(window_len);
    for (auto& w : window) {
      w = static_cast<int16_t>(trial % 2 ? gen() % 6554 : gen());
    }
    std::vector<int16_t> in(bins);
    for (auto& v : in) v = static_cast<int16_t>(gen());
    std::vector<int16_t> out(bins);
    win_smooth_x(in.data(), out.data(), window.data(), bins, window_len);
    for (int i = h; i < bins - h; ++i) {
      int32_t sum = 0;
      for (int j = 0; j < window_len; ++j) {
        const int32_t w = window[j];
        const int16_t v = in[i - h + j];
        // v >> 15 is 0 or -1, so this is floor(w * v / 32768). For example, v = -1 and w = 2 gives
        // (2 × 32767 >> 15) - 2 = -1. The sum wraps when cast to int16.
        sum += ((w * (v & 32767)) >> 15) + w * (v >> 15);
      }
      ASSERT_EQ(out[i], static_cast<int16_t>(sum)) << "bins " << bins << " bin " << i;
    }
  }
}

TEST_F(DereverbTest, FirstFrameGivesTheFloor) {
  Init(129, 16000);
  std::vector<int16_t> magn(129);
  for (int i = 0; i < 129; ++i) magn[i] = static_cast<int16_t>(100 + 50 * i);
  // Phase goes from 2 to 1, and the Q of this frame is kept in prev_q.
  De_Late_reverb_x(magn.data(), &params_, -3);
  EXPECT_EQ(params_.phase, 1);
  EXPECT_EQ(params_.frame_count, 1);
  EXPECT_EQ(params_.prev_q, -3);
  for (int i = 0; i < 129; ++i) {
    // The initial prev_gain 32767 and the floor 3277 are weighted half and half: 590541619 >> 15 =
    // 18021. With no history, the late estimate is the current power.
    ASSERT_EQ(params_.raw_gain[i], (16384 * 32767 + 16383 * 3277) >> 15);
    ASSERT_EQ(params_.raw_gain[i], 18021);
    ASSERT_EQ(params_.late[i], magn[i] * magn[i]);
  }
}

// Powers that differ per frame and bin, so that a late estimate taken from
// the wrong frame shows.
int FrameMagnitude(int frame, int bin) { return 200 + 37 * frame + 11 * bin; }

TEST_F(DereverbTest, LateEstimateComesFromEarlierFrames) {
  const int bins = 65;
  Init(bins, 8000);
  // 59720 >> 10 = 58 and 45196 >> 10 = 44, both in Q6.
  const int32_t decay = 59720 >> 10;  // one frame
  const int32_t d4 = 45196 >> 10;     // four frames
  std::vector<int32_t> power_of_frame(16);
  std::vector<int16_t> magn(bins);
  for (int frame = 1; frame <= 14; ++frame) {
    for (int i = 0; i < bins; ++i) {
      magn[i] = static_cast<int16_t>(FrameMagnitude(frame, i));
    }
    std::vector<int16_t> prev_gain(params_.prev_gain, params_.prev_gain + bins);
    De_Late_reverb_x(magn.data(), &params_, 0);
    ASSERT_EQ(params_.frame_count, frame);
    for (int i = 0; i < bins; ++i) {
      // The largest magnitude is 200 + 518 + 704 = 1422, so its square fits in int32.
      const int32_t power = magn[i] * magn[i];
      int32_t expected_late = power;  // first frame
      auto decayed = [&](int f) {
        const int32_t p = FrameMagnitude(f, i) * FrameMagnitude(f, i);
        return (d4 * ((decay * p) >> 6)) >> 6;
      };
      if (frame == 2) {
        expected_late =
            (d4 * (FrameMagnitude(1, i) * FrameMagnitude(1, i))) >> 6;
      } else if (frame >= 3 && frame <= 5) {
        expected_late = decayed(frame - 2);  // two frames back while filling
      } else if (frame >= 10) {
        expected_late = decayed(frame - 5);  // steady state: five frames back
      } else {
        continue;  // frames 6 to 9: the history is being realigned
      }
      ASSERT_EQ(params_.late[i], expected_late) << "frame " << frame << " bin " << i;

      int32_t r = 3277;
      if (expected_late >= 0 && expected_late < power) {
        // ratio is late / power in Q8. Times 64 it becomes Q14, whose square root is Q7, and times
        // 256 gives Q15. So r is 1 - sqrt(late / power) in Q15.
        const int32_t ratio = (expected_late * 256) / (power + 1);
        r = static_cast<int16_t>(32767 - QSpl_Sqrt(ratio * 64) * 256);
      }
      const int32_t g = std::max<int32_t>(3277, r);
      // The new gain is half the previous gain plus half the floored gain, which is why prev_gain
      // was copied before the call.
      ASSERT_EQ(params_.raw_gain[i], (16384 * prev_gain[i] + 16383 * g) >> 15)
          << "frame " << frame << " bin " << i;
    }
  }
}

TEST_F(DereverbTest, ConstantPowerSettlesAtAboutSixtyPercentLate) {
  Init(129, 16000);
  std::vector<int16_t> magn(129, 1500);
  for (int frame = 0; frame < 30; ++frame) {
    De_Late_reverb_x(magn.data(), &params_, 2);
  }
  // late = (44 × ((58 × 2250000) >> 6)) >> 6 = 1401855, which is 0.623 of p. The constant Q of 2
  // means nothing is rescaled.
  const int32_t p = 1500 * 1500;
  for (int i = 0; i < 129; ++i) {
    ASSERT_EQ(params_.late[i], (44 * ((58 * p) >> 6)) >> 6);
  }
  EXPECT_NEAR(params_.late[0] / static_cast<double>(p), 0.62, 0.01);
  // 1 - sqrt(0.62) is about 0.21 (Q15), reached by the time smoothing.
  EXPECT_NEAR(params_.gain[64] / 32768.0, 0.21, 0.02);
}

TEST_F(DereverbTest, QChangesRescaleStoredPowers) {
  // The same physical magnitudes, once in Q0 and once in Q1 from the third
  // frame on: the late estimate of the second run is four times the first.
  QDereverb_x_Params other;
  ASSERT_EQ(Init_QDereverb_x_Params(&other, 129, 16000), 1);
  Init(129, 16000);
  std::vector<int16_t> magn(129), magn_q1(129);
  for (int frame = 1; frame <= 4; ++frame) {
    for (int i = 0; i < 129; ++i) {
      magn[i] = static_cast<int16_t>(FrameMagnitude(frame, i));
      magn_q1[i] = static_cast<int16_t>(2 * magn[i]);
    }
    De_Late_reverb_x(magn.data(), &params_, 0);
    if (frame < 3) {
      De_Late_reverb_x(magn.data(), &other, 0);
    } else {
      De_Late_reverb_x(magn_q1.data(), &other, 1);
    }
  }
  for (int i = 0; i < 129; ++i) {
    // The tolerance of 8 absorbs the differing roundings of the shifts.
    EXPECT_NEAR(other.late[i], 4.0 * params_.late[i], 8.0) << i;
  }
  // TearDown frees only params_, so this state is freed here.
  Delete_QDereverb_x_Params(&other);
}

class DereverbFloorTest : public DereverbTest,
                          public testing::WithParamInterface<int> {};

// Loud frames followed by quiet ones: the late estimate of the quiet frames
// is the loud power (at least the current power) or, when the 32-bit decay
// product of a very loud frame wraps, negative. Both give the floor.
TEST_P(DereverbFloorTest, LateAtLeastCurrentOrNegativeGetsTheFloor) {
  Init(129, 16000);
  const int loud_magnitude = GetParam();
  std::vector<int16_t> loud(129, static_cast<int16_t>(loud_magnitude));
  std::vector<int16_t> quiet(129, 10);
  De_Late_reverb_x(loud.data(), &params_, 0);
  De_Late_reverb_x(loud.data(), &params_, 0);
  De_Late_reverb_x(quiet.data(), &params_, 0);
  std::vector<int16_t> prev(params_.prev_gain, params_.prev_gain + 129);
  De_Late_reverb_x(quiet.data(), &params_, 0);
  // 58 × 3000² = 522000000 fits in int32, while 58 × 8000² = 3712000000 does not and wraps.
  const bool wraps = 58LL * loud_magnitude * loud_magnitude > 2147483647LL;
  for (int i = 0; i < 129; ++i) {
    if (wraps) {
      ASSERT_LT(params_.late[i], 0) << i;
    } else {
      // 100 is the quiet power, 10 × 10.
      ASSERT_GE(params_.late[i], 100) << i;
    }
    // In both cases the floored gain is 3277, blended with the previous gain.
    ASSERT_EQ(params_.raw_gain[i], (16384 * prev[i] + 16383 * 3277) >> 15) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(LoudMagnitudes, DereverbFloorTest,
                         testing::Values(3000, 8000));

TEST_F(DereverbTest, ResetRestartsWithTheFirstFrame) {
  Init(65, 8000);
  std::vector<int16_t> magn(65, 300);
  for (int frame = 0; frame < 7; ++frame) De_Late_reverb_x(magn.data(), &params_, 0);
  Reset_QDereverb_x_Params(&params_);
  EXPECT_EQ(params_.phase, 2);
  EXPECT_EQ(params_.frame_count, 0);
  De_Late_reverb_x(magn.data(), &params_, 0);
  EXPECT_EQ(params_.frame_count, 1);
  // As on a first frame, late equals the current power, 300 × 300 = 90000.
  EXPECT_EQ(params_.late[10], 300 * 300);
}

}  // namespace
