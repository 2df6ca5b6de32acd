/*
 * Tests FftStream, which turns each input row into a packed spectrum of a power-of-two length,
 * checked against test::PackedSpectrum. FftStreamFixture connects the stage to an InterceptStream,
 * and Push loads one read's frames, records and signal, then reads once through the stage. The
 * size is either configured or, at -1, derived from the first rows' width rounded up as
 * NearestPowerOfTwoCeil does, and kept until Reset. Records and signal pass through unchanged. An
 * unknown method, or a negative size other than -1, makes construction log an error.
 */
#include "stream/fft-stream.h"

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/matrix-wrapper.h"
#include "stream/intercept-stream.h"
#include "stream/stream-itf.h"
#include "stream/stream-test-util.h"
#include "stream/spectrum-reference.h"

namespace korvale {
namespace {

using test::IsErrorLine;
using test::ReadOnce;
using test::ReadResult;

// Matches the line InitFft logs when options.method is "bad".
bool IsMethodError(const std::string& line) {
  return IsErrorLine(line, "InitFft", "fft-stream.cc",
                     "FFT method has not been implemented: bad");
}

// Frames of random values with records numbered from `first_id`, every
// second one marked voice.
struct Frames {
  Matrix data;
  std::vector<FrameInfo> infos;
};

// Values fall in [-1000, 1000) from a generator seeded by the caller, so runs repeat while
// successive calls differ. Ids count up from first_id.
Frames RandomFrames(int rows, int width, uint32_t first_id, std::mt19937* gen) {
  std::uniform_real_distribution<float> dist(-1000.0f, 1000.0f);
  Frames f;
  f.data.Resize(rows, width);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < width; ++c) f.data(r, c) = dist(*gen);
    f.infos.push_back({first_id + r, static_cast<uint32_t>(r % 2)});
  }
  return f;
}

// A stage under test fed from an intercept.
class FftStreamFixture {
 public:
  // intercept is declared first, so it is built before stage and outlives it.
  explicit FftStreamFixture(const FftStreamOptions& options) : stage(options) {
    stage.Connect(&intercept);
  }
  // Each Push hands the intercept one read and reads the stage once. The signal defaults to a
  // chunk end.
  ReadResult Push(const Frames& f, int32_t signal = kSignalChunkEnd) {
    intercept.SetData(f.data, f.infos, signal);
    return ReadOnce(&stage);
  }

  InterceptStream intercept;
  FftStream stage;
};

// The tolerance scales with the RMS of the expected row, since values up to 1000 summed over
// hundreds of points give spectra far above 1.
void ExpectSpectra(const Frames& in, const ReadResult& out, int size) {
  ASSERT_EQ(out.data.NumRows(), in.data.NumRows());
  ASSERT_EQ(out.data.NumCols(), size);
  for (int r = 0; r < in.data.NumRows(); ++r) {
    std::vector<double> frame;
    for (int c = 0; c < in.data.NumCols(); ++c) frame.push_back(in.data(r, c));
    const std::vector<double> expected = test::PackedSpectrum(frame, size);
    const double tol = 1e-4 * test::Rms(expected);
    for (int c = 0; c < size; ++c) {
      ASSERT_NEAR(out.data(r, c), expected[c], tol) << "row " << r << " column " << c;
    }
  }
}

void ExpectSameRecords(const std::vector<FrameInfo>& expected,
                       const std::vector<FrameInfo>& actual) {
  ASSERT_EQ(actual.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(actual[i].frame_id, expected[i].frame_id);
    EXPECT_EQ(actual[i].flags, expected[i].flags);
  }
}

