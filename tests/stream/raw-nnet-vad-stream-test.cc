/*
 * Tests a stage that runs a splicing network over each frame and sets bit 0 of the frame's flags
 * only when the chosen network output is below the threshold. The fixture writes the network text
 * to a temporary file before each test. It builds the stage behind an intercept, pushes rows of
 * (p, frame number) with preset flags, and reads once. Every output is checked against the same
 * probability table. Later tests drive flushes on voice and stream ends, Reset, NaN input, and the
 * error lines for a bad index, a malformed network, a wrong input width and a missing model name,
 * then check option registration.
 */
#include "stream/raw-nnet-vad-stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "stream/intercept-stream.h"
#include "stream/stream-test-util.h"
#include "utils/korvale-options.h"

namespace korvale {
namespace {

using test::ErrorLine;
using test::ReadOnce;
using test::ReadResult;

// Frames are (non-voice probability p, frame number). The network splices
// offsets -5, 0, 5 (right context 5) and its output is (frame number, p) of
// the centre frame, so output column 1 is each frame's own p.
const char kVadNnet[] =
    "<Nnet> <NumComponents> 2 <Components> <SpliceComponent> <InputDim> 2 "
    "<Context> [ -5 0 5 ] <ConstComponentDim> 0 </SpliceComponent> "
    "<AffineComponent> <LinearParams> [ 0 0 0 1 0 0 \n 0 0 1 0 0 0 ] "
    "<BiasParams> [ 0 0 ] </AffineComponent> </Components> </Nnet> ";

// The directory is KORVALE_TEST_TMP, or /tmp when that is unset or empty, and the process id keeps
// parallel runs apart; for example name "vad.nnet" under pid 1234 gives
// "/tmp/raw-nnet-vad-1234-vad.nnet".
std::string TempFile(const std::string& name, const std::string& contents) {
  const char* dir = std::getenv("KORVALE_TEST_TMP");
  const std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
      "/raw-nnet-vad-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

// Straddles the threshold 0.4 from both sides, and hits it exactly.
float NonVoiceProbability(int32_t frame) {
  // The table repeats every ten frames, so frames 1 and 8 (mod 10) sit exactly on 0.4 and count as
  // non-voice, frame 6 (0.3999) is voice and frame 5 (0.41) is not.
  static const float kValues[] = {0.39f, 0.4f, 0.1f, 0.95f, 0.0f,
                                  0.41f, 0.3999f, 1.0f, 0.4f, 0.2f};
  return kValues[frame % 10];
}

class RawNnetVadStreamTest : public ::testing::Test {
 protected:
  // Each test gets a fresh model file, removed again after the test whatever its outcome.
  void SetUp() override { path = TempFile("vad.nnet", kVadNnet); }
  void TearDown() override { std::remove(path.c_str()); }

  // Index 1 picks the network output column that carries p; the threshold stays at its default of
  // 0.4.
  void Build() {
    RawNnetVadStreamOptions options;
    options.model_filename = path;
    options.non_voice_index = 1;
    stage = std::make_unique<RawNnetVadStream>(options);
    stage->Connect(&head);
  }

  // Pushes frames first .. first + count - 1 with `signal` and reads once.
  // Records carry other flag bits, and bit 0 preset on odd frames, so that
  // both setting and clearing show.
  ReadResult Push(int32_t first, int32_t count, int32_t signal) {
    // Column 0 is p and column 1 the frame number; the network swaps them and looks five frames
    // ahead, which is why output lags the input.
    Matrix rows(count, 2);
    std::vector<FrameInfo> infos;
    for (int32_t i = 0; i < count; ++i) {
      const int32_t f = first + i;
      rows(i, 0) = NonVoiceProbability(f);
      rows(i, 1) = static_cast<float>(f);
      // Odd frames start with bit 0 set, so frame 3 (0x31, p 0.95) must come out as 0x30, while
      // frame 2 (0x30, p 0.1) must gain the bit.
      infos.push_back({static_cast<uint32_t>(f),
                       0x30u | static_cast<uint32_t>(f & 1)});
    }
    head.SetData(rows, infos, signal);
    return ReadOnce(stage.get());
  }

  // The output must be frames `ids` unchanged, in order, each with its own
  // record and voice bit exactly when 0.4 > its p.
  static void ExpectFrames(const ReadResult& r,
                           const std::vector<uint32_t>& ids) {
    EXPECT_EQ(r.Ids(), ids);
    ASSERT_EQ(r.data.NumRows(), static_cast<int32_t>(ids.size()));
    // An empty read must also have no columns, not a zero-row matrix of width 2.
    if (ids.empty()) {
      EXPECT_EQ(r.data.NumCols(), 0);
      return;
    }
    ASSERT_EQ(r.data.NumCols(), 2);
    for (size_t k = 0; k < ids.size(); ++k) {
      const int32_t row = static_cast<int32_t>(k);
      const int32_t f = static_cast<int32_t>(ids[k]);
      const float p = NonVoiceProbability(f);
      // The rows come out as pushed, not as the network output: the network only decides the voice
      // bit.
      EXPECT_EQ(r.data(row, 0), p);
      EXPECT_EQ(r.data(row, 1), f);
      // Bit 0 is expected exactly when p is strictly below 0.4; the other flag bits must survive
      // untouched.
      EXPECT_EQ(r.infos[k].flags, 0x30u | (0.4f > p ? 1u : 0u))
          << "frame " << f << " with p " << p;
    }
  }

  std::string path;
  InterceptStream head;
  std::unique_ptr<RawNnetVadStream> stage;
};

TEST_F(RawNnetVadStreamTest, DelaysByTheRightContextAndFlushesEverything) {
  Build();
  // Ten frames in, five out: frames 6..10 wait for five frames of right context. Adding 11..13
  // releases 6..8.
  ExpectFrames(Push(1, 10, kSignalChunkEnd), {1, 2, 3, 4, 5});
  ExpectFrames(Push(11, 3, kSignalChunkEnd), {6, 7, 8});
  // A zero-row push whose signal has a voice end flushes the five held frames 9..13 and passes the
  // signal on unchanged.
  const ReadResult r = Push(14, 0, kSignalVoiceEnd | kSignalChunkEnd);
  EXPECT_EQ(r.signal, kSignalVoiceEnd | kSignalChunkEnd);
  ExpectFrames(r, {9, 10, 11, 12, 13});
  // Nothing is left delayed: the next segment starts afresh.
  ExpectFrames(Push(20, 7, kSignalChunkEnd), {20, 21});
  // The stream end flushes all held frames together with the two new ones.
  ExpectFrames(Push(27, 2, kSignalStreamEnd), {22, 23, 24, 25, 26, 27, 28});
}

TEST_F(RawNnetVadStreamTest, ShortSegmentComesOutAtTheFlush) {
  Build();
  // Three and then two frames never reach the five-frame lag, so nothing comes out until the
  // flush.
  ExpectFrames(Push(1, 3, kSignalChunkEnd), {});
  ExpectFrames(Push(4, 2, kSignalChunkEnd), {});
  ExpectFrames(Push(6, 0, kSignalStreamEnd), {1, 2, 3, 4, 5});
}

TEST_F(RawNnetVadStreamTest, ResetDiscardsTheDelayedFrames) {
  Build();
  ExpectFrames(Push(1, 8, kSignalChunkEnd), {1, 2, 3});
  // Reset drops frames 4..8, so the voice-end flush below has nothing to hand out.
  EXPECT_TRUE(stage->Reset());
  ExpectFrames(Push(9, 0, kSignalVoiceEnd), {});
  // After Reset the lag starts over: six frames release only the first.
  ExpectFrames(Push(30, 6, kSignalChunkEnd), {30});
}

TEST_F(RawNnetVadStreamTest, NotANumberIsNonVoice) {
  Build();
  Matrix rows(1, 2);
  // The stream end flushes this single frame at once; NaN in p fails the below-threshold test, so
  // the preset bit 0 is cleared.
  rows(0, 0) = NAN;
  head.SetData(rows, {FrameInfo{1, 0x1}}, kSignalStreamEnd);
  const ReadResult r = ReadOnce(stage.get());
  ASSERT_EQ(r.infos.size(), 1u);
  EXPECT_EQ(r.infos[0].flags, 0u);
}

TEST_F(RawNnetVadStreamTest, IndexOutsideTheOutputIsAnError) {
  // The network has two outputs, so both 2 and -1 fail in the constructor, before anything is
  // connected.
  for (const int32_t index : {2, -1}) {
    RawNnetVadStreamOptions options;
    options.model_filename = path;
    options.non_voice_index = index;
    EXPECT_THAT(
        ErrorLine([&] { RawNnetVadStream stream(options); }),
        ::testing::MatchesRegex(
            "ERROR \\(RawNnetVadStream\\(\\):/raw-nnet-vad-stream\\.cc:[0-9]+"
            "\\) RawNnetVadStream: index for non-voice label runs out of "
            "range, wrong index\\? The network \"" + path +
            "\" has 2 outputs, the non-voice index is " +
            std::to_string(index) + "\\."))
        << "index " << index;
  }
}

TEST_F(RawNnetVadStreamTest, MalformedNetworkIsNotBuilt) {
  // Index 2 in the component is outside its input dimension 2, so reading the model fails in the
  // stage's constructor.
  const std::string bad = TempFile(
      "bad.nnet",
      "<Nnet> <NumComponents> 1 <Components> <PosteriorMapComponent> "
      "<InputDim> 2 <OutputDim> 2 <Indices> [ 2 ] </PosteriorMapComponent> "
      "</Components> </Nnet> ");
  RawNnetVadStreamOptions options;
  options.model_filename = bad;
  EXPECT_THAT(ErrorLine([&] { RawNnetVadStream stream(options); }),
              ::testing::MatchesRegex(
                  "ERROR \\(Read\\(\\):/nnet-component\\.cc:[0-9]+\\) "
                  "PosteriorMapComponent: index 2 of group 0 is outside the "
                  "input dimension 2\\."));
  std::remove(bad.c_str());
}

TEST_F(RawNnetVadStreamTest, FeatureWidthMismatchIsAnErrorAtTheFirstRead) {
  Build();
  // Three frames would only be delayed, yet the width is refused at once.
  head.SetData(Matrix(3, 3), std::vector<FrameInfo>(3), kSignalChunkEnd);
  EXPECT_THAT(ErrorLine([&] { ReadOnce(stage.get()); }),
              ::testing::MatchesRegex(
                  "ERROR \\(Compute\\(\\):/nnet\\.cc:[0-9]+\\) Nnet: the "
                  "input has 3 columns but the network expects 2\\."));
}

TEST_F(RawNnetVadStreamTest, MissingModelNameIsAnError) {
  // Default options leave model_filename empty, which the constructor refuses.
  RawNnetVadStreamOptions options;
  EXPECT_THAT(
      ErrorLine([&] { RawNnetVadStream stream(options); }),
      ::testing::MatchesRegex(
          "ERROR \\(RawNnetVadStream\\(\\):/raw-nnet-vad-stream\\.cc:[0-9]+\\) "
          "RawNnetVadStream: please specify the neural network VAD model\\."));
}

TEST_F(RawNnetVadStreamTest, EmptyUpstreamReadPassesTheSignalOn) {
  Build();
  // Nothing was set on the intercept, so the read gives its no-data signal, which the stage
  // returns with an empty matrix and no records.
  const ReadResult r = ReadOnce(stage.get());
  EXPECT_EQ(r.signal, kSignalNoData);
  EXPECT_EQ(r.data.NumRows(), 0);
  EXPECT_TRUE(r.infos.empty());
  EXPECT_EQ(stage->Name(), "RawNnetVadStream");
}

// The order and defaults are checked exactly: index 0, threshold 0.4, empty filename, each bound
// to its own field.
TEST(RawNnetVadStreamOptionsTest, RegistersNamesHelpAndDefaultsInOrder) {
  RawNnetVadStreamOptions o;
  test::RecordingOptions opts;
  o.Register("detectp.vadr2", &opts);
  const std::string p = "detectp.vadr2";
  const std::vector<test::Registration> expected = {
      {p, "non-voice-index",
       "Index of the non-voice label in neural network model output.", "int",
       "0", &o.non_voice_index},
      {p, "non-voice-threshold",
       "Frames with non-voice probability higher than the given threshold "
       "will be treated as a non-voice frame.",
       "float", "0.4", &o.non_voice_threshold},
      {p, "model-filename", "Filename of the neural network VAD model.",
       "string", "", &o.model_filename}};
  EXPECT_EQ(opts.registrations, expected);
}

TEST(RawNnetVadStreamOptionsTest, RegistersItsOptions) {
  RawNnetVadStreamOptions options;
  EXPECT_EQ(options.non_voice_index, 0);
  EXPECT_EQ(options.non_voice_threshold, 0.4f);
  EXPECT_EQ(options.model_filename, "");
  // Options registered under a prefix are set by prefixed command-line names.
  ParseOptions po("");
  options.Register("vadp.vadr2", &po);
  po.ReadConfigString(
      "--vadp.vadr2.non-voice-index=3 --vadp.vadr2.non-voice-threshold=0.25 "
      "--vadp.vadr2.model-filename=v.nnet");
  EXPECT_EQ(options.non_voice_index, 3);
  EXPECT_EQ(options.non_voice_threshold, 0.25f);
  EXPECT_EQ(options.model_filename, "v.nnet");
}

}  // namespace
}  // namespace korvale
