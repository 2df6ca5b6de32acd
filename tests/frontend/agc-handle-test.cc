#include "frontend/agc-handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "frontend/frontend-test-util.h"

namespace {

// The two settings are process-wide: every test leaves their initial values.
class AgcHandleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    agc_targetlevel = 4;
    agc_targetpower = 5;
  }

  AGC_Handle* Make(int32_t rate = 16000, int32_t frame_size = 160,
                   int32_t mode = 1) {
    int32_t status = 0;
    AGC_Handle* handle = AGC_Init(rate, frame_size, mode, &status);
    EXPECT_EQ(kHandleSuccess, status);
    return handle;
  }
};

TEST_F(AgcHandleTest, SettingsStartAtFourAndFive) {
  EXPECT_EQ(4, agc_targetlevel);
  EXPECT_EQ(5, agc_targetpower);
}

TEST_F(AgcHandleTest, InitAcceptsTheListedRatesAndFrameSizes) {
  const struct {
    int32_t rate;
    int32_t frame_size;
    int32_t mode;
    int32_t status;
    int16_t handle_frame_size;
  } cases[] = {{16000, 160, 1, kHandleSuccess, 160},
               {16000, 320, 1, kHandleSuccess, 320},
               {8000, 80, 0, kHandleSuccess, 80},
               {32000, 320, 1, kHandleSuccess, 160},
               {48000, 480, 2, kHandleSuccess, 160},
               {44100, 160, 1, kHandleRefused, 0},
               {16000, 100, 1, kHandleRefused, 0},
               // Core mode 6 does not exist.
               {16000, 160, 5, kHandleRefused, 0}};
  for (const auto& c : cases) {
    int32_t status = 0;
    AGC_Handle* handle = AGC_Init(c.rate, c.frame_size, c.mode, &status);
    EXPECT_EQ(c.status, status) << c.rate << " " << c.frame_size;
    ASSERT_EQ(c.status == kHandleSuccess, handle != nullptr);
    if (handle != nullptr) {
      EXPECT_EQ(c.handle_frame_size, handle->frame_size);
      EXPECT_EQ(0, handle->mic_level);
      EXPECT_EQ(0, handle->saturation_warning);
      EXPECT_EQ(c.mode + 1, handle->agc_state->agc_mode);
    }
    EXPECT_EQ(kHandleSuccess, AGC_Exit(handle));
  }
}

TEST_F(AgcHandleTest, TextParametersAndTheSharedSettings) {
  AGC_Handle* handle = Make();
  // Each step starts from the settings the previous one left; a refused
  // value leaves both settings as they were, so the next valid value of
  // either parameter is accepted.
  const struct {
    const char* name;
    const char* value;
    int32_t status;
    int32_t level;
    int32_t power;
  } steps[] = {
      {"AGC_Level", "2", kHandleSuccess, 2, 5},
      {"AGC_Power", "12", kHandleSuccess, 2, 12},
      {"AGC_Level", "32", kHandleRefused, 2, 12},
      {"AGC_Power", "12", kHandleSuccess, 2, 12},
      {"AGC_Level", "31", kHandleSuccess, 31, 12},
      {"AGC_Level", "0", kHandleSuccess, 0, 12},
      {"AGC_Power", "187", kHandleRefused, 0, 12},
      {"AGC_Level", "3", kHandleSuccess, 3, 12},
      {"AGC_Power", "-2", kHandleRefused, 3, 12},
      {"AGC_Power", "-1", kHandleSuccess, 3, -1},
      {"AGC_Power", "186", kHandleSuccess, 3, 186},
      {"AGC_Level ", "2", kHandleRefused, 3, 186},
      {"AGC_Gain", "2", kHandleRefused, 3, 186},
      {"agc_level", "2", kHandleRefused, 3, 186},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.status, AGC_SetPara(handle, s.name, s.value))
        << "\"" << s.name << "\" \"" << s.value << "\"";
    EXPECT_EQ(s.level, agc_targetlevel) << s.name << " " << s.value;
    EXPECT_EQ(s.power, agc_targetpower) << s.name << " " << s.value;
  }
  EXPECT_EQ(3, handle->agc_state->used_config.target_level_dbfs);
  EXPECT_EQ(186, handle->agc_state->used_config.compression_gain_db);
  EXPECT_EQ(1, handle->agc_state->used_config.limiter_enable);
  EXPECT_EQ(kHandleMissing, AGC_SetPara(nullptr, "AGC_Level", "2"));
  EXPECT_EQ(kHandleMissing, AGC_SetPara(nullptr, "AGC_Power", "12"));
  AGC_Exit(handle);
}

