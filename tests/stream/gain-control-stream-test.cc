/*
 * Tests GainControlStream, a soft clipper that scales each sample to y = x / full_scale * gain,
 * clips y to ±1, otherwise applies 1.5y - 0.5y³, and scales back by full_scale. Gain exactly 1
 * bypasses the curve. A parameterised table checks single samples, a full sweep of 16-bit values
 * checks the float/double mix bit for bit, and further tests cover channels, passed-through
 * records, empty reads, refused values and when setter changes take effect. Each test loads an
 * InterceptStream with SetData and reads the gain stage once.
 */
#include "stream/gain-control-stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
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

// Soft clipper in double precision, independent of the stage's float/double
// mix; used where the table gives no exact value.
double ReferenceGain(double x, double gain, double full_scale) {
  const double y = x / full_scale * gain;
  // At y = 1 the cubic gives 1.5 - 0.5 = 1, so the curve meets the clipping level without a step.
  const double s = y > 1 ? 1 : (y < -1 ? -1 : 1.5 * y - 0.5 * y * y * y);
  return s * full_scale;
}

struct GainCase {
  const char* name;
  float gain;
  float full_scale;  // 0: keep the constructor's 32767
  float input;
  float expected;
  float tolerance;  // 0: exact
};

void PrintTo(const GainCase& c, std::ostream* os) { *os << c.name; }

class GainTableTest : public ::testing::TestWithParam<GainCase> {};

TEST_P(GainTableTest, TransformsOneSample) {
  const GainCase& c = GetParam();
  InterceptStream intercept;
  GainControlStreamOptions options;
  options.audio_gain = c.gain;
  GainControlStream gain(options);
  gain.Connect(&intercept);
  // A zero full scale skips the setter and leaves the constructor's value.
  if (c.full_scale != 0) {
    gain.SetMaxAudioAmplitude(c.full_scale);
  }
  intercept.SetData(MakeMatrix({{c.input}}), std::vector<FrameInfo>(1),
                    kSignalChunkEnd);
  const ReadResult r = ReadOnce(&gain);
  EXPECT_EQ(r.signal, 0x20);
  ASSERT_EQ(r.data.NumRows(), 1);
  if (c.tolerance == 0) {
    EXPECT_EQ(r.data(0, 0), c.expected);
  } else {
    EXPECT_NEAR(r.data(0, 0), c.expected, c.tolerance);
  }
}

// The largest float below 1, so the gain differs from 1 and must not hit the bypass.
const float kJustBelowOne = std::nextafter(1.0f, 0.0f);

// Worked values: HalfGain has y = 0.25 and s = 0.375 - 0.0078125 = 0.3671875, and 0.3671875 *
// 32768 = 12032. DefaultFullScale has y = 0.5 and s = 0.6875, giving 0.6875 * 32767 = 22527.3125.
// MeetsFullScaleAtOne has y = 1, which gives exactly 32768.
INSTANTIATE_TEST_SUITE_P(
    Cases, GainTableTest,
    ::testing::Values(
        // Unity gain leaves even out-of-range samples untouched.
        GainCase{"UnityBypassInRange", 1.0f, 32768, 16384.25f, 16384.25f, 0},
        GainCase{"UnityBypassAboveFullScale", 1.0f, 32768, 50000, 50000, 0},
        GainCase{"UnityBypassBelowFullScale", 1.0f, 32768, -40000, -40000, 0},
        GainCase{"HalfGain", 0.5f, 32768, 16384, 12032, 0},
        GainCase{"ClipsBelowMinusOne", 3.0f, 32768, -30000, -32768, 0},
        GainCase{"ClipsAboveOne", 3.0f, 32768, 30000, 32768, 0},
        GainCase{"MeetsFullScaleAtOne", 2.0f, 32768, 16384, 32768, 0},
        GainCase{"ZeroGain", 0.0f, 32768, 12345, 0, 0},
        GainCase{"DefaultFullScale", 0.5f, 0, 32767, 22527.3125f, 0},
        // Any gain other than exactly 1 goes through the curve, whose slope
        // at small samples is 1.5.
        GainCase{"NearUnityIsNotBypassed", kJustBelowOne, 32768, 1000,
                 static_cast<float>(ReferenceGain(1000, kJustBelowOne, 32768)),
                 0.01f},
        GainCase{"NegativeSample", 0.8f, 32768, -20000,
                 static_cast<float>(ReferenceGain(-20000, 0.8, 32768)), 0.01f}),
    [](const ::testing::TestParamInfo<GainCase>& info) {
      return std::string(info.param.name);
    });

