/*
 * Tests the NS3 suppressor handle and the QNRx entry points it is built on. NS3_Init checks rate
 * and frame size, and NS3_SetPara sets the policy and the dereverberation switch from text.
 * NS3_Process takes one 10 ms frame as a low band plus, above 16000, upper band samples, and
 * refuses any other layout without writing the output buffers. A rate test runs noise bursts
 * through exactly sized frames to find the output delay. It also checks that 32000 and 48000
 * process the low band as 16000 does, and recovers the per-frame gain on the upper bands.
 */
#include "frontend/ns3-handle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "frontend/frontend-test-util.h"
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
    // A handle comes back exactly when status is success. A refused Init returns null, and
    // NS3_Exit on that null still reports success.
    EXPECT_EQ(c.status == kHandleSuccess, handle != nullptr);
    if (handle != nullptr) {
      // A new handle keeps the requested frame size and starts with policy 1 and dereverberation
      // off.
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
  // Each test here starts from a 16000 Hz handle with 160-sample frames, policy 1 and
  // dereverberation off.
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
      {"NS_Power", "4294967298", kHandleRefused, 1, 0},  // not 2 as an int
      {"NS_Power", "0", kHandleSuccess, 0, 0},
      {"DR_Power", "1", kHandleSuccess, 0, 1},
      {"DR_Power", "2", kHandleRefused, 0, 0},  // falls back to off
      {"DR_Power", "4294967297", kHandleRefused, 0, 0},
      {"DR_Power", "1", kHandleSuccess, 0, 1},
      {"DR_Power", "0", kHandleSuccess, 0, 0},
      {"NS_Power ", "3", kHandleRefused, 0, 0},
      {"ns_power", "3", kHandleRefused, 0, 0},
      {"NS_Powe", "3", kHandleRefused, 0, 0},
      {"", "3", kHandleRefused, 0, 0},
  };
  // Names must match exactly: a trailing space, another case, a prefix or an empty name is refused
  // and changes nothing. Values count their leading digits, so "2x" is 2 and "abc" is 0. A refused
  // NS_Power leaves policy 1 and a refused DR_Power leaves dereverberation off. 4294967298 is 2^32
  // + 2 and is refused, not cut to 2.
  for (const auto& s : steps) {
    EXPECT_EQ(s.status, NS3_SetPara(handle, s.name, s.value))
        << "\"" << s.name << "\" \"" << s.value << "\"";
    EXPECT_EQ(s.policy, handle->ns_state->policy) << s.name << " " << s.value;
    EXPECT_EQ(s.dereverb, handle->ns_state->dereverb_enabled)
        << s.name << " " << s.value;
  }
  // A null handle gives kHandleMissing for either name.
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
    // The same buffer serves as both input and output.
    EXPECT_EQ(kHandleSuccess, NS3_Process(handle, frame.data(), nullptr,
                                          frame.data(), nullptr, 1));
    // Only frame 19 must come back changed; earlier frames need only succeed.
    if (f == 19) {
      EXPECT_NE(before, frame);
    }
  }
}

TEST(Ns3HandleTest, FrameWithoutItsUpperBandIsRefusedUntouched) {
  int32_t status = 0;
  NS3_Handle* handle = NS3_Init(32000, 320, &status);
  ASSERT_EQ(kHandleSuccess, status);
  std::vector<int16_t> frame(160, 1234);
  // At 32000 a 320-sample frame needs its upper band. With null upper band pointers the call is
  // refused, the frame keeps its 1234s and block_index stays at -1.
  EXPECT_EQ(kHandleRefused, NS3_Process(handle, frame.data(), nullptr,
                                        frame.data(), nullptr, 1));
  EXPECT_EQ(std::vector<int16_t>(160, 1234), frame);
  EXPECT_EQ(-1, handle->ns_state->block_index);
  std::vector<int16_t> high(160, 0);
  // With both upper band pointers given, the same handle accepts the frame.
  EXPECT_EQ(kHandleSuccess, NS3_Process(handle, frame.data(), high.data(),
                                        frame.data(), high.data(), 0));
  EXPECT_EQ(kHandleMissing,
            NS3_Process(nullptr, frame.data(), high.data(), frame.data(),
                        high.data(), 0));
  NS3_Exit(handle);
}

TEST(Ns3HandleTest, FramesOtherThanTenMillisecondsAreRefusedUntouched) {
  // The caller's buffers hold exactly the frame it declared, so a read or
  // write past them is a sanitizer finding.
  for (int32_t rate : {8000, 16000, 32000, 48000}) {
    for (int32_t size : {80, 160, 320, 480}) {
      // Skips the one 10 ms size at each rate. Every other pairing passes Init (48000 with 80, for
      // example), yet Process refuses it.
      if (size == rate / 100) continue;
      int32_t status = 0;
      NS3_Handle* handle = NS3_Init(rate, size, &status);
      ASSERT_EQ(kHandleSuccess, status) << rate << " " << size;
      const std::vector<int16_t> in(size, 3000), in_high(size, -3000);
      std::vector<int16_t> out(size, 7), out_high(size, -7);
      // Repeated calls are refused alike.
      for (int call = 0; call < 3; ++call) {
        EXPECT_EQ(kHandleRefused,
                  NS3_Process(handle, in.data(), in_high.data(), out.data(),
                              out_high.data(), 1))
            << rate << " " << size;
      }
      // Neither output buffer is written on refusal.
      EXPECT_EQ(std::vector<int16_t>(size, 7), out) << rate << " " << size;
      EXPECT_EQ(std::vector<int16_t>(size, -7), out_high);
      EXPECT_EQ(-1, handle->ns_state->block_index);
      NS3_Exit(handle);
    }
  }
}

