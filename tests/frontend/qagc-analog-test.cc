/*
 * Drives the level controller in its adaptive analog mode one frame at a time and feeds each
 * recommended microphone level back in as the next input. It then checks how saturation and long
 * silence move that level. Further tests check that levels outside the range given to
 * QAgc_Init_org are refused, which frame sizes QAgc_AddMic accepts at each rate, where
 * QAgc_ExpCurve switches its index, and that QAgc_VirtualMic flags low-level frames while
 * reporting one fixed level.
 */
#include "frontend/qagc-analog.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "frontend/qagc-core.h"

namespace {

// 160 samples are 10 ms at the 16000 samples per second set up below.
constexpr int kFrame = 160;

// The adaptive analog mode at 16000 samples per second with the level range
// 0..255, driven as a host would: the recommended level is fed back.
class AnalogControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, QAgc_Create(&state));
    ASSERT_EQ(0, QAgc_Init_org(state, 0, 255, kQAgcModeAdaptiveAnalog, 16000));
  }
  void TearDown() override { QAgc_Free(state); }

  // One frame through the controller; returns the recommended level.
  int32_t Step(const std::function<int16_t(int)>& sample, uint8_t* saturated) {
    // The sample counter t runs on across calls, so a waveform continues unbroken from one frame
    // to the next. out_level starts at -1 so that a call which never writes it shows. Each frame
    // is queued with QAgc_AddMic before QAgc_Process consumes it.
    std::vector<int16_t> in(kFrame), out(kFrame);
    for (int i = 0; i < kFrame; ++i) {
      in[i] = sample(t++);
    }
    EXPECT_EQ(0, QAgc_AddMic(state, in.data(), nullptr, kFrame));
    int32_t out_level = -1;
    EXPECT_EQ(0, QAgc_Process(state, in.data(), nullptr, kFrame, out.data(),
                              nullptr, level, &out_level, 0, saturated));
    level = out_level;
    return level;
  }

  QAgc_State* state = nullptr;
  int32_t level = 0;
  int t = 0;
};

TEST_F(AnalogControllerTest, SaturationLowersTheLevel) {
  level = 128;
  // A full-scale square wave that flips every 20 samples, giving four periods in each 160-sample
  // frame.
  const auto square = [](int n) -> int16_t {
    return (n / 20) % 2 ? -32767 : 32767;
  };
  int first = -1;
  std::vector<int32_t> levels;
  for (int f = 0; f < 10; ++f) {
    uint8_t saturated = 0;
    levels.push_back(Step(square, &saturated));
    // Only the first frame that reports saturation is recorded; later frames keep running so the
    // level can keep falling.
    if (saturated && first < 0) {
      first = f;
    }
  }
  // Full-scale envelopes add up past the limit within a few frames.
  ASSERT_GE(first, 1);
  ASSERT_LE(first, 4);
  for (int f = 0; f < first; ++f) {
    EXPECT_EQ(128, levels[f]) << f;
  }
  // 29591/32768 of the distance above the minimum level remains.
  EXPECT_EQ((128 * 29591) >> 15, levels[first]);
  // Starting from 128, the first lowered level is 3787648 >> 15 = 115, and later saturated frames
  // push it lower still.
  EXPECT_LT(levels.back(), levels[first]);
}

TEST_F(AnalogControllerTest, LongSilenceRaisesTheLevel) {
  level = 100;
  const auto zero = [](int) -> int16_t { return 0; };
  std::vector<int32_t> levels;
  for (int f = 0; f < 60; ++f) {
    uint8_t saturated = 0;
    levels.push_back(Step(zero, &saturated));
    EXPECT_EQ(0, saturated);
  }
  // The first 45 frames, 450 ms, leave the level untouched; by frame 60 it is 112600 >> 10 = 109.
  for (int f = 0; f < 45; ++f) {
    EXPECT_EQ(100, levels[f]) << f;
  }
  // Half a second of zeros raises the level by 1126/1024.
  EXPECT_EQ((1126 * 100) >> 10, levels.back());
}

// From 250 the same raise would give 281500 >> 10 = 274, past the upper end of the range, so the
// level stops at 255.
TEST_F(AnalogControllerTest, SilenceRaisesNoFurtherThanTheZeroControlMaximum) {
  level = 250;
  const auto zero = [](int) -> int16_t { return 0; };
  for (int f = 0; f < 60; ++f) {
    uint8_t saturated = 0;
    Step(zero, &saturated);
  }
  EXPECT_EQ(255, level);
}