TEST_F(AgcHandleTest, AHandleTakesTheOtherSettingFromWhicheverSetItLast) {
  AGC_Handle* first = Make();
  AGC_Handle* second = Make();
  ASSERT_EQ(kHandleSuccess, AGC_SetPara(first, "AGC_Power", "20"));
  ASSERT_EQ(kHandleSuccess, AGC_SetPara(second, "AGC_Level", "7"));
  EXPECT_EQ(20, second->agc_state->used_config.compression_gain_db);
  EXPECT_EQ(7, second->agc_state->used_config.target_level_dbfs);
  EXPECT_EQ(4, first->agc_state->used_config.target_level_dbfs);
  AGC_Exit(first);
  AGC_Exit(second);
}

TEST_F(AgcHandleTest, ProcessGovernsTheModeAndKeepsTheLevelInModeZero) {
  AGC_Handle* handle = Make(16000, 160, 0);
  std::vector<int16_t> frame(160);
  for (int f = 0; f < 5; ++f) {
    for (int i = 0; i < 160; ++i) {
      frame[i] = static_cast<int16_t>(
          std::lround(8000 * std::sin(2 * M_PI * 440 * (f * 160 + i) / 16000.0)));
    }
    EXPECT_EQ(kHandleSuccess, AGC_Process(handle, frame.data(), nullptr,
                                          frame.data(), nullptr, 0));
    EXPECT_EQ(1, handle->agc_state->agc_mode);
    // Adaptive analog with input level 0 on every call: the first call
    // recommends the start level of the 0..255 range, later calls the
    // lowest output level.
    EXPECT_EQ(f == 0 ? (318 * 51) >> 9 : (318 * 10) >> 8, handle->mic_level)
        << f;
  }

  EXPECT_EQ(kHandleSuccess, AGC_Process(handle, frame.data(), nullptr,
                                        frame.data(), nullptr, 1));
  EXPECT_EQ(2, handle->agc_state->agc_mode);
  EXPECT_EQ(kHandleMissing, AGC_Process(nullptr, frame.data(), nullptr,
                                        frame.data(), nullptr, 1));
  AGC_Exit(handle);
}

TEST_F(AgcHandleTest, UpperBandsGetTheSameGain) {
  AGC_Handle* handle = Make(32000, 320, 1);
  std::vector<int16_t> low(160), high(160);
  for (int f = 0; f < 30; ++f) {
    for (int i = 0; i < 160; ++i) {
      low[i] = static_cast<int16_t>(
          std::lround(1000 * std::sin(2 * M_PI * 440 * (f * 160 + i) / 16000.0)));
      high[i] = low[i];
    }
    ASSERT_EQ(kHandleSuccess, AGC_Process(handle, low.data(), high.data(),
                                          low.data(), high.data(), 1));
    EXPECT_EQ(low, high) << f;
  }
  EXPECT_GT(handle->agc_state->digital.gain, 65536 * 3);
  AGC_Exit(handle);
}

// A 400 Hz tone whose level rises and falls three times a second: 8 sign
// changes per 10 ms and 16 per 20 ms, so that no frame of either length
// counts as low-level and a 20 ms call equals two 10 ms calls.
std::vector<int16_t> Syllables(int32_t n, int32_t rate) {
  std::vector<int16_t> s(n);
  for (int32_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double level = 1000 * (1.6 + std::sin(2 * M_PI * 3 * t));
    s[i] = static_cast<int16_t>(std::lround(level * std::sin(2 * M_PI * 400 * t)));
  }
  return s;
}

// The caller's buffers hold exactly the frame it declared to AGC_Init, so a
// read or write past them is a sanitizer finding.
class AgcHandleRateTest : public AgcHandleTest {
 protected:
  static constexpr int kSeconds = 2;

  // Runs the low band (and above 16000 the upper band) through a handle in
  // calls of `frame_size` as declared at `rate`, configured as the front
  // end configures its own; the whole outputs.
  void Run(int32_t rate, int32_t frame_size, const std::vector<int16_t>& low,
           const std::vector<int16_t>& high, std::vector<int16_t>* low_out,
           std::vector<int16_t>* high_out) {
    AGC_Handle* handle = Make(rate, frame_size, 1);
    ASSERT_NE(nullptr, handle);
    ASSERT_EQ(kHandleSuccess, AGC_SetPara(handle, "AGC_Level", "2"));
    ASSERT_EQ(kHandleSuccess, AGC_SetPara(handle, "AGC_Power", "12"));
    low_out->clear();
    high_out->clear();
    korvale::test::RunBandFrames(
        rate > 16000 ? 160 : frame_size, rate > 16000 ? frame_size - 160 : 0,
        low, high,
        [handle](const int16_t* in, const int16_t* in_high, int16_t* out,
                 int16_t* out_high) {
          return AGC_Process(handle, in, in_high, out, out_high, 1);
        },
        low_out, high_out);
    AGC_Exit(handle);
  }
};

