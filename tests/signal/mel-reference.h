// The triangular mel filters and the warping function in double precision,
// for checking the filter bank and the MFCC stage from outside.
#ifndef KORVALE_TESTS_SIGNAL_MEL_REFERENCE_H_
#define KORVALE_TESTS_SIGNAL_MEL_REFERENCE_H_

#include <algorithm>
#include <cmath>
#include <vector>

#include "signal/mel-filter-bank.h"

namespace korvale {
namespace test {

// Mel scale is 1127·ln(1 + f/700), and InverseMel undoes it. For example, Mel(700) = 1127·ln 2 ≈
// 781.2.
inline double Mel(double f) { return 1127.0 * std::log(1.0 + f / 700.0); }
inline double InverseMel(double m) { return 700.0 * (std::exp(m / 1127.0) - 1.0); }

// Piecewise-linear map that scales by a = 1/factor between lo and hi. Dividing by the min or max
// of a puts a·lo at vtln_low_frequency when a < 1, and a·hi at vtln_high_frequency when a > 1. The
// outer pieces meet the middle at a·lo and a·hi, and they keep low and high fixed in place.
inline double Warp(const MelFilterBankOptions& o, double f) {
  const double a = 1.0 / o.vtln_warping_factor;
  const double lo = o.vtln_low_frequency / std::min(a, 1.0);
  const double hi = o.vtln_high_frequency / std::max(a, 1.0);
  const double low = o.low_frequency;
  const double high = o.high_frequency;
  if (f < lo) return low + (f - low) * (a * lo - low) / (lo - low);
  if (f < hi) return a * f;
  return high - (high - a * hi) / (high - hi) * (high - f);
}

struct ReferenceBin {
  int first;
  std::vector<double> weights;
};

// Splits the mel band into num_bins + 1 equal steps. Triangle i spans steps i to i+2, and its
// edges are warped in Hz when the factor is not 1.
inline std::vector<ReferenceBin> ReferenceBank(const MelFilterBankOptions& o) {
  const int n = o.num_fft_points;
  const double mel_low = Mel(o.low_frequency);
  const double mel_high = Mel(o.high_frequency);
  const double delta = (mel_high - mel_low) / (o.num_bins + 1);
  const double width = static_cast<double>(o.sample_rate) / n;
  std::vector<ReferenceBin> bins;
  for (int i = 0; i < o.num_bins; ++i) {
    double left = mel_low + i * delta;
    double center = left + delta;
    double right = center + delta;
    if (o.vtln_warping_factor != 1.0f) {
      left = Mel(Warp(o, InverseMel(left)));
      center = Mel(Warp(o, InverseMel(center)));
      right = Mel(Warp(o, InverseMel(right)));
    }
    // Keeps only the points strictly between the left and right edges in Hz, clamped to 0 and n/2
    // - 1.
    const int first =
        std::max(0, static_cast<int>(std::floor(InverseMel(left) / width)) + 1);
    const int last = std::min(
        n / 2 - 1, static_cast<int>(std::ceil(InverseMel(right) / width)) - 1);
    ReferenceBin bin{first, {}};
    for (int j = first; j <= last; ++j) {
      const double m = Mel(j * width);
      // Weights rise up to the center and fall after it.
      bin.weights.push_back(m <= center ? (m - left) / (center - left)
                                        : (right - m) / (right - center));
    }
    bins.push_back(bin);
  }
  return bins;
}

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_SIGNAL_MEL_REFERENCE_H_
