#include "tools/enrolment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "test-util.h"
#include "tools/tool-support.h"

namespace korvale {
namespace {

constexpr int kRate = 16000;

// Ten 10 ms frames of a square wave: nine at `quiet`, one at `loud`.
Matrix NineQuietOneLoud(float quiet, float loud) {
  Matrix m(1, 10 * 160);
  for (int32_t i = 0; i < m.NumCols(); ++i) {
    const float level = i < 9 * 160 ? quiet : loud;
    m(0, i) = (i % 2 == 0) ? level : -level;
  }
  return m;
}

TEST(EnrolmentTest, LevelsAreMeasuredOnTheSamples) {
  const RecordingLevels levels =
      MeasureLevels(NineQuietOneLoud(100.0f, 5000.0f), kRate);
  EXPECT_NEAR(levels.background_db, 20.0 * std::log10(100.0 / 32768.0), 1e-9);
  EXPECT_NEAR(levels.loudest_db, 20.0 * std::log10(5000.0 / 32768.0), 1e-9);
  // Below one step counts as one step, so silence has a level too.
  const RecordingLevels silent = MeasureLevels(Matrix(1, 1600), kRate);
  EXPECT_NEAR(silent.background_db, -20.0 * std::log10(32768.0), 1e-9);
  EXPECT_EQ(silent.loudest_db, silent.background_db);
}

TEST(EnrolmentTest, SpeechMustRiseTwentyDecibelsAboveTheBackground) {
  struct Case {
    float quiet, loud;
    bool accepted;
  };
  // A ratio of 10 in amplitude is 20 dB.
  const std::vector<Case> cases = {
      {100, 1010, true}, {100, 990, false}, {0, 20, true}, {0, 9, false},
      {3000, 3000, false}};
  for (const Case& c : cases) {
    const Matrix samples = NineQuietOneLoud(c.quiet, c.loud);
    if (c.accepted) {
      EXPECT_NO_THROW(CheckSpeechStandsOut("r.wav", samples, kRate))
          << c.quiet << " " << c.loud;
    } else {
      EXPECT_THROW(CheckSpeechStandsOut("r.wav", samples, kRate), ToolError)
          << c.quiet << " " << c.loud;
    }
  }
}

TEST(EnrolmentTest, DistancesAndTheSensitivityBetweenThem) {
  SlidingDtwOptions options;
  options.distance_metric = "cosine";
  // Rows pointing four ways; the word is a, b, c, b, the context d.
  const std::vector<float> a = {1, 0}, b = {0, 1}, c = {-1, 0}, d = {0, -1};
  const Matrix word = test::MakeMatrix({a, b, c, b});
  const Matrix recording = test::MakeMatrix({d, d, a, b, c, b, d});
  EXPECT_NEAR(BestDistance(options, recording, word), 0.0f, 1e-6);
  // One recording says nothing about how renditions differ.
  EXPECT_THROW(PickSensitivity(options, {word}), ToolError);
  // Renditions that match exactly: the sensitivity lies 0.35 of the way
  // from 0 to the reversed recordings.
  const SensitivityChoice choice =
      PickSensitivity(options, {word, word});
  EXPECT_NEAR(choice.farthest_rendition, 0.0f, 1e-6);
  EXPECT_GT(choice.nearest_reversed, 0.0f);
  EXPECT_NEAR(choice.sensitivity, 0.35f * choice.nearest_reversed, 1e-6);
}

}  // namespace
}  // namespace korvale
