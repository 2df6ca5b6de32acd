/*
 * Tests the networks that the example-nnets tools build by writing each one to a temporary file,
 * reading it back through Nnet and running frames through FlushOutput. The normalising network
 * must map each column to zero mean and unit variance over all frames of its recordings. The
 * voice-activity network must give a two-column softmax that depends only on the first
 * coefficient.
 */
#include "tools/example-nnets.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "nnet/nnet.h"
#include "test-util.h"
#include "utils/korvale-io.h"

namespace korvale {
namespace {

// The network as the library reads it from its file, run over `input`.
Matrix RunAsLibrary(const GeneratedNnet& generated, const std::string& name,
                    const MatrixBase& input) {
  const std::string path = test::UniqueTempPath("example-nnets", name);
  generated.WriteFile(path, true);
  Nnet nnet(true);
  Input in(path);
  nnet.Read(in.binary, in.Stream());
  Matrix output;
  std::vector<FrameInfo> infos;
  // FlushOutput gets one default FrameInfo per input row.
  nnet.FlushOutput(input, std::vector<FrameInfo>(input.NumRows()), &output,
                   &infos);
  return output;
}

TEST(ExampleNnetsTest, NormalisingNnetGivesZeroMeanAndUnitVariance) {
  const std::vector<Matrix> recordings = {
      test::MakeMatrix({{1, 10, -3}, {2, 30, -3.5f}, {4, 20, -2}}),
      test::MakeMatrix({{7, 0, -4}, {1, 40, -2.5f}})};
  // The five rows of both recordings together, so the expected statistics pool both recordings.
  Matrix all = test::MakeMatrix(
      {{1, 10, -3}, {2, 30, -3.5f}, {4, 20, -2}, {7, 0, -4}, {1, 40, -2.5f}});
  const Matrix out =
      RunAsLibrary(NormalisingNnet(recordings), "norm.nnet", all);
  ASSERT_EQ(out.NumRows(), 5);
  ASSERT_EQ(out.NumCols(), 3);
  for (int c = 0; c < 3; ++c) {
    double mean = 0.0;
    double square = 0.0;
    for (int r = 0; r < 5; ++r) {
      mean += all(r, c) / 5.0;
      square += static_cast<double>(all(r, c)) * all(r, c) / 5.0;
    }
    // Population deviation: column 0 holds 1, 2, 4, 7, 1, so its mean is 3, its mean square is
    // 14.2, and its variance is 14.2 - 9 = 5.2.
    const double stddev = std::sqrt(square - mean * mean);
    for (int r = 0; r < 5; ++r) {
      EXPECT_NEAR(out(r, c), (all(r, c) - mean) / stddev, 1e-4)
          << r << "," << c;
    }
  }
}

TEST(ExampleNnetsTest, VoiceActivityNnetTurnsAtTheLevel) {
  // Only c0 counts: the other coefficients are large and must not matter.
  const Matrix frames = test::MakeMatrix(
      {{12, 50, -50}, {13, -50, 50}, {14, 50, 50}, {-87, 0, 0}, {25, 0, 0}});
  const Matrix out = RunAsLibrary(VoiceActivityNnet(3, 13.0f), "vad.nnet",
                                  frames);
  ASSERT_EQ(out.NumRows(), 5);
  ASSERT_EQ(out.NumCols(), 2);
  const std::vector<float> c0 = {12, 13, 14, -87, 25};
  for (int r = 0; r < 5; ++r) {
    // Softmax of the logits slope * (level - c0) and 0.
    const double non_voice = 1.0 / (1.0 + std::exp(-2.0 * (13.0 - c0[r])));
    EXPECT_NEAR(out(r, 0), non_voice, 1e-5) << r;
    EXPECT_NEAR(out(r, 0) + out(r, 1), 1.0, 1e-5) << r;
  }
}

}  // namespace
}  // namespace korvale
