/*
 * Holds the per-frame arithmetic that leads from a packed real spectrum to cepstra: power values,
 * an orthonormal type-III DCT matrix and sinusoidal lifter weights, each computed on its own
 * without shared state.
 */
#include "signal/cepstral-lib.h"

#include <cmath>

namespace korvale {

namespace {
constexpr double kPi = 3.141592653589793;
}  // namespace

void ComputePowerSpectrumReal(Vector* data) {
  const int32_t half = data->Dim() / 2;
  // Fewer than two input values give an empty result rather than a single power.
  if (half < 1) {
    data->Resize(0);
    return;
  }
  Vector power(half, kResizeUndefined);
  ComputePowerSpectrumReal(*data, &power);
  // The swap leaves data with N/2 elements: 8 packed values become powers from x[0], (x[2], x[3]),
  // (x[4], x[5]) and (x[6], x[7]), while x[1] goes unused.
  data->Swap(&power);
}

void ComputePowerSpectrumReal(const VectorBase& spectrum, VectorBase* power) {
  const int32_t half = spectrum.Dim() / 2;
  if (half < 1) return;
  const float* x = spectrum.Data();
  float* p = power->Data();
  p[0] = x[0] * x[0];
  for (int32_t k = 1; k < half; ++k) {
    const float re = x[2 * k];
    const float im = x[2 * k + 1];
    p[k] = re * re + im * im;
  }
}

void ComputeDctMatrixTypeIII(Matrix* m) {
  const int32_t k = m->NumRows();
  const int32_t cols = m->NumCols();
  if (k == 0) return;
  // The normalisers are the single-precision values of sqrt(1/K) and
  // sqrt(2/K); a square root taken in single precision can be an ulp off.
  const float first_row = static_cast<float>(std::sqrt(1.0 / k));
  const float other_rows = static_cast<float>(std::sqrt(2.0 / k));
  for (int32_t j = 0; j < cols; ++j) (*m)(0, j) = first_row;
  for (int32_t i = 1; i < k; ++i) {
    for (int32_t j = 0; j < cols; ++j) {
      (*m)(i, j) = static_cast<float>(
          other_rows * std::cos(kPi / k * (j + 0.5) * i));
    }
  }
}

void ComputeCepstralLifterCoeffs(float q, Vector* v) {
  for (int32_t i = 0; i < v->Dim(); ++i) {
    (*v)(i) = static_cast<float>(1.0 + 0.5 * q * std::sin(kPi * i / q));
  }
}

}  // namespace korvale