// Noise bursts over a quiet floor, 5 per second: loud enough to be speech
// to the suppressor and without the periodicity of a tone, so that the
// delay of the output shows as one peak of the cross-correlation.
std::vector<int16_t> Bursts(int32_t n, int32_t rate, uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0, 1);
  std::vector<int16_t> s(n);
  for (int32_t i = 0; i < n; ++i) {
    // Each period is rate/5 samples with the first rate/8 loud. At 16000 that is 3200 samples:
    // 2000 at standard deviation 4000 and 1200 at 150.
    const bool loud = (i % (rate / 5)) < rate / 8;
    s[i] = static_cast<int16_t>(std::lrint((loud ? 4000 : 150) * noise(gen)));
  }
  return s;
}

// Each rate through an exactly sized 10 ms frame, as a caller of that rate
// lays it out: the low band of 80 or 160 samples and above 16000 the upper
// band (two bands interleaved at 48000).
class Ns3HandleRateTest : public ::testing::TestWithParam<int32_t> {
 protected:
  static constexpr int kFrames = 300;

  int32_t rate() const { return GetParam(); }
  // The low band is 80 samples at 8000 and 160 at every higher rate.
  int32_t low_len() const { return rate() == 8000 ? 80 : 160; }
  // Number of 160-sample upper bands per frame: 1 at 32000, 2 at 48000, none below.
  int32_t high_bands() const {
    return rate() == 48000 ? 2 : rate() == 32000 ? 1 : 0;
  }

  // The whole low and upper band outputs of a handle at `run_rate`.
  void Run(int32_t run_rate, int32_t frame_size,
           const std::vector<int16_t>& low, const std::vector<int16_t>& high,
           std::vector<int16_t>* low_out, std::vector<int16_t>* high_out) {
    int32_t status = 0;
    NS3_Handle* handle = NS3_Init(run_rate, frame_size, &status);
    ASSERT_EQ(kHandleSuccess, status);
    // The upper band length is what the frame holds beyond the low band: 320 - 160 = 160 at 32000,
    // 480 - 160 = 320 at 48000, and 0 below, where RunBandFrames passes null upper band pointers.
    const int32_t nl = run_rate == 8000 ? 80 : 160;
    low_out->clear();
    high_out->clear();
    korvale::test::RunBandFrames(
        nl, frame_size - nl, low, high,
        [handle](const int16_t* in, const int16_t* in_high, int16_t* out,
                 int16_t* out_high) {
          return NS3_Process(handle, in, in_high, out, out_high, 1);
        },
        low_out, high_out);
    NS3_Exit(handle);
  }
};

