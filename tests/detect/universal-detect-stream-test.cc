// The universal detector stage: options, posterior windows, sensitivities
// and the threshold state machine, driven through an intercept stage with
// networks that pass the features through, so that the features are the
// posteriors.
#include "detect/universal-detect-stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "detect/universal-test-util.h"
#include "stream/intercept-stream.h"
#include "stream/stream-test-util.h"

namespace korvale {
namespace {

using test::FirstErrorLine;
using test::IsDetectorError;
using test::KeywordDesc;
using test::ModelDesc;
using test::ReadResult;
using test::SearchKeyword;
using test::TempFiles;

// A model over `dim` features whose keyword k is the single label
// labels[k], scored by its best frame in the sliding window (method 1, no
// floor): each keyword's score is the largest value of its feature column
// in the window.
ModelDesc BestFrameModel(int32_t dim, const std::vector<int32_t>& labels,
                         int32_t slide_window = 1, int32_t smooth_window = 1,
                         float sensitivity = 0.5f) {
  ModelDesc desc;
  desc.nnet = test::IdentityNnet(dim);
  desc.slide_window = slide_window;
  desc.smooth_window = smooth_window;
  for (int32_t label : labels) {
    desc.keywords.push_back(
        SearchKeyword({label}, 1, {0, slide_window}, {0.0f}, sensitivity));
  }
  return desc;
}

class UniversalStageTest : public ::testing::Test {
 protected:
  // Joins the temp-file path of each model with commas into model_str, discarding any model_str
  // the caller set, then builds a fresh stage and connects it to the intercept head. Calling Build
  // again replaces the previous stage, so each loop iteration in the tests below starts with no
  // smoothing history and no earlier detection.
  void Build(const std::vector<ModelDesc>& models,
             UniversalDetectStreamOptions options =
                 UniversalDetectStreamOptions()) {
    options.model_str.clear();
    for (const ModelDesc& model : models) {
      // The comma goes only between entries, so a single model gives a bare path.
      if (!options.model_str.empty()) options.model_str += ",";
      options.model_str += files.Model(model);
    }
    detector = std::make_unique<UniversalDetectStream>(options);
    detector->Connect(&head);
  }

  // Pushes one row per frame id (each row `values` wide) and reads once.
  ReadResult Push(const std::vector<uint32_t>& ids,
                  const std::vector<std::vector<float>>& rows,
                  int32_t signal = kSignalChunkEnd) {
    std::vector<FrameInfo> infos;
    // Every frame carries flag 0x1, so a detection test can check that the reported info keeps the
    // input's flags.
    for (uint32_t id : ids) infos.push_back({id, 0x1});
    // The head hands these rows, infos and signal to the stage on its next read, and ReadOnce
    // performs exactly one such read.
    head.SetData(test::MakeMatrix(rows), infos, signal);
    return test::ReadOnce(detector.get());
  }

  // One frame with the same value in every feature column.
  ReadResult PushFrame(uint32_t id, float value, int32_t dim = 1) {
    return Push({id}, {std::vector<float>(dim, value)});
  }

  // The hotword number of a detection, or 0.
  static int Hotword(const ReadResult& r) {
    // An empty output means no keyword passed its threshold in this read.
    if (r.data.NumRows() == 0) return 0;
    EXPECT_EQ(r.data.NumRows(), 1);
    EXPECT_EQ(r.data.NumCols(), 1);
    EXPECT_EQ(r.infos.size(), 1u);
    // A detection is a single 1x1 row whose value is the hotword number, counted from 1 across all
    // models.
    return static_cast<int>(r.data(0, 0));
  }