// The curve in the stage's own precision mix: y and 1.5y in single
// precision, the cubic term and the difference in double precision.
float MixedPrecisionGain(float x, float gain, float full_scale) {
  const float y = (x / full_scale) * gain;
  if (y > 1) return full_scale;
  if (y < -1) return -full_scale;
  const double yd = y;
  // 1.5f * y is rounded to float before it is widened, while the cube is computed wholly in
  // double.
  const float s = static_cast<float>(static_cast<double>(1.5f * y) -
                                     0.5 * (yd * yd * yd));
  return s * full_scale;
}

// Every 16-bit sample value, compared bit for bit; the all-single and
// all-double variants of the curve would each miss thousands of them.
TEST(GainControlStreamTest, EverySampleFollowsThePrecisionMix) {
  // A gain below 1 keeps every sample on the curve; 1.3 also drives the loudest samples into
  // clipping.
  for (const float g : {0.7f, 1.3f}) {
    SCOPED_TRACE(g);
    InterceptStream intercept;
    GainControlStreamOptions options;
    options.audio_gain = g;
    GainControlStream gain(options);
    gain.Connect(&intercept);
    gain.SetMaxAudioAmplitude(32768);
    std::vector<float> samples;
    for (int x = -32768; x <= 32767; ++x) samples.push_back(x);
    intercept.SetData(MakeMatrix({samples}), std::vector<FrameInfo>(1),
                      kSignalNormal);
    const ReadResult r = ReadOnce(&gain);
    ASSERT_EQ(r.data.NumCols(), 65536);
    int single_misses = 0;
    int double_misses = 0;
    for (int i = 0; i < 65536; ++i) {
      const float x = samples[i];
      ASSERT_EQ(r.data(0, i), MixedPrecisionGain(x, g, 32768)) << x;
      const float y = (x / 32768) * g;
      // Only samples on the curve are counted as misses, since clipped samples are equal in all
      // three variants.
      if (y >= -1 && y <= 1) {
        const double yd = y;
        const float all_single = (1.5f * y - 0.5f * y * y * y) * 32768;
        const float all_double =
            static_cast<float>(1.5 * yd - 0.5 * yd * yd * yd) * 32768;
        single_misses += r.data(0, i) != all_single;
        double_misses += r.data(0, i) != all_double;
      }
    }
    // Both thresholds must be exceeded, which shows the sweep separates the mixed curve from each
    // simpler variant.
    EXPECT_GT(single_misses, 1000);
    EXPECT_GT(double_misses, 1000);
  }
}

// Each of the two channels is scaled on its own (16384 becomes 12032, as in HalfGain), and the
// FrameInfo records come out unchanged.
TEST(GainControlStreamTest, ScalesEveryChannelAndPassesRecords) {
  InterceptStream intercept;
  GainControlStreamOptions options;
  options.audio_gain = 0.5f;
  GainControlStream gain(options);
  gain.Connect(&intercept);
  gain.SetMaxAudioAmplitude(32768);
  intercept.SetData(MakeMatrix({{16384, 0}, {0, 16384}}), {{7, 1}, {0, 0}},
                    kSignalChunkEnd | kSignalStreamEnd);
  const ReadResult r = ReadOnce(&gain);
  EXPECT_EQ(r.signal, 0x30);
  EXPECT_EQ(RowOf(r.data, 0), (std::vector<float>{12032, 0}));
  EXPECT_EQ(RowOf(r.data, 1), (std::vector<float>{0, 12032}));
  ASSERT_EQ(r.infos.size(), 2u);
  EXPECT_EQ(r.infos[0].frame_id, 7u);
  EXPECT_EQ(r.infos[0].flags, 1u);
  EXPECT_EQ(r.infos[1].frame_id, 0u);
}

// Nothing is loaded into the intercept stream, so the read has no rows and no records to
// transform.
TEST(GainControlStreamTest, EmptyReadPassesThrough) {
  InterceptStream intercept;
  GainControlStreamOptions options;
  options.audio_gain = 2.0f;
  GainControlStream gain(options);
  gain.Connect(&intercept);
  const ReadResult r = ReadOnce(&gain);
  EXPECT_EQ(r.signal, 0x100);
  EXPECT_EQ(r.data.NumRows(), 0);
  EXPECT_TRUE(r.infos.empty());
}

