// The eight search methods of the universal detector, each on small sliding
// windows whose scores are worked out by hand or by enumerating every
// alignment path.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "detect/universal-detect-stream.h"
#include "detect/universal-test-util.h"

namespace korvale {
namespace {

using test::FirstErrorLine;
using test::IsDetectorError;
using test::KeywordDesc;
using test::ModelDesc;
using test::SearchKeyword;
using test::TempFiles;

// Posteriors by output dimension: series[d][i] is dimension d at window
// position i.
using Series = std::vector<std::vector<float>>;

class UniversalSearchTest : public ::testing::Test {
 protected:
  // One keyword over a network that passes its `dim` inputs through.
  void Build(const KeywordDesc& keyword, int32_t dim, int32_t slide_window,
             UniversalDetectStreamOptions options =
                 UniversalDetectStreamOptions()) {
    ModelDesc desc;
    desc.slide_window = slide_window;
    desc.nnet = test::IdentityNnet(dim);
    desc.keywords = {keyword};
    options.model_str = files.Model(desc);
    detector = std::make_unique<UniversalDetectStream>(options);
  }

  void Fill(const Series& series) {
    Matrix rows(static_cast<int32_t>(series[0].size()),
                static_cast<int32_t>(series.size()));
    for (size_t d = 0; d < series.size(); ++d) {
      for (size_t i = 0; i < series[d].size(); ++i) {
        rows(static_cast<int32_t>(i), static_cast<int32_t>(d)) = series[d][i];
      }
    }
    detector->PushSlideWindow(0, rows);
  }