TEST_F(AnalogControllerTest, RefusesLevelsOutsideTheRange) {
  std::vector<int16_t> in(kFrame, 0), out(kFrame);
  // A frame is queued first so that the refusal below comes from the level alone.
  ASSERT_EQ(0, QAgc_AddMic(state, in.data(), nullptr, kFrame));
  int32_t out_level = 0;
  uint8_t saturated = 0;
  EXPECT_EQ(-1, QAgc_Process(state, in.data(), nullptr, kFrame, out.data(),
                             nullptr, 256, &out_level, 0, &saturated));
  // 256 is one above the upper end given in SetUp and -1 is one below the lower end; 255 itself is
  // accepted.
  EXPECT_EQ(-1, QAgc_ProcessAnalog(state, -1, &out_level, 0, 0, &saturated));
  EXPECT_EQ(0, QAgc_ProcessAnalog(state, 255, &out_level, 0, 0, &saturated));
}

TEST_F(AnalogControllerTest, AddMicChecksTheFrame) {
  std::vector<int16_t> in(2 * 480, 0);
  // At 16000, 480 and 80 samples are refused, while 320 queues two 160-sample frames.
  EXPECT_EQ(-1, QAgc_AddMic(state, in.data(), nullptr, 480));
  EXPECT_EQ(-1, QAgc_AddMic(state, in.data(), nullptr, 80));
  EXPECT_EQ(0, QAgc_AddMic(state, in.data(), nullptr, 320));
  EXPECT_EQ(2, state->in_queue);

  ASSERT_EQ(0, QAgc_Init_org(state, 0, 255, kQAgcModeAdaptiveAnalog, 32000));
  // At 32000 the second band is required: without it the frame is refused, and with it 160 samples
  // queue one frame.
  EXPECT_EQ(-1, QAgc_AddMic(state, in.data(), nullptr, 160));
  EXPECT_EQ(0, QAgc_AddMic(state, in.data(), in.data(), 160));
  EXPECT_EQ(1, state->in_queue);

  // The queue holds two 10 ms frames: 30 ms frames at 48000 do not fit.
  ASSERT_EQ(0, QAgc_Init_org(state, 0, 255, kQAgcModeAdaptiveAnalog, 48000));
  EXPECT_EQ(-1, QAgc_AddMic(state, in.data(), in.data(), 480));
  EXPECT_EQ(0, QAgc_AddMic(state, in.data(), in.data(), 320));
}

// The cases sit on both sides of each threshold; the index stays 6 from 7865 up to 12123 and is 7
// from 12124 to 16384.
TEST(ExpCurveTest, IndexFollowsTheThresholds) {
  const struct {
    int16_t volume;
    int16_t index;
  } cases[] = {{0, 0},    {1311, 0},  {1312, 1},  {2622, 2},
               {3932, 3}, {5244, 4},  {6554, 5},  {7865, 6},
               {12123, 6}, {12124, 7}, {16384, 7}};
  for (const auto& c : cases) {
    int16_t index = -1;
    QAgc_ExpCurve(c.volume, &index);
    EXPECT_EQ(c.index, index) << c.volume;
  }
}

// One VirtualMic case: a name for the failure message, the sample generator and the expected
// low_level_signal flag.
struct LowLevelCase {
  const char* name;
  std::function<int16_t(int)> sample;
  uint8_t low_level;
};

// Every signal yields level 127, mic_ref 0 and mic_vol 210 after one frame. Only low_level_signal
// tells the signals apart, and only the tone of amplitude 3000 is left unflagged.
TEST(VirtualMicTest, ClassifiesFramesAndReportsAFixedLevel) {
  const LowLevelCase cases[] = {
      {"silence", [](int) -> int16_t { return 0; }, 1},
      {"tone", [](int n) -> int16_t {
         return static_cast<int16_t>(
             std::lround(3000 * std::sin(2 * M_PI * 440 * n / 16000.0)));
       }, 0},
      {"quiet tone", [](int n) -> int16_t {
         return static_cast<int16_t>(
             std::lround(1.5 * std::sin(2 * M_PI * 440 * n / 16000.0)));
       }, 1},
      {"constant", [](int) -> int16_t { return 3000; }, 1},
      {"alternating", [](int n) -> int16_t { return n % 2 ? 3000 : -3000; },
       1},
  };
  for (const LowLevelCase& c : cases) {
    // Each case gets a fresh state, so no case sees what an earlier one left behind.
    QAgc_State* state = nullptr;
    ASSERT_EQ(0, QAgc_Create(&state));
    ASSERT_EQ(0, QAgc_Init_org(state, 0, 255, kQAgcModeAdaptiveDigital,
                               16000));
    EXPECT_EQ(255, state->mic_ref);
    std::vector<int16_t> in(kFrame);
    for (int i = 0; i < kFrame; ++i) {
      in[i] = c.sample(i);
    }
    int32_t level = -1;
    EXPECT_EQ(0, QAgc_VirtualMic(state, in.data(), nullptr, kFrame, 0, &level));
    EXPECT_EQ(c.low_level, state->low_level_signal) << c.name;
    EXPECT_EQ(127, level) << c.name;
    EXPECT_EQ(0, state->mic_ref) << c.name;
    EXPECT_EQ(210, state->mic_vol) << c.name;
    QAgc_Free(state);
  }
}

}  // namespace
