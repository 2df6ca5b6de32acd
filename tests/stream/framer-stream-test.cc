/*
 * Tests FramerStream by connecting it to an InterceptStream, loading one chunk with SetData and
 * reading the framer once per step, then checking the frame count, ids, shapes and sample values.
 * Identity options leave each frame an exact copy of its input window, so trace tests can read
 * sample positions straight from the output values. Tests that keep the defaults instead compare
 * against a reference computation, or check that framing does not depend on how the input is
 * chunked. Further cases check rate-dependent sample counts, the multi-channel warning, refused
 * options and option registration.
 */
#include "stream/framer-stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <regex>

#include "stream/intercept-stream.h"
#include "stream/stream-test-util.h"

namespace korvale {
namespace {

using test::ErrorLine;
using test::MakeMatrix;
using test::ReadOnce;
using test::ReadResult;
using test::RowOf;

// Frames that are plain copies of the input windows.
FramerStreamOptions IdentityOptions() {
  // Dither, mean removal and pre-emphasis are switched off and the window is flat, so the output
  // is pure slicing with no arithmetic on the values.
  FramerStreamOptions options;
  options.dither_coeff = 0;
  options.subtract_mean = false;
  options.preemphasis_coeff = 0;
  options.window_type = "rectangular";
  return options;
}

// One row means a one-channel signal.
Matrix RowMatrix(const std::vector<float>& samples) {
  return MakeMatrix({samples});
}

// Pushes `samples` as one chunk and reads the framer once.
ReadResult PushAndRead(InterceptStream* intercept, FramerStream* framer,
                       const std::vector<float>& samples, int32_t signal) {
  // One FrameInfo record is passed, matching the single row of samples.
  intercept->SetData(RowMatrix(samples), std::vector<FrameInfo>(1), signal);
  return ReadOnce(framer);
}

// One read of a framer trace: `count` new samples continue the running
// sample index (so every sample's value is its position in the input).
struct FramerStep {
  int32_t count;
  int32_t signal;
  // When true, Reset() is called on the framer before this step's samples are pushed.
  bool reset_before;
  // Expected frames: their numbers and the index of their first sample.
  std::vector<uint32_t> ids;
  // These are compared with the first value of each row, which under identity options is that
  // sample's position in the input.
  std::vector<float> first_samples;
};

struct FramerTrace {
  const char* name;
  std::vector<FramerStep> steps;
};

// Consecutive frame ids, such as Iota(9, 3) giving 9, 10, 11.
std::vector<uint32_t> Iota(uint32_t first, int count) {
  std::vector<uint32_t> v;
  for (int i = 0; i < count; ++i) v.push_back(first + i);
  return v;
}

// First-sample positions 160 apart, the default 10 ms shift at 16000 Hz; Starts(1280, 3) gives
// 1280, 1440, 1600.
std::vector<float> Starts(float first, int count) {
  std::vector<float> v;
  for (int i = 0; i < count; ++i) v.push_back(first + 160.0f * i);
  return v;
}

// Lets gtest print a trace by its name rather than as raw bytes.
void PrintTo(const FramerTrace& t, std::ostream* os) { *os << t.name; }

class FramerTraceTest : public ::testing::TestWithParam<FramerTrace> {};

TEST_P(FramerTraceTest, CountsKeepsAndNumbers) {
  InterceptStream intercept;
  FramerStream framer(IdentityOptions());
  framer.Connect(&intercept);
  // This keeps counting across resets and stream ends, so dropped samples show up as a jump in the
  // expected first samples (1280 to 1600 after a voice end, for example).
  float next_sample = 0;
  int step_index = 0;
  for (const FramerStep& step : GetParam().steps) {
    SCOPED_TRACE("step " + std::to_string(step_index++));
    if (step.reset_before) {
      EXPECT_TRUE(framer.Reset());
    }
    std::vector<float> samples(step.count);
    for (float& s : samples) s = next_sample++;
    const ReadResult r = PushAndRead(&intercept, &framer, samples, step.signal);
    EXPECT_EQ(r.signal, step.signal);
    EXPECT_EQ(r.Ids(), step.ids);
    ASSERT_EQ(r.data.NumRows(), static_cast<int32_t>(step.ids.size()));
    std::vector<float> firsts;
    for (int32_t f = 0; f < r.data.NumRows(); ++f) {
      ASSERT_EQ(r.data.NumCols(), 400);
      const std::vector<float> row = RowOf(r.data, f);
      // A frame is 400 consecutive samples.
      EXPECT_EQ(row.back(), row.front() + 399);
      firsts.push_back(row.front());
    }
    EXPECT_EQ(firsts, step.first_samples);
  }
}

constexpr int32_t kEnd = kSignalChunkEnd;
// A chunk end that also closes the stream.
constexpr int32_t kLast = kSignalChunkEnd | kSignalStreamEnd;
// A chunk end that also closes a voice segment.
constexpr int32_t kVoiceEnd = kSignalChunkEnd | kSignalVoiceEnd;

// Worked numbers: with 320 samples kept, a 1600-sample stream-end chunk makes 1920 samples, giving
// (1920 - 400) / 160 + 1 = 10 frames from 1280. The 80 samples left after the last frame are
// dropped, so the next frame starts at 3200 as id 1. For EmptyReadKeepsEverything, 500 samples
// give one frame and keep samples 160..499. Adding 300 gives 640 samples, which yield two frames
// at 160 and 320.
INSTANTIATE_TEST_SUITE_P(
    Traces, FramerTraceTest,
    ::testing::Values(
        // 1600 samples give 8 frames and keep 320; 160 more join them into
        // 480, one frame, and 320 are kept again.
        FramerTrace{"KeepsLeftoverAcrossChunks",
                    {{1600, kEnd, false, Iota(1, 8), Starts(0, 8)},
                     {160, kEnd, false, {9}, {1280}},
                     {160, kEnd, false, {10}, {1440}}}},
        FramerTrace{"ShortChunkIsKeptWhole",
                    {{399, kEnd, false, {}, {}}, {1, kEnd, false, {1}, {0}}}},
        // The stream end numbers on, drops the kept samples and restarts
        // the numbering.
        FramerTrace{"StreamEndRestartsNumbering",
                    {{1600, kEnd, false, Iota(1, 8), Starts(0, 8)},
                     {1600, kLast, false, Iota(9, 10), Starts(1280, 10)},
                     {400, kEnd, false, {1}, {3200}}}},
        // An empty read with the stream end restarts the numbering but
        // keeps the samples.
        FramerTrace{"EmptyStreamEndKeepsSamples",
                    {{1600, kEnd, false, Iota(1, 8), Starts(0, 8)},
                     {0, kLast, false, {}, {}},
                     {160, kEnd, false, {1}, {1280}}}},
        FramerTrace{"VoiceEndDropsSamplesKeepsNumbering",
                    {{1600, kVoiceEnd, false, Iota(1, 8), Starts(0, 8)},
                     {400, kEnd, false, {9}, {1600}}}},
        FramerTrace{"ResetDropsSamplesKeepsNumbering",
                    {{1600, kEnd, false, Iota(1, 8), Starts(0, 8)},
                     {400, kEnd, true, {9}, {1600}}}},
        FramerTrace{"EmptyReadKeepsEverything",
                    {{500, kEnd, false, {1}, {0}},
                     {0, kEnd, false, {}, {}},
                     {300, kEnd, false, {2, 3}, {160, 320}}}}),
    [](const ::testing::TestParamInfo<FramerTrace>& info) {
      // The trace name becomes the test name suffix, so it must be a valid gtest identifier.
      return std::string(info.param.name);
    });

// A deterministic test signal from a local generator (the process-wide one
// drives dither).
std::vector<float> TestSignal(int n) {
  // A fixed seed and whole-number values give the same signal on every run.
  std::mt19937 gen(12345);
  std::uniform_real_distribution<float> dist(-3000, 3000);
  std::vector<float> s(n);
  for (float& x : s) x = std::round(dist(gen));
  return s;
}

// The frames gathered over all reads, in output order.
struct Frames {
  std::vector<std::vector<float>> rows;
  std::vector<uint32_t> ids;
};

// Only dither is off, so mean removal, pre-emphasis and the povey window all run and their results
// can be compared across chunkings.
Frames FrameInChunks(const std::vector<float>& signal,
                     const std::vector<int>& chunk_sizes) {
  FramerStreamOptions options;
  options.dither_coeff = 0;
  InterceptStream intercept;
  FramerStream framer(options);
  framer.Connect(&intercept);
  Frames out;
  size_t pos = 0;
  size_t k = 0;
  while (pos < signal.size()) {
    // The plan is reused cyclically, and the last chunk is cut to whatever remains; the {1600}
    // plan on 8000 samples makes five full chunks.
    const size_t n = std::min<size_t>(chunk_sizes[k++ % chunk_sizes.size()],
                                      signal.size() - pos);
    const std::vector<float> chunk(signal.begin() + pos,
                                   signal.begin() + pos + n);
    pos += n;
    const ReadResult r = PushAndRead(&intercept, &framer, chunk, kEnd);
    for (int32_t f = 0; f < r.data.NumRows(); ++f) {
      out.rows.push_back(RowOf(r.data, f));
      out.ids.push_back(r.infos[f].frame_id);
    }
  }
  return out;
}

// With a single 8000-sample chunk as the baseline, every other chunking must give the same ids and
// bit-identical rows.
TEST(FramerStreamTest, FramesDoNotDependOnChunking) {
  const std::vector<float> signal = TestSignal(8000);
  const Frames whole = FrameInChunks(signal, {8000});
  ASSERT_EQ(whole.ids.size(), 48u);  // (8000 - 400) / 160 + 1
  EXPECT_EQ(whole.ids, Iota(1, 48));

  std::mt19937 gen(7);
  std::uniform_int_distribution<int> size_dist(1, 700);
  std::vector<int> random_sizes(50);
  for (int& s : random_sizes) s = size_dist(gen);

  // The sizes cover a single sample, one below, equal to and one above the 160-sample shift,
  // several frames per chunk, and 50 random sizes from 1 to 700.
  const std::vector<std::vector<int>> plans = {{1},   {159},  {160},
                                               {161}, {1600}, random_sizes};
  for (const std::vector<int>& plan : plans) {
    SCOPED_TRACE("first chunk size " + std::to_string(plan[0]));
    const Frames chunked = FrameInChunks(signal, plan);
    EXPECT_EQ(chunked.ids, whole.ids);
    EXPECT_EQ(chunked.rows, whole.rows);
  }
}

// The frame processing order (mean removal, pre-emphasis, window) checked
// against a double-precision reference.
TEST(FramerStreamTest, DefaultProcessingMatchesReference) {
  // 720 samples give (720 - 400) / 160 + 1 = 3 frames.
  const std::vector<float> signal = TestSignal(720);
  FramerStreamOptions options;
  options.dither_coeff = 0;
  InterceptStream intercept;
  FramerStream framer(options);
  framer.Connect(&intercept);
  const ReadResult r = PushAndRead(&intercept, &framer, signal, kEnd);
  ASSERT_EQ(r.data.NumRows(), 3);
  ASSERT_EQ(r.data.NumCols(), 400);
  const double pi2 = 6.283185307179586;
  for (int f = 0; f < 3; ++f) {
    std::vector<double> x(signal.begin() + 160 * f,
                          signal.begin() + 160 * f + 400);
    double mean = 0;
    for (double v : x) mean += v;
    mean /= 400;
    for (double& v : x) v -= mean;
    // The loop runs backwards so each x[j - 1] is still the unemphasised value when x[j] uses it.
    for (int j = 399; j > 0; --j) x[j] -= 0.97 * x[j - 1];
    // The first sample has no predecessor and is emphasised against itself, leaving 0.03 * x[0].
    x[0] -= 0.97 * x[0];
    for (int j = 0; j < 400; ++j) {
      // Povey window: the Hann curve over N - 1 = 399 intervals, raised to 0.85.
      x[j] *= std::pow(0.5 * (1 - std::cos(pi2 * j / 399)), 0.85);
      // The loose tolerance absorbs the gap between the stage's single precision and this
      // double-precision reference.
      EXPECT_NEAR(r.data(f, j), x[j], 0.02) << "frame " << f << " value " << j;
    }
  }
}

struct WindowCase {
  const char* type;
  // Takes the angle 2*pi*j/399 and returns the window weight at sample j.
  double (*formula)(double a);
};

void PrintTo(const WindowCase& c, std::ostream* os) { *os << c.type; }

class FramerWindowTest : public ::testing::TestWithParam<WindowCase> {};

// Under identity options a frame of ones is multiplied only by the window, so the output row is
// the window itself.
TEST_P(FramerWindowTest, ConstantOneFrameIsTheWindow) {
  FramerStreamOptions options = IdentityOptions();
  options.window_type = GetParam().type;
  InterceptStream intercept;
  FramerStream framer(options);
  framer.Connect(&intercept);
  const ReadResult r =
      PushAndRead(&intercept, &framer, std::vector<float>(400, 1.0f), kEnd);
  ASSERT_EQ(r.data.NumRows(), 1);
  for (int j = 0; j < 400; ++j) {
    EXPECT_NEAR(r.data(0, j), GetParam().formula(6.283185307179586 * j / 399),
                1e-6)
        << j;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Windows, FramerWindowTest,
    ::testing::Values(
        WindowCase{"hamming",
                   [](double a) { return 0.54 - 0.46 * std::cos(a); }},
        WindowCase{"hanning", [](double a) { return 0.5 * (1 - std::cos(a)); }},
        WindowCase{"rectangular", [](double) { return 1.0; }},
        WindowCase{
            "povey",
            [](double a) { return std::pow(0.5 * (1 - std::cos(a)), 0.85); }}),
    [](const ::testing::TestParamInfo<WindowCase>& info) {
      return std::string(info.param.type);
    });

// Removing the mean from a constant frame leaves zeros, and pre-emphasis and windowing keep them
// zero. 400 * 123 is exact in float, so the result must be exactly 0.
TEST(FramerStreamTest, ConstantFrameWithMeanRemovalIsZero) {
  FramerStreamOptions options;
  options.dither_coeff = 0;
  InterceptStream intercept;
  FramerStream framer(options);
  framer.Connect(&intercept);
  const ReadResult r =
      PushAndRead(&intercept, &framer, std::vector<float>(400, 123.0f), kEnd);
  ASSERT_EQ(r.data.NumRows(), 1);
  for (float v : RowOf(r.data, 0)) EXPECT_EQ(v, 0.0f);
}

// Shift and length in samples for the default 10 ms and 25 ms at the given rate. Fractions are
// truncated: 44100 * 0.025 = 1102.5 becomes 1102, and 22050 * 0.010 = 220.5 becomes 220.
struct RateCase {
  int32_t sample_rate;
  int32_t shift;
  int32_t length;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.sample_rate; }

class FramerRateTest : public ::testing::TestWithParam<RateCase> {};

TEST_P(FramerRateTest, SampleCountsFollowTheRate) {
  const RateCase& c = GetParam();
  FramerStreamOptions options = IdentityOptions();
  options.sample_rate = c.sample_rate;
  InterceptStream intercept;
  FramerStream framer(options);
  framer.Connect(&intercept);
  // NumFrames is 0 below one frame length, then grows by one for each further full shift.
  EXPECT_EQ(framer.NumFrames(c.length - 1), 0);
  EXPECT_EQ(framer.NumFrames(c.length), 1);
  EXPECT_EQ(framer.NumFrames(c.length + c.shift - 1), 1);
  EXPECT_EQ(framer.NumFrames(c.length + c.shift), 2);
  const ReadResult r = PushAndRead(
      &intercept, &framer, std::vector<float>(c.length + c.shift, 1.0f), kEnd);
  EXPECT_EQ(r.data.NumRows(), 2);
  EXPECT_EQ(r.data.NumCols(), c.length);
}

INSTANTIATE_TEST_SUITE_P(Rates, FramerRateTest,
                         ::testing::Values(RateCase{16000, 160, 400},
                                           RateCase{44100, 441, 1102},
                                           RateCase{22050, 220, 551}),
                         [](const ::testing::TestParamInfo<RateCase>& info) {
                           return std::to_string(info.param.sample_rate);
                         });

// The first read of 560 samples gives (560 - 400) / 160 + 1 = 2 frames and keeps positions
// 320..559. The second read adds 560 more for 800 samples, giving 3 frames, the first starting at
// 320. The second channel of -1 values never appears in row 0.
TEST(FramerStreamTest, MultiChannelInputWarnsAndFramesFirstRow) {
  InterceptStream intercept;
  FramerStream framer(IdentityOptions());
  framer.Connect(&intercept);
  std::vector<float> first(560);
  std::vector<float> second(560, -1.0f);
  for (int i = 0; i < 560; ++i) first[i] = static_cast<float>(i);
  ::testing::internal::CaptureStderr();
  for (int read = 0; read < 2; ++read) {
    intercept.SetData(MakeMatrix({first, second}), std::vector<FrameInfo>(2),
                      kEnd);
    const ReadResult r = ReadOnce(&framer);
    ASSERT_EQ(r.data.NumRows(), read == 0 ? 2 : 3);
    EXPECT_EQ(r.data(0, 0), read == 0 ? 0.0f : 320.0f);
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line =
      R"(WARNING \(Read\(\):/framer-stream\.cc:\d+\) FramerStream: multiple )"
      R"(channels detected for wave file ; reading only the first channel\.)";
  EXPECT_TRUE(std::regex_match(err, std::regex(line + "\n" + line + "\n")))
      << err;
}

TEST(FramerStreamTest, UnknownWindowTypeIsAnError) {
  // Window names are matched by exact case, so "Hamming" is refused, and "blackman" is not among
  // the candidates.
  for (const char* type : {"Hamming", "blackman"}) {
    FramerStreamOptions options;
    options.window_type = type;
    const std::string line =
        ErrorLine([&options] { FramerStream framer(options); });
    EXPECT_TRUE(std::regex_match(
        line, std::regex(std::string(R"(ERROR \(CreateWindow\(\):/framer-)"
                                     R"(stream\.cc:\d+\) Window type )") +
                         type + " is not defined\\.")))
        << line;
  }
}

TEST(FramerStreamTest, FrameSizesOutOfRangeAreRefused) {
  struct SizeCase {
    int32_t sample_rate;
    int32_t frame_length;
    int32_t frame_shift;
  };
  // Every case is refused with a message beginning "frame shift of"; the regex checks only that
  // prefix.
  const SizeCase cases[] = {
      {16000, 25, 0},           // no shift
      {1000, 1, 10},            // one-sample frames
      {16000, -25, 10},         // negative length
      {16000, 2147483647, 10},  // more samples than a 32-bit count holds
      {16000, 25, 2147483647},
  };
  for (const SizeCase& c : cases) {
    FramerStreamOptions options;
    options.sample_rate = c.sample_rate;
    options.frame_length = c.frame_length;
    options.frame_shift = c.frame_shift;
    const std::string line =
        ErrorLine([&options] { FramerStream framer(options); });
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(ERROR \(FramerStream\(\):/framer-stream\.cc:\d+\) )"
                         R"(FramerStream: frame shift of .*)")))
        << c.frame_length << " " << c.frame_shift << ": " << line;
  }
}

// The pipelines refuse a higher rate under their own name before they
// build the framer; built on its own, the framer refuses it too.
TEST(FramerStreamTest, SampleRateAboveTheCeilingIsRefused) {
  FramerStreamOptions options;
  // One above the ceiling; the next lines show that 192000 itself builds with no error line.
  options.sample_rate = 192001;
  const std::string line =
      ErrorLine([&options] { FramerStream framer(options); });
  EXPECT_TRUE(test::IsErrorLine(
      line, "FramerStream", "framer-stream.cc",
      "FramerStream: sample-rate must be at most 192000, got 192001."))
      << line;
  options.sample_rate = 192000;
  EXPECT_EQ(ErrorLine([&options] { FramerStream framer(options); }), "");
}

// Each registration records prefix, option name, help text, type, default string and the address
// of the field it binds.
TEST(FramerStreamOptionsTest, RegistersNamesDefaultsAndHelp) {
  FramerStreamOptions o;
  test::RecordingOptions opts;
  o.Register("detectp.framer", &opts);
  const std::string p = "detectp.framer";
  const std::vector<test::Registration> expected = {
      {p, "sample-rate", "Sampling rate.", "int", "16000", &o.sample_rate},
      {p, "frame-length", "Frame length in milliseconds.", "int", "25",
       &o.frame_length},
      {p, "frame-shift", "Frame shift in milliseconds.", "int", "10",
       &o.frame_shift},
      {p, "dither-coeff", "Dithering coefficient, 0 means no dithering at all.",
       "float", "1", &o.dither_coeff},
      {p, "preemphasis-coeff", "Pre-emphasis coefficient.", "float", "0.97",
       &o.preemphasis_coeff},
      {p, "subtract-mean", "If true, subtract mean from each frame.", "bool",
       "true", &o.subtract_mean},
      {p, "window-type",
       "Type of window to use, candidates are: "
       "hamming|hanning|rectangular|povey.",
       "string", "povey", &o.window_type}};
  EXPECT_EQ(opts.registrations, expected);
}

}  // namespace
}  // namespace korvale
