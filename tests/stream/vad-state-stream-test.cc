/*
 * Tests the stage that smooths raw per-frame voice bits with hysteresis, marks where voice
 * segments start and end, and, when asked, drops non-voice frames but keeps some left context. A
 * driver pushes decisions written as runs through an intercept. It then reads until a read carries
 * the chunk end, and each case compares every read's signal, frame ids, data and smoothed bits.
 * Other tests cover Reset, show that chunk length does not change the output, and check option
 * registration.
 */
#include "stream/vad-state-stream.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "stream/intercept-stream.h"
#include "stream/stream-test-util.h"

namespace korvale {
namespace {

using test::ExpandRuns;
using test::ReadOnce;
using test::ReadResult;

struct Chunk {
  const char* frames;  // raw decisions, as runs
  int32_t signal;
};

struct ExpectedRead {
  uint32_t first_id;  // ignored when count is 0
  int count;
  int32_t signal;
  const char* flags;  // smoothed bit 0 of the output, as runs
};

struct StateCase {
  const char* name;
  int32_t min_voice_frames;
  int32_t min_non_voice_frames;
  bool remove_non_voice;
  // Added to min_voice_frames to give the left context kept before a segment; a negative sum keeps
  // none.
  int32_t extra_frame_adjust;
  std::vector<Chunk> chunks;
  std::vector<ExpectedRead> reads;
};

void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

// Drives a state stage behind an intercept the way a pipeline does: push a
// chunk, then read until the result carries the chunk's end.
class VadStateStreamDriver {
 public:
  explicit VadStateStreamDriver(const VadStateStreamOptions& options)
      : stage(options) {
    stage.Connect(&intercept);
  }

  void Push(const std::string& frames, int32_t signal) {
    Matrix data;
    std::vector<FrameInfo> infos;
    // An empty run leaves the matrix at zero rows and columns rather than resizing to zero rows.
    if (!frames.empty()) data.Resize(static_cast<int32_t>(frames.size()), 2);
    for (size_t i = 0; i < frames.size(); ++i) {
      // Ids keep counting across pushes, so a case's frames are numbered 1, 2, ... over all its
      // chunks.
      const uint32_t id = next_id++;
      // Columns id and -id let CheckRead prove that each data row stays paired with its record.
      data(static_cast<int32_t>(i), 0) = static_cast<float>(id);
      data(static_cast<int32_t>(i), 1) = -static_cast<float>(id);
      infos.push_back({id, frames[i] == 'v' ? kFrameVoiceFlag : 0u});
    }
    intercept.SetData(data, infos, signal);
  }

  std::vector<ReadResult> ReadChunk() {
    std::vector<ReadResult> reads;
    // At most ten reads per chunk, so a stage that never reports the chunk end fails the case
    // instead of hanging.
    for (int guard = 0; guard < 10; ++guard) {
      reads.push_back(ReadOnce(&stage));
      if (reads.back().signal & kSignalChunkEnd) break;
    }
    return reads;
  }

