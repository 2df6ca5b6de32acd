// Dither draws from the process-wide Gaussian generator, so this file holds
// only tests that expect it fresh; each test case runs in its own process.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "stream/framer-stream.h"
#include "stream/intercept-stream.h"
#include "stream/stream-test-util.h"

namespace korvale {
namespace {

// Standard normal draws by the polar method over MT19937 seeded 5489, as
// the process-wide generator makes them.
class ReferenceGaussian {
 public:
  float Next() {
    while (true) {
      const float x = 2.0f * Uniform() - 1.0f;
      const float y = 2.0f * Uniform() - 1.0f;
      const float s = x * x + y * y;
      if (s > 1.0f || s == 0.0f) continue;
      return y * std::sqrt(-2.0f * std::log(s) / s);
    }
  }

 private:
  float Uniform() {
    return static_cast<float>(gen()) * 2.3283064365386963e-10f;
  }
  std::mt19937 gen{5489};
};

// With every other processing step off, a frame of zeros holds exactly the
// scaled dither: one draw per value, row by row, running on across reads.
TEST(FramerDitherTest, OneDrawPerFrameValueInOrder) {
  FramerStreamOptions options;
  options.dither_coeff = 0.5f;
  options.subtract_mean = false;
  options.preemphasis_coeff = 0;
  options.window_type = "rectangular";
  InterceptStream intercept;
  FramerStream framer(options);
  framer.Connect(&intercept);

  ReferenceGaussian reference;
  for (const int chunk : {560, 160, 399}) {
    intercept.SetData(test::MakeMatrix({std::vector<float>(chunk, 0.0f)}),
                      std::vector<FrameInfo>(1), kSignalChunkEnd);
    const test::ReadResult r = test::ReadOnce(&framer);
    for (int32_t f = 0; f < r.data.NumRows(); ++f) {
      for (int32_t j = 0; j < r.data.NumCols(); ++j) {
        const float expected = 0.5f * reference.Next();
        ASSERT_NEAR(r.data(f, j), expected, 1e-5f * (1 + std::fabs(expected)))
            << "frame " << r.infos[f].frame_id << " value " << j;
      }
    }
  }
}

// The povey window of 400 samples: a frame of ones with nothing else done.
std::vector<float> PoveyWindow() {
  FramerStreamOptions options;
  options.dither_coeff = 0;
  options.subtract_mean = false;
  options.preemphasis_coeff = 0;
  InterceptStream intercept;
  FramerStream framer(options);
  framer.Connect(&intercept);
  intercept.SetData(test::MakeMatrix({std::vector<float>(400, 1.0f)}),
                    std::vector<FrameInfo>(1), kSignalChunkEnd);
  return test::RowOf(test::ReadOnce(&framer).data, 0);
}

// One frame with the default options as a plain loop makes it, one step
// after the other in single precision.
std::vector<float> PlainFrame(const float* samples, const std::vector<float>& window,
                              ReferenceGaussian* dither) {
  const int n = static_cast<int>(window.size());
  std::vector<float> x(samples, samples + n);
  for (float& v : x) v += 1.0f * dither->Next();
  float sum = 0.0f;
  for (const float v : x) sum += v;
  const float mean = sum / n;
  for (float& v : x) v -= mean;
  for (int j = n - 1; j > 0; --j) x[j] -= 0.97f * x[j - 1];
  x[0] -= 0.97f * x[0];
  for (int j = 0; j < n; ++j) x[j] *= window[j];
  return x;
}

// Frames are processed in groups; with the defaults (dither on) every frame
// must still equal the plain loop bit for bit, whatever the number of frames
// in a read.
TEST(FramerDitherTest, DefaultFramesEqualThePlainLoopBitForBit) {
  const std::vector<float> window = PoveyWindow();
  std::mt19937 gen(11);
  std::uniform_real_distribution<float> dist(-20000, 20000);
  std::vector<float> signal(16000);
  for (float& v : signal) v = std::round(dist(gen));

  InterceptStream intercept;
  FramerStream framer{FramerStreamOptions()};
  framer.Connect(&intercept);
  ReferenceGaussian reference;
  int64_t frame_start = 0;
  int64_t pos = 0;
  // Reads of 10, 1, 4, 5, 3, 8, 2 and 10 frames.
  for (const int chunk : {1840, 160, 640, 800, 480, 1280, 320, 1600}) {
    intercept.SetData(
        test::MakeMatrix({std::vector<float>(signal.begin() + pos,
                                             signal.begin() + pos + chunk)}),
        std::vector<FrameInfo>(1), kSignalChunkEnd);
    pos += chunk;
    const test::ReadResult r = test::ReadOnce(&framer);
    for (int32_t f = 0; f < r.data.NumRows(); ++f, frame_start += 160) {
      const std::vector<float> want = PlainFrame(signal.data() + frame_start, window, &reference);
      const std::vector<float> got = test::RowOf(r.data, f);
      ASSERT_EQ(std::memcmp(got.data(), want.data(), want.size() * sizeof(float)), 0)
          << "frame " << r.infos[f].frame_id;
    }
  }
  EXPECT_EQ(frame_start, 160 * 43);
}

}  // namespace
}  // namespace korvale