TEST_F(AgcHandleRateTest, FramesTheCoreCannotTakeAreRefusedUntouched) {
  const struct {
    int32_t rate;
    int32_t frame_size;
  } cases[] = {{8000, 320},  {8000, 480},  {16000, 80},  {16000, 480},
               {32000, 80},  {32000, 160}, {32000, 480}, {48000, 80},
               {48000, 160}, {48000, 320}};
  for (const auto& c : cases) {
    AGC_Handle* handle = Make(c.rate, c.frame_size, 1);
    ASSERT_NE(nullptr, handle);
    const std::vector<int16_t> in(c.frame_size, 3000);
    const std::vector<int16_t> in_high(c.frame_size, -3000);
    std::vector<int16_t> out(c.frame_size, 7), out_high(c.frame_size, -7);
    for (int32_t mode : {0, 1, 2}) {
      EXPECT_EQ(kHandleRefused,
                AGC_Process(handle, in.data(), in_high.data(), out.data(),
                            out_high.data(), mode))
          << c.rate << " " << c.frame_size << " mode " << mode;
    }
    EXPECT_EQ(std::vector<int16_t>(c.frame_size, 7), out);
    EXPECT_EQ(std::vector<int16_t>(c.frame_size, -7), out_high);
    EXPECT_EQ(65536, handle->agc_state->digital.gain);
    EXPECT_EQ(0, handle->agc_state->in_queue);
    AGC_Exit(handle);
  }

  // Above 16000 a frame without its upper band is refused as well.
  for (int32_t rate : {32000, 48000}) {
    AGC_Handle* handle = Make(rate, rate / 100, 1);
    std::vector<int16_t> frame(160, 3000);
    std::vector<int16_t> high(rate == 48000 ? 320 : 160, 3000);
    EXPECT_EQ(kHandleRefused, AGC_Process(handle, frame.data(), nullptr,
                                          frame.data(), nullptr, 1));
    EXPECT_EQ(kHandleRefused, AGC_Process(handle, frame.data(), high.data(),
                                          frame.data(), nullptr, 1));
    EXPECT_EQ(std::vector<int16_t>(160, 3000), frame);
    EXPECT_EQ(65536, handle->agc_state->digital.gain);
    AGC_Exit(handle);
  }
}

TEST_F(AgcHandleRateTest, TwentyMillisecondFramesAreTwoTenMillisecondOnes) {
  for (int32_t rate : {8000, 16000}) {
    const std::vector<int16_t> low = Syllables(kSeconds * rate, rate);
    std::vector<int16_t> ten, twenty, unused;
    Run(rate, rate / 100, low, {}, &ten, &unused);
    Run(rate, rate / 50, low, {}, &twenty, &unused);
    ASSERT_EQ(low.size(), ten.size());
    EXPECT_EQ(ten, twenty) << rate;
    // The quiet syllables are raised toward the target 2 dB below full
    // scale without overload.
    int peak = 0;
    for (size_t i = ten.size() / 2; i < ten.size(); ++i) {
      peak = std::max(peak, std::abs(static_cast<int>(ten[i])));
    }
    const double peak_dbfs = 20 * std::log10(peak / 32768.0);
    EXPECT_GT(peak_dbfs, -2.0 - 1.5) << rate;
    EXPECT_LT(peak, 32767) << rate;
  }
}

TEST_F(AgcHandleRateTest, UpperBandsShareTheLowBandsGains) {
  const std::vector<int16_t> low = Syllables(kSeconds * 16000, 16000);
  std::vector<int16_t> reference, unused;
  Run(16000, 160, low, {}, &reference, &unused);
  for (int32_t rate : {32000, 48000}) {
    // Every upper band carries a copy of the low band.
    const size_t bands = rate == 48000 ? 2 : 1;
    std::vector<int16_t> high(low.size() * bands);
    for (size_t i = 0; i < high.size(); ++i) high[i] = low[i / bands];
    std::vector<int16_t> out, out_high;
    Run(rate, rate / 100, low, high, &out, &out_high);
    // The low band is processed as at 16000 ...
    EXPECT_EQ(reference, out) << rate;
    // ... and each upper band gets the same gains at the same positions.
    ASSERT_EQ(high.size(), out_high.size());
    for (size_t i = 0; i < out_high.size(); ++i) {
      ASSERT_EQ(out[i / bands], out_high[i]) << rate << " " << i;
    }
  }
}

}  // namespace
