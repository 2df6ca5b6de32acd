#include "detect/dtw-lib.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// Rounding can take (1 - cos) / 2 of a row with itself just below 0, and a
// negative distance would let a perfect match beat a threshold of 0. NaN
// (a zero row) is left as it is.
float CosineDistance(const VectorBase& a, const VectorBase& b) {
  const float d = a.CosineDistance(b);
  if (d < 0.0f) return 0.0f;
  if (d > 1.0f) return 1.0f;
  return d;
}

}  // namespace

void SlidingDtwOptions::Register(const std::string& prefix, OptionsItf* opts) {
  opts->Register(prefix, "band-width", "Band width for segmental DTW.",
                 &band_width);
  opts->Register(prefix, "distance-metric",
                 "Distance metric for DTW, candidates are: cosine|euclidean.",
                 &distance_metric);
}

SlidingDtw::SlidingDtw()
    : band_width(20),
      distance_metric("euclidean"),
      reference(nullptr),
      half_band_width(10),
      early_stop_threshold(1.0f) {}

SlidingDtw::SlidingDtw(const SlidingDtwOptions& options)
    : band_width(options.band_width),
      distance_metric(options.distance_metric),
      reference(nullptr),
      half_band_width(options.band_width / 2),
      early_stop_threshold(1.0f) {}

void SlidingDtw::SetOptions(const SlidingDtwOptions& options) {
  band_width = options.band_width;
  distance_metric = options.distance_metric;
  half_band_width = band_width / 2;
}

int SlidingDtw::GetWindowSize() const {
  return reference == nullptr ? 0 : reference->NumRows();
}

void SlidingDtw::ComputeBandBoundary(int i, int* lo, int* hi) const {
  const int num_ref = GetWindowSize();
  *lo = std::max(0, i - half_band_width);
  *hi = i + half_band_width < num_ref ? i + half_band_width : num_ref - 1;
}

float SlidingDtw::ComputeVectorDistance(const VectorBase& a,
                                        const VectorBase& b) const {
  if (distance_metric == "cosine") return CosineDistance(a, b);
  if (distance_metric == "euclidean") return a.EuclideanDistance(b);
  KORVALE_ERR << "Unknown distance type: " << distance_metric;
  return 0.0f;
}

float SlidingDtw::GetDistance(int i, int j) const {
  int lo = 0, hi = 0;
  ComputeBandBoundary(i, &lo, &hi);
  return band_distances[i][j - lo];
}

std::deque<float> SlidingDtw::ComputeBand(int i,
                                          const MatrixBase& window) const {
  int lo = 0, hi = 0;
  ComputeBandBoundary(i, &lo, &hi);
  std::deque<float> band;
  const SubVector row(window, i);
  for (int j = lo; j <= hi; ++j) {
    band.push_back(ComputeVectorDistance(SubVector(*reference, j), row));
  }
  return band;
}

void SlidingDtw::UpdateDistance(int num_new, const MatrixBase& window) {
  const int num_rows = window.NumRows();
  // A window that is not the previous one slid by `num_new` rows cannot
  // reuse what is stored: its rows are then all treated as new.
  num_new = std::min(std::max(num_new, 0), num_rows);
  if (band_distances.size() < static_cast<size_t>(num_rows - num_new)) {
    band_distances.clear();
    num_new = num_rows;
  }

  for (int i = num_rows - num_new; i < num_rows; ++i) {
    band_distances.push_back(ComputeBand(i, window));
  }
  const int shift = static_cast<int>(band_distances.size()) - num_rows;
  if (shift == 0) return;
  for (int k = 0; k < shift; ++k) band_distances.pop_front();

  // Older rows moved up by `shift`: their bands move towards the start of
  // the reference. Keep the distances both bands share.
  for (int k = 0; k < num_rows - num_new; ++k) {
    int lo = 0, hi = 0, old_lo = 0, old_hi = 0;
    ComputeBandBoundary(k, &lo, &hi);
    ComputeBandBoundary(k + shift, &old_lo, &old_hi);
    std::deque<float>& entry = band_distances[k];
    if (hi < old_lo) {
      entry = ComputeBand(k, window);
      continue;
    }
    while (!entry.empty() &&
           old_lo + static_cast<int>(entry.size()) - 1 > hi) {
      entry.pop_back();
    }
    const SubVector row(window, k);
    for (int j = old_lo - 1; j >= lo; --j) {
      entry.push_front(ComputeVectorDistance(SubVector(*reference, j), row));
    }
  }
}