// The text is inserted into the pattern unescaped, so callers escape the trailing full stop
// themselves.
std::regex GainError(const std::string& function, const std::string& text) {
  return std::regex("ERROR \\(" + function +
                    "\\(\\):/gain-control-stream\\.cc:\\d+\\) "
                    "GainControlStream: " +
                    text);
}

TEST(GainControlStreamTest, NegativeGainInOptionsIsAnError) {
  GainControlStreamOptions options;
  options.audio_gain = -1.0f;
  const std::string line =
      ErrorLine([&options] { GainControlStream gain(options); });
  EXPECT_TRUE(std::regex_match(
      line, GainError("GainControlStream", "audio gain must be non-negative")))
      << line;
}

// NaN or an infinity would turn every sample into NaN and stop detection
// without a word; both the options and the setter refuse them.
TEST(GainControlStreamTest, NonFiniteGainIsAnError) {
  const float kInf = std::numeric_limits<float>::infinity();
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf}) {
    GainControlStreamOptions options;
    options.audio_gain = bad;
    std::string line =
        ErrorLine([&options] { GainControlStream gain(options); });
    EXPECT_TRUE(std::regex_match(
        line, GainError("GainControlStream", "audio gain must be finite")))
        << bad << ": " << line;

    // After each refused SetAudioGain call, the stage must still apply the 0.5 gain it was built
    // with.
    InterceptStream intercept;
    options.audio_gain = 0.5f;
    GainControlStream gain(options);
    gain.Connect(&intercept);
    gain.SetMaxAudioAmplitude(32768);
    line = ErrorLine([&gain, bad] { gain.SetAudioGain(bad); });
    EXPECT_TRUE(std::regex_match(
        line, GainError("SetAudioGain", "audio gain must be finite\\.")))
        << bad << ": " << line;
    intercept.SetData(MakeMatrix({{16384}}), std::vector<FrameInfo>(1),
                      kSignalNormal);
    EXPECT_EQ(ReadOnce(&gain).data(0, 0), 12032);
  }
}

// The setters fail with their own texts (they end in a full stop, unlike
// the constructor's) and leave the previous value in force.
TEST(GainControlStreamTest, RefusedSettersKeepPreviousValues) {
  InterceptStream intercept;
  GainControlStreamOptions options;
  options.audio_gain = 0.5f;
  GainControlStream gain(options);
  gain.Connect(&intercept);
  gain.SetMaxAudioAmplitude(32768);

  std::string line = ErrorLine([&gain] { gain.SetAudioGain(-0.25f); });
  EXPECT_TRUE(std::regex_match(
      line, GainError("SetAudioGain", "audio gain must be non-negative\\.")))
      << line;
  // Zero is refused as well as negative values, with the same message.
  for (const float bad : {0.0f, -5.0f}) {
    line = ErrorLine([&gain, bad] { gain.SetMaxAudioAmplitude(bad); });
    EXPECT_TRUE(std::regex_match(
        line, GainError("SetMaxAudioAmplitude",
                        "max audio amplitude must be non-negative\\.")))
        << line;
  }

  intercept.SetData(MakeMatrix({{16384}}), std::vector<FrameInfo>(1),
                    kSignalNormal);
  // 12032 is the 0.5-gain result, so neither refused call changed the gain or the full scale.
  EXPECT_EQ(ReadOnce(&gain).data(0, 0), 12032);
}

// Reset keeps a gain set before it, giving 12032. Setting the gain back to exactly 1 then switches
// to bypass, so the next read returns 16384 untouched.
TEST(GainControlStreamTest, GainChangeAppliesFromNextReadAndSurvivesReset) {
  InterceptStream intercept;
  GainControlStream gain(GainControlStreamOptions{});
  gain.Connect(&intercept);
  gain.SetMaxAudioAmplitude(32768);
  gain.SetAudioGain(0.5f);
  EXPECT_TRUE(gain.Reset());
  intercept.SetData(MakeMatrix({{16384}}), std::vector<FrameInfo>(1),
                    kSignalNormal);
  EXPECT_EQ(ReadOnce(&gain).data(0, 0), 12032);
  gain.SetAudioGain(1.0f);
  intercept.SetData(MakeMatrix({{16384}}), std::vector<FrameInfo>(1),
                    kSignalNormal);
  EXPECT_EQ(ReadOnce(&gain).data(0, 0), 16384);
}

}  // namespace
}  // namespace korvale
