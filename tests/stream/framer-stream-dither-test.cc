// Dither draws from the process-wide Gaussian generator, so this file holds
// only tests that expect it fresh; each test case runs in its own process.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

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

}  // namespace
}  // namespace korvale