float SlidingDtw::ComputeDtwDistance(int num_new, const MatrixBase& window) {
  if (reference == nullptr) {
    KORVALE_ERR << "Reference file has not been set, call SetReference() "
                << "first!";
  }
  UpdateDistance(num_new, window);

  const int num_ref = GetWindowSize();
  const int num_rows = window.NumRows();
  if (num_rows == 0) return FLT_MAX / num_ref;

  const float bound = num_ref * early_stop_threshold;
  // Costs of the previous and the current window row, indexed by reference
  // row; cells outside a row's band stay FLT_MAX.
  std::vector<float> prev(num_ref, FLT_MAX), cur(num_ref, FLT_MAX);
  int prev_lo = 0, prev_hi = -1;
  float best = FLT_MAX;
  for (int i = 0; i < num_rows; ++i) {
    int lo = 0, hi = 0;
    ComputeBandBoundary(i, &lo, &hi);
    if (lo > hi) break;
    bool alive = false;
    for (int j = lo; j <= hi; ++j) {
      const float d = GetDistance(i, j);
      float cost = 0.0f;
      if (i == 0) {
        cost = j == 0 ? d : d + cur[j - 1];
      } else if (j == 0) {
        cost = d + prev[0];
      } else {
        const float left = j - 1 >= lo ? cur[j - 1] : FLT_MAX;
        cost = d + std::min({prev[j - 1], prev[j], left});
      }
      cur[j] = cost;
      if (bound > cost) alive = true;
      if (j == num_ref - 1 && i >= num_ref - half_band_width - 1) {
        best = std::min(best, cost);
      }
    }
    if (!alive) break;
    // Cells of the previous row that the next row may read must not keep
    // values from two rows back.
    for (int j = prev_lo; j <= prev_hi; ++j) prev[j] = FLT_MAX;
    std::swap(prev, cur);
    prev_lo = lo;
    prev_hi = hi;
  }
  return best / num_ref;
}

float DtwAlign(DistanceType type, const MatrixBase& a, const MatrixBase& b,
               std::vector<std::vector<int>>* alignment) {
  const int n = a.NumRows();
  const int m = b.NumRows();
  if (n == 0) {
    if (alignment != nullptr) alignment->clear();
    return FLT_MAX;
  }
  if (alignment != nullptr) alignment->assign(n, std::vector<int>());
  if (m == 0) return FLT_MAX;
  if (type != kCosine && type != kEuclidean) {
    KORVALE_ERR << "Unknown distance type: " << static_cast<int32_t>(type);
  }

  const auto at = [m](int i, int j) { return static_cast<size_t>(i) * m + j; };
  std::vector<float> dist(static_cast<size_t>(n) * m);
  for (int i = 0; i < n; ++i) {
    const SubVector row_a(a, i);
    for (int j = 0; j < m; ++j) {
      const SubVector row_b(b, j);
      dist[at(i, j)] = type == kCosine ? CosineDistance(row_a, row_b)
                                       : row_a.EuclideanDistance(row_b);
    }
  }

  std::vector<float> cost(dist.size());
  for (int j = 0; j < m; ++j) cost[at(0, j)] = dist[at(0, j)];
  for (int i = 1; i < n; ++i) {
    cost[at(i, 0)] = dist[at(i, 0)] + cost[at(i - 1, 0)];
    for (int j = 1; j < m; ++j) {
      cost[at(i, j)] = dist[at(i, j)] + std::min({cost[at(i - 1, j)],
                                                  cost[at(i, j - 1)],
                                                  cost[at(i - 1, j - 1)]});
    }
  }

  int end = 0;
  for (int j = 1; j < m; ++j) {
    if (cost[at(n - 1, j)] < cost[at(n - 1, end)]) end = j;
  }
  const float result = cost[at(n - 1, end)] / n;

  if (alignment != nullptr) {
    int i = n - 1, j = end;
    while (i > 0) {
      (*alignment)[i].push_back(j);
      if (j == 0) {
        --i;
        continue;
      }
      const float v = cost[at(i, j)] - dist[at(i, j)];
      const float diagonal = std::fabs(v - cost[at(i - 1, j - 1)]);
      const float left = std::fabs(v - cost[at(i, j - 1)]);
      const float up = std::fabs(v - cost[at(i - 1, j)]);
      if (diagonal <= left && diagonal <= up) {
        --i;
        --j;
      } else if (left <= up) {
        --j;
      } else {
        --i;
      }
    }
    (*alignment)[0].push_back(j);
  }
  return result;
}

}  // namespace korvale
