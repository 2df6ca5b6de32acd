// Reference spectra for the feature-stage tests, computed by a direct DFT in
// double precision.
#ifndef KORVALE_TESTS_STREAM_SPECTRUM_REFERENCE_H_
#define KORVALE_TESTS_STREAM_SPECTRUM_REFERENCE_H_

#include <cmath>
#include <vector>

namespace korvale {
namespace test {

constexpr double kTestPi = 3.141592653589793;

// The packed real spectrum of `frame` zero-padded to n points: Re X[0],
// Re X[n/2], then Re X[k], Im X[k] for k = 1 .. n/2-1.
inline std::vector<double> PackedSpectrum(const std::vector<double>& frame,
                                          int n) {
  std::vector<double> re(n / 2 + 1, 0.0), im(n / 2 + 1, 0.0);
  for (int k = 0; k <= n / 2; ++k) {
    for (size_t j = 0; j < frame.size(); ++j) {
      // k*j reduced mod n keeps the angle accurate.
      const double angle = -2.0 * kTestPi *
                           static_cast<double>((static_cast<long>(k) * j) % n) /
                           n;
      re[k] += frame[j] * std::cos(angle);
      im[k] += frame[j] * std::sin(angle);
    }
  }
  std::vector<double> packed(n);
  packed[0] = re[0];
  packed[1] = re[n / 2];
  for (int k = 1; k < n / 2; ++k) {
    packed[2 * k] = re[k];
    packed[2 * k + 1] = im[k];
  }
  return packed;
}

inline double Rms(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return v.empty() ? 0.0 : std::sqrt(sum / v.size());
}

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_STREAM_SPECTRUM_REFERENCE_H_