  TempFiles files;
  std::unique_ptr<UniversalDetectStream> detector;
};

// ---------------------------------------------------------------------------
// Method 1

TEST_F(UniversalSearchTest, NaiveTakesEachLabelsBestFrameInSpokenOrder) {
  KeywordDesc k = SearchKeyword({0, 1}, 1, {0, 5, 10}, {0.1f, 0.1f});
  Build(k, 2, 10);
  Series s(2, std::vector<float>(10, 0.05f));
  s[0][3] = 0.8f;
  s[1][9] = 0.2f;
  Fill(s);
  EXPECT_NEAR(detector->HotwordNaiveSearch(0, 0), std::sqrt(0.8 * 0.2), 1e-6);
  EXPECT_NEAR(detector->GetHotwordPosterior(0, 0, 1), 0.4, 1e-6);
}

TEST_F(UniversalSearchTest, NaiveNeedsStrictlyIncreasingPositions) {
  for (bool debug : {false, true}) {
    UniversalDetectStreamOptions options;
    options.debug_mode = debug;
    Build(SearchKeyword({0, 1}, 1, {0, 5, 10}, {0.1f, 0.1f}), 2, 10, options);
    Series s(2, std::vector<float>(10, 0.05f));
    s[0][5] = 0.9f;
    s[1][5] = 0.4f;
    Fill(s);
    EXPECT_NEAR(detector->HotwordNaiveSearch(0, 0),
                debug ? std::sqrt(0.9 * 0.4) : 0.0, 1e-6);
  }
}

TEST_F(UniversalSearchTest, NaiveTakesTheEarlierOfTwoEqualMaxima) {
  Build(SearchKeyword({1, 0}, 1, {0, 5, 10}, {0.1f, 0.1f}), 2, 10);
  Series s(2, std::vector<float>(10, 0.05f));
  // Label 0 (dimension 1) peaks at 2 and 6, label 1 (dimension 0) at 4.
  s[1][2] = 0.7f;
  s[1][6] = 0.7f;
  s[0][4] = 0.5f;
  Fill(s);
  EXPECT_NEAR(detector->HotwordNaiveSearch(0, 0), std::sqrt(0.7 * 0.5), 1e-6);
}

TEST_F(UniversalSearchTest, NaiveAnswersZeroBelowAFloorUnlessDebugging) {
  for (bool debug : {false, true}) {
    UniversalDetectStreamOptions options;
    options.debug_mode = debug;
    Build(SearchKeyword({0}, 1, {0, 4}, {0.5f}), 1, 4, options);
    Fill({{0.1f, 0.3f, 0.2f, 0.0f}});
    EXPECT_NEAR(detector->HotwordNaiveSearch(0, 0), debug ? 0.3 : 0.0, 1e-6);
  }
}

// ---------------------------------------------------------------------------
// Method 2, against every monotone path: the best sum of banded posteriors
// over paths that start in any state and move on by at most one label per
// frame, ending in the last label.

double DtwReference(const Series& p, const std::vector<int32_t>& labels,
                    const std::vector<int32_t>& mask, int32_t b,
                    const std::vector<float>& floors) {
  const int32_t n = static_cast<int32_t>(labels.size());
  const int32_t total = static_cast<int32_t>(p[0].size());
  const int32_t span = mask.back();
  const int32_t i0 = std::max(0, total - span);
  const int32_t rows = total - i0;
  auto banded = [&](int32_t u, int32_t r) {
    const bool in = mask[u] - b <= r && r < mask[u + 1] + b;
    return in ? static_cast<double>(p[labels[u]][i0 + r]) : 0.0;
  };
  for (int32_t u = 0; u < n; ++u) {
    double top = 0.0;
    for (int32_t r = 0; r < rows; ++r) top = std::max(top, banded(u, r));
    if (top < floors[u]) return 0.0;
  }
  double best = 0.0;
  for (int32_t start = 0; start < n; ++start) {
    for (uint32_t steps = 0; steps < (1u << rows); ++steps) {
      int32_t state = start;
      double sum = 0.0;
      for (int32_t r = 0; r < rows; ++r) {
        state += (steps >> r) & 1u;
        if (state >= n) break;
        sum += banded(state, r);
      }
      if (state == n - 1) best = std::max(best, sum);
    }
  }
  return best / span;
}

TEST_F(UniversalSearchTest, DtwIsTheBestBandedPath) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (int trial = 0; trial < 30; ++trial) {
    SCOPED_TRACE(trial);
    const int32_t n = 2 + trial % 2;
    std::vector<int32_t> labels = n == 2 ? std::vector<int32_t>{2, 0}
                                         : std::vector<int32_t>{1, 2, 0};
    const int32_t span = 5 + trial % 3;
    std::vector<int32_t> mask = {0};
    for (int32_t u = 1; u < n; ++u) mask.push_back(u * span / n);
    mask.push_back(span);
    const int32_t b = trial % 3 == 0 ? 0 : 1;
    const std::vector<float> floors(n, trial % 5 == 0 ? 0.9f : 0.05f);
    KeywordDesc k = SearchKeyword(labels, 2, mask, floors);
    k.neighbour = b;
    Build(k, 3, 20);
    // Some windows hold more frames than the span.
    Series s(3, std::vector<float>(span + trial % 4));
    for (auto& d : s) {
      for (float& x : d) x = value(rng);
    }
    Fill(s);
    EXPECT_NEAR(detector->HotwordDtwSearch(0, 0),
                DtwReference(s, labels, mask, b, floors), 1e-5);
  }
}

TEST_F(UniversalSearchTest, DtwBandsKeepEachLabelInItsShare) {
  // Label 0 counts only at rows 0 .. 1, label 1 only at rows 2 .. 3.
  Build(SearchKeyword({0, 1}, 2, {0, 2, 4}, {0.05f, 0.05f}), 2, 4);
  Fill({{0.1f, 0.2f, 0.9f, 0.9f}, {0.9f, 0.9f, 0.3f, 0.4f}});
  EXPECT_NEAR(detector->HotwordDtwSearch(0, 0), (0.1 + 0.2 + 0.3 + 0.4) / 4,
              1e-6);
}

// ---------------------------------------------------------------------------
// Method 3, traced by hand.

TEST_F(UniversalSearchTest, ViterbiMovesOnOnlyAfterTheMinimumFrames) {
  struct Case {
    const char* what;
    int32_t min_frames;
    Series series;
    std::vector<float> floors;
    double expected;
  } cases[] = {
      // State 1 is entered at position 2 (state 0 unlocked after two
      // frames) and again at 3; then it stays: 0.9 + 0.8 + 0.7 + 0.9 + 0.8
      // + 0.9 over the span 6. The two leading positions lie outside the
      // span.
      {"aligned", 2,
       {{5.0f, 5.0f, 0.9f, 0.8f, 0.7f, 0.1f, 0.1f, 0.1f},
        {0.0f, 0.0f, 0.1f, 0.1f, 0.2f, 0.9f, 0.8f, 0.9f}},
       {0.05f, 0.05f},
       5.0 / 6},
      // Three frames in state 0 before state 1 may start: 0.9 + 0.1 + 0.1
      // then 0.9 three times.
      {"held back", 3,
       {{0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f},
        {0.1f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f}},
       {0.05f, 0.05f},
       3.8 / 6},
      // The last label never reaches its floor.
      {"floor", 2,
       {{0.9f, 0.8f, 0.7f, 0.1f, 0.1f, 0.1f},
        {0.1f, 0.1f, 0.2f, 0.9f, 0.8f, 0.9f}},
       {0.05f, 0.95f},
       0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniversalDetectStreamOptions options;
    options.min_num_frames_per_phone = c.min_frames;
    Build(SearchKeyword({0, 1}, 3, {0, 3, 6}, c.floors), 2, 10, options);
    Fill(c.series);
    EXPECT_NEAR(detector->HotwordViterbiSearch(0, 0), c.expected, 1e-5);
  }
}

TEST_F(UniversalSearchTest, ViterbiOnATooShortSpanOnlyPassesWithSearchMax) {
  for (bool search_max : {false, true}) {
    KeywordDesc k = SearchKeyword({0, 1}, 3, {0, 1, 3}, {0.05f, 0.05f});
    k.has_search_max = true;
    k.search_max = search_max;
    Build(k, 2, 10);
    Fill({{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}});
    const float score = detector->HotwordViterbiSearch(0, 0);
    if (search_max) {
      EXPECT_NEAR(score, 0.5, 1e-6);  // state 0's 1.5 over the span 3
    } else {
      EXPECT_LT(score, -1e37f);
    }
  }
}

// ---------------------------------------------------------------------------
// Method 6, traced by hand: posteriors below the floor 0.3 count as -0.3.

TEST_F(UniversalSearchTest, SoftFloorPullsTheScoreDownInsteadOfFailing) {
  struct Case {
    const char* what;
    Series series;
    double soft;
    double hard;
  } cases[] = {
      // Entered at 1 (0.9 + 0.8), then stays: -0.3, +0.9.
      {"passing",
       {{0.9f, 0.2f, 0.1f, 0.1f}, {0.1f, 0.8f, 0.2f, 0.9f}},
       2.3 / 4,
       -1.0},
      // Label 1 never reaches its floor: entered again and again from
      // state 0, each frame costing 0.3.
      {"below floor",
       {{0.9f, 0.9f, 0.1f, 0.1f}, {0.1f, 0.1f, 0.1f, 0.1f}},
       1.2 / 4,
       0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UniversalDetectStreamOptions options;
    options.min_num_frames_per_phone = 1;
    Build(SearchKeyword({0, 1}, 6, {0, 2, 4}, {0.3f, 0.3f}), 2, 4, options);
    Fill(c.series);
    EXPECT_NEAR(detector->HotwordViterbiSearchSoftFloor(0, 0), c.soft, 1e-5);
    if (c.hard >= 0.0) {
      EXPECT_NEAR(detector->HotwordViterbiSearch(0, 0), c.hard, 1e-6);
    }
  }
}

// ---------------------------------------------------------------------------
// Methods 7 and 8 against every alignment path. A path holds one state per
// row, starts from state 0 before the first row and moves on by at most one
// state per row. The best path (by the linear sum for method 7, by the sum
// of logarithms for method 8) decides the score and the per-label tallies.

struct PathScore {
  std::vector<int32_t> states;  // one per row
  std::vector<int32_t> labels;  // the label of each row's state
  double lin = 0.0;
  double log = 0.0;
};

std::vector<PathScore> AllPaths(int32_t rows, int32_t num_states,
                                int32_t states_per_label,
                                bool start_in_first_state,
                                const std::function<double(int32_t, int32_t)>&
                                    posterior_of_state_at_row) {
  std::vector<PathScore> paths;
  for (uint32_t steps = 0; steps < (1u << rows); ++steps) {
    if (start_in_first_state && (steps & 1u)) continue;
    PathScore path;
    int32_t state = 0;
    bool valid = true;
    for (int32_t r = 0; r < rows && valid; ++r) {
      state += (steps >> r) & 1u;
      valid = state < num_states;
      if (!valid) break;
      const double b = posterior_of_state_at_row(state, r);
      path.states.push_back(state);
      path.labels.push_back(state / states_per_label);
      path.lin += b;
      path.log += std::log(std::max(b, 1e-10));
    }
    if (valid) paths.push_back(path);
  }
  return paths;
}

// The best path ending in `end_state` by `key`, or null; `clear` is set when
// every path with another label sequence is far enough behind for float
// arithmetic to agree (paths that differ only in where they move between the
// states of one label score alike).
const PathScore* BestPath(const std::vector<PathScore>& paths,
                          int32_t end_state, bool by_log, bool* clear) {
  auto key = [by_log](const PathScore& p) { return by_log ? p.log : p.lin; };
  const PathScore* best = nullptr;
  for (const PathScore& p : paths) {
    if (p.states.back() != end_state) continue;
    if (best == nullptr || key(p) > key(*best)) best = &p;
  }
  if (best == nullptr) return nullptr;
  double second = -1e300;
  for (const PathScore& p : paths) {
    if (p.states.back() == end_state && p.labels != best->labels) {
      second = std::max(second, key(p));
    }
  }
  *clear = key(*best) - second > 1e-3;
  return best;
}

struct Tallies {
  int32_t duration = 0;
  int32_t floor = 0;
  std::vector<double> averages;
};

// Per label of the path: frames, largest and mean posterior.
Tallies TallyLabels(const std::vector<int32_t>& labels_of_rows,
                    int32_t num_labels, const Series& p,
                    const std::vector<int32_t>& labels, int32_t first_row,
                    const std::vector<float>& floors, int32_t min_frames) {
  Tallies t;
  for (int32_t label = 0; label < num_labels; ++label) {
    int32_t count = 0;
    double top = 0.0;
    double sum = 0.0;
    for (size_t r = 0; r < labels_of_rows.size(); ++r) {
      if (labels_of_rows[r] != label) continue;
      const double x = p[labels[label]][first_row + r];
      ++count;
      top = std::max(top, x);
      sum += x;
    }
    if (count >= min_frames) ++t.duration;
    if (top > floors[label]) ++t.floor;
    t.averages.push_back(count > 0 ? sum / count : 0.0);
  }
  return t;
}

struct TracebackCase {
  int32_t num_labels;
  int32_t rows;
  int32_t min_frames;
  int32_t duration_pass;
  int32_t floor_pass;
  bool search_max;
};

class UniversalTracebackTest : public UniversalSearchTest {
 protected:
  // Random windows, with the keyword's labels mapped to shuffled dimensions.
  void Run(const TracebackCase& c, int method, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> value(0.0f, 1.0f);
    const int32_t n = c.num_labels;
    std::vector<int32_t> labels;
    for (int32_t u = 0; u < n; ++u) labels.push_back((u + 1) % n);
    std::vector<int32_t> mask;
    for (int32_t u = 0; u <= n; ++u) mask.push_back(u * c.rows / n);
    std::vector<float> floors;
    for (int32_t u = 0; u < n; ++u) floors.push_back(0.3f + 0.2f * u);
    KeywordDesc k = SearchKeyword(labels, method, mask, floors);
    k.has_search_max = true;
    k.search_max = c.search_max;
    k.has_passes = true;
    k.duration_pass = c.duration_pass;
    k.floor_pass = c.floor_pass;
    UniversalDetectStreamOptions options;
    options.min_num_frames_per_phone = c.min_frames;
    Build(k, n, 2 * c.rows, options);
    int checked = 0;
    for (int trial = 0; trial < 12; ++trial) {
      SCOPED_TRACE(trial);
      // Two leading frames fall outside the span.
      Series s(n, std::vector<float>(c.rows + 2));
      for (auto& d : s) {
        for (float& x : d) x = value(rng);
      }
      detector->ResetDetection();
      Fill(s);
      double expected = 0.0;
      if (!Reference(c, method, s, labels, floors, mask.back(), &expected)) {
        continue;
      }
      ++checked;
      const float got = method == 7
                            ? detector->HotwordViterbiSearchTraceback(0, 0)
                            : detector->HotwordViterbiSearchTracebackLog(0, 0);
      EXPECT_NEAR(got, expected, 1e-5);
    }
    EXPECT_GT(checked, 6);
  }

  // False when near-ties make the best path ambiguous.
  static bool Reference(const TracebackCase& c, int method, const Series& p,
                        const std::vector<int32_t>& labels,
                        const std::vector<float>& floors, int32_t span,
                        double* expected) {
    const int32_t n = c.num_labels;
    const int32_t first_row = 2;
    const bool log_domain = method == 8;
    const int32_t per_label = log_domain ? c.min_frames : 1;
    const int32_t num_states = n * per_label;
    const std::vector<PathScore> paths = AllPaths(
        c.rows, num_states, per_label, log_domain,
        [&](int32_t state, int32_t row) {
          return static_cast<double>(
              p[labels[state / per_label]][first_row + row]);
        });
    bool clear = true;
    const PathScore* best = BestPath(paths, num_states - 1, log_domain, &clear);
    if (best == nullptr) {
      *expected = 0.0;
      return true;
    }
    if (!clear) return false;
    const Tallies t = TallyLabels(best->labels, n, p, labels, first_row,
                                  floors, c.min_frames);
    if (t.duration < c.duration_pass || t.floor < c.floor_pass) {
      *expected = 0.0;
      return true;
    }
    double score = best->lin;
    if (c.search_max) {
      for (int32_t e = 0; e < num_states; ++e) {
        bool clear_e = true;
        const PathScore* other = BestPath(paths, e, log_domain, &clear_e);
        if (other == nullptr) continue;
        if (!clear_e) return false;
        score = std::max(score, other->lin);
      }
    }
    score /= span;
    if (log_domain) {
      double smallest = 1.0;
      double total = 0.0;
      for (double a : t.averages) {
        total += a;
        smallest = std::min(smallest, a);
      }
      const double capped = n > 1 ? (total - smallest) / (n - 1) : total;
      score = std::min(score, capped);
    }
    *expected = score;
    return true;
  }
};

TEST_F(UniversalTracebackTest, TracebackScoresTheBestPathWhenItsLabelsPass) {
  const TracebackCase cases[] = {
      {3, 8, 2, 0, 0, false}, {3, 8, 2, 3, 2, false}, {3, 8, 2, 2, 1, true},
      {2, 9, 3, 2, 2, false}, {1, 5, 2, 1, 1, false},
      // Too short for the last label: answers 0.
      {3, 1, 1, 0, 0, false},
  };
  uint32_t seed = 1;
  for (const TracebackCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.num_labels << " labels, " << c.rows
                                      << " rows");
    Run(c, 7, seed++);
  }
}

TEST_F(UniversalTracebackTest, TracebackLogExpandsEachLabelIntoAChain) {
  const TracebackCase cases[] = {
      {2, 8, 3, 0, 0, false}, {2, 9, 3, 2, 1, false}, {3, 9, 2, 3, 3, false},
      {2, 8, 2, 0, 0, true},  {1, 6, 2, 1, 0, false},
      // Two labels of three states need six rows.
      {2, 5, 3, 0, 0, false},
  };
  uint32_t seed = 100;
  for (const TracebackCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.num_labels << " labels, " << c.rows
                                      << " rows");
    Run(c, 8, seed++);
  }
}

TEST_F(UniversalSearchTest, TracebackLogCapsTheScoreByTheLabelAverages) {
  // Three labels of one state each; the best path takes label 0 at row 0,
  // label 1 at rows 1 .. 8 and label 2 at row 9. Its linear sum 8.2 over the
  // span 10 is 0.82; the label averages 0.1, 1.0 and 0.1 cap it at
  // (1.2 - 0.1) / 2 = 0.55.
  UniversalDetectStreamOptions options;
  options.min_num_frames_per_phone = 1;
  Build(SearchKeyword({0, 1, 2}, 8, {0, 3, 6, 10}, {0.05f, 0.05f, 0.05f}), 3,
        10, options);
  Series s(3, std::vector<float>(10, 0.001f));
  s[0][0] = 0.1f;
  for (int32_t i = 1; i <= 8; ++i) s[1][i] = 1.0f;
  s[2][9] = 0.1f;
  Fill(s);
  EXPECT_NEAR(detector->HotwordViterbiSearchTracebackLog(0, 0), 0.55, 1e-5);
  // The same path under method 7 is not capped.
  KeywordDesc k = SearchKeyword({0, 1, 2}, 7, {0, 3, 6, 10},
                                {0.05f, 0.05f, 0.05f});
  Build(k, 3, 10, options);
  Fill(s);
  EXPECT_NEAR(detector->HotwordViterbiSearchTraceback(0, 0), 0.82, 1e-5);
}

// More expanded states than rows can never reach the last one; the largest
// minimum frame count the options take (1000) must answer 0 without sizing
// tables by it.
TEST_F(UniversalSearchTest, TracebackLogWithMoreStatesThanRowsAnswersZero) {
  for (const int32_t min_frames : {6, 7, 1000}) {
    SCOPED_TRACE(min_frames);
    UniversalDetectStreamOptions options;
    options.min_num_frames_per_phone = min_frames;
    Build(SearchKeyword({0, 1}, 8, {0, 6, 12}, {0.05f, 0.05f}), 2, 12,
          options);
    Fill(Series(2, std::vector<float>(12, 0.9f)));
    EXPECT_NEAR(detector->HotwordViterbiSearchTracebackLog(0, 0),
                min_frames == 6 ? 0.9 : 0.0, 1e-5);
  }
}

// ---------------------------------------------------------------------------
// Method 4

class UniversalPiecewiseTest : public UniversalSearchTest {
 protected:
  void BuildPiecewise(int32_t num_labels, int32_t num_pieces,
                      uint32_t interval) {
    std::vector<int32_t> labels;
    std::vector<int32_t> mask;
    for (int32_t u = 0; u < num_labels; ++u) {
      labels.push_back(u);
      mask.push_back(u);
    }
    mask.push_back(num_labels);
    KeywordDesc k = SearchKeyword(labels, 4, mask,
                                  std::vector<float>(num_labels, 0.05f), 0.5f);
    k.has_num_pieces = true;
    k.num_pieces = num_pieces;
    UniversalDetectStreamOptions options;
    options.min_detection_interval = interval;
    Build(k, num_labels, 400, options);
  }
};

TEST_F(UniversalPiecewiseTest, LaterPiecesMustFollowWithinTheInterval) {
  // Two single-label pieces of one frame each, one repeat: piece 0 is found
  // at j = 11 (label 0 high at frame 10), piece 1 at j = 11 + d.
  struct Case {
    std::vector<int32_t> label1_frames;
    float expected;
  } cases[] = {
      {{30}, 0.0f},       // d = 20 is not more than 0.2 x 100
      {{31}, 1.0f},       // d = 21
      {{109}, 1.0f},      // d = 99
      {{110}, 0.0f},      // d = 100 is not less than 100
      {{30, 60}, 1.0f},   // the ignored find leaves piece 1 wanted
      {{5}, 0.0f},        // before piece 0
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label1_frames[0]);
    BuildPiecewise(2, 2, 100);
    Series s(2, std::vector<float>(150, 0.0f));
    s[0][10] = 0.9f;
    for (int32_t f : c.label1_frames) s[1][f] = 0.9f;
    Fill(s);
    EXPECT_EQ(detector->HotwordPiecewiseSearch(0, 0), c.expected);
  }
}

