#include "signal/cepstral-lib.h"

#include <xmmintrin.h>

#include <cmath>

namespace korvale {

namespace {
constexpr double kPi = 3.141592653589793;
}  // namespace

void ComputePowerSpectrumReal(Vector* data) {
  const int32_t n = data->Dim();
  const int32_t half = n / 2;
  float* x = data->Data();
  if (half < 1) {
    data->Resize(0);
    return;
  }
  // Entry k is written only after positions 2k and 2k+1, which no later
  // step reads, have been used; four entries at a time read all eight of
  // their positions before they write.
  x[0] = x[0] * x[0];
  int32_t k = 1;
  for (; k + 4 <= half; k += 4) {
    const __m128 lo = _mm_loadu_ps(x + 2 * k);
    const __m128 hi = _mm_loadu_ps(x + 2 * k + 4);
    const __m128 re = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    const __m128 im = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    _mm_storeu_ps(x + k, _mm_add_ps(_mm_mul_ps(re, re), _mm_mul_ps(im, im)));
  }
  for (; k < half; ++k) {
    const float re = x[2 * k];
    const float im = x[2 * k + 1];
    x[k] = re * re + im * im;
  }
  data->Resize(half, kResizeKeepData);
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
