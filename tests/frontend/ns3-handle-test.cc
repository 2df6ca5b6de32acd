#include "frontend/ns3-handle.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "frontend/qnrx-entry.h"

namespace {

TEST(Ns3HandleTest, InitAcceptsTheListedRatesAndFrameSizes) {
  const struct {
    int32_t rate;
    int32_t frame_size;
    int32_t status;
  } cases[] = {{16000, 160, kHandleSuccess}, {8000, 80, kHandleSuccess},
               {32000, 320, kHandleSuccess}, {48000, 80, kHandleSuccess},
               {48000, 480, kHandleSuccess}, {44100, 160, kHandleRefused},
               {16000, 100, kHandleRefused}, {0, 160, kHandleRefused}};
  for (const auto& c : cases) {
    int32_t status = 0;
    NS3_Handle* handle = NS3_Init(c.rate, c.frame_size, &status);
    EXPECT_EQ(c.status, status) << c.rate << " " << c.frame_size;
    EXPECT_EQ(c.status == kHandleSuccess, handle != nullptr);
    if (handle != nullptr) {
      EXPECT_EQ(c.frame_size, handle->frame_size);
      EXPECT_EQ(1, handle->ns_state->init_flag);
      EXPECT_EQ(1, handle->ns_state->policy);
      EXPECT_EQ(0, handle->ns_state->dereverb_enabled);
    }
    EXPECT_EQ(kHandleSuccess, NS3_Exit(handle));
  }
}

class Ns3SetParaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int32_t status = 0;
    handle = NS3_Init(16000, 160, &status);
    ASSERT_EQ(kHandleSuccess, status);
  }
  void TearDown() override { NS3_Exit(handle); }

  NS3_Handle* handle = nullptr;
};

TEST_F(Ns3SetParaTest, TextParametersAndTheirEffect) {
  // Each step starts from the state the previous one left.
  const struct {
    const char* name;
    const char* value;
    int32_t status;
    int32_t policy;
    int32_t dereverb;
  } steps[] = {
      {"NS_Power", "3", kHandleSuccess, 3, 0},
      {"NS_Power", "7", kHandleRefused, 1, 0},  // falls back to policy 1
      {"NS_Power", "0", kHandleSuccess, 0, 0},
      {"NS_Power", "-1", kHandleRefused, 1, 0},
      {"NS_Power", "2x", kHandleSuccess, 2, 0},  // leading digits count
      {"NS_Power", "abc", kHandleSuccess, 0, 0},  // no digits read as 0
      {"DR_Power", "1", kHandleSuccess, 0, 1},
      {"DR_Power", "2", kHandleRefused, 0, 0},  // falls back to off
      {"DR_Power", "1", kHandleSuccess, 0, 1},
      {"DR_Power", "0", kHandleSuccess, 0, 0},
      {"NS_Power ", "3", kHandleRefused, 0, 0},
      {"ns_power", "3", kHandleRefused, 0, 0},
      {"NS_Powe", "3", kHandleRefused, 0, 0},
      {"", "3", kHandleRefused, 0, 0},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(s.status, NS3_SetPara(handle, s.name, s.value))
        << "\"" << s.name << "\" \"" << s.value << "\"";
    EXPECT_EQ(s.policy, handle->ns_state->policy) << s.name << " " << s.value;
    EXPECT_EQ(s.dereverb, handle->ns_state->dereverb_enabled)
        << s.name << " " << s.value;
  }
  EXPECT_EQ(kHandleMissing, NS3_SetPara(nullptr, "NS_Power", "1"));
  EXPECT_EQ(kHandleMissing, NS3_SetPara(nullptr, "DR_Power", "1"));
}

TEST_F(Ns3SetParaTest, ProcessReportsSuccessAndWorksInPlace) {
  std::vector<int16_t> frame(160);
  for (int f = 0; f < 20; ++f) {
    for (int i = 0; i < 160; ++i) {
      frame[i] = static_cast<int16_t>(
          std::lround(2000 * std::sin(0.3 * (f * 160 + i))) + (i % 7) * 50);
    }
    const std::vector<int16_t> before = frame;
    EXPECT_EQ(kHandleSuccess, NS3_Process(handle, frame.data(), nullptr,
                                          frame.data(), nullptr, 1));
    if (f == 19) {
      EXPECT_NE(before, frame);
    }
  }
}

TEST(Ns3HandleTest, FrameWithoutItsUpperBandPassesUnchanged) {
  int32_t status = 0;
  NS3_Handle* handle = NS3_Init(32000, 160, &status);
  ASSERT_EQ(kHandleSuccess, status);
  std::vector<int16_t> frame(160, 1234);
  EXPECT_EQ(kHandleSuccess, NS3_Process(handle, frame.data(), nullptr,
                                        frame.data(), nullptr, 1));
  EXPECT_EQ(std::vector<int16_t>(160, 1234), frame);
  std::vector<int16_t> high(160, 0);
  EXPECT_EQ(0, QNRx_Process(handle->ns_state, frame.data(), high.data(),
                            frame.data(), high.data(), 0));
  NS3_Exit(handle);
}

TEST(QNRxEntryTest, ChecksArgumentsBeforeTheCore) {
  QNRx_State* state = nullptr;
  ASSERT_EQ(0, QNRx_Create(&state));
  std::vector<int16_t> frame(160, 5);
  // Uninitialised: nothing is processed.
  EXPECT_EQ(-1, QNRx_Process(state, frame.data(), nullptr, frame.data(),
                             nullptr, 0));
  EXPECT_EQ(std::vector<int16_t>(160, 5), frame);
  EXPECT_EQ(-1, QNRx_Init(state, 44100));
  EXPECT_EQ(-1, QNRx_Init(nullptr, 16000));
  ASSERT_EQ(0, QNRx_Init(state, 8000));
  EXPECT_EQ(80, state->block_len);
  EXPECT_EQ(-1, QNRx_set_policy(state, 4));
  EXPECT_EQ(-1, QNRx_set_policy(state, -1));
  EXPECT_EQ(0, QNRx_set_policy(state, 2));
  EXPECT_EQ(-1, QNRx_set_dereverb(state, 2));
  EXPECT_EQ(0, QNRx_set_dereverb(state, 1));
  EXPECT_EQ(0, QNRx_Process(state, frame.data(), nullptr, frame.data(),
                            nullptr, 0));
  EXPECT_EQ(0, QNRx_Free(state));
}

TEST(QNRxEntryTest, NeverInitialisedStateCanBeReleased) {
  QNRx_State* state = nullptr;
  ASSERT_EQ(0, QNRx_Create(&state));
  EXPECT_EQ(0, QNRx_Free(state));
}

}  // namespace