// num_fft_points of -1 derives the size from the row width. expected_size is the packed row
// length.
struct SizeCase {
  const char* name;
  int32_t num_fft_points;
  const char* method;
  int width;
  int expected_size;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class FftStreamSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(FftStreamSizeTest, RowsAreZeroPaddedPackedSpectra) {
  const SizeCase& c = GetParam();
  FftStreamOptions options;
  options.num_fft_points = c.num_fft_points;
  options.method = c.method;
  FftStreamFixture fixture(options);
  std::mt19937 gen(7);
  const Frames in = RandomFrames(3, c.width, 41, &gen);
  const ReadResult out = fixture.Push(in, kSignalChunkEnd | kSignalStreamEnd);
  EXPECT_EQ(out.signal, kSignalChunkEnd | kSignalStreamEnd);
  ExpectSameRecords(in.infos, out.infos);
  ExpectSpectra(in, out, c.expected_size);
}

// 400 rounds up to 512, 256 is already a power of two, a configured 1024 ignores the width, and
// the "fft" method sizes the same way.
INSTANTIATE_TEST_SUITE_P(
    Sizes, FftStreamSizeTest,
    ::testing::Values(SizeCase{"Derived400To512", -1, "srfft", 400, 512},
                      SizeCase{"Derived256Unpadded", -1, "srfft", 256, 256},
                      SizeCase{"Configured1024", 1024, "srfft", 400, 1024},
                      SizeCase{"RadixTwoMethod", -1, "fft", 400, 512},
                      SizeCase{"RadixTwoConfigured", 256, "fft", 200, 256}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

TEST(FftStreamTest, DerivedSizeStaysUntilResetThenFollowsTheNewWidth) {
  FftStreamFixture fixture{FftStreamOptions()};
  std::mt19937 gen(11);
  const Frames first = RandomFrames(2, 400, 1, &gen);
  ExpectSpectra(first, fixture.Push(first), 512);
  // Narrower frames before a reset keep the derived size.
  const Frames narrow = RandomFrames(2, 100, 3, &gen);
  ExpectSpectra(narrow, fixture.Push(narrow), 512);

  // Reset clears the derived 512, so the 1000-wide rows below give 1024.
  EXPECT_TRUE(fixture.stage.Reset());
  const Frames wide = RandomFrames(2, 1000, 5, &gen);
  ExpectSpectra(wide, fixture.Push(wide), 1024);
}

// A configured 1024 holds for widths 400 and 256 and across resets, including one before any data.
TEST(FftStreamTest, ConfiguredSizeSurvivesReset) {
  FftStreamOptions options;
  options.num_fft_points = 1024;
  FftStreamFixture fixture(options);
  std::mt19937 gen(13);
  EXPECT_TRUE(fixture.stage.Reset());
  const Frames in = RandomFrames(2, 400, 1, &gen);
  ExpectSpectra(in, fixture.Push(in), 1024);
  EXPECT_TRUE(fixture.stage.Reset());
  const Frames again = RandomFrames(1, 256, 3, &gen);
  ExpectSpectra(again, fixture.Push(again), 1024);
}

// Compares "fft" against the default "srfft" on the same frames. The tolerance follows the RMS of
// the srfft row.
TEST(FftStreamTest, BothMethodsGiveTheSameSpectra) {
  std::mt19937 gen(17);
  const Frames in = RandomFrames(4, 400, 1, &gen);
  FftStreamOptions radix2;
  radix2.method = "fft";
  FftStreamFixture a(radix2);
  FftStreamFixture b{FftStreamOptions()};
  const ReadResult ra = a.Push(in);
  const ReadResult rb = b.Push(in);
  ASSERT_EQ(ra.data.NumCols(), rb.data.NumCols());
  for (int r = 0; r < 4; ++r) {
    const std::vector<float> row = test::RowOf(rb.data, r);
    const double tol = 1e-4 * test::Rms(std::vector<double>(row.begin(), row.end()));
    for (int c = 0; c < 512; ++c) {
      ASSERT_NEAR(ra.data(r, c), rb.data(r, c), tol) << "row " << r << " column " << c;
    }
  }
}

// The size is not known yet, the method is: no stage is built that would
// fail at its first frames.
TEST(FftStreamTest, UnknownMethodWithDerivedSizeFailsConstruction) {
  FftStreamOptions options;
  options.method = "bad";
  const std::string line = test::ErrorLine([&] { FftStream stage(options); });
  EXPECT_TRUE(IsMethodError(line)) << line;
}

// With a size already configured, InitFft still checks the method at construction.
TEST(FftStreamTest, UnknownMethodWithConfiguredSizeFailsConstruction) {
  FftStreamOptions options;
  options.method = "bad";
  options.num_fft_points = 512;
  const std::string line = test::ErrorLine([&] { FftStream stage(options); });
  EXPECT_TRUE(IsMethodError(line)) << line;
}

// -1 is the only negative value that means a derived size. The message carries the rejected value.
TEST(FftStreamTest, NegativeConfiguredSizeOtherThanMinusOneFailsConstruction) {
  for (const int32_t size : {-2, -512}) {
    FftStreamOptions options;
    options.num_fft_points = size;
    const std::string line = test::ErrorLine([&] { FftStream stage(options); });
    EXPECT_TRUE(IsErrorLine(line, "FftStream", "fft-stream.cc",
                            "FftStream: invalid number of FFT points: " +
                                std::to_string(size)))
        << line;
  }
}

// Comparing the whole list also fixes the count and order of registrations and the address each
// one binds to.
TEST(FftStreamOptionsTest, RegistersNamesDefaultsAndHelp) {
  FftStreamOptions o;
  test::RecordingOptions opts;
  o.Register("detectp.fft", &opts);
  const std::string p = "detectp.fft";
  const std::vector<test::Registration> expected = {
      {p, "num-fft-points", "Number of FFT points.", "int", "-1", &o.num_fft_points},
      {p, "method",
       "Specify what FFT method to be used. Possible implementations are \"fft\" "
       "and \"srfft\".",
       "string", "srfft", &o.method}};
  EXPECT_EQ(opts.registrations, expected);
}

// data and infos start non-empty to show that an empty read clears them.
TEST(FftStreamTest, EmptyReadClearsOutputAndPassesSignal) {
  FftStreamFixture fixture{FftStreamOptions()};
  fixture.intercept.SetData(Matrix(), {}, kSignalChunkEnd | kSignalVoiceEnd);
  Matrix data(2, 3);
  std::vector<FrameInfo> infos(2);
  const int32_t signal = fixture.stage.Read(&data, &infos);
  EXPECT_EQ(signal, kSignalChunkEnd | kSignalVoiceEnd);
  EXPECT_EQ(data.NumRows(), 0);
  EXPECT_EQ(data.NumCols(), 0);
  EXPECT_TRUE(infos.empty());
}

// 0 maps to 0, exact powers map to themselves, and one above a power maps to the next power, for
// example 513 to 1024.
TEST(FftStreamTest, NearestPowerOfTwoCeil) {
  const std::vector<std::pair<int32_t, int32_t>> cases = {
      {0, 0}, {1, 1}, {2, 2}, {3, 4}, {400, 512}, {512, 512}, {513, 1024}, {1 << 20, 1 << 20}};
  for (const auto& [n, expected] : cases) EXPECT_EQ(NearestPowerOfTwoCeil(n), expected) << n;
}

}  // namespace
}  // namespace korvale
