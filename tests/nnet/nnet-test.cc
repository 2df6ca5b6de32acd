/*
 * Tests the streaming Nnet: Compute holds back frames until their context arrives, FlushOutput
 * ends a segment, and ResetComputation drops a segment without output, with or without the first
 * and last frames repeated as padding. Small helpers read and write networks through string
 * streams, and NumberedFrames makes frames whose values are their own numbers, so
 * ExpectSplicedRows can see which frames each spliced row joined. Randomly generated networks fed
 * in random chunks are checked against one offline GeneratedNnet::Forward pass. Further cases
 * cover exact binary and text round trips, copying in the middle of a segment, and the exact ERROR
 * line for malformed networks and badly shaped input.
 */
#include "nnet/nnet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "nnet/nnet-test-util.h"
#include "tools/nnet-generator.h"
#include "utils/korvale-io.h"

namespace korvale {
namespace {

using test::FirstErrorLine;
using test::TempPath;

// pad_context goes to the constructor, so it is fixed before Read; the same flag decides whether
// segment ends are padded.
std::unique_ptr<Nnet> ReadNnet(const std::string& bytes, bool binary,
                               bool pad_context) {
  auto nnet = std::make_unique<Nnet>(pad_context);
  std::istringstream is(bytes);
  nnet->Read(binary, &is);
  return nnet;
}

std::string WriteNnet(const Nnet& nnet, bool binary) {
  std::ostringstream os;
  // Seven digits match the generator's text at precision 7 and files written through Output, so
  // TextFormAtSevenDigits can compare text byte for byte.
  os.precision(7);
  nnet.Write(binary, &os);
  return os.str();
}

// plain_tokens and precision are passed straight to GeneratedNnet::Write; the precision only
// matters for the text form.
std::string WriteGenerated(const GeneratedNnet& g, bool binary,
                           bool plain_tokens, int precision) {
  std::ostringstream os;
  os.precision(precision);
  g.Write(binary, &os, plain_tokens);
  return os.str();
}

// Frames numbered first .. first + count - 1, each a row holding its own
// number (so that spliced rows show which frames they joined), each record
// carrying the number and some flag bits.
struct Frames {
  Matrix rows;
  std::vector<FrameInfo> infos;
};

// For example, NumberedFrames(4, 2) gives rows 4 and 5 with records {4, 0} and {5, 1}, because the
// flags are the number modulo 4.
Frames NumberedFrames(int32_t first, int32_t count) {
  Frames f;
  f.rows.Resize(count, 1);
  for (int32_t i = 0; i < count; ++i) {
    f.rows(i, 0) = static_cast<float>(first + i);
    f.infos.push_back({static_cast<uint32_t>(first + i),
                       static_cast<uint32_t>((first + i) % 4)});
  }
  return f;
}

// One splice layer of input width 1 over five offsets, so each output row has 5 columns and the
// left and right context are both 2.
const char kSpliceOnly[] =
    "<Nnet> <NumComponents> 1 <Components> <SpliceComponent> <InputDim> 1 "
    "<Context> [ -2 -1 0 1 2 ] <ConstComponentDim> 0 </SpliceComponent> "
    "</Components> </Nnet> ";

struct StepResult {
  Matrix out;
  std::vector<FrameInfo> infos;
};

// Both calls replace r.out and r.infos, so a StepResult holds only what that one call emitted.
StepResult Step(Nnet* nnet, const Frames& f, bool flush) {
  StepResult r;
  if (flush) {
    nnet->FlushOutput(f.rows, f.infos, &r.out, &r.infos);
  } else {
    nnet->Compute(f.rows, f.infos, &r.out, &r.infos);
  }
  return r;
}

// Each row must be the splice of frames f-2 .. f+2 of its own frame f,
// frames outside [lowest, highest] replaced by the nearest end (padding).
void ExpectSplicedRows(const StepResult& r, std::vector<uint32_t> ids,
                       int32_t lowest, int32_t highest) {
  // ASSERT stops the check if the counts differ, so the loop below never indexes past the output.
  ASSERT_EQ(r.out.NumRows(), static_cast<int32_t>(ids.size()));
  ASSERT_EQ(r.infos.size(), ids.size());
  for (size_t k = 0; k < ids.size(); ++k) {
    const int32_t f = static_cast<int32_t>(ids[k]);
    EXPECT_EQ(r.infos[k].frame_id, ids[k]);
    EXPECT_EQ(r.infos[k].flags, ids[k] % 4);
    for (int32_t c = -2; c <= 2; ++c) {
      // Clamping plays the part of padding: for frame 1 at offset -2, max(1, -1) gives 1, and for
      // frame 12 at offset 2 with highest 13, min(13, 14) gives 13.
      const int32_t source = std::min(highest, std::max(lowest, f + c));
      EXPECT_EQ(r.out(static_cast<int32_t>(k), c + 2), source)
          << "row of frame " << f << ", offset " << c;
    }
  }
}

// ---------------------------------------------------------------------------
// One splicing layer over -2 .. 2 (left and right context 2).

TEST(NnetSpliceTimingTest, WithPadding) {
  // With padding, a row is emitted once its 2 right-context frames have arrived, so the delay is 2
  // frames.
  std::unique_ptr<Nnet> nnet = ReadNnet(kSpliceOnly, false, true);
  EXPECT_EQ(nnet->LeftContext(), 2);
  EXPECT_EQ(nnet->RightContext(), 2);
  // Ten frames 1..10 give rows 1..8; frames 9 and 10 wait for two following frames.
  ExpectSplicedRows(Step(nnet.get(), NumberedFrames(1, 10), false),
                    {1, 2, 3, 4, 5, 6, 7, 8}, 1, 13);
  // With 13 frames seen, 13 - 2 = 11, so rows 9..11 follow.
  ExpectSplicedRows(Step(nnet.get(), NumberedFrames(11, 3), false),
                    {9, 10, 11}, 1, 13);
  // An empty flush emits the held rows 12 and 13, both padded on the right with frame 13.
  ExpectSplicedRows(Step(nnet.get(), NumberedFrames(14, 0), true), {12, 13},
                    1, 13);
  // The next segment is padded on the left again.
  ExpectSplicedRows(Step(nnet.get(), NumberedFrames(20, 4), false), {20, 21},
                    20, 23);
}

TEST(NnetSpliceTimingTest, ShortSegmentWithPadding) {
  // Two frames give 2 - 2 = 0 rows, and the flush then pads frames 1 and 2 from both ends, so
  // every source stays within 1..2.
  std::unique_ptr<Nnet> nnet = ReadNnet(kSpliceOnly, false, true);
  ExpectSplicedRows(Step(nnet.get(), NumberedFrames(1, 2), false), {}, 1, 2);
  ExpectSplicedRows(Step(nnet.get(), NumberedFrames(3, 0), true), {1, 2}, 1,
                    2);
}

TEST(NnetSpliceTimingTest, WithoutPadding) {
  // Without padding the delay is left plus right, 4 frames: 10 frames give 6 rows, starting at
  // frame 3, the first with two real frames before it.
  std::unique_ptr<Nnet> nnet = ReadNnet(kSpliceOnly, false, false);
  ExpectSplicedRows(Step(nnet.get(), NumberedFrames(1, 10), false),
                    {3, 4, 5, 6, 7, 8}, 1, 13);
  ExpectSplicedRows(Step(nnet.get(), NumberedFrames(11, 3), false),
                    {9, 10, 11}, 1, 13);
  // Frames 12 and 13 never get a full right context, so without padding the flush emits nothing.
  ExpectSplicedRows(Step(nnet.get(), NumberedFrames(14, 0), true), {}, 1, 13);
  // A flush that brings frames returns just what computing them gives.
  ExpectSplicedRows(Step(nnet.get(), NumberedFrames(1, 10), true),
                    {3, 4, 5, 6, 7, 8}, 1, 10);
}

TEST(NnetSpliceTimingTest, ResetStartsANewSegmentWithoutOutput) {
  // Frames 1..5 are emitted here and 6 and 7 are held; the reset drops them, and the next segment
  // is padded from frame 30.
  std::unique_ptr<Nnet> nnet = ReadNnet(kSpliceOnly, false, true);
  Step(nnet.get(), NumberedFrames(1, 7), false);
  nnet->ResetComputation();
  ExpectSplicedRows(Step(nnet.get(), NumberedFrames(30, 5), false),
                    {30, 31, 32}, 30, 34);
  ExpectSplicedRows(Step(nnet.get(), NumberedFrames(35, 0), true), {33, 34},
                    30, 34);
}

TEST(NnetComputeTest, EmptyInputChangesNothing) {
  std::unique_ptr<Nnet> nnet = ReadNnet(kSpliceOnly, false, true);
  // Two frames are held and give no rows.
  Step(nnet.get(), NumberedFrames(1, 2), false);
  // An empty Compute returns a 0 by 0 matrix and no records, and the held frames stay: frames 3
  // and 4 then release rows 1 and 2.
  StepResult empty = Step(nnet.get(), NumberedFrames(3, 0), false);
  EXPECT_EQ(empty.out.NumRows(), 0);
  EXPECT_EQ(empty.out.NumCols(), 0);
  EXPECT_TRUE(empty.infos.empty());
  ExpectSplicedRows(Step(nnet.get(), NumberedFrames(3, 2), false), {1, 2}, 1,
                    4);
}

TEST(NnetComputeTest, WithoutSplicingEveryChunkComesOutAtOnce) {
  // The second argument is the input width, which is why the input matrix below has 3 columns.
  NnetGenerator g(5, 3);
  g.Affine(4).RectifiedLinear().Affine(2);
  std::unique_ptr<Nnet> nnet =
      ReadNnet(WriteGenerated(g.Result(), true, false, 6), true, true);
  // Without splice layers both contexts are 0, so nothing is held back.
  EXPECT_EQ(nnet->LeftContext(), 0);
  EXPECT_EQ(nnet->RightContext(), 0);
  Frames f = NumberedFrames(1, 5);
  Matrix three(5, 3);
  for (int32_t r = 0; r < 5; ++r) three(r, 1) = static_cast<float>(r);
  StepResult r;
  nnet->Compute(three, f.infos, &r.out, &r.infos);
  EXPECT_EQ(r.out.NumRows(), 5);
  EXPECT_EQ(r.out.NumCols(), 2);
  ASSERT_EQ(r.infos.size(), 5u);
  EXPECT_EQ(r.infos[4].frame_id, 5u);
  // r.out held 5 rows before this call, so 0 rows afterwards shows that FlushOutput replaces the
  // output instead of appending to it.
  nnet->FlushOutput(Matrix(), {}, &r.out, &r.infos);
  EXPECT_EQ(r.out.NumRows(), 0);
  EXPECT_TRUE(r.infos.empty());
}

// ---------------------------------------------------------------------------
// Streaming equals one offline pass over the (padded) whole input.

struct StreamingCase {
  uint32_t seed;
  bool pad_context;
};

void PrintTo(const StreamingCase& c, std::ostream* os) {
  *os << "seed " << c.seed << (c.pad_context ? " padded" : " unpadded");
}

class NnetStreamingTest : public ::testing::TestWithParam<StreamingCase> {};

TEST_P(NnetStreamingTest, MatchesTheOfflinePass) {
  const StreamingCase& c = GetParam();
  // The seed and padding flag give each case its own stream; seed 3 padded, for example, starts
  // from 3 * 7919 + 1 = 23758.
  std::mt19937 rng(c.seed * 7919u + (c.pad_context ? 1u : 0u));
  auto uniform_int = [&rng](int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(rng);
  };
  const int32_t input_dim = uniform_int(2, 5);
  const GeneratedNnet g = RandomNnetAllKinds(c.seed, input_dim);
  // Half of the networks are read from binary, half from exact text.
  const bool binary = c.seed % 2 == 0;
  std::unique_ptr<Nnet> nnet =
      ReadNnet(WriteGenerated(g, binary, false, 9), binary, c.pad_context);
  const int32_t left = g.LeftContext(), right = g.RightContext();
  ASSERT_EQ(nnet->LeftContext(), left);
  ASSERT_EQ(nnet->RightContext(), right);
  ASSERT_EQ(nnet->InputDim(), input_dim);
  ASSERT_EQ(nnet->OutputDim(), g.OutputDim());

  // The second segment runs on the same network after the first ended in a flush, so it also
  // checks that a flush leaves no state from the earlier segment.
  for (int32_t segment = 0; segment < 2; ++segment) {
    const int32_t num_frames = uniform_int(1, 60);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    Matrix frames(num_frames, input_dim);
    std::vector<FrameInfo> infos(num_frames);
    // The same frames as doubles feed the reference GeneratedNnet::Forward pass.
    DoubleRows frame_rows(num_frames);
    for (int32_t i = 0; i < num_frames; ++i) {
      for (int32_t d = 0; d < input_dim; ++d) {
        frames(i, d) = gauss(rng);
        frame_rows[i].push_back(frames(i, d));
      }
      // Ids are 1..n in segment 0 and 1001.. in segment 1, so a row carried over from the first
      // segment would show up by its id.
      infos[i] = {static_cast<uint32_t>(1000 * segment + i + 1),
                  static_cast<uint32_t>(uniform_int(0, 7))};
    }

    Matrix output;
    std::vector<FrameInfo> output_infos;
    int32_t seen = 0;
    // Checks that rows and records agree, then concatenates. Empty results return before the width
    // check because an empty result can be 0 by 0.
    auto append = [&](const Matrix& out, const std::vector<FrameInfo>& recs) {
      ASSERT_EQ(static_cast<size_t>(out.NumRows()), recs.size());
      if (out.NumRows() == 0) return;
      ASSERT_EQ(out.NumCols(), g.OutputDim());
      const int32_t old = output.NumRows();
      output.Resize(old + out.NumRows(), out.NumCols(), kResizeKeepData);
      output.RowRange(old, out.NumRows()).CopyFromMat(out);
      output_infos.insert(output_infos.end(), recs.begin(), recs.end());
    };
    // Chunks of 1 .. 17 frames, now and then an empty one; the last chunk
    // goes to FlushOutput, or an empty flush follows it.
    const bool flush_with_frames = uniform_int(0, 1) == 1;
    while (seen < num_frames) {
      // About one chunk in eight is empty; the others are 1 to 17 frames, cut down to what
      // remains.
      const int32_t size = uniform_int(0, 7) == 0
                               ? 0
                               : std::min(uniform_int(1, 17), num_frames - seen);
      const SubMatrix chunk = frames.RowRange(seen, size);
      const std::vector<FrameInfo> chunk_infos(infos.begin() + seen,
                                               infos.begin() + seen + size);
      Matrix out;
      std::vector<FrameInfo> out_infos;
      // When flush_with_frames is set, the final chunk goes to FlushOutput, which must emit
      // everything left. A zero-size chunk can't reach this branch while frames remain.
      if (seen + size == num_frames && flush_with_frames) {
        nnet->FlushOutput(chunk, chunk_infos, &out, &out_infos);
        seen += size;
        append(out, out_infos);
        break;
      }
      nnet->Compute(chunk, chunk_infos, &out, &out_infos);
      seen += size;
      append(out, out_infos);
      // Rows appear exactly when their right context has arrived.
      const int32_t delay = c.pad_context ? right : left + right;
      ASSERT_EQ(output.NumRows(), std::max(0, seen - delay))
          << "after " << seen << " frames";
      // After the last Compute, an empty flush collects the rows still held back.
      if (seen == num_frames) {
        Matrix rest;
        std::vector<FrameInfo> rest_infos;
        nnet->FlushOutput(Matrix(), {}, &rest, &rest_infos);
        append(rest, rest_infos);
      }
    }

    DoubleRows padded;
    if (c.pad_context) {
      // The reference input repeats the first frame left times and the last frame right times,
      // matching how padding clamps to the segment ends.
      padded.assign(left, frame_rows.front());
    }
    padded.insert(padded.end(), frame_rows.begin(), frame_rows.end());
    if (c.pad_context) {
      padded.insert(padded.end(), right, frame_rows.back());
    }
    const DoubleRows expected = g.Forward(padded);
    // Without padding the first output belongs to input frame left, the first one with a full left
    // context.
    const int32_t first_frame = c.pad_context ? 0 : left;
    ASSERT_EQ(output.NumRows(), static_cast<int32_t>(expected.size()));
    // Unpadded segments shorter than left + right give no rows, hence the max with 0.
    ASSERT_EQ(output.NumRows(),
              c.pad_context ? num_frames
                            : std::max(0, num_frames - left - right));
    for (int32_t r = 0; r < output.NumRows(); ++r) {
      EXPECT_EQ(output_infos[r].frame_id, infos[first_frame + r].frame_id);
      EXPECT_EQ(output_infos[r].flags, infos[first_frame + r].flags);
      for (int32_t k = 0; k < output.NumCols(); ++k) {
        // The tolerance grows with the size of the value: an expected 50 allows 0.01, while
        // anything up to 1 allows 2e-4.
        EXPECT_NEAR(output(r, k), expected[r][k],
                    2e-4 * std::max(1.0, std::fabs(expected[r][k])))
            << "segment " << segment << " row " << r << " column " << k;
      }
    }
  }
}

// 24 cases: seeds 1..12, each padded and unpadded.
std::vector<StreamingCase> StreamingCases() {
  std::vector<StreamingCase> cases;
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    cases.push_back({seed, true});
    cases.push_back({seed, false});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(RandomNetworks, NnetStreamingTest,
                         ::testing::ValuesIn(StreamingCases()));

// ---------------------------------------------------------------------------
// Reading, writing, copying.

class NnetRoundTripTest : public ::testing::Test {
 protected:
  // One fixed random network of input width 4, shared by the round-trip tests.
  void SetUp() override { g = RandomNnetAllKinds(42, 4); }

  // Streams `nnet` over a fixed input and returns everything it emitted.
  static Matrix Run(Nnet* nnet) {
    Matrix in(9, 4);
    for (int32_t r = 0; r < 9; ++r) {
      for (int32_t k = 0; k < 4; ++k) in(r, k) = std::sin(r * 4.0f + k);
    }
    std::vector<FrameInfo> infos(9);
    Matrix out;
    std::vector<FrameInfo> out_infos;
    nnet->FlushOutput(in, infos, &out, &out_infos);
    return out;
  }

  GeneratedNnet g;
};

TEST_F(NnetRoundTripTest, BinaryFormKeepsEveryByte) {
  const std::string bytes = WriteGenerated(g, true, false, 6);
  std::unique_ptr<Nnet> nnet = ReadNnet(bytes, true, true);
  // RandomNnetAllKinds(42, 4) is expected to give 9 components.
  EXPECT_EQ(nnet->NumComponents(), 9);
  const std::string written = WriteNnet(*nnet, true);
  // Writing back must reproduce the generator's bytes exactly.
  EXPECT_EQ(written, bytes);
  std::unique_ptr<Nnet> again = ReadNnet(written, true, true);
  // A tolerance of 0 requires identical outputs from the original and the re-read network.
  EXPECT_TRUE(IsEqual(0.0f, Run(nnet.get()), Run(again.get())));
}

TEST_F(NnetRoundTripTest, BinaryFileWithPlainTokensReads) {
  const std::string path = TempPath("plain-tokens.nnet");
  // Written with plain tokens; the net read below comes from bytes written with plain_tokens
  // false.
  g.WriteFile(path, true, true);
  auto plain = std::make_unique<Nnet>(true);
  {
    Input ki(path);
    // Input must detect the binary form from the file itself.
    ASSERT_TRUE(ki.binary);
    plain->Read(ki.binary, ki.Stream());
  }
  std::remove(path.c_str());
  std::unique_ptr<Nnet> scrambled =
      ReadNnet(WriteGenerated(g, true, false, 6), true, true);
  // Both token forms must read to the same network, which writes the same bytes and computes the
  // same rows.
  EXPECT_EQ(WriteNnet(*plain, true), WriteNnet(*scrambled, true));
  EXPECT_TRUE(IsEqual(0.0f, Run(plain.get()), Run(scrambled.get())));
}

TEST_F(NnetRoundTripTest, TextFormAtSevenDigits) {
  const std::string text = WriteGenerated(g, false, false, 7);
  std::unique_ptr<Nnet> nnet = ReadNnet(text, false, true);
  // At seven digits the text written back equals the generator's text.
  EXPECT_EQ(WriteNnet(*nnet, false), text);
  // Through a file written by Output, which also uses seven digits.
  const std::string path = TempPath("text.nnet");
  {
    Output ko(path, false);
    nnet->Write(false, ko.Stream());
  }
  auto from_file = std::make_unique<Nnet>(true);
  {
    Input ki(path);
    // The file written by Output in text form must be detected as text.
    ASSERT_FALSE(ki.binary);
    from_file->Read(ki.binary, ki.Stream());
  }
  std::remove(path.c_str());
  EXPECT_EQ(WriteNnet(*from_file, false), text);
  EXPECT_TRUE(IsEqual(0.0f, Run(nnet.get()), Run(from_file.get())));
}

TEST_F(NnetRoundTripTest, CopyContinuesTheSameSegment) {
  std::unique_ptr<Nnet> nnet =
      ReadNnet(WriteGenerated(g, true, false, 6), true, true);
  Frames warm;
  warm.rows.Resize(3, 4);
  warm.rows.Set(0.5f);
  warm.infos.assign(3, FrameInfo{7, 1});
  // Three frames of 0.5 are held back, so the copy is taken in the middle of a segment.
  Step(nnet.get(), warm, false);
  // The copy must carry the held frames as well as the layers, since its output below must match
  // the original's.
  Nnet copy(*nnet);
  EXPECT_EQ(copy.NumComponents(), nnet->NumComponents());
  EXPECT_EQ(WriteNnet(copy, true), WriteNnet(*nnet, true));
  Frames more;
  more.rows.Resize(6, 4);
  for (int32_t r = 0; r < 6; ++r) more.rows(r, r % 4) = 1.0f + r;
  for (int32_t r = 0; r < 6; ++r) more.infos.push_back({uint32_t(10 + r), 0});
  // First a Compute, then a FlushOutput with six more frames, each sent to both networks, so the
  // whole rest of the segment is compared.
  for (const bool flush : {false, true}) {
    const StepResult a = Step(nnet.get(), more, flush);
    const StepResult b = Step(&copy, more, flush);
    EXPECT_TRUE(IsEqual(0.0f, a.out, b.out));
    ASSERT_EQ(a.infos.size(), b.infos.size());
    for (size_t i = 0; i < a.infos.size(); ++i) {
      EXPECT_EQ(a.infos[i].frame_id, b.infos[i].frame_id);
    }
  }
}

// ---------------------------------------------------------------------------
// A network file is outside input.

struct MalformedNnetCase {
  const char* name;
  const char* text;
  const char* message;  // the text after the head of the ERROR line
};

void PrintTo(const MalformedNnetCase& c, std::ostream* os) { *os << c.name; }

// #dim turns the width into text. For example, KV_SPLICE(2, "-1 0 1") gives a splice of width 2
// over three offsets, so its output width is 6.
#define KV_SPLICE(dim, context)                                          \
  "<SpliceComponent> <InputDim> " #dim " <Context> [ " context " ] "     \
  "<ConstComponentDim> 0 </SpliceComponent> "

// The context across layers adds up: ContextTooLarge has right contexts 3000 + 1097 = 4097, one
// over 4096. The splice holds left + right frames, so -4096 .. 1 holds 4097 frames of width 4096,
// which is 16781312 values, above 4096 * 4096 = 16777216.
const MalformedNnetCase kMalformedNnets[] = {
    {"NoComponents",
     "<Nnet> <NumComponents> 0 <Components> </Components> </Nnet> ",
     "Nnet: the number of components is 0, it must be at least 1."},
    {"NegativeComponentCount",
     "<Nnet> <NumComponents> -2 <Components> </Components> </Nnet> ",
     "Nnet: the number of components is -2, it must be at least 1."},
    {"DimensionsDoNotChain",
     "<Nnet> <NumComponents> 2 <Components> " KV_SPLICE(2, "-1 0 1")
     "<RectifiedLinearComponent> <Dim> 5 </RectifiedLinearComponent> "
     "</Components> </Nnet> ",
     "Nnet: component 1 (RectifiedLinearComponent) has input dimension 5 but "
     "component 0 (SpliceComponent) has output dimension 6."},
    {"NegativeRightContext",
     "<Nnet> <NumComponents> 1 <Components> " KV_SPLICE(1, "-2 -1")
     "</Components> </Nnet> ",
     "Nnet: the components give a left context of 2 and a right context of "
     "-1; each must be between 0 and 4096."},
    {"NegativeLeftContext",
     "<Nnet> <NumComponents> 1 <Components> " KV_SPLICE(1, "1 2")
     "</Components> </Nnet> ",
     "Nnet: the components give a left context of -1 and a right context of "
     "2; each must be between 0 and 4096."},
    {"ContextTooLarge",
     "<Nnet> <NumComponents> 2 <Components> " KV_SPLICE(1, "-1 3000")
     KV_SPLICE(2, "0 1097") "</Components> </Nnet> ",
     "Nnet: the components give a left context of 1 and a right context of "
     "4097; each must be between 0 and 4096."},
    {"WideLayerBehindLargeContext",
     "<Nnet> <NumComponents> 2 <Components> "
     "<SoftmaxComponent> <Dim> 4096 </SoftmaxComponent> "
     KV_SPLICE(4096, "-4096 1") "</Components> </Nnet> ",
     "Nnet: component 1 (SpliceComponent) would hold 4097 frames of context "
     "4096 wide, 16781312 values, more than the limit of 16777216."},
};

#undef KV_SPLICE

class MalformedNnetTest : public ::testing::TestWithParam<MalformedNnetCase> {
};

TEST_P(MalformedNnetTest, IsAClearError) {
  const MalformedNnetCase& c = GetParam();
  const std::string line =
      FirstErrorLine([&] { ReadNnet(c.text, false, true); });
  EXPECT_THAT(line,
              ::testing::MatchesRegex("ERROR \\(Read\\(\\):/nnet\\.cc:[0-9]+\\) .*"));
  EXPECT_THAT(line, ::testing::EndsWith(std::string(") ") + c.message));
}

// Test names come from the case names, such as Files/MalformedNnetTest.NoComponents/0 style
// entries built from name.
INSTANTIATE_TEST_SUITE_P(
    Files, MalformedNnetTest, ::testing::ValuesIn(kMalformedNnets),
    [](const ::testing::TestParamInfo<MalformedNnetCase>& info) {
      return std::string(info.param.name);
    });

// Each mend once more, as a file in both forms read through Input.
struct MalformedFileCase {
  const char* name;
  // Builds the generated network; some lambdas edit a valid network afterwards to break it.
  GeneratedNnet (*make)();
  const char* message;  // the text after the head of the ERROR line
};

void PrintTo(const MalformedFileCase& c, std::ostream* os) { *os << c.name; }

const MalformedFileCase kMalformedFiles[] = {
    {"NoLayers", [] { return GeneratedNnet(); },
     "Nnet: the number of components is 0, it must be at least 1."},
    {"DimensionsDoNotChain",
     [] {
       GeneratedNnet g = NnetGenerator(3, 3).Affine(4).Softmax().Result();
       // Layer 1 is widened to 5 after generation, so only the check on the chain of widths
       // catches it.
       g.layers[1].input_dim = g.layers[1].output_dim = 5;
       return g;
     },
     "Nnet: component 1 (SoftmaxComponent) has input dimension 5 but "
     "component 0 (AffineComponent) has output dimension 4."},
    {"ZeroDimension",
     [] { return NnetGenerator(3, 0).Normalize().Result(); },
     "NormalizeComponent: the dimension is 0, it must be at least 1."},
    {"PosteriorMapIndexOutOfRange",
     [] {
       GeneratedNnet g = NnetGenerator(3, 3).PosteriorMap(3).Result();
       // With input width 3, valid indices are 0..2, so index 3 is out of range.
       g.layers[0].indices[1].push_back(3);
       return g;
     },
     "PosteriorMapComponent: index 3 of group 1 is outside the input "
     "dimension 3."},
    {"SpliceConstDimOutOfRange",
     [] { return NnetGenerator(3, 3).Splice({-1, 0, 1}, 4).Result(); },
     "SpliceComponent: the const component dimension 4 is outside 0 .. 3."},
    {"SpliceContextEmpty",
     [] { return NnetGenerator(3, 3).Splice({}).Result(); },
     "SpliceComponent: the context is empty."},
    {"SpliceContextNotAscending",
     [] { return NnetGenerator(3, 3).Splice({-1, 1, 0}).Result(); },
     "SpliceComponent: the context is not strictly ascending (1 is followed "
     "by 0)."},
    // A few hundred bytes that would pad with gigabytes of copied frames.
    {"SpliceHugeLeftContext",
     [] {
       // The offset limit of ±4096 is checked for each component, so these fail before any padding
       // is built.
       return NnetGenerator(3, 16).Splice({-67108864, 0}).Affine(2).Result();
     },
     "SpliceComponent: the context offset -67108864 is outside -4096 .. "
     "4096."},
    {"SpliceHugeRightContext",
     [] {
       return NnetGenerator(3, 8).Splice({0, 838860858}).Softmax().Result();
     },
     "SpliceComponent: the context offset 838860858 is outside -4096 .. "
     "4096."},
};

class MalformedNnetFileTest
    : public ::testing::TestWithParam<std::tuple<MalformedFileCase, bool>> {};

TEST_P(MalformedNnetFileTest, IsAClearError) {
  const MalformedFileCase& c = std::get<0>(GetParam());
  const bool binary = std::get<1>(GetParam());
  const std::string path =
      TempPath(std::string("malformed-") + c.name + (binary ? ".bin" : ".txt"));
  // Each case is written once as binary and once as text and must give the same message.
  c.make().WriteFile(path, binary);
  const std::string line = FirstErrorLine([&] {
    Input ki(path);
    // Input must detect the form the file was written in, so both forms are really tested.
    ASSERT_EQ(ki.binary, binary);
    Nnet nnet(true);
    nnet.Read(ki.binary, ki.Stream());
  });
  std::remove(path.c_str());
  EXPECT_THAT(line, ::testing::MatchesRegex(
                        "ERROR \\(Read\\(\\):/nnet(-component)?\\.cc:[0-9]+\\) .*"));
  EXPECT_THAT(line, ::testing::EndsWith(std::string(") ") + c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Files, MalformedNnetFileTest,
    ::testing::Combine(::testing::ValuesIn(kMalformedFiles), ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<MalformedFileCase, bool>>&
           info) {
      // Names read like NoLayersBinary and NoLayersText.
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "Binary" : "Text");
    });

TEST(NnetContextLimitTest, NetworkAtTheContextLimitPadsBothSides) {
  // Every output row joins the frames 4096 before and after its own, which
  // in a segment of 10 frames are the padded first and last frames.
  const std::unique_ptr<Nnet> nnet = ReadNnet(
      "<Nnet> <NumComponents> 1 <Components> <SpliceComponent> <InputDim> 1 "
      "<Context> [ -4096 4096 ] <ConstComponentDim> 0 </SpliceComponent> "
      "</Components> </Nnet> ",
      false, true);
  // 4096 on both sides is at the limit and is accepted.
  EXPECT_EQ(nnet->LeftContext(), 4096);
  EXPECT_EQ(nnet->RightContext(), 4096);
  // In 10 frames, offset -4096 always clamps to frame 1 and +4096 to frame 10, so every row is [1,
  // 10].
  const StepResult r = Step(nnet.get(), NumberedFrames(1, 10), true);
  ASSERT_EQ(r.out.NumRows(), 10);
  ASSERT_EQ(r.infos.size(), 10u);
  for (int32_t j = 0; j < 10; ++j) {
    EXPECT_EQ(r.out(j, 0), 1.0f);
    EXPECT_EQ(r.out(j, 1), 10.0f);
    EXPECT_EQ(r.infos[j].frame_id, static_cast<uint32_t>(j + 1));
  }
}

// Context -4096 .. 0 holds 4096 frames of width 4096, exactly 16777216 values, which the limit
// allows; the output is 2 offsets × 4096 = 8192 wide.
TEST(NnetContextLimitTest, WideLayerAtTheLimitReads) {
  const std::unique_ptr<Nnet> nnet = ReadNnet(
      "<Nnet> <NumComponents> 2 <Components> "
      "<SoftmaxComponent> <Dim> 4096 </SoftmaxComponent> "
      "<SpliceComponent> <InputDim> 4096 <Context> [ -4096 0 ] "
      "<ConstComponentDim> 0 </SpliceComponent> </Components> </Nnet> ",
      false, true);
  EXPECT_EQ(nnet->LeftContext(), 4096);
  EXPECT_EQ(nnet->OutputDim(), 8192);
}

TEST(MalformedNnetTest, CountBeyondTheLayersFailsInTheReader) {
  // Claims a billion layers but holds one: the reader meets the closing
  // token instead of a layer.
  const std::string text = std::string(
      "<Nnet> <NumComponents> 1000000000 <Components> "
      "<SoftmaxComponent> <Dim> 2 </SoftmaxComponent> </Components> </Nnet> ");
  // The error comes from the component reader, ReadNew, when it meets /Components where the second
  // layer should be.
  EXPECT_THAT(FirstErrorLine([&] { ReadNnet(text, false, true); }),
              ::testing::MatchesRegex(
                  "ERROR \\(ReadNew\\(\\):.*Unknown component type "
                  "/Components"));
}

TEST(MalformedNnetTest, FailedReadLeavesNoLayers) {
  auto nnet = std::make_unique<Nnet>(true);
  std::istringstream good(kSpliceOnly);
  // A good read first, so the test shows that a failed read clears layers already held.
  nnet->Read(false, &good);
  std::istringstream bad(
      "<Nnet> <NumComponents> 1 <Components> <SoftmaxComponent> <Dim> 0 ");
  EXPECT_NE(FirstErrorLine([&] { nnet->Read(false, &bad); }), "");
  // After the failed read no components remain, and Compute then fails with its own message.
  EXPECT_EQ(nnet->NumComponents(), 0);
  StepResult r;
  EXPECT_THAT(FirstErrorLine([&] {
                const Frames f = NumberedFrames(1, 1);
                nnet->Compute(f.rows, f.infos, &r.out, &r.infos);
              }),
              ::testing::EndsWith(") Nnet: the network has no components."));
}

TEST(NnetInputCheckTest, WidthMismatchFailsAtTheFirstCompute) {
  std::unique_ptr<Nnet> nnet = ReadNnet(kSpliceOnly, false, true);
  // One frame would only be held back, yet the width is checked at once.
  Matrix wide(1, 3);
  StepResult r;
  EXPECT_THAT(FirstErrorLine([&] {
                nnet->Compute(wide, {FrameInfo{}}, &r.out, &r.infos);
              }),
              ::testing::MatchesRegex(
                  "ERROR \\(Compute\\(\\):/nnet\\.cc:[0-9]+\\) Nnet: the input "
                  "has 3 columns but the network expects 1\\."));
  // FlushOutput checks the width the same way.
  EXPECT_THAT(FirstErrorLine([&] {
                nnet->FlushOutput(wide, {FrameInfo{}}, &r.out, &r.infos);
              }),
              ::testing::EndsWith(
                  "Nnet: the input has 3 columns but the network expects 1."));
}

TEST(NnetInputCheckTest, RecordCountMustMatchTheRows) {
  std::unique_ptr<Nnet> nnet = ReadNnet(kSpliceOnly, false, true);
  Matrix rows(2, 1);
  StepResult r;
  EXPECT_THAT(
      FirstErrorLine([&] {
        // Two rows with one record must fail, since each output row carries its frame's record.
        nnet->Compute(rows, {FrameInfo{}}, &r.out, &r.infos);
      }),
      ::testing::EndsWith(") Nnet: 1 frame records were given for 2 input rows."));
}

}  // namespace
}  // namespace korvale