TEST_F(UniversalPiecewiseTest, MoreThanHalfTheRepeatsMustComplete) {
  // Three labels in two pieces, three repeats: list 0 is (10,0,1) (20,1,3),
  // list 1 (20,0,2) (20,2,3), list 2 (20,0,2) (10,2,3). Label 1 stays at 0,
  // so list 0's second piece never aligns; label 0 blocks start lists 1 and
  // 2, and label 2 blocks of 8 frames end list 2 only (more than half of its
  // 10 frames), blocks of 12 frames list 1 as well (more than half of 20).
  struct Case {
    const char* what;
    std::vector<std::pair<int32_t, int32_t>> label0_blocks;
    std::vector<std::pair<int32_t, int32_t>> label2_blocks;
    float expected;
  } cases[] = {
      {"one completion", {{0, 15}}, {{60, 8}}, 0.0f},
      {"one repeat twice", {{0, 15}, {100, 15}}, {{60, 8}, {160, 8}}, 1.0f},
      {"two repeats", {{0, 15}}, {{60, 12}}, 1.0f},
      {"none", {{0, 15}}, {}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BuildPiecewise(3, 2, 100);
    Series s(3, std::vector<float>(200, 0.0f));
    for (auto [start, length] : c.label0_blocks) {
      for (int32_t i = 0; i < length; ++i) s[0][start + i] = 1.0f;
    }
    for (auto [start, length] : c.label2_blocks) {
      for (int32_t i = 0; i < length; ++i) s[2][start + i] = 1.0f;
    }
    Fill(s);
    EXPECT_EQ(detector->HotwordPiecewiseSearch(0, 0), c.expected);
  }
}

TEST_F(UniversalSearchTest, PiecewiseWithoutPieceTablesNeverPasses) {
  // Only a model whose first keyword uses method 4 gets piece tables, and
  // only then is "num-repeats" checked: no repeat count, not even a negative
  // one (less than half of no completion), lets a keyword without tables
  // pass.
  for (const int32_t repeats : {3, 0, -1, -4}) {
    SCOPED_TRACE(repeats);
    ModelDesc desc;
    desc.nnet = test::IdentityNnet(2);
    desc.keywords = {SearchKeyword({0}, 1, {0, 4}, {0.05f}),
                     SearchKeyword({0, 1}, 4, {0, 2, 4}, {0.05f, 0.05f})};
    UniversalDetectStreamOptions options;
    options.model_str = files.Model(desc);
    options.num_repeats = repeats;
    detector = std::make_unique<UniversalDetectStream>(options);
    Fill({std::vector<float>(50, 1.0f), std::vector<float>(50, 1.0f)});
    EXPECT_EQ(detector->HotwordPiecewiseSearch(0, 1), 0.0f);
    EXPECT_EQ(detector->GetHotwordPosterior(0, 1, 100), 0.0f);
  }
}

TEST_F(UniversalSearchTest, PieceAlignmentSearchesTheFramesBeforeItsEnd) {
  Build(SearchKeyword({0, 1}, 4, {0, 1, 2}, {0.05f, 0.05f}), 2, 20);
  Fill({{0.1f, 0.2f, 0.4f, 0.8f, 5.0f}, {0.3f, 0.3f, 0.3f, 0.3f, 5.0f}});
  const UniversalDetectStream::PieceInfo label0{10, 0, 1};
  // Frames 0 .. 3 (frame 4 is the end), divided by the piece's 10 frames.
  EXPECT_NEAR(detector->HotwordViterbiSearch(0, 0, 4, label0), 0.15, 1e-6);
  // Frames 1 .. 3 with num_frames 3.
  EXPECT_NEAR(detector->HotwordViterbiSearch(0, 0, 4, {3, 0, 1}),
              (0.2 + 0.4 + 0.8) / 3, 1e-6);
  EXPECT_EQ(detector->HotwordViterbiSearch(0, 0, 0, label0), 0.0f);
}

// ---------------------------------------------------------------------------
// Method 5

TEST_F(UniversalSearchTest, ReduplicationReportsTheSecondOccurrence) {
  // One label over the span 100: the alignment score is the mean of the
  // label's last 100 posteriors.
  Build(SearchKeyword({0}, 5, {0, 100}, {0.05f}, 0.5f), 1, 100);
  auto score_with = [&](float level, int frame) {
    Fill({std::vector<float>(100, level)});
    return detector->GetHotwordPosterior(0, 0, frame);
  };
  EXPECT_EQ(score_with(0.9f, 1000), 0.0f);  // the first hit
  EXPECT_EQ(score_with(0.9f, 1050), 0.0f);  // not more than 100 frames on
  EXPECT_NEAR(score_with(0.7f, 1120), 0.8, 1e-5);
  // After a report the next hit is a first one again.
  EXPECT_EQ(score_with(0.7f, 1240), 0.0f);
  // A hit 150 or more frames after the first replaces it.
  EXPECT_EQ(score_with(0.6f, 1390), 0.0f);
  EXPECT_EQ(score_with(0.4f, 1500), 0.0f);  // below the threshold
  EXPECT_NEAR(score_with(1.0f, 1500), 0.8, 1e-5);
}

TEST_F(UniversalSearchTest, ResetDetectionForgetsTheFirstOccurrence) {
  Build(SearchKeyword({0}, 5, {0, 100}, {0.05f}, 0.5f), 1, 100);
  Fill({std::vector<float>(100, 0.9f)});
  EXPECT_EQ(detector->GetHotwordPosterior(0, 0, 1000), 0.0f);
  detector->ResetDetection();
  Fill({std::vector<float>(100, 0.9f)});
  EXPECT_EQ(detector->GetHotwordPosterior(0, 0, 1120), 0.0f);
  EXPECT_NEAR(detector->GetHotwordPosterior(0, 0, 1240), 0.9, 1e-5);
}

// ---------------------------------------------------------------------------
// Dispatch

TEST_F(UniversalSearchTest, DispatchFollowsTheKeywordsMethod) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(0.0f, 1.0f);
  for (int method : {1, 2, 3, 4, 6, 7, 8}) {
    SCOPED_TRACE(method);
    UniversalDetectStreamOptions options;
    options.min_num_frames_per_phone = 1;
    Build(SearchKeyword({1, 0}, method, {0, 4, 8}, {0.05f, 0.05f}, 0.9f), 2,
          12, options);
    Series s(2, std::vector<float>(12));
    for (auto& d : s) {
      for (float& x : d) x = value(rng);
    }
    Fill(s);
    const float direct[] = {
        0.0f,
        detector->HotwordNaiveSearch(0, 0),
        detector->HotwordDtwSearch(0, 0),
        detector->HotwordViterbiSearch(0, 0),
        detector->HotwordPiecewiseSearch(0, 0),
        0.0f,
        detector->HotwordViterbiSearchSoftFloor(0, 0),
        detector->HotwordViterbiSearchTraceback(0, 0),
        detector->HotwordViterbiSearchTracebackLog(0, 0),
    };
    EXPECT_EQ(detector->GetHotwordPosterior(0, 0, 1), direct[method]);
  }
}

TEST_F(UniversalSearchTest, UnknownMethodIsAnError) {
  for (int method : {0, 9}) {
    Build(SearchKeyword({0}, method, {0, 4}, {0.05f}), 1, 4);
    Fill({{0.5f}});
    EXPECT_TRUE(IsDetectorError(
        FirstErrorLine([&] { detector->GetHotwordPosterior(0, 0, 1); }),
        "GetHotwordPosterior",
        "UniversalDetectStream: search method has not been implemented."));
  }
}

}  // namespace
}  // namespace korvale
