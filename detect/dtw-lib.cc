#include "detect/dtw-lib.h"

#include <xmmintrin.h>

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

void SlidingDtwOptions::Check() const {
  if (MetricOf(distance_metric) == 0) {
    KORVALE_ERR << "Unknown distance type: " << distance_metric;
  }
  if (band_width < 0) {
    KORVALE_ERR << "Band width should not be negative, got " << band_width
                << ".";
  }
}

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

namespace {

// Euclidean distances of `row` to reference rows first .. last, into
// out[0 .. last - first]. Each sum adds its terms in order, as
// VectorBase::EuclideanDistance does; four reference rows go side by side
// in the lanes of one register.
void EuclideanToRows(const MatrixBase& reference, const float* row, int first,
                     int last, float* out) {
  const int dim = reference.NumCols();
  const int64_t stride = reference.Stride();
  const float* ref = reference.Data();
  const auto four_rows = [&](int j) {
    const float* a0 = ref + j * stride;
    const float* a1 = a0 + stride;
    const float* a2 = a1 + stride;
    const float* a3 = a2 + stride;
    __m128 sum = _mm_setzero_ps();
    int c = 0;
    for (; c + 4 <= dim; c += 4) {
      const __m128 b = _mm_loadu_ps(row + c);
      __m128 d0 = _mm_sub_ps(_mm_loadu_ps(a0 + c), b);
      __m128 d1 = _mm_sub_ps(_mm_loadu_ps(a1 + c), b);
      __m128 d2 = _mm_sub_ps(_mm_loadu_ps(a2 + c), b);
      __m128 d3 = _mm_sub_ps(_mm_loadu_ps(a3 + c), b);
      // Afterwards d0 holds term c of the four rows, d1 term c + 1, ...
      _MM_TRANSPOSE4_PS(d0, d1, d2, d3);
      sum = _mm_add_ps(sum, _mm_mul_ps(d0, d0));
      sum = _mm_add_ps(sum, _mm_mul_ps(d1, d1));
      sum = _mm_add_ps(sum, _mm_mul_ps(d2, d2));
      sum = _mm_add_ps(sum, _mm_mul_ps(d3, d3));
    }
    for (; c < dim; ++c) {
      const __m128 d = _mm_sub_ps(_mm_setr_ps(a0[c], a1[c], a2[c], a3[c]),
                                  _mm_set1_ps(row[c]));
      sum = _mm_add_ps(sum, _mm_mul_ps(d, d));
    }
    _mm_storeu_ps(out + (j - first), _mm_sqrt_ps(sum));
  };
  int j = first;
  for (; j + 3 <= last; j += 4) four_rows(j);
  // A last group that overlaps the one before it writes the same values
  // again, which is cheaper than the rows one by one.
  if (j <= last && last - first >= 3) {
    four_rows(last - 3);
    return;
  }
  for (; j <= last; ++j) {
    const float* a = ref + j * stride;
    float sum = 0.0f;
    for (int c = 0; c < dim; ++c) {
      const float d = a[c] - row[c];
      sum += d * d;
    }
    out[j - first] = std::sqrt(sum);
  }
}

}  // namespace

float SlidingDtw::GetDistance(int i, int j) const {
  const BandRow& row = band_rows[i];
  if (row.lo <= j && j <= row.hi) return row.distances[j];
  // Only Euclidean rows are filled lazily.
  float d = 0.0f;
  EuclideanToRows(*reference, row.features.data(), j, j, &d);
  return d;
}

void SlidingDtw::ComputeDistances(int i, int first, int last,
                                  const MatrixBase& window) {
  float* out = band_rows[i].distances.data();
  if (metric == kEuclidean) {
    EuclideanToRows(*reference,
                    window.Data() + static_cast<int64_t>(i) * window.Stride(),
                    first, last, out + first);
    return;
  }
  const SubVector row(window, i);
  for (int j = first; j <= last; ++j) {
    out[j] = ComputeVectorDistance(SubVector(*reference, j), row);
  }
}

void SlidingDtw::FillBand(int i, const MatrixBase& window) {
  int lo = 0, hi = 0;
  ComputeBandBoundary(i, &lo, &hi);
  if (lo > hi) return;
  BandRow& row = band_rows[i];
  const size_t num_ref = static_cast<size_t>(GetWindowSize());
  if (row.distances.size() != num_ref) {
    row.distances.assign(num_ref, 0.0f);
    row.hi = row.lo - 1;
  }
  // A row's band only moves towards the start of the reference as the row
  // ages, so what it holds is kept while it touches the band.
  if (row.lo > row.hi || hi + 1 < row.lo || row.hi + 1 < lo) {
    ComputeDistances(i, lo, hi, window);
    row.lo = lo;
    row.hi = hi;
    return;
  }
  if (lo < row.lo) {
    ComputeDistances(i, lo, row.lo - 1, window);
    row.lo = lo;
  }
  if (hi > row.hi) {
    ComputeDistances(i, row.hi + 1, hi, window);
    row.hi = hi;
  }
}

void SlidingDtw::Slide(int num_new, const MatrixBase& window) {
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
  const int dim = window.NumCols();
  // Rows that fall out of the window lend their storage to the new ones.
  for (int k = 0; k < num_new; ++k) {
    BandRow row;
    if (k < shift) {
      row.distances.swap(band_rows.front().distances);
      row.features.swap(band_rows.front().features);
      band_rows.pop_front();
    }
    const float* in =
        window.Data() + static_cast<int64_t>(num_rows - num_new + k) *
                            window.Stride();
    row.features.assign(in, in + dim);
    band_rows.push_back(std::move(row));
  }
  for (int k = num_new; k < shift; ++k) band_rows.pop_front();
}

void SlidingDtw::UpdateDistance(int num_new, const MatrixBase& window) {
  Slide(num_new, window);
  for (int k = 0; k < window.NumRows(); ++k) FillBand(k, window);
}

float SlidingDtw::ComputeDtwDistance(int num_new, const MatrixBase& window) {
  if (reference == nullptr) {
    KORVALE_ERR << "Reference file has not been set, call SetReference() "
                << "first!";
  }
  // GetDistance works out a distance the search did not need from its copy
  // of the row. Cosine distances go through BLAS, whose sums may depend on
  // where a row sits in memory, so they are all computed from the window
  // itself, now.
  if (metric == kEuclidean) {
    Slide(num_new, window);
  } else {
    UpdateDistance(num_new, window);
  }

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
    FillBand(i, window);
    const float* d = band_rows[i].distances.data();
    // The first cell of a row has no left neighbour; the rest of the row
    // runs without a branch.
    float cost = 0.0f;
    if (i == 0) {
      cost = d[0];
    } else if (lo == 0) {
      cost = d[0] + prev[0];
    } else {
      cost = d[lo] + std::min({prev[lo - 1], prev[lo], FLT_MAX});
    }
    cur[lo] = cost;
    bool alive = bound > cost;
    if (i == 0) {
      for (int j = lo + 1; j <= hi; ++j) {
        cost = d[j] + cost;
        cur[j] = cost;
        alive |= bound > cost;
      }
    } else {
      for (int j = lo + 1; j <= hi; ++j) {
        cost = d[j] + std::min({prev[j - 1], prev[j], cost});
        cur[j] = cost;
        alive |= bound > cost;
      }
    }
    if (hi == num_ref - 1 && i >= num_ref - half_band_width - 1) {
      best = std::min(best, cost);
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