TEST_P(Ns3HandleRateTest, ProcessesTheLowBandAndScalesTheUpperBand) {
  const int32_t nl = low_len();
  const int32_t nb = high_bands();
  // nl * 100 is 8000 or 16000, the rate the low band is generated at. The upper band holds 160 *
  // nb values per frame and is empty when nb is 0.
  const std::vector<int16_t> low = Bursts(kFrames * nl, nl * 100, 5);
  const std::vector<int16_t> high = Bursts(kFrames * 160 * nb, 16000, 6);
  std::vector<int16_t> out, out_high;
  Run(rate(), rate() / 100, low, high, &out, &out_high);
  ASSERT_EQ(low.size(), out.size());
  ASSERT_EQ(high.size(), out_high.size());

  // The output lags the input by the FFT size less the frame: 48 samples
  // at 8000, 96 above.
  const int32_t delay = nl == 80 ? 48 : 96;
  int32_t best_lag = -1;
  double best = 0;
  for (int32_t lag = 0; lag <= 200; ++lag) {
    double c = 0;
    // Sums from frame 50 on, so the start of the stream is left out of the correlation.
    for (size_t t = 50 * nl; t + lag < out.size(); ++t) {
      c += static_cast<double>(out[t + lag]) * low[t];
    }
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  EXPECT_EQ(delay, best_lag);

  if (nb == 0) return;
  // Above 16000 the low band is processed as at 16000 ...
  std::vector<int16_t> reference, unused;
  // Reference: the same low band through a 16000 handle with no upper band.
  Run(16000, 160, low, {}, &reference, &unused);
  EXPECT_EQ(reference, out);
  // ... and every upper band is delayed alike and scaled by one gain per
  // frame, between the policy's floor (0.25) and 1.
  std::vector<int16_t> delayed(high.size(), 0);
  // The interleaved upper bands are delayed together, so a delay of 96 samples is 96 * nb
  // positions, 192 at 48000.
  for (size_t i = delay * nb; i < high.size(); ++i) {
    delayed[i] = high[i - delay * nb];
  }
  for (int f = 0; f < kFrames; ++f) {
    const size_t begin = static_cast<size_t>(f) * 160 * nb;
    const size_t end = begin + 160 * nb;
    size_t peak = begin;
    for (size_t i = begin; i < end; ++i) {
      if (std::abs(delayed[i]) > std::abs(delayed[peak])) peak = i;
    }
    // The largest delayed upper sample of each frame must exceed 100 in magnitude, and the ratio
    // at that sample gives a first estimate of the gain.
    ASSERT_GT(std::abs(delayed[peak]), 100) << f;
    const int32_t center = static_cast<int32_t>(
        std::lround(16384.0 * out_high[peak] / delayed[peak]));
    int32_t found = -1;
    // Searches within 200 of the estimate, clamped to 4096..16384 (0.25..1), for a gain g with out
    // == (g * delayed) >> 14 at every sample of the frame. found stays -1 if none fits.
    for (int32_t g = std::max(4096, center - 200);
         g <= std::min(16384, center + 200) && found < 0; ++g) {
      bool all = true;
      for (size_t i = begin; i < end && all; ++i) {
        all = out_high[i] == ((g * delayed[i]) >> 14);
      }
      if (all) found = g;
    }
    EXPECT_GE(found, 4096) << "frame " << f;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, Ns3HandleRateTest,
                         ::testing::Values(8000, 16000, 32000, 48000));

TEST(Ns3HandleTest, DereverberationSwitchedInTheMiddleOfAStream) {
  int32_t status = 0;
  NS3_Handle* never = NS3_Init(16000, 160, &status);
  NS3_Handle* switched = NS3_Init(16000, 160, &status);
  ASSERT_EQ(kHandleSuccess, NS3_SetPara(never, "DR_Power", "0"));
  ASSERT_EQ(kHandleSuccess, NS3_SetPara(switched, "DR_Power", "0"));
  // The dereverberation record inside the switched handle, read after every frame.
  const QDereverb_x_Params& record = switched->ns_state->dereverb;
  const std::vector<int16_t> input = Bursts(400 * 160, 16000, 8);
  std::vector<int16_t> gains_when_off;
  for (int f = 0; f < 400; ++f) {
    // Switched on at frames 100 and 300 and off at 200. Frame 150 sets it on a second time.
    const char* power = f == 100 || f == 300 ? "1" : f == 200 ? "0" : nullptr;
    if (power != nullptr) {
      ASSERT_EQ(kHandleSuccess, NS3_SetPara(switched, "DR_Power", power));
    }
    if (f == 150) {
      // Set again while on: the record runs on.
      ASSERT_EQ(kHandleSuccess, NS3_SetPara(switched, "DR_Power", "1"));
    }
    std::vector<int16_t> a(input.begin() + f * 160,
                           input.begin() + (f + 1) * 160);
    std::vector<int16_t> b = a;
    ASSERT_EQ(kHandleSuccess,
              NS3_Process(never, a.data(), nullptr, a.data(), nullptr, 1));
    ASSERT_EQ(kHandleSuccess,
              NS3_Process(switched, b.data(), nullptr, b.data(), nullptr, 1));
    // On for frames 100 to 199 and from 300 onward.
    const bool on = (f >= 100 && f < 200) || f >= 300;
    if (f < 100 || (f > 200 && f < 300)) {
      // Off, and past the overlap of the last frame processed while on.
      ASSERT_EQ(a, b) << f;
    } else if (f == 200) {
      // Only the overlap of frame 199 (96 samples) still carries its gains.
      EXPECT_NE(std::vector<int16_t>(a.begin(), a.begin() + 96),
                std::vector<int16_t>(b.begin(), b.begin() + 96));
      EXPECT_EQ(std::vector<int16_t>(a.begin() + 96, a.end()),
                std::vector<int16_t>(b.begin() + 96, b.end()));
    } else {
      EXPECT_NE(a, b) << f;
    }
    // The record counts only the frames it ran on, from 1 at each switch.
    const int expected_count =
        on ? (f < 200 ? f - 99 : f - 299) : (f < 100 ? 0 : 100);
    ASSERT_EQ(expected_count, record.frame_count) << f;
    // While off its gains are not computed.
    const std::vector<int16_t> gains(record.gain, record.gain + record.bins);
    // Snapshot of the gains at the switch-off frame; every later off frame must still match it.
    if (f == 200) gains_when_off = gains;
    if (!on && f > 200) {
      ASSERT_EQ(gains_when_off, gains) << f;
    }
  }
  NS3_Exit(never);
  NS3_Exit(switched);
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
  // 8000 is accepted and gives a block length of 80.
  ASSERT_EQ(0, QNRx_Init(state, 8000));
  EXPECT_EQ(80, state->block_len);
  // Policies 4 and -1 are refused and 2 is accepted. For dereverberation, 2 is refused and 1
  // accepted.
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
  // A state created but never initialised must still free with 0.
  EXPECT_EQ(0, QNRx_Free(state));
}

}  // namespace
