#include "detect/dtw-lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "detect/template-test-util.h"

namespace korvale {
namespace {

using test::ErrorLine;
using test::FillPseudoRandom;
using test::IsError;
using test::MakeMatrix;

constexpr double kInf = std::numeric_limits<double>::infinity();

// The distance of two rows worked out in double precision.
double RowDistance(const std::string& metric, const MatrixBase& a, int i,
                   const MatrixBase& b, int j) {
  double dot = 0.0, norm_a = 0.0, norm_b = 0.0, squares = 0.0;
  for (int c = 0; c < a.NumCols(); ++c) {
    const double x = a(i, c), y = b(j, c);
    dot += x * y;
    norm_a += x * x;
    norm_b += y * y;
    squares += (x - y) * (x - y);
  }
  if (metric == "cosine") {
    return (1.0 - dot / std::sqrt(norm_a) / std::sqrt(norm_b)) / 2.0;
  }
  return std::sqrt(squares);
}

// Banded DTW over the whole cost table: the cheapest path from (0, 0) to the
// last reference row, ending in window row R - h - 1 or later, over R.
// Returns infinity when no path exists.
double BruteForceDtw(const std::string& metric, int band_width,
                     const MatrixBase& reference, const MatrixBase& window) {
  const int num_ref = reference.NumRows(), num_rows = window.NumRows();
  const int h = band_width / 2;
  std::vector<std::vector<double>> cost(num_rows,
                                        std::vector<double>(num_ref, kInf));
  double best = kInf;
  for (int i = 0; i < num_rows; ++i) {
    for (int j = std::max(0, i - h); j <= std::min(num_ref - 1, i + h); ++j) {
      const double d = RowDistance(metric, reference, j, window, i);
      double before = i == 0 && j == 0 ? 0.0 : kInf;
      if (i > 0) before = std::min(before, cost[i - 1][j]);
      if (j > 0) before = std::min(before, cost[i][j - 1]);
      if (i > 0 && j > 0) before = std::min(before, cost[i - 1][j - 1]);
      cost[i][j] = d + before;
      if (j == num_ref - 1 && i >= num_ref - h - 1) {
        best = std::min(best, cost[i][j]);
      }
    }
  }
  return best / num_ref;
}

SlidingDtwOptions Options(const std::string& metric, int band_width) {
  SlidingDtwOptions options;
  options.distance_metric = metric;
  options.band_width = band_width;
  return options;
}

float NoPath(int num_ref) { return FLT_MAX / static_cast<float>(num_ref); }

// A template and a stream of rows that holds a noisy copy of it.
struct Scene {
  Scene() : reference(12, 5), stream(40, 5) {
    FillPseudoRandom(&reference, 11);
    FillPseudoRandom(&stream, 12);
    Matrix noise(12, 5);
    FillPseudoRandom(&noise, 13);
    noise.Scale(0.05f);
    stream.RowRange(14, 12).CopyFromMat(reference);
    stream.RowRange(14, 12).AddMat(1.0f, noise);
  }
  Matrix reference;
  Matrix stream;
};

// Slides a window of the reference's length over the scene's stream in steps
// of `step` rows: fn(window, rows new since the previous window, last row).
template <class Fn>
void SlideOverStream(const Scene& scene, int step, Fn fn) {
  const int num_ref = scene.reference.NumRows();
  for (int end = 0; end < scene.stream.NumRows(); end += step) {
    const int last = std::min(end + step, scene.stream.NumRows()) - 1;
    const int first = std::max(0, last - num_ref + 1);
    const SubMatrix window = scene.stream.RowRange(first, last - first + 1);
    fn(window, std::min(last - end + 1, num_ref), last);
  }
}

struct BandCase {
  const char* metric;
  int band_width;
};

void PrintTo(const BandCase& c, std::ostream* os) {
  *os << c.metric << " " << c.band_width;
}

class SlidingDtwBandTest : public ::testing::TestWithParam<BandCase> {};

// The window slides over the stream in steps of several sizes; every result
// must equal a fresh matcher's on the same window, bit for bit, and the
// brute-force table.
TEST_P(SlidingDtwBandTest, SlidingMatchesFreshAndBruteForce) {
  const BandCase c = GetParam();
  const Scene scene;
  const int num_ref = scene.reference.NumRows();
  for (const int step : {1, 3, 12}) {
    SCOPED_TRACE("slide step " + std::to_string(step));
    SlidingDtw sliding(Options(c.metric, c.band_width));
    sliding.SetReference(&scene.reference);
    sliding.SetEarlyStopThreshold(1e30f);
    bool found_match = false;
    SlideOverStream(scene, step, [&](const SubMatrix& window, int num_new,
                                     int last) {
      const float result = sliding.ComputeDtwDistance(num_new, window);

      SlidingDtw fresh(Options(c.metric, c.band_width));
      fresh.SetReference(&scene.reference);
      fresh.SetEarlyStopThreshold(1e30f);
      EXPECT_EQ(result, fresh.ComputeDtwDistance(window.NumRows(), window))
          << "window ending at " << last;

      const double expected =
          BruteForceDtw(c.metric, c.band_width, scene.reference, window);
      if (expected == kInf) {
        EXPECT_EQ(result, NoPath(num_ref)) << "window ending at " << last;
      } else {
        EXPECT_NEAR(result, expected, 1e-4 * std::max(1.0, expected))
            << "window ending at " << last;
      }
      if (last == 25 && expected < 0.3) found_match = true;
    });
    if (step == 1) {
      EXPECT_TRUE(found_match) << "the copy of the template";
    }
  }
}

// Kept distances, computed several at a time as the window slides, must be
// the single-pair distance of the same rows bit for bit.
TEST_P(SlidingDtwBandTest, StoredDistancesAreThePairDistances) {
  const BandCase c = GetParam();
  const Scene scene;
  for (const int step : {1, 3, 7}) {
    SCOPED_TRACE("slide step " + std::to_string(step));
    SlidingDtw dtw(Options(c.metric, c.band_width));
    dtw.SetReference(&scene.reference);
    SlideOverStream(scene, step, [&](const SubMatrix& window, int num_new,
                                     int last) {
      dtw.UpdateDistance(num_new, window);
      for (int i = 0; i < window.NumRows(); ++i) {
        int lo = 0, hi = 0;
        dtw.ComputeBandBoundary(i, &lo, &hi);
        for (int j = lo; j <= hi; ++j) {
          const float want = dtw.ComputeVectorDistance(
              SubVector(scene.reference, j), SubVector(window, i));
          ASSERT_EQ(dtw.GetDistance(i, j), want)
              << "window ending at " << last << ", row " << i << ", ref " << j;
        }
      }
    });
  }
}

// The banded search of the whole table in single precision, with the
// matcher's operations in the same order and the same early stop.
float PlainFloatDtw(const std::string& metric, int band_width, float threshold,
                    const MatrixBase& reference, const MatrixBase& window) {
  const int num_ref = reference.NumRows(), num_rows = window.NumRows();
  const int h = band_width / 2;
  if (num_rows == 0) return FLT_MAX / num_ref;
  std::vector<std::vector<float>> cost(num_rows,
                                       std::vector<float>(num_ref, FLT_MAX));
  float best = FLT_MAX;
  for (int i = 0; i < num_rows; ++i) {
    const int lo = std::max(0, i - h), hi = std::min(num_ref - 1, i + h);
    if (lo > hi) break;
    bool alive = false;
    for (int j = lo; j <= hi; ++j) {
      const SubVector a(reference, j), b(window, i);
      const float d = metric == "cosine"
                          ? std::min(1.0f, std::max(0.0f, a.CosineDistance(b)))
                          : a.EuclideanDistance(b);
      if (i == 0 && j == 0) {
        cost[i][j] = d;
      } else if (i == 0) {
        cost[i][j] = d + cost[i][j - 1];
      } else if (j == 0) {
        cost[i][j] = d + cost[i - 1][j];
      } else {
        cost[i][j] = d + std::min({cost[i - 1][j - 1], cost[i - 1][j],
                                   cost[i][j - 1]});
      }
      if (num_ref * threshold > cost[i][j]) alive = true;
      if (j == num_ref - 1 && i >= num_ref - h - 1) {
        best = std::min(best, cost[i][j]);
      }
    }
    if (!alive) break;
  }
  return best / num_ref;
}

// The matcher computes Euclidean distances only for the rows its search
// reaches, four reference rows at a time; over feature widths around the
// register width, template lengths, thresholds that stop the search at
// various rows and slide steps, its results must be the plain table's bit
// for bit, and every distance asked for afterwards the pair's own.
TEST_P(SlidingDtwBandTest, SlidingEqualsPlainFloatTable) {
  const BandCase c = GetParam();
  for (const int dim : {1, 3, 4, 5, 13}) {
    for (const int num_ref : {1, 7, 30}) {
      Matrix reference(num_ref, dim), stream(90, dim);
      FillPseudoRandom(&reference, 40 + dim);
      FillPseudoRandom(&stream, 50 + num_ref);
      Matrix noise(num_ref, dim);
      FillPseudoRandom(&noise, 60);
      noise.Scale(0.1f);
      stream.RowRange(30, num_ref).CopyFromMat(reference);
      stream.RowRange(30, num_ref).AddMat(1.0f, noise);
      for (const float threshold : {0.0f, 0.2f, 0.35f, 0.6f, 1e30f}) {
        for (const int step : {1, 3, 10}) {
          SCOPED_TRACE("dim " + std::to_string(dim) + ", length " +
                       std::to_string(num_ref) + ", threshold " +
                       std::to_string(threshold) + ", step " +
                       std::to_string(step));
          SlidingDtw dtw(Options(c.metric, c.band_width));
          dtw.SetReference(&reference);
          dtw.SetEarlyStopThreshold(threshold);
          for (int end = 0; end < stream.NumRows(); end += step) {
            const int last = std::min(end + step, stream.NumRows()) - 1;
            const int first = std::max(0, last - num_ref + 1);
            const SubMatrix window = stream.RowRange(first, last - first + 1);
            ASSERT_EQ(dtw.ComputeDtwDistance(std::min(last - end + 1, num_ref),
                                             window),
                      PlainFloatDtw(c.metric, c.band_width, threshold,
                                    reference, window))
                << "window ending at " << last;
            for (int i = 0; i < window.NumRows(); ++i) {
              int lo = 0, hi = 0;
              dtw.ComputeBandBoundary(i, &lo, &hi);
              for (int j = lo; j <= hi; ++j) {
                ASSERT_EQ(dtw.GetDistance(i, j),
                          dtw.ComputeVectorDistance(SubVector(reference, j),
                                                    SubVector(window, i)))
                    << "window ending at " << last << ", row " << i
                    << ", ref " << j;
              }
            }
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bands, SlidingDtwBandTest,
    ::testing::Values(BandCase{"euclidean", 1}, BandCase{"euclidean", 4},
                      BandCase{"euclidean", 7}, BandCase{"euclidean", 20},
                      BandCase{"cosine", 6}, BandCase{"cosine", 21}),
    [](const ::testing::TestParamInfo<BandCase>& info) {
      return std::string(info.param.metric) + "_" +
             std::to_string(info.param.band_width);
    });

TEST(SlidingDtwTest, BandBoundaries) {
  Matrix reference(12, 2);
  SlidingDtw dtw(Options("euclidean", 5));  // h = 2
  dtw.SetReference(&reference);
  const int expected[][3] = {{0, 0, 2},   {1, 0, 3},   {5, 3, 7},
                             {11, 9, 11}, {13, 11, 11}, {14, 12, 11}};
  for (const auto& e : expected) {
    int lo = -1, hi = -1;
    dtw.ComputeBandBoundary(e[0], &lo, &hi);
    EXPECT_EQ(lo, e[1]) << "row " << e[0];
    EXPECT_EQ(hi, e[2]) << "row " << e[0];
  }

  // The default band reaches 10 rows to each side, as do 20 and 21.
  for (SlidingDtw other : {SlidingDtw(), SlidingDtw(Options("euclidean", 20)),
                           SlidingDtw(Options("euclidean", 21))}) {
    Matrix longer(30, 2);
    other.SetReference(&longer);
    int lo = -1, hi = -1;
    other.ComputeBandBoundary(15, &lo, &hi);
    EXPECT_EQ(lo, 5);
    EXPECT_EQ(hi, 25);
  }
}

TEST(SlidingDtwTest, DiagonalBandGivesMeanOfDiagonalDistances) {
  Matrix reference(6, 3), window(6, 3);
  FillPseudoRandom(&reference, 3);
  FillPseudoRandom(&window, 4);
  SlidingDtw dtw(Options("euclidean", 1));
  dtw.SetReference(&reference);
  dtw.SetEarlyStopThreshold(1e30f);
  double sum = 0.0;
  for (int i = 0; i < 6; ++i) sum += RowDistance("euclidean", reference, i, window, i);
  EXPECT_NEAR(dtw.ComputeDtwDistance(6, window), sum / 6.0, 1e-5);
}

TEST(SlidingDtwTest, WindowEqualToTemplateGivesZero) {
  Matrix reference(8, 4);
  FillPseudoRandom(&reference, 5);
  SlidingDtw dtw;
  dtw.SetReference(&reference);
  EXPECT_EQ(dtw.ComputeDtwDistance(8, reference), 0.0f);
}

TEST(SlidingDtwTest, WindowsThatCannotReachTheLastRowGiveNoPath) {
  Matrix reference(12, 2);
  FillPseudoRandom(&reference, 6);
  SlidingDtw dtw(Options("euclidean", 4));  // the path must end in row 9 or later
  dtw.SetReference(&reference);
  EXPECT_EQ(dtw.ComputeDtwDistance(0, Matrix()), NoPath(12));
  dtw.Reset();
  EXPECT_EQ(dtw.ComputeDtwDistance(9, reference.RowRange(0, 9)), NoPath(12));
  dtw.Reset();
  EXPECT_LT(dtw.ComputeDtwDistance(10, reference.RowRange(0, 10)), 10.0f);
}

// The result falls below the threshold exactly when the full result does,
// and is then the full result.
TEST(SlidingDtwTest, EarlyStopKeepsTheVote) {
  const Scene scene;
  for (int last = 11; last < scene.stream.NumRows(); last += 2) {
    const SubMatrix window = scene.stream.RowRange(last - 11, 12);
    const double full = BruteForceDtw("euclidean", 20, scene.reference, window);
    for (const double factor : {0.5, 0.98, 1.02, 2.0}) {
      const float threshold = static_cast<float>(full * factor);
      SlidingDtw dtw;
      dtw.SetReference(&scene.reference);
      dtw.SetEarlyStopThreshold(threshold);
      const float result = dtw.ComputeDtwDistance(12, window);
      if (factor > 1.0) {
        EXPECT_NEAR(result, full, 1e-4 * std::max(1.0, full));
      } else {
        EXPECT_GE(result, threshold) << "window ending at " << last;
      }
    }
  }
}

TEST(SlidingDtwTest, ZeroThresholdEndsAfterTheFirstRow) {
  Matrix reference(12, 2);
  FillPseudoRandom(&reference, 7);
  SlidingDtw dtw;
  dtw.SetReference(&reference);
  dtw.SetEarlyStopThreshold(0.0f);
  EXPECT_EQ(dtw.ComputeDtwDistance(12, reference), NoPath(12));
}

// Rounding can take the cosine distance of a row with itself a little below
// 0; a perfect match must still not beat a threshold of 0, so the search
// ends after the first row as it does for any other window.
TEST(SlidingDtwTest, CosineOfRandomTemplatesWithThemselvesIsNeverNegative) {
  for (uint32_t seed = 0; seed < 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Matrix reference(30, 13);
    FillPseudoRandom(&reference, 300 + seed);
    SlidingDtw dtw(Options("cosine", 20));
    dtw.SetReference(&reference);
    dtw.SetEarlyStopThreshold(0.0f);
    EXPECT_EQ(dtw.ComputeDtwDistance(30, reference), NoPath(30));
    float lowest = 1.0f, highest = 0.0f;
    for (int i = 0; i < 30; ++i) {
      int lo = 0, hi = 0;
      dtw.ComputeBandBoundary(i, &lo, &hi);
      for (int j = lo; j <= hi; ++j) {
        lowest = std::min(lowest, dtw.GetDistance(i, j));
        highest = std::max(highest, dtw.GetDistance(i, j));
      }
    }
    EXPECT_GE(lowest, 0.0f);
    EXPECT_LE(highest, 1.0f);
    dtw.Reset();
    dtw.SetEarlyStopThreshold(1e30f);
    EXPECT_GE(dtw.ComputeDtwDistance(30, reference), 0.0f);
    EXPECT_GE(DtwAlign(kCosine, reference, reference, nullptr), 0.0f);
  }
}

// Windows that are not the previous one slid by the new rows are computed
// as new, never from stale distances.
TEST(SlidingDtwTest, BrokenWindowContractIsComputedAfresh) {
  const Scene scene;
  SlidingDtw dtw;
  dtw.SetReference(&scene.reference);
  dtw.SetEarlyStopThreshold(1e30f);
  SlidingDtw fresh = dtw;
  const SubMatrix short_window = scene.stream.RowRange(20, 3);
  const SubMatrix window = scene.stream.RowRange(14, 12);
  dtw.ComputeDtwDistance(3, short_window);
  const float expected = fresh.ComputeDtwDistance(12, window);
  EXPECT_EQ(dtw.ComputeDtwDistance(0, window), expected);  // too few stored
  dtw.Reset();
  EXPECT_EQ(dtw.ComputeDtwDistance(40, window), expected);  // more than N
  EXPECT_EQ(dtw.ComputeDtwDistance(-1, window), expected);  // nothing new
}

TEST(SlidingDtwTest, Errors) {
  Matrix window(3, 2);
  SlidingDtw no_reference;
  EXPECT_EQ(no_reference.GetWindowSize(), 0);
  EXPECT_TRUE(IsError(ErrorLine([&] { no_reference.ComputeDtwDistance(3, window); }),
                      "ComputeDtwDistance", "dtw-lib.cc",
                      "Reference file has not been set, call SetReference() first!"));

  // An unknown metric is accepted until the first distance is computed.
  SlidingDtw dtw(Options("manhattan", 20));
  dtw.SetReference(&window);
  EXPECT_EQ(dtw.ComputeDtwDistance(0, Matrix()), NoPath(3));
  EXPECT_TRUE(IsError(ErrorLine([&] { dtw.ComputeDtwDistance(3, window); }),
                      "ComputeVectorDistance", "dtw-lib.cc",
                      "Unknown distance type: manhattan"));
}

// ---------------------------------------------------------------------------
// DtwAlign

// Open-begin, open-end alignment of a within b, in double precision.
double BruteForceAlign(const std::string& metric, const MatrixBase& a,
                       const MatrixBase& b) {
  const int n = a.NumRows(), m = b.NumRows();
  std::vector<std::vector<double>> cost(n, std::vector<double>(m, kInf));
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      const double d = RowDistance(metric, a, i, b, j);
      if (i == 0) {
        cost[i][j] = d;
        continue;
      }
      double before = cost[i - 1][j];
      if (j > 0) before = std::min({before, cost[i][j - 1], cost[i - 1][j - 1]});
      cost[i][j] = d + before;
    }
  }
  return *std::min_element(cost[n - 1].begin(), cost[n - 1].end()) / n;
}

TEST(DtwAlignTest, KnownAlignment) {
  const Matrix a = MakeMatrix({{0}, {1}, {2}, {3}});
  const Matrix b = MakeMatrix({{5}, {0}, {1}, {1}, {2}, {3}, {5}});
  std::vector<std::vector<int>> alignment;
  EXPECT_EQ(DtwAlign(kEuclidean, a, b, &alignment), 0.0f);
  EXPECT_EQ(alignment, (std::vector<std::vector<int>>{{1}, {3, 2}, {4}, {5}}));
}

TEST(DtwAlignTest, MatrixAgainstItselfIsDiagonal) {
  Matrix a(7, 3);
  FillPseudoRandom(&a, 21);
  std::vector<std::vector<int>> alignment;
  EXPECT_EQ(DtwAlign(kEuclidean, a, a, &alignment), 0.0f);
  ASSERT_EQ(alignment.size(), 7u);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(alignment[i], std::vector<int>{i});
}

TEST(DtwAlignTest, OneRowFindsTheClosestRowFirstOnTies) {
  const Matrix a = MakeMatrix({{1, 1}});
  const Matrix b = MakeMatrix({{4, 5}, {1, 2}, {0, 1}, {1, 2}});
  std::vector<std::vector<int>> alignment;
  EXPECT_EQ(DtwAlign(kEuclidean, a, b, &alignment), 1.0f);
  EXPECT_EQ(alignment, (std::vector<std::vector<int>>{{1}}));
}

TEST(DtwAlignTest, EmptyMatrices) {
  const Matrix a = MakeMatrix({{1}, {2}});
  std::vector<std::vector<int>> alignment = {{9}};
  EXPECT_EQ(DtwAlign(kEuclidean, a, Matrix(), &alignment), FLT_MAX);
  EXPECT_EQ(alignment, (std::vector<std::vector<int>>{{}, {}}));
  EXPECT_EQ(DtwAlign(kCosine, Matrix(), a, &alignment), FLT_MAX);
  EXPECT_TRUE(alignment.empty());
  // No pair is compared, so an unknown type goes unnoticed.
  EXPECT_EQ(DtwAlign(static_cast<DistanceType>(7), a, Matrix(), nullptr), FLT_MAX);
}

TEST(DtwAlignTest, UnknownType) {
  const Matrix a = MakeMatrix({{1}, {2}});
  EXPECT_TRUE(IsError(ErrorLine([&] { DtwAlign(static_cast<DistanceType>(7), a, a, nullptr); }),
                      "DtwAlign", "dtw-lib.cc", "Unknown distance type: 7"));
}

// On random data the cost matches the brute-force table, and the alignment
// is a connected monotone path whose distances add up to that cost.
TEST(DtwAlignTest, RandomAlignmentsAgreeWithBruteForce) {
  const struct {
    DistanceType type;
    const char* metric;
  } types[] = {{kEuclidean, "euclidean"}, {kCosine, "cosine"}};
  for (const auto& t : types) {
    for (uint32_t seed = 0; seed < 6; ++seed) {
      SCOPED_TRACE(std::string(t.metric) + " seed " + std::to_string(seed));
      Matrix a(5 + seed, 3), b(9 - seed % 3, 3);
      FillPseudoRandom(&a, 100 + seed);
      FillPseudoRandom(&b, 200 + seed);
      std::vector<std::vector<int>> alignment;
      const float result = DtwAlign(t.type, a, b, &alignment);
      EXPECT_NEAR(result, BruteForceAlign(t.metric, a, b), 1e-5);
      EXPECT_EQ(result, DtwAlign(t.type, a, b, nullptr));

      ASSERT_EQ(alignment.size(), static_cast<size_t>(a.NumRows()));
      double path_cost = 0.0;
      for (size_t i = 0; i < alignment.size(); ++i) {
        const std::vector<int>& list = alignment[i];
        ASSERT_FALSE(list.empty());
        EXPECT_TRUE(std::is_sorted(list.rbegin(), list.rend()));
        for (size_t k = 1; k < list.size(); ++k) EXPECT_EQ(list[k], list[k - 1] - 1);
        for (const int j : list) path_cost += RowDistance(t.metric, a, i, b, j);
        if (i > 0) {
          const int step = alignment[i].back() - alignment[i - 1].front();
          EXPECT_TRUE(step == 0 || step == 1) << "row " << i;
        }
      }
      EXPECT_NEAR(path_cost / a.NumRows(), result, 1e-5);
    }
  }
}

}  // namespace
}  // namespace korvale