  InterceptStream intercept;
  VadStateStream stage;
  uint32_t next_id = 1;
};

void CheckRead(const ReadResult& r, const ExpectedRead& e) {
  EXPECT_EQ(r.signal, e.signal);
  ASSERT_EQ(r.data.NumRows(), e.count);
  ASSERT_EQ(static_cast<int>(r.infos.size()), e.count);
  std::string flags;
  for (int i = 0; i < e.count; ++i) {
    EXPECT_EQ(r.infos[i].frame_id, e.first_id + i);
    // The data travels with its record.
    EXPECT_EQ(r.data(i, 0), static_cast<float>(r.infos[i].frame_id));
    EXPECT_EQ(r.data(i, 1), -static_cast<float>(r.infos[i].frame_id));
    flags += (r.infos[i].flags & 1) ? 'v' : 'n';
  }
  EXPECT_EQ(flags, ExpandRuns(e.flags));
}

class VadStateStreamTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(VadStateStreamTest, Trace) {
  const StateCase& c = GetParam();
  VadStateStreamOptions options;
  options.min_voice_frames = c.min_voice_frames;
  options.min_non_voice_frames = c.min_non_voice_frames;
  options.remove_non_voice = c.remove_non_voice;
  options.extra_frame_adjust = c.extra_frame_adjust;
  VadStateStreamDriver driver(options);
  std::vector<ReadResult> reads;
  for (const Chunk& chunk : c.chunks) {
    driver.Push(ExpandRuns(chunk.frames), chunk.signal);
    for (ReadResult& r : driver.ReadChunk()) reads.push_back(std::move(r));
  }
  ASSERT_EQ(reads.size(), c.reads.size());
  for (size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE("read " + std::to_string(i));
    CheckRead(reads[i], c.reads[i]);
  }
}

// A chunk end with no other bit, the signal most cases push.
constexpr int32_t kEnd = kSignalChunkEnd;

INSTANTIATE_TEST_SUITE_P(
    Traces, VadStateStreamTest,
    ::testing::Values(
        // The chunk end waits for the frames after the cut.
        StateCase{"VoiceStartsWithinChunk",
                  10,
                  100,
                  false,
                  20,
                  {{"n40 v60", kEnd}},
                  {{1, 50, 0x1, "n50"}, {51, 50, 0x25, "v50"}}},
        StateCase{"RemoveNonVoiceAddsLeftContext",
                  10,
                  100,
                  true,
                  20,
                  {{"n40 v60", kEnd}},
                  {{0, 0, 0x1, ""}, {21, 80, 0x25, "n30 v50"}}},
        StateCase{"VoiceEndsWithinChunk",
                  10,
                  100,
                  false,
                  20,
                  {{"n40 v60", kEnd}, {"v50 n150", kEnd}},
                  {{1, 50, 0x1, "n50"},
                   {51, 50, 0x25, "v50"},
                   {101, 150, 0x9, "v150"},
                   {251, 50, 0x21, "n50"}}},
        StateCase{"EmptyReadAddsNormal",
                  10,
                  100,
                  false,
                  20,
                  {{"", kEnd}, {"", kEnd | kSignalStreamEnd}},
                  {{0, 0, 0x21, ""}, {0, 0, 0x31, ""}}},
        StateCase{"StartAndEndInOneBatch",
                  2,
                  2,
                  false,
                  20,
                  {{"n3 v6 n6", kEnd}},
                  {{1, 5, 0x1, "n5"}, {6, 6, 0xd, "v6"}, {12, 4, 0x21, "n4"}}},
        StateCase{"ZeroMinimumVoiceFrames",
                  0,
                  100,
                  false,
                  20,
                  {{"n2 v3", kEnd}},
                  {{1, 2, 0x1, "n2"}, {3, 3, 0x25, "v3"}}},
        // An upstream voice end closes an open segment and resets the
        // hysteresis for the frames that follow.
        StateCase{"UpstreamVoiceEndClosesSegment",
                  10,
                  100,
                  false,
                  20,
                  {{"v20", kEnd}, {"v5", kEnd | kSignalVoiceEnd}, {"v5", kEnd}},
                  {{1, 10, 0x1, "n10"},
                   {11, 10, 0x25, "v10"},
                   {21, 5, 0x29, "v5"},
                   {26, 5, 0x21, "n5"}}},
        StateCase{"UpstreamVoiceEndOutsideSegmentIsDropped",
                  10,
                  100,
                  false,
                  20,
                  {{"n5", kEnd | kSignalVoiceEnd}},
                  {{1, 5, 0x21, "n5"}}},
        StateCase{"UpstreamVoiceStartIsDropped",
                  10,
                  100,
                  false,
                  20,
                  {{"n5", kEnd | kSignalVoiceStart}},
                  {{1, 5, 0x21, "n5"}}},
        // A stream end does not close the segment; the next stream's first
        // frames, non-voice under the fresh hysteresis, end it.
        StateCase{
            "StreamEndKeepsSegmentOpen",
            10,
            100,
            false,
            20,
            {{"v20", kEnd}, {"v5", kEnd | kSignalStreamEnd}, {"v5", kEnd}},
            {{1, 10, 0x1, "n10"},
             {11, 10, 0x25, "v10"},
             {21, 5, 0x31, "v5"},
             {0, 0, 0x9, ""},
             {26, 5, 0x21, "n5"}}},
        // Left context of 3 frames (extra 1 + minimum 2).
        StateCase{"LeftContextKeepsLatestFrames",
                  2,
                  2,
                  true,
                  1,
                  {{"n2", kEnd}, {"n2", kEnd}, {"v4", kEnd}},
                  {{0, 0, 0x21, ""},
                   {0, 0, 0x21, ""},
                   {0, 0, 0x1, ""},
                   {4, 5, 0x25, "n3 v2"}}},
        StateCase{"UpstreamVoiceEndEmptiesLeftContext",
                  2,
                  2,
                  true,
                  1,
                  {{"n2", kEnd}, {"n1", kEnd | kSignalVoiceEnd}, {"v3", kEnd}},
                  {{0, 0, 0x21, ""},
                   {0, 0, 0x21, ""},
                   {0, 0, 0x1, ""},
                   {4, 3, 0x25, "n2 v1"}}},
        StateCase{"RemoveNonVoiceWithStartAndEnd",
                  2,
                  2,
                  true,
                  1,
                  {{"n3 v6 n6", kEnd}},
                  {{0, 0, 0x1, ""}, {3, 9, 0xd, "n3 v6"}, {0, 0, 0x21, ""}}},
        StateCase{"NegativeLeftContextIsEmpty",
                  2,
                  2,
                  true,
                  -5,
                  {{"n3 v6 n6", kEnd}},
                  {{0, 0, 0x1, ""}, {6, 6, 0xd, "v6"}, {0, 0, 0x21, ""}}}),
    [](const ::testing::TestParamInfo<StateCase>& info) {
      // Case names become test names, so each must be unique and a valid identifier.
      return std::string(info.param.name);
    });

TEST(VadStateStreamResetTest, ResetDiscardsPendingFramesAndDeferredSignal) {
  VadStateStreamDriver driver{VadStateStreamOptions()};
  driver.Push(ExpandRuns("n40 v60"), kEnd);
  // The first read stops before the cut and has no chunk end, leaving frames 51..100 held back
  // when Reset runs.
  CheckRead(ReadOnce(&driver.stage), {1, 50, 0x1, "n50"});
  EXPECT_TRUE(driver.stage.Reset());
  // The next read reads upstream again; the frames 51..100 are gone and the
  // segment state is back at non-voice.
  driver.Push(ExpandRuns("v5"), kEnd);
  // Five voice frames are fewer than the ten needed, so the state is back at non-voice; ids go on
  // from 101 because the driver's counter is not reset.
  CheckRead(ReadOnce(&driver.stage), {101, 5, 0x21, "n5"});
}

TEST(VadStateStreamResetTest, ResetClosesSegmentSilently) {
  VadStateStreamDriver driver{VadStateStreamOptions()};
  driver.Push(ExpandRuns("v20"), kEnd);
  driver.ReadChunk();
  EXPECT_TRUE(driver.stage.Reset());
  driver.Push(ExpandRuns("n5"), kEnd);
  // The read after Reset carries no voice end though the segment from frame 11 was open.
  CheckRead(ReadOnce(&driver.stage), {21, 5, 0x21, "n5"});
}

// Everything one run of decisions makes, read chunk by chunk: the records
// of the output rows in order and where voice segments start and end,
// counted in output rows.
struct StageTrace {
  std::vector<FrameInfo> rows;
  // Each event is 's' or 'e' with the count of rows output so far; a start is recorded before the
  // read's rows, an end after them.
  std::vector<std::pair<char, size_t>> events;
};

StageTrace RunInChunks(const VadStateStreamOptions& options,
                       const std::string& decisions, size_t chunk) {
  VadStateStreamDriver driver(options);
  StageTrace trace;
  for (size_t begin = 0; begin < decisions.size(); begin += chunk) {
    driver.Push(decisions.substr(begin, chunk), kSignalChunkEnd);
    // Reads continue until the chunk end shows, without a limit on their number.
    for (int32_t signal = 0; !(signal & kSignalChunkEnd);) {
      const ReadResult r = ReadOnce(&driver.stage);
      signal = r.signal;
      if (signal & kSignalVoiceStart) trace.events.push_back({'s', trace.rows.size()});
      for (int32_t i = 0; i < r.data.NumRows(); ++i) {
        // The data travels with its record.
        EXPECT_EQ(r.data(i, 0), static_cast<float>(r.infos[i].frame_id));
        trace.rows.push_back(r.infos[i]);
      }
      if (signal & kSignalVoiceEnd) trace.events.push_back({'e', trace.rows.size()});
    }
  }
  return trace;
}

// A long run of decisions with many segments, handed over whole and in
// chunks of 1, 7 and 160 frames: the stage hands out the same rows with the
// same smoothed flags and the same segment bounds, in both output modes.
TEST(VadStateStreamChunkTest, OutputDoesNotDependOnChunkLength) {
  std::string decisions;
  uint32_t state = 7;
  while (decisions.size() < 6000) {
    // A linear congruential generator with a fixed seed gives the same runs every time: the top
    // bit picks the kind and the run lasts 5 to 154 frames.
    state = state * 1664525u + 1013904223u;
    const char kind = (state >> 31) ? 'v' : 'n';
    decisions.append(5 + (state >> 8) % 150, kind);
  }
  for (const bool remove_non_voice : {false, true}) {
    VadStateStreamOptions options;
    options.min_voice_frames = 10;
    options.min_non_voice_frames = 30;
    options.remove_non_voice = remove_non_voice;
    const StageTrace whole = RunInChunks(options, decisions, decisions.size());
    ASSERT_GT(whole.events.size(), 20u) << "few segments to cut";
    if (!remove_non_voice) {
      // Without removal every frame comes out exactly once, in id order.
      ASSERT_EQ(whole.rows.size(), decisions.size());
      for (size_t i = 0; i < whole.rows.size(); ++i) {
        ASSERT_EQ(whole.rows[i].frame_id, i + 1);
      }
    }
    // Chunk length 1 and 7 cut through nearly every run, and 160 cuts through some; rows, flags
    // and segment events must all equal the one-chunk run.
    for (const size_t chunk : {1, 7, 160}) {
      const StageTrace parts = RunInChunks(options, decisions, chunk);
      ASSERT_EQ(parts.rows.size(), whole.rows.size()) << chunk;
      for (size_t i = 0; i < whole.rows.size(); ++i) {
        ASSERT_EQ(parts.rows[i].frame_id, whole.rows[i].frame_id) << chunk;
        ASSERT_EQ(parts.rows[i].flags, whole.rows[i].flags) << chunk;
      }
      EXPECT_EQ(parts.events, whole.events) << chunk;
    }
  }
}

TEST(VadStateStreamOptionsTest, RegistersNamesDefaultsAndHelp) {
  VadStateStreamOptions o;
  test::RecordingOptions opts;
  o.Register("detectp.vads2", &opts);
  const std::string p = "detectp.vads2";
  // The order and defaults are checked exactly: 100, 10, false and 20, each bound to its own
  // field.
  const std::vector<test::Registration> expected = {
      {p, "min-non-voice-frames",
       "Minimal number of non-voice frames to be accumulated before jumping "
       "into a non-voice state.",
       "int", "100", &o.min_non_voice_frames},
      {p, "min-voice-frames",
       "Minimal number of voice frames to be accumulated before jumping into "
       "a voice state.",
       "int", "10", &o.min_voice_frames},
      {p, "remove-non-voice", "If true, remove non-voice frames.", "bool",
       "false", &o.remove_non_voice},
      {p, "extra-frame-adjust",
       "Adjustment to the number of extra frames to the left of a voiced "
       "segment.",
       "int", "20", &o.extra_frame_adjust}};
  EXPECT_EQ(opts.registrations, expected);
}

}  // namespace
}  // namespace korvale
