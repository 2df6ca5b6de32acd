/*
 * Checks that VadState turns raw per-frame voice decisions into smoothed states with hysteresis,
 * switching kind only after a run of the other kind longer than the configured minimum. Smooth
 * maps a string of 'v' and 'n' characters to frame types, runs GetVoiceStates and maps the result
 * back, so each case reads as two strings. Every case runs once whole and then again split across
 * two calls on one state. A separate test checks that Reset restores non-voice and clears the
 * count.
 */
#include "stream/vad-state.h"

#include <gtest/gtest.h>

#include <string>

#include "stream/stream-test-util.h"

namespace korvale {
namespace {

using test::ExpandRuns;

struct HysteresisCase {
  const char* name;
  int32_t min_voice_frames;
  int32_t min_non_voice_frames;
  const char* input;     // raw decisions
  const char* expected;  // smoothed states
};

// Makes gtest print only the case name for a failing parameter.
void PrintTo(const HysteresisCase& c, std::ostream* os) { *os << c.name; }

class VadStateTest : public ::testing::TestWithParam<HysteresisCase> {};

std::string Smooth(VadState* state, const std::string& frames) {
  std::vector<VoiceType> types;
  for (const char c : frames) {
    types.push_back(c == 'v' ? kVoiceFrame : kNonVoiceFrame);
  }
  // The one stale element checks that GetVoiceStates replaces the vector's contents; if it
  // appended, the size check below would fail.
  std::vector<VoiceStateType> states = {kVoiceState};  // stale content
  state->GetVoiceStates(types, &states);
  EXPECT_EQ(states.size(), types.size());
  std::string out;
  for (const VoiceStateType s : states) out += s == kVoiceState ? 'v' : 'n';
  return out;
}

TEST_P(VadStateTest, SmoothsDecisions) {
  const HysteresisCase& c = GetParam();
  VadStateOptions options;
  options.min_voice_frames = c.min_voice_frames;
  options.min_non_voice_frames = c.min_non_voice_frames;
  // Cases are written as runs such as "n40 v60" and expanded to one character per frame before
  // smoothing.
  const std::string input = ExpandRuns(c.input);
  const std::string expected = ExpandRuns(c.expected);

  VadState whole(options);
  EXPECT_EQ(Smooth(&whole, input), expected);

  // The state carries over between calls: any split gives the same states.
  for (const size_t split : {size_t{1}, input.size() / 3, input.size() - 1}) {
    // A fresh state for each split means only what carries over between the two calls can change
    // the result; splits at 1 and size-1 leave a one-frame head or tail.
    VadState parts(options);
    const std::string head = Smooth(&parts, input.substr(0, split));
    const std::string tail = Smooth(&parts, input.substr(split));
    EXPECT_EQ(head + tail, expected) << "split at " << split;
  }
}

// In SmallMinimums (both minimums 2), "n3 v6 n6" gives "n5 v6 n4": the first two voice frames stay
// non-voice, voice begins on the third, and it holds through two non-voice frames.
INSTANTIATE_TEST_SUITE_P(
    Traces, VadStateTest,
    ::testing::Values(
        // Voice from the 11th consecutive voice frame.
        HysteresisCase{"EntersOnEleventhVoiceFrame", 10, 100, "n40 v60",
                       "n50 v50"},
        // Non-voice from the 101st consecutive non-voice frame.
        HysteresisCase{"LeavesOnHundredFirstNonVoiceFrame", 10, 100,
                       "v11 v50 n150", "n10 v151 n50"},
        // A single frame of the other kind restarts the count.
        HysteresisCase{"InterruptionRestartsCount", 10, 100, "v5 n1 v10 v1",
                       "n16 v1"},
        HysteresisCase{"ShortGapStaysVoice", 10, 100, "v11 n100 v1 n101",
                       "n10 v202 n1"},
        HysteresisCase{"ZeroMinimumSwitchesAtOnce", 0, 0, "n2 v3 n2 v1",
                       "n2 v3 n2 v1"},
        HysteresisCase{"SmallMinimums", 2, 2, "n3 v6 n6", "n5 v6 n4"}),
    [](const ::testing::TestParamInfo<HysteresisCase>& info) {
      // The case name becomes the test name's suffix.
      return std::string(info.param.name);
    });

// After Reset, "vvv" needs two frames again before voice; the next "vv" stays voice because the
// state carries over.
TEST(VadStateResetTest, ResetReturnsToNonVoiceAndClearsCount) {
  VadStateOptions options;
  options.min_voice_frames = 2;
  options.min_non_voice_frames = 2;
  VadState state(options);
  EXPECT_EQ(Smooth(&state, "vvvv"), "nnvv");
  state.Reset();
  EXPECT_EQ(Smooth(&state, "vvv"), "nnv");
  EXPECT_EQ(Smooth(&state, "vv"), "vv");
  state.Reset();
  EXPECT_EQ(Smooth(&state, "n"), "n");
}

}  // namespace
}  // namespace korvale
