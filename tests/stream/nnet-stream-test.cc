/*
 * Checks NnetStream using a one-layer splice network written to a temporary file, so each output
 * row shows which input frames it joined. The fixture pushes numbered one-column frames through an
 * InterceptStream head and reads the stage once per push. The tests cover several behaviours: rows
 * held back for right context until a voice-end or stream-end signal, pad_context choosing whether
 * segment edges are padded or dropped, Reset discarding held frames, constructor errors, and
 * option registration.
 */
#include "stream/nnet-stream.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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

// One splicing layer over -2 .. 2 of one-column frames: every output row
// shows which frames it joined.
const char kSpliceNnet[] =
    "<Nnet> <NumComponents> 1 <Components> <SpliceComponent> <InputDim> 1 "
    "<Context> [ -2 -1 0 1 2 ] <ConstComponentDim> 0 </SpliceComponent> "
    "</Components> </Nnet> ";

// Files go under KORVALE_TEST_TMP when it is set and non-empty, otherwise under /tmp, and the
// process id goes into the name. For pid 4321 and name splice.nnet the path is
// /tmp/nnet-stream-4321-splice.nnet.
std::string TempFile(const std::string& name, const std::string& contents) {
  const char* dir = std::getenv("KORVALE_TEST_TMP");
  const std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
      "/nnet-stream-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

class NnetStreamTest : public ::testing::Test {
 protected:
  // Each test gets a fresh model file, which TearDown removes.
  void SetUp() override { path = TempFile("splice.nnet", kSpliceNnet); }
  void TearDown() override { std::remove(path.c_str()); }

  void Build(bool pad_context) {
    NnetStreamOptions options;
    options.model_filename = path;
    options.pad_context = pad_context;
    // Calling Build again replaces the stage, and the new stage is connected to the same head.
    stage = std::make_unique<NnetStream>(options);
    stage->Connect(&head);
  }

  // Pushes frames first .. first + count - 1 (each row holding its number)
  // with `signal`, then reads the stage once.
  ReadResult Push(int32_t first, int32_t count, int32_t signal) {
    Matrix rows(count, 1);
    std::vector<FrameInfo> infos;
    for (int32_t i = 0; i < count; ++i) {
      rows(i, 0) = static_cast<float>(first + i);
      // Flag 0x6 on every input record lets ExpectFrames check that records pass through
      // unchanged.
      infos.push_back({static_cast<uint32_t>(first + i), 0x6});
    }
    head.SetData(rows, infos, signal);
    return ReadOnce(stage.get());
  }

  // The rows must be those of frames `ids`, each joining frames f-2 .. f+2
  // clamped to the segment [lowest, highest], with its own record.
  static void ExpectFrames(const ReadResult& r,
                           const std::vector<uint32_t>& ids, int32_t lowest,
                           int32_t highest) {
    EXPECT_EQ(r.Ids(), ids);
    ASSERT_EQ(r.data.NumRows(), static_cast<int32_t>(ids.size()));
    for (size_t k = 0; k < ids.size(); ++k) {
      EXPECT_EQ(r.infos[k].flags, 0x6u);
      for (int32_t c = -2; c <= 2; ++c) {
        const int32_t f = static_cast<int32_t>(ids[k]);
        // Columns 0..4 hold frames f-2..f+2, and clamping to the segment stands for padding. For
        // example, frame 1 in segment [1, 7] yields 1 1 1 2 3.
        EXPECT_EQ(r.data(static_cast<int32_t>(k), c + 2),
                  std::min(highest, std::max(lowest, f + c)));
      }
    }
  }

  std::string path;
  InterceptStream head;
  std::unique_ptr<NnetStream> stage;
};

class NnetStreamFlushTest : public NnetStreamTest,
                            public ::testing::WithParamInterface<int32_t> {};

TEST_P(NnetStreamFlushTest, PaddedRowsLagByTheRightContextUntilAFlush) {
  const int32_t flush = GetParam();
  Build(true);
  ReadResult r = Push(1, 4, kSignalChunkEnd);
  EXPECT_EQ(r.signal, kSignalChunkEnd);
  // Of frames 1..4, only 1 and 2 have both right-context frames, so frames 3 and 4 wait for the
  // next push.
  ExpectFrames(r, {1, 2}, 1, 7);
  ExpectFrames(Push(5, 3, kSignalChunkEnd), {3, 4, 5}, 1, 7);
  // An empty push carrying the flush signal releases frames 6 and 7, padded on the right with
  // copies of frame 7.
  r = Push(8, 0, flush | kSignalChunkEnd);
  EXPECT_EQ(r.signal, flush | kSignalChunkEnd);
  ExpectFrames(r, {6, 7}, 1, 7);
  // A new segment, padded on both sides within one flushing read.
  ExpectFrames(Push(8, 3, flush), {8, 9, 10}, 8, 10);
}

INSTANTIATE_TEST_SUITE_P(Signals, NnetStreamFlushTest,
                         ::testing::Values(kSignalVoiceEnd, kSignalStreamEnd));

TEST_F(NnetStreamTest, UnpaddedSegmentsLoseTheirContextFrames) {
  Build(false);
  // Without padding, frames 1, 2, 6 and 7 of segment 1..7 lack full context and are dropped,
  // leaving frames 3..5.
  ExpectFrames(Push(1, 7, kSignalChunkEnd), {3, 4, 5}, 1, 7);
  ExpectFrames(Push(8, 0, kSignalVoiceEnd), {}, 1, 7);
  // In frames 11..16 only 13 and 14 have full context. The stream-end push of frame 17 then
  // releases 15, which now has 13..17, while 16 and 17 are dropped.
  ExpectFrames(Push(11, 6, kSignalChunkEnd), {13, 14}, 11, 16);
  ExpectFrames(Push(17, 1, kSignalStreamEnd), {15}, 11, 17);
}

TEST_F(NnetStreamTest, ResetDropsTheHeldFrames) {
  Build(true);
  ExpectFrames(Push(1, 4, kSignalChunkEnd), {1, 2}, 1, 4);
  EXPECT_TRUE(stage->Reset());
  // After Reset the held frames 3 and 4 are gone, and frame 10 starts a new padded segment as its
  // earliest frame.
  ExpectFrames(Push(10, 5, kSignalChunkEnd), {10, 11, 12}, 10, 14);
  ExpectFrames(Push(15, 0, kSignalStreamEnd), {13, 14}, 10, 14);
}

TEST_F(NnetStreamTest, EmptyUpstreamReadPassesTheSignalOn) {
  Build(true);
  const ReadResult r = ReadOnce(stage.get());
  // The head was never filled, so the stage passes on the no-data signal with both outputs
  // emptied.
  EXPECT_EQ(r.signal, kSignalNoData);
  EXPECT_EQ(r.data.NumRows(), 0);
  EXPECT_EQ(r.data.NumCols(), 0);
  EXPECT_TRUE(r.infos.empty());
  EXPECT_EQ(stage->Name(), "NnetStream");
}

TEST_F(NnetStreamTest, MissingModelNameIsAnError) {
  NnetStreamOptions options;
  EXPECT_THAT(ErrorLine([&] { NnetStream stream(options); }),
              ::testing::MatchesRegex(
                  "ERROR \\(NnetStream\\(\\):/nnet-stream\\.cc:[0-9]+\\) "
                  "NnetStream: please specify the neural network model\\."));
}

TEST_F(NnetStreamTest, MalformedNetworkIsNotBuilt) {
  const std::string bad = TempFile("bad.nnet", "<Nnet> <NumComponents> 0 ");
  NnetStreamOptions options;
  options.model_filename = bad;
  EXPECT_THAT(ErrorLine([&] { NnetStream stream(options); }),
              ::testing::HasSubstr("Nnet: the number of components is 0"));
  std::remove(bad.c_str());
}

TEST(NnetStreamOptionsTest, RegistersNamesHelpAndDefaultsInOrder) {
  NnetStreamOptions o;
  test::RecordingOptions opts;
  o.Register("detectp.feat", &opts);
  const std::string p = "detectp.feat";
  const std::vector<test::Registration> expected = {
      {p, "model-filename", "Filename of the neural network model.", "string",
       "", &o.model_filename},
      {p, "pad-context", "If true, pad left and right context when necessary.",
       "bool", "true", &o.pad_context}};
  EXPECT_EQ(opts.registrations, expected);
}

TEST(NnetStreamOptionsTest, RegistersItsOptions) {
  NnetStreamOptions options;
  EXPECT_EQ(options.model_filename, "");
  EXPECT_TRUE(options.pad_context);
  ParseOptions po("");
  // Register binds the fields to ParseOptions, so the config string's prefixed names write
  // straight into options.
  options.Register("detectp.feat", &po);
  po.ReadConfigString(
      "--detectp.feat.model-filename=a.nnet --detectp.feat.pad-context=false");
  EXPECT_EQ(options.model_filename, "a.nnet");
  EXPECT_FALSE(options.pad_context);
}

}  // namespace
}  // namespace korvale
