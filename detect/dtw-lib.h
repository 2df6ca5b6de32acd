// Dynamic time warping for personal hotwords: a band-limited matcher that
// compares a sliding window of live feature rows with one template, reusing
// row distances as the window slides, and a full alignment of one feature
// matrix within another.
#ifndef KORVALE_DETECT_DTW_LIB_H_
#define KORVALE_DETECT_DTW_LIB_H_

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "utils/korvale-options.h"

namespace korvale {

enum DistanceType : int32_t {
  kCosine = 1,     // (1 - cosine similarity) / 2
  kEuclidean = 2,
};

struct SlidingDtwOptions {
  int32_t band_width = 20;
  std::string distance_metric = "euclidean";

  void Register(const std::string& prefix, OptionsItf* opts);

  // Raises the ERROR a matcher would meet only at its first distance for a
  // metric it does not know, and one for a negative band width, whose band
  // holds no reference row at all so that no search ever ends on the
  // template. A detector calls it when it is set up.
  void Check() const;
};

// Compares the newest rows of a feature stream with one reference template.
// The caller passes, at every call, a window of at most GetWindowSize() of
// its newest rows (newest last) together with the number of rows appended
// since the previous call; distances of rows seen before are kept and only
// the band edges that the slide uncovers are computed again.
class SlidingDtw {
 public:
  SlidingDtw();
  explicit SlidingDtw(const SlidingDtwOptions& options);
  virtual ~SlidingDtw() = default;

  // Keeps the stored distances; meant to be called before the first window.
  void SetOptions(const SlidingDtwOptions& options);
  void SetEarlyStopThreshold(float threshold) { early_stop_threshold = threshold; }
  // Not owned: the template must outlive the matcher and stay in place.
  void SetReference(const MatrixBase* reference) { this->reference = reference; }

  // Rows of the reference, 0 without one.
  int GetWindowSize() const {
    return reference == nullptr ? 0 : reference->NumRows();
  }

  // The reference rows that window row i may be matched with.
  void ComputeBandBoundary(int i, int* lo, int* hi) const {
    const int num_ref = GetWindowSize();
    *lo = i - half_band_width > 0 ? i - half_band_width : 0;
    *hi = i + half_band_width < num_ref ? i + half_band_width : num_ref - 1;
  }

  float ComputeVectorDistance(const VectorBase& a, const VectorBase& b) const;

  // The stored distance of window row i and reference row j (j in band(i)).
  float GetDistance(int i, int j) const;

  // Brings the stored distances up to date with `window`, whose last
  // `num_new` rows are new since the previous call.
  void UpdateDistance(int num_new, const MatrixBase& window);

  // The warping cost of the best path from the first window row on the first
  // reference row to the last reference row, divided by the reference
  // length. Gives up (returning the best found so far, or FLT_MAX / R) once
  // a whole row of costs has reached R times the early-stop threshold.
  // Euclidean distances are computed only for the rows the search reaches;
  // GetDistance still answers for every row.
  float ComputeDtwDistance(int num_new, const MatrixBase& window);

  // Forgets the stored distances: the next window counts as all new.
  void Reset() { band_rows.clear(); }

 private:
  // One window row: its distances to reference rows lo .. hi (one run that
  // may reach past its band), each stored at its reference row's index, and
  // the row itself, from which GetDistance works out the others.
  struct BandRow {
    int lo = 0;
    int hi = -1;
    std::vector<float> distances;
    std::vector<float> features;
  };

  // Drops the rows that left the window and appends the new ones, with no
  // distances known yet.
  void Slide(int num_new, const MatrixBase& window);
  // Makes window row i hold its distances over band(i), computing only the
  // ones it does not hold yet.
  void FillBand(int i, const MatrixBase& window);
  // Distances of window row i to reference rows first .. last.
  void ComputeDistances(int i, int first, int last, const MatrixBase& window);

  int32_t band_width;
  std::string distance_metric;
  // The metric looked up once: kCosine, kEuclidean, or 0 for an unknown name.
  int32_t metric;
  // Entry k: window row k.
  std::deque<BandRow> band_rows;
  // Costs of the previous and the current window row, reused across calls.
  std::vector<float> prev_costs;
  std::vector<float> cur_costs;
  const MatrixBase* reference;
  int32_t half_band_width;
  float early_stop_threshold;
};

// Aligns every row of `a` with rows of `b` (a may start and end anywhere in
// b) and returns the cost of the best path divided by the rows of `a`.
// When `alignment` is given, list i receives the rows of `b` aligned with row
// i of `a`, in descending order.
float DtwAlign(DistanceType type, const MatrixBase& a, const MatrixBase& b,
               std::vector<std::vector<int>>* alignment);

}  // namespace korvale

#endif  // KORVALE_DETECT_DTW_LIB_H_
