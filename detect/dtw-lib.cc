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

namespace {

int32_t MetricOf(const std::string& name) {
  if (name == "cosine") return kCosine;
  if (name == "euclidean") return kEuclidean;
  return 0;
}

}  // namespace

SlidingDtw::SlidingDtw()
    : band_width(20),
      distance_metric("euclidean"),
      metric(kEuclidean),
      reference(nullptr),
      half_band_width(10),
      early_stop_threshold(1.0f) {}

SlidingDtw::SlidingDtw(const SlidingDtwOptions& options)
    : band_width(options.band_width),
      distance_metric(options.distance_metric),
      metric(MetricOf(options.distance_metric)),
      reference(nullptr),
      half_band_width(options.band_width / 2),
      early_stop_threshold(1.0f) {}

void SlidingDtw::SetOptions(const SlidingDtwOptions& options) {
  band_width = options.band_width;
  distance_metric = options.distance_metric;
  metric = MetricOf(distance_metric);
  half_band_width = band_width / 2;
}

float SlidingDtw::ComputeVectorDistance(const VectorBase& a,
                                        const VectorBase& b) const {
  if (metric == kEuclidean) return a.EuclideanDistance(b);
  if (metric == kCosine) return CosineDistance(a, b);
  KORVALE_ERR << "Unknown distance type: " << distance_metric;
  return 0.0f;
}

float SlidingDtw::GetDistance(int i, int j) const {
  return band_rows[i].distances[j];
}

void SlidingDtw::FillBand(int i, BandRow* row) {
  int lo = 0, hi = 0;
  ComputeBandBoundary(i, &lo, &hi);
  const size_t num_ref = static_cast<size_t>(GetWindowSize());
  if (row->distances.size() != num_ref) {
    row->distances.assign(num_ref, 0.0f);
    row->hi = row->lo - 1;
  }
  float* d = row->distances.data();
  const bool overlap = row->lo <= row->hi && lo <= row->hi && row->lo <= hi;
  // A row's band only moves towards the start of the reference as the row
  // ages, so what it holds is kept and the rest computed.
  const int keep_lo = overlap ? row->lo : hi + 1;
  const int keep_hi = overlap ? row->hi : hi;
  // Field by field: a braced record is built on the stack and copied whole,
  // which stalls on its own stores.
  const auto add = [&](int j) {
    PendingDistance& p = pending.emplace_back();
    p.i = i;
    p.j = j;
    p.out = d + j;
  };
  for (int j = lo; j < std::min(keep_lo, hi + 1); ++j) add(j);
  for (int j = std::max(keep_hi + 1, lo); j <= hi; ++j) add(j);
  row->lo = lo;
  row->hi = hi;
}

void SlidingDtw::ComputePendingDistances(const MatrixBase& window) {
  size_t k = 0;
  if (metric == kEuclidean) {
    // Four distances at a time: each sum still adds its terms in order,
    // but the four chains of additions overlap instead of waiting on one
    // another.
    const int dim = reference->NumCols();
    const auto ref_row = [this](int j) {
      return reference->Data() + static_cast<int64_t>(j) * reference->Stride();
    };
    const auto window_row = [&window](int i) {
      return window.Data() + static_cast<int64_t>(i) * window.Stride();
    };
    for (; k + 4 <= pending.size(); k += 4) {
      const PendingDistance* p = pending.data() + k;
      const float* a0 = ref_row(p[0].j);
      const float* a1 = ref_row(p[1].j);
      const float* a2 = ref_row(p[2].j);
      const float* a3 = ref_row(p[3].j);
      const float* b0 = window_row(p[0].i);
      const float* b1 = window_row(p[1].i);
      const float* b2 = window_row(p[2].i);
      const float* b3 = window_row(p[3].i);
      float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
      for (int c = 0; c < dim; ++c) {
        const float d0 = a0[c] - b0[c];
        const float d1 = a1[c] - b1[c];
        const float d2 = a2[c] - b2[c];
        const float d3 = a3[c] - b3[c];
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
      }
      *p[0].out = std::sqrt(s0);
      *p[1].out = std::sqrt(s1);
      *p[2].out = std::sqrt(s2);
      *p[3].out = std::sqrt(s3);
    }
  }
  for (; k < pending.size(); ++k) {
    const PendingDistance& p = pending[k];
    *p.out = ComputeVectorDistance(SubVector(*reference, p.j),
                                   SubVector(window, p.i));
  }
  pending.clear();
}

void SlidingDtw::UpdateDistance(int num_new, const MatrixBase& window) {
  const int num_rows = window.NumRows();
  // A window that is not the previous one slid by `num_new` rows cannot
  // reuse what is stored: its rows are then all treated as new.
  num_new = std::min(std::max(num_new, 0), num_rows);
  if (band_rows.size() < static_cast<size_t>(num_rows - num_new)) {
    band_rows.clear();
    num_new = num_rows;
  }
  const int shift =
      static_cast<int>(band_rows.size()) + num_new - num_rows;
  // Rows that fall out of the window lend their storage to the new ones.
  for (int k = 0; k < num_new; ++k) {
    BandRow row;
    if (k < shift) {
      row.distances.swap(band_rows.front().distances);
      band_rows.pop_front();
    }
    row.hi = row.lo - 1;
    band_rows.push_back(std::move(row));
  }
  for (int k = num_new; k < shift; ++k) band_rows.pop_front();
  pending.clear();
  for (int k = 0; k < num_rows; ++k) FillBand(k, &band_rows[k]);
  ComputePendingDistances(window);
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
  prev_costs.assign(num_ref, FLT_MAX);
  cur_costs.assign(num_ref, FLT_MAX);
  float* prev = prev_costs.data();
  float* cur = cur_costs.data();
  int prev_lo = 0, prev_hi = -1;
  float best = FLT_MAX;
  for (int i = 0; i < num_rows; ++i) {
    int lo = 0, hi = 0;
    ComputeBandBoundary(i, &lo, &hi);
    if (lo > hi) break;
    const float* distances = band_rows[i].distances.data();
    bool alive = false;
    for (int j = lo; j <= hi; ++j) {
      const float d = distances[j];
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
