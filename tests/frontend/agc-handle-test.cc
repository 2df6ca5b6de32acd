#include "frontend/agc-handle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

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
  EXPECT_EQ(kHandleSuccess, AGC_Process(nullptr, frame.data(), nullptr,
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

}  // namespace