  // Owns the model files written for Build; their paths are what model_str refers to.
  TempFiles files;
  // Upstream of the detector; with the identity networks, the rows set here are the posteriors
  // that get scored.
  InterceptStream head;
  std::unique_ptr<UniversalDetectStream> detector;
};

// ---------------------------------------------------------------------------
// Options

TEST(UniversalOptionsTest, RegistersEveryOptionInOrder) {
  UniversalDetectStreamOptions options;
  test::RecordingOptions recorder;
  // The recorder keeps each registration in call order, with its prefix, name, help text, type,
  // default and target field.
  options.Register("udetect", &recorder);
  using R = test::Registration;
  const std::vector<R> expected = {
      {"udetect", "slide-step", "Step size for sliding window in frames.",
       "int", "1", &options.slide_step},
      {"udetect", "sensitivity-str",
       "String that contains the sensitivity value for each hotword, "
       "separated by comma.",
       "string", "", &options.sensitivity_str},
      {"udetect", "high-sensitivity-str",
       "String that contains the higher sensitivity value for each hotword, "
       "separated by comma.",
       "string", "", &options.high_sensitivity_str},
      {"udetect", "model-str",
       "String that contains hotword models, separated by comma. Note that "
       "each universal model may contain more than one hotword.",
       "string", "", &options.model_str},
      {"udetect", "smooth-window-str",
       "String that contains smoothing window size in frames for each model, "
       "separated by comma.",
       "string", "", &options.smooth_window_str},
      {"udetect", "slide-window-str",
       "String that contains sliding window size in frames for each model, "
       "separated by comma.",
       "string", "", &options.slide_window_str},
      {"udetect", "min-detection-interval",
       "Minimal number of frames between two consecutive detections.", "uint",
       "100", &options.min_detection_interval},
      {"udetect", "debug-mode",
       "If true, turns off things like order enforcing, and will print out "
       "more info.",
       "bool", "false", &options.debug_mode},
      {"udetect", "min-num-frames-per-phone",
       "Minimal number of frames on each phone.", "int", "3",
       &options.min_num_frames_per_phone},
      {"udetect", "num-repeats",
       "For search method 4 only, number of repeats when search the hotword.",
       "int", "3", &options.num_repeats},
  };
  // The whole vector is compared, so the order of registration matters as much as each name,
  // default and field pointer.
  EXPECT_EQ(recorder.registrations, expected);
}

// ---------------------------------------------------------------------------
// Posterior windows

TEST_F(UniversalStageTest, SmoothingDividesByTheWholeWindowFromTheStart) {
  // Two features, sliding window 1 and smoothing window 3, so each smoothed row is the sum of the
  // last three rows divided by 3.
  Build({BestFrameModel(2, {0}, 1, 3)});
  Matrix rows = test::MakeMatrix({{0.9f, 0.3f}, {0.9f, 0.3f}, {0.9f, 0.3f}});
  // Even before the window is full the divisor stays 3: 0.9/3 = 0.3, then 1.8/3 = 0.6, then 2.7/3
  // = 0.9.
  detector->SmoothPosterior(0, &rows);
  Matrix fourth = test::MakeMatrix({{0.0f, 0.6f}});
  // The window now holds the second to fourth rows: (0.9 + 0.9 + 0.0)/3 = 0.6 and (0.3 + 0.3 +
  // 0.6)/3 = 0.4.
  detector->SmoothPosterior(0, &fourth);
  const std::vector<std::vector<float>> expected = {
      {0.3f, 0.1f}, {0.6f, 0.2f}, {0.9f, 0.3f}};
  for (int32_t r = 0; r < 3; ++r) {
    EXPECT_NEAR(rows(r, 0), expected[r][0], 1e-6);
    EXPECT_NEAR(rows(r, 1), expected[r][1], 1e-6);
  }
  EXPECT_NEAR(fourth(0, 0), 0.6, 1e-6);
  EXPECT_NEAR(fourth(0, 1), 0.4, 1e-6);

  // ResetDetection clears the smoothing history, so a single 0.9 is again divided by 3 and gives
  // 0.3.
  EXPECT_TRUE(detector->ResetDetection());
  Matrix again = test::MakeMatrix({{0.9f, 0.3f}});
  detector->SmoothPosterior(0, &again);
  EXPECT_NEAR(again(0, 0), 0.3, 1e-6);
}

TEST_F(UniversalStageTest, SlidingWindowKeepsTheNewestRowsOldestFirst) {
  // Two labels scored by their best frames, which must come in order.
  ModelDesc desc;
  desc.nnet = test::IdentityNnet(2);
  desc.slide_window = 2;
  // One keyword made of two labels, label 0 before label 1, whose score combines the best frame of
  // each.
  desc.keywords = {SearchKeyword({0, 1}, 1, {0, 1, 2}, {0.0f, 0.0f})};
  Build({desc});
  detector->PushSlideWindow(0, test::MakeMatrix({{0.1f, 0.9f}}));
  // With a window of 2 only these two rows remain; the bests are 0.8 at position 0 and 0.7 at
  // position 1, and the score is their geometric mean.
  detector->PushSlideWindow(0, test::MakeMatrix({{0.8f, 0.1f}, {0.1f, 0.7f}}));
  // The first row is gone: label 1's best is the third row, after label 0's.
  EXPECT_NEAR(detector->HotwordNaiveSearch(0, 0), std::sqrt(0.8 * 0.7), 1e-6);
  // The window now holds (0.1, 0.7) and (0.05, 0.05).
  detector->PushSlideWindow(0, test::MakeMatrix({{0.05f, 0.05f}}));
  // Now label 0's best (0.1, the window's first row) and label 1's (0.7,
  // position 0 as well) coincide.
  EXPECT_EQ(detector->HotwordNaiveSearch(0, 0), 0.0f);
}

TEST_F(UniversalStageTest, WindowOptionsGiveOneSizePerModel) {
  UniversalDetectStreamOptions options;
  // These per-model sizes override the 50 written into each model file.
  options.slide_window_str = "2,3";
  options.smooth_window_str = "1,1";
  Build({BestFrameModel(1, {0}, 50), BestFrameModel(1, {0}, 50)}, options);
  // Model 0 now keeps two frames.
  detector->PushSlideWindow(0, test::MakeMatrix({{0.9f}, {0.1f}, {0.2f}}));
  EXPECT_NEAR(detector->HotwordNaiveSearch(0, 0), 0.2, 1e-6);
  // Shrinking the window to 1 at run time leaves only the next pushed row, so the best frame
  // becomes 0.05.
  detector->SetSlideWindowSize("1,1");
  detector->PushSlideWindow(0, test::MakeMatrix({{0.05f}}));
  EXPECT_NEAR(detector->HotwordNaiveSearch(0, 0), 0.05, 1e-6);

  struct Case {
    std::string value;
    std::string text;
  } cases[] = {
      {"3", "UniversalDetectStream: expecting one window size per model (2), "
            "got 1 in \"3\"."},
      {"3,0", "UniversalDetectStream: window sizes must be at least 1, got 0 "
              "in \"3,0\"."},
  };
  // Both setters reject the same strings with the same text and differ only in the method named in
  // the error.
  for (const Case& c : cases) {
    EXPECT_TRUE(IsDetectorError(
        FirstErrorLine([&] { detector->SetSmoothWindowSize(c.value); }),
        "SetSmoothWindowSize", c.text));
    EXPECT_TRUE(IsDetectorError(
        FirstErrorLine([&] { detector->SetSlideWindowSize(c.value); }),
        "SetSlideWindowSize", c.text));
  }
}

// ---------------------------------------------------------------------------
// Sensitivities

TEST_F(UniversalStageTest, SensitivitiesGoToAllModelsOrKeywords) {
  // Two models with 2 and 3 keywords give 5 hotwords in total.
  Build({BestFrameModel(3, {0, 1}), BestFrameModel(3, {0, 1, 2})});
  struct Case {
    std::string values;
    std::string result;
  } cases[] = {
      {"0.5", "0.5, 0.5, 0.5, 0.5, 0.5"},
      {"0.4,0.6", "0.4, 0.4, 0.6, 0.6, 0.6"},
      {"0.1, 0.2,0.3,0.45,0.123456789", "0.1, 0.2, 0.3, 0.45, 0.123457"},
  };
  for (const Case& c : cases) {
    detector->SetSensitivity(c.values);
    EXPECT_EQ(detector->GetSensitivity(), c.result);
  }
  const std::string mismatch =
      "Number of sensitivities does not match number of hotwords (3 v.s. 5). "
      "Note that each universal model may has multiple hotwords.";
  // Three values fit neither 1, the model count 2, nor the hotword count 5, so the call fails.
  EXPECT_TRUE(IsDetectorError(
      FirstErrorLine([&] { detector->SetSensitivity("0.1,0.2,0.3"); }),
      "SetSensitivity", mismatch));
  // The rejected call leaves the previous sensitivities in place.
  EXPECT_EQ(detector->GetSensitivity(), "0.1, 0.2, 0.3, 0.45, 0.123457");
  EXPECT_TRUE(IsDetectorError(
      FirstErrorLine([&] { detector->SetHighSensitivity("0.1,0.2,0.3"); }),
      "SetHighSensitivity", mismatch));
  // A value with trailing text is rejected; only the presence of an error is checked, not its
  // wording.
  EXPECT_NE(FirstErrorLine([&] { detector->SetSensitivity("0.5x"); }), "");
}

// ---------------------------------------------------------------------------
// Detection

TEST_F(UniversalStageTest, DetectsWhenTheScoreReachesOneMinusSensitivity) {
  // Sensitivity 0.4 gives threshold 0.6; with windows of 1, each frame's score is its own value.
  Build({BestFrameModel(1, {0}, 1, 1, 0.4f)});
  const ReadResult r = Push({1, 2, 3, 4, 5}, {{0.1f}, {0.2f}, {0.5f}, {0.7f},
                                              {0.9f}});
  EXPECT_EQ(r.signal, kSignalChunkEnd);
  // Frames 1 to 3 (0.1, 0.2, 0.5) stay below 0.6; frame 4 (0.7) is the first to pass, and the
  // output reports it rather than frame 5.
  EXPECT_EQ(Hotword(r), 1);
  ASSERT_EQ(r.infos.size(), 1u);
  EXPECT_EQ(r.infos[0].frame_id, 4u);
  EXPECT_EQ(r.infos[0].flags, 0x1u);
  EXPECT_EQ(detector->DetectedFrameId(), 4);
}

TEST_F(UniversalStageTest, AScoreEqualToTheThresholdPasses) {
  // 1 - 0.25 is exactly 0.75; a fresh stage smooths the first frame of a
  // window of 1 to itself.
  for (const float value : {std::nextafter(0.75f, 0.0f), 0.75f}) {
    // The stage is rebuilt for each value so that neither judgement affects the other.
    Build({BestFrameModel(1, {0}, 1, 1, 0.25f)});
    EXPECT_EQ(Hotword(PushFrame(200, value)), value == 0.75f ? 1 : 0);
  }
}

TEST_F(UniversalStageTest, TheBestCandidateWinsAndTiesKeepTheFirst) {
  Build({BestFrameModel(2, {0, 1})});
  // Both keywords pass threshold 0.5, and keyword 2 wins with the larger score, 0.9 against 0.8.
  EXPECT_EQ(Hotword(Push({1}, {{0.8f, 0.9f}})), 2);
  // Frame 500 is far enough from frame 1 to fire again; on an equal score of 0.9 the first
  // keyword, hotword 1, is kept.
  EXPECT_EQ(Hotword(Push({500}, {{0.9f, 0.9f}})), 1);
}

TEST_F(UniversalStageTest, AZeroScoreNeverWins) {
  // Sensitivity 1 accepts every score; below its floor the keyword scores 0.
  ModelDesc desc = BestFrameModel(1, {0}, 1, 1, 1.0f);
  // Sensitivity 1 gives threshold 0, which even a score of 0 would reach, so only the floor keeps
  // 0.25 from firing.
  desc.keywords[0].floors = {0.5f};
  Build({desc});
  // Values whose running sums are exact.
  EXPECT_EQ(Hotword(PushFrame(1, 0.25f)), 0);
  EXPECT_EQ(Hotword(PushFrame(2, 0.5f)), 1);
}

TEST_F(UniversalStageTest, InfosMayBeLeftOut) {
  Build({BestFrameModel(1, {0})});
  // Frame 7 with flags 0 is staged, but the read passes no info vector.
  head.SetData(test::MakeMatrix({{0.9f}}), {{7, 0}}, kSignalChunkEnd);
  Matrix data;
  // With a null info pointer the stage still writes the detection row, hotword 1.
  EXPECT_EQ(detector->Read(&data, nullptr), kSignalChunkEnd);
  ASSERT_EQ(data.NumRows(), 1);
  EXPECT_EQ(data(0, 0), 1.0f);
}

// Each case first fires at frame 500, resets, and then tries another frame with the default
// interval of 100. A later detection needs an absolute distance from 500 greater than 100: 399 and
// 601 are 101 away and fire, 400 and 600 are exactly 100 away and do not.
TEST_F(UniversalStageTest, DetectionsKeepTheMinimumInterval) {
  struct Case {
    uint32_t frame;
    bool fires;
  } cases[] = {
      {399, true}, {400, false}, {450, false}, {600, false}, {601, true},
      // Frame numbers that start again after the end of input.
      {1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    Build({BestFrameModel(1, {0})});
    EXPECT_EQ(Hotword(PushFrame(500, 0.9f)), 1);
    // Reset does not forget frame 500, so the interval still applies to the next frame.
    detector->Reset();
    EXPECT_EQ(Hotword(PushFrame(c.frame, 0.9f)), c.fires ? 1 : 0);
  }
}

TEST_F(UniversalStageTest, TheIntervalIsSetByTheOption) {
  UniversalDetectStreamOptions options;
  options.min_detection_interval = 10;
  Build({BestFrameModel(1, {0})}, options);
  EXPECT_EQ(Hotword(PushFrame(5, 0.9f)), 1);  // |5 + 10| > 10
  // Frame 15 is exactly 10 after 5 and is refused, so the last detection stays at 5, and frame 16
  // (11 away) fires.
  EXPECT_EQ(Hotword(PushFrame(15, 0.9f)), 0);
  EXPECT_EQ(Hotword(PushFrame(16, 0.9f)), 1);
}

// A slide step of 3 scores keywords only after every third row, and again at the end of the input,
// with a sliding window of 3.
TEST_F(UniversalStageTest, KeywordsAreScoredOncePerSlideStep) {
  struct Case {
    std::vector<float> values;
    uint32_t reported;
    int32_t detected;
  } cases[] = {
      // Rows 0 .. 2 form the first step (t = 13), row 3 the second (t = 14).
      {{0.1f, 0.1f, 0.1f, 0.9f}, 14, 14},
      {{0.1f, 0.9f, 0.1f, 0.1f}, 11, 13},
  };
  for (const Case& c : cases) {
    UniversalDetectStreamOptions options;
    options.slide_step = 3;
    Build({BestFrameModel(1, {0}, 3)}, options);
    std::vector<std::vector<float>> rows;
    for (float v : c.values) rows.push_back({v});
    const ReadResult r = Push({11, 12, 13, 14}, rows);
    EXPECT_EQ(Hotword(r), 1);
    ASSERT_EQ(r.infos.size(), 1u);
    // In the second case the 0.9 at frame 12 is judged only at the step ending on frame 13; the
    // output info carries 11, the step's first frame, while DetectedFrameId gives 13.
    EXPECT_EQ(r.infos[0].frame_id, c.reported);
    EXPECT_EQ(detector->DetectedFrameId(), c.detected);
  }
}

TEST_F(UniversalStageTest, HotwordsAreNumberedAcrossModels) {
  // Model 0's keywords are hotwords 1 and 2; model 1's are 3 to 5.
  Build({BestFrameModel(3, {0, 1}), BestFrameModel(3, {0, 1, 2})});
  EXPECT_EQ(detector->NumHotwords(0), 2);
  EXPECT_EQ(detector->NumHotwords(1), 3);
  // Only label 2 is high, and only model 1 has a keyword for it, its third, so the hotword is 2 +
  // 3 = 5.
  EXPECT_EQ(Hotword(Push({1}, {{0.0f, 0.0f, 0.9f}})), 5);
  // Label 1 passes in both models; model 0 is scored first, so the answer is 2 rather than 4.
  EXPECT_EQ(Hotword(Push({200}, {{0.0f, 0.9f, 0.0f}})), 2);
  // The first model's detection ends the read before the second is scored.
  EXPECT_EQ(Hotword(Push({400}, {{0.6f, 0.0f, 0.0f}})), 1);
}

TEST_F(UniversalStageTest, AFlushStartsANewSegment) {
  // With a smoothing window of 2, two frames of 0.9 smooth to 0.45 and 0.9.
  Build({BestFrameModel(1, {0}, 1, 2, 0.2f)});
  // Sensitivity 0.2 gives threshold 0.8, and the first frame smooths to 0.9/2 = 0.45.
  EXPECT_EQ(Hotword(PushFrame(1, 0.9f)), 0);
  // No rows, just the voice-end signal, which the stage passes on and which clears the smoothing
  // history.
  const ReadResult flush =
      Push({}, {}, kSignalVoiceEnd | kSignalChunkEnd);
  EXPECT_EQ(flush.signal, kSignalVoiceEnd | kSignalChunkEnd);
  EXPECT_EQ(Hotword(flush), 0);
  EXPECT_EQ(Hotword(PushFrame(2, 0.9f)), 0);  // 0.45 again
  EXPECT_EQ(Hotword(PushFrame(3, 0.9f)), 1);
}

TEST_F(UniversalStageTest, ResetKeepsTheDetectionFrame) {
  Build({BestFrameModel(1, {0})});
  EXPECT_EQ(Hotword(PushFrame(500, 0.9f)), 1);
  // Reset returns true and keeps frame 500 as the last detection, so frame 600 (100 away) is
  // refused and 601 fires.
  EXPECT_TRUE(detector->Reset());
  EXPECT_EQ(Hotword(PushFrame(600, 0.9f)), 0);
  EXPECT_EQ(Hotword(PushFrame(601, 0.9f)), 1);
}

// ---------------------------------------------------------------------------
// High-sensitivity mode: sensitivity 0.2 (threshold 0.8), high sensitivity
// 0.5 (threshold 0.5), every frame judged alone (sliding window 1).

struct HighModeStep {
  uint32_t frame;
  float value;
  int hotword;
};

struct HighModeCase {
  const char* what;
  std::vector<HighModeStep> steps;
};

// Lets gtest print a case by its description in failure messages.
void PrintTo(const HighModeCase& c, std::ostream* os) { *os << c.what; }

class UniversalHighModeTest
    : public UniversalStageTest,
      public ::testing::WithParamInterface<HighModeCase> {};

// Each step is one read; the stage is reset after every step, as the
// pipeline resets it after every detection.
TEST_P(UniversalHighModeTest, NearMissesOpenAWindowOfLowerThresholds) {
  UniversalDetectStreamOptions options;
  options.sensitivity_str = "0.2";
  options.high_sensitivity_str = "0.5";
  Build({BestFrameModel(1, {0})}, options);
  for (const HighModeStep& step : GetParam().steps) {
    SCOPED_TRACE(step.frame);
    EXPECT_EQ(Hotword(PushFrame(step.frame, step.value)), step.hotword);
    // Reset keeps the last detection frame, so the 100-frame interval still separates steps that
    // fire.
    EXPECT_TRUE(detector->Reset());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UniversalHighModeTest,
    ::testing::Values(
        HighModeCase{"starts 51 frames after a near miss",
                     {{1000, 0.6f, 0}, {1050, 0.6f, 0}, {1051, 0.6f, 1}}},
        HighModeCase{"lasts 3000 frames",
                     {{1000, 0.6f, 0}, {1051, 0.0f, 0}, {4051, 0.6f, 1}}},
        HighModeCase{"its last judgement still uses the low threshold",
                     {{1000, 0.6f, 0}, {1051, 0.0f, 0}, {4052, 0.6f, 1}}},
        HighModeCase{"then it has ended",
                     {{1000, 0.6f, 0},
                      {1051, 0.0f, 0},
                      {4052, 0.0f, 0},
                      {4053, 0.6f, 0},
                      // ... and the near miss at 4053 opens it again.
                      {4104, 0.6f, 1}}},
        HighModeCase{"a candidate extends it",
                     {{1000, 0.6f, 0},
                      {1051, 0.6f, 1},
                      {1200, 0.6f, 1},
                      {4199, 0.0f, 0},
                      {4200, 0.6f, 1},
                      {7201, 0.0f, 0},
                      {7202, 0.6f, 0}}},
        HighModeCase{"a detection with a higher high sensitivity is a near miss",
                     {{100, 0.9f, 1}, {151, 0.6f, 0}, {201, 0.6f, 1}}},
        HighModeCase{"frame numbers that start again open it at once",
                     {{5000, 0.6f, 0}, {1, 0.6f, 1}}}));

TEST_F(UniversalStageTest, HighModeNeedsAHigherHighSensitivity) {
  // An empty string, and a high sensitivity equal to the normal one, both leave only threshold 0.8
  // in force.
  for (const char* high : {"", "0.2"}) {
    SCOPED_TRACE(high);
    UniversalDetectStreamOptions options;
    options.high_sensitivity_str = high;
    // Without any string the file's sensitivity stays and the high ones 0.
    Build({BestFrameModel(1, {0}, 1, 1, 0.2f)}, options);
    // 0.6 is under 0.8 at every step, including frames 1051 and 1200 where a real near miss would
    // have lowered the threshold.
    EXPECT_EQ(Hotword(PushFrame(1000, 0.6f)), 0);
    EXPECT_EQ(Hotword(PushFrame(1051, 0.6f)), 0);
    EXPECT_EQ(Hotword(PushFrame(1200, 0.6f)), 0);
  }
}

}  // namespace
}  // namespace korvale
