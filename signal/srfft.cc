#include "signal/srfft.h"

#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "utils/korvale-utils.h"

namespace korvale {

namespace {

constexpr double kPi = 3.141592653589793;
// Single-precision 1/sqrt(2): the eighth-turn rotation needs no table.
constexpr float kSqrtHalf = 0.70710677f;

// x <- x * e^(-i a) for four values at once, with the three-multiplication
// form; `c` is cos a, `neg_sum` is -(sin a + cos a), `diff` is sin a - cos a.
inline void Rotate(__m128 c, __m128 neg_sum, __m128 diff, __m128* xr,
                   __m128* xi) {
  const __m128 t = _mm_mul_ps(_mm_add_ps(*xr, *xi), c);
  const __m128 r = *xr;
  *xr = _mm_add_ps(t, _mm_mul_ps(*xi, diff));
  *xi = _mm_add_ps(t, _mm_mul_ps(r, neg_sum));
}

// The transforms of two, four and eight points, in bit-reversed order like
// every other size: the steps of the general case written out, without its
// loops and calls.
inline void TwoPoints(float* re, float* im) {
  const float r0 = re[0], i0 = im[0];
  re[0] = r0 + re[1];
  im[0] = i0 + im[1];
  re[1] = r0 - re[1];
  im[1] = i0 - im[1];
}

inline void FourPoints(float* re, float* im) {
  // Outputs X0, X2, X1, X3.
  const float a0 = re[0] + re[2], a1 = re[0] - re[2];
  const float b0 = re[1] + re[3], b1 = re[1] - re[3];
  const float c0 = im[0] + im[2], c1 = im[0] - im[2];
  const float d0 = im[1] + im[3], d1 = im[1] - im[3];
  re[0] = a0 + b0;
  im[0] = c0 + d0;
  re[1] = a0 - b0;
  im[1] = c0 - d0;
  re[2] = a1 + d1;
  im[2] = c1 - b1;
  re[3] = a1 - d1;
  im[3] = c1 + b1;
}

// The rotations by the eighth turn: element m8 of the first odd quarter and
// of the second. T is float or a register of four values.
template <class T>
inline void EighthTurn(T* r1, T* i1, T* r3, T* i3) {
  const T xr1 = *r1, xi1 = *i1;
  *r1 = (xr1 + xi1) * kSqrtHalf;
  *i1 = (xi1 - xr1) * kSqrtHalf;
  const T xr3 = *r3, xi3 = *i3;
  *r3 = (xi3 - xr3) * kSqrtHalf;
  *i3 = -(xr3 + xi3) * kSqrtHalf;
}

// Lane `lane` of `a` and the other lanes of `b`.
inline __m128 TakeLane(int lane, __m128 a, __m128 b) {
  const __m128 mask = _mm_castsi128_ps(
      _mm_cmpeq_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(lane)));
  return _mm_or_ps(_mm_and_ps(mask, a), _mm_andnot_ps(mask, b));
}

inline void EightPoints(float* re, float* im) {
  const __m128 r = _mm_loadu_ps(re), r2 = _mm_loadu_ps(re + 4);
  const __m128 i = _mm_loadu_ps(im), i2 = _mm_loadu_ps(im + 4);
  _mm_storeu_ps(re, _mm_add_ps(r, r2));
  _mm_storeu_ps(im, _mm_add_ps(i, i2));
  _mm_storeu_ps(re + 4, _mm_sub_ps(r, r2));
  _mm_storeu_ps(im + 4, _mm_sub_ps(i, i2));
  for (int n = 4; n < 6; ++n) {
    const float u1r = re[n], u1i = im[n];
    const float u2r = re[n + 2], u2i = im[n + 2];
    re[n] = u1r + u2i;
    im[n] = u1i - u2r;
    re[n + 2] = u1r - u2i;
    im[n + 2] = u1i + u2r;
  }
  EighthTurn(re + 5, im + 5, re + 7, im + 7);
  FourPoints(re, im);
  TwoPoints(re + 4, im + 4);
  TwoPoints(re + 6, im + 6);
}

}  // namespace

SplitRadixFft::SplitRadixFft(const FftOptions& opts) : options(opts) {
  Init();
}

void SplitRadixFft::SetOptions(const FftOptions& opts) {
  options = opts;
  Init();
}

void SplitRadixFft::Init() {
  const int n = options.num_fft_points;
  num_complex_points = options.real_fft ? n / 2 : n;
  if (num_complex_points < 1) {
    // No points: any transform attempt fails in DoComplexFftRecursive.
    log_num_points = -1;
  } else {
    log_num_points = static_cast<int>(
        std::floor(std::log(static_cast<double>(num_complex_points)) /
                       std::log(2.0) +
                   0.5));
    if ((1 << log_num_points) > num_complex_points) --log_num_points;
  }
  ComputeTables();
}

void SplitRadixFft::ComputeTables() {
  const int log_n = log_num_points;
  seed_bits = log_n > 0 ? (log_n + 1) / 2 : 0;
  // At least two entries, so that the tiny sizes need no special case.
  const int seed_size = std::max(2, 1 << seed_bits);
  bit_reversal_seed.assign(seed_size, 0);
  bit_reversal_seed[0] = 0;
  bit_reversal_seed[1] = 1;
  for (int i = 1; i < seed_bits; ++i) {
    const int c = 1 << i;
    for (int j = 0; j < c; ++j) {
      bit_reversal_seed[j + c] = 2 * bit_reversal_seed[j] + 1;
      bit_reversal_seed[j] = 2 * bit_reversal_seed[j];
    }
  }

  level_tables.clear();
  for (int level = 4; level <= log_n; ++level) {
    const int m = 1 << level;
    const int m4 = m / 4;
    const int m8 = m / 8;
    std::vector<float> table(6 * static_cast<size_t>(m4));
    // Entries 0 and m/8 are never used (those turns take exact forms); they
    // are there so that a whole quarter runs four rotations at a time.
    for (int i = 1; i < m4; ++i) {
      if (i == m8) continue;
      const float a = static_cast<float>(2.0 * kPi * i / m);
      const float a3 = static_cast<float>(2.0 * kPi * 3 * i / m);
      const float c1 = std::cos(a), s1 = std::sin(a);
      const float c3 = std::cos(a3), s3 = std::sin(a3);
      table[i] = c1;
      table[m4 + i] = -(s1 + c1);
      table[2 * m4 + i] = s1 - c1;
      table[3 * m4 + i] = c3;
      table[4 * m4 + i] = -(s3 + c3);
      table[5 * m4 + i] = s3 - c3;
    }
    level_tables.push_back(std::move(table));
  }

  reversal_swaps.clear();
  if (log_n > 1) {
    const int high_bits = (log_n + 1) / 2;
    const int low_bits = log_n - high_bits;
    const int low_mask = (1 << low_bits) - 1;
    for (int i = 0; i < (1 << log_n); ++i) {
      const int r = (ReverseWithSeed(i & low_mask, low_bits) << high_bits) |
                    ReverseWithSeed(i >> low_bits, high_bits);
      if (i < r) {
        reversal_swaps.push_back(i);
        reversal_swaps.push_back(r);
      }
    }
  }

  const int m = std::max(num_complex_points, 0);
  bit_reversal.assign(m, 0);
  for (int k = 0; k < m && log_n > 0; ++k) {
    for (int b = 0; b < log_n; ++b) {
      bit_reversal[k] |= ((k >> b) & 1) << (log_n - 1 - b);
    }
  }

  for (int inverse = 0; inverse < 2; ++inverse) {
    std::vector<float>& twiddles = real_twiddles[inverse];
    twiddles.clear();
    if (!options.real_fft) continue;
    const int n = options.num_fft_points;
    const int count = std::max(n / 4, 0);
    twiddles.resize(2 * static_cast<size_t>(count));
    const double angle = (inverse ? 2.0 : -2.0) * kPi /
                         static_cast<double>(static_cast<float>(n));
    const float c = static_cast<float>(std::cos(angle));
    const float s = static_cast<float>(std::sin(angle));
    float wr = inverse ? -1.0f : 1.0f;
    float wi = 0.0f;
    for (int k = 0; k < count; ++k) {
      const float r = wr;
      wr = r * c - wi * s;
      wi = wi * c + r * s;
      twiddles[k] = wr;
      twiddles[count + k] = wi;
    }
  }
  fast_real_forward = options.real_fft && m >= 1 && m == (1 << log_n) &&
                      options.num_fft_points == 2 * m;
  split.assign(4 * static_cast<size_t>(m), 0.0f);
}

void SplitRadixFft::DoFft(Vector* data) const { DoFft(false, data); }

void SplitRadixFft::DoIfft(Vector* data) const { DoFft(true, data); }

void SplitRadixFft::DoFft(bool inverse, Vector* data) const {
  if (!inverse && fast_real_forward) {
    DoRealFftForward(data);
  } else if (options.real_fft && inverse) {
    DoProcessingForReal(true, data);
    DoComplexFft(true, data);
  } else {
    DoComplexFft(inverse, data);
    if (options.real_fft) DoProcessingForReal(false, data);
  }
}

void SplitRadixFft::DoComplexFft(bool inverse, Vector* data) const {
  const int m = num_complex_points > 0 ? num_complex_points : 0;
  float* re = split.data();
  float* im = re + m;
  float* x = data->Data();
  for (int n = 0; n < m; ++n) {
    re[n] = x[2 * n];
    im[n] = x[2 * n + 1];
  }
  DoComplexFftComputation(inverse, re, im);
  for (int n = 0; n < m; ++n) {
    x[2 * n] = re[n];
    x[2 * n + 1] = im[n];
  }
}

void SplitRadixFft::DoComplexFftComputation(bool inverse, float* re,
                                            float* im) const {
  // The inverse is the forward transform with real and imaginary parts
  // exchanged on the way in and out.
  if (inverse) std::swap(re, im);
  DoComplexFftRecursive(log_num_points, re, im);
  if (log_num_points > 1) {
    BitReversePermute(re);
    BitReversePermute(im);
  }
  if (inverse) {
    const float scale = static_cast<float>(num_complex_points);
    for (int n = 0; n < num_complex_points; ++n) {
      re[n] /= scale;
      im[n] /= scale;
    }
  }
}

void SplitRadixFft::DoComplexFftRecursive(int log_size, float* re,
                                          float* im) const {
  if (log_size < 0) {
    KORVALE_ERR << "SplitRadixFft: logn is out of bounds in SRFFT";
  }
  if (log_size == 0) return;
  if (log_size == 1) return TwoPoints(re, im);
  if (log_size == 2) return FourPoints(re, im);
  if (log_size == 3) return EightPoints(re, im);

  // From 16 points on, every loop runs four elements at a time and has no
  // remainder.
  const int m = 1 << log_size;
  const int m2 = m / 2;
  const int m4 = m / 4;
  const int m8 = m / 8;

  for (int n = 0; n < m2; n += 4) {
    const __m128 r = _mm_loadu_ps(re + n), i = _mm_loadu_ps(im + n);
    const __m128 r2 = _mm_loadu_ps(re + n + m2);
    const __m128 i2 = _mm_loadu_ps(im + n + m2);
    _mm_storeu_ps(re + n, _mm_add_ps(r, r2));
    _mm_storeu_ps(im + n, _mm_add_ps(i, i2));
    _mm_storeu_ps(re + n + m2, _mm_sub_ps(r, r2));
    _mm_storeu_ps(im + n + m2, _mm_sub_ps(i, i2));
  }

  // Odd outputs: u1 - i u2 feeds X[4k+1], u1 + i u2 feeds X[4k+3].
  float* r1 = re + m2;
  float* i1 = im + m2;
  float* r3 = re + m2 + m4;
  float* i3 = im + m2 + m4;
  for (int n = 0; n < m4; n += 4) {
    const __m128 u1r = _mm_loadu_ps(r1 + n), u1i = _mm_loadu_ps(i1 + n);
    const __m128 u2r = _mm_loadu_ps(r3 + n), u2i = _mm_loadu_ps(i3 + n);
    _mm_storeu_ps(r1 + n, _mm_add_ps(u1r, u2i));
    _mm_storeu_ps(i1 + n, _mm_sub_ps(u1i, u2r));
    _mm_storeu_ps(r3 + n, _mm_sub_ps(u1r, u2i));
    _mm_storeu_ps(i3 + n, _mm_add_ps(u1i, u2r));
  }

  // The whole quarter is rotated four at a time; element 0 (no turn) keeps
  // its value and element m8 takes the exact eighth turn instead, chosen
  // lane by lane so that the values never leave the registers.
  const float* table = level_tables[log_size - 4].data();
  for (int n = 0; n < m4; n += 4) {
    const float* t = table + n;
    const __m128 xr1 = _mm_loadu_ps(r1 + n), xi1 = _mm_loadu_ps(i1 + n);
    const __m128 xr3 = _mm_loadu_ps(r3 + n), xi3 = _mm_loadu_ps(i3 + n);
    __m128 yr1 = xr1, yi1 = xi1, yr3 = xr3, yi3 = xi3;
    Rotate(_mm_loadu_ps(t), _mm_loadu_ps(t + m4), _mm_loadu_ps(t + 2 * m4),
           &yr1, &yi1);
    Rotate(_mm_loadu_ps(t + 3 * m4), _mm_loadu_ps(t + 4 * m4),
           _mm_loadu_ps(t + 5 * m4), &yr3, &yi3);
    if (n == 0) {
      yr1 = TakeLane(0, xr1, yr1);
      yi1 = TakeLane(0, xi1, yi1);
      yr3 = TakeLane(0, xr3, yr3);
      yi3 = TakeLane(0, xi3, yi3);
    }
    if (n <= m8 && m8 < n + 4) {
      __m128 er1 = xr1, ei1 = xi1, er3 = xr3, ei3 = xi3;
      EighthTurn(&er1, &ei1, &er3, &ei3);
      yr1 = TakeLane(m8 - n, er1, yr1);
      yi1 = TakeLane(m8 - n, ei1, yi1);
      yr3 = TakeLane(m8 - n, er3, yr3);
      yi3 = TakeLane(m8 - n, ei3, yi3);
    }
    _mm_storeu_ps(r1 + n, yr1);
    _mm_storeu_ps(i1 + n, yi1);
    _mm_storeu_ps(r3 + n, yr3);
    _mm_storeu_ps(i3 + n, yi3);
  }

  DoComplexFftRecursive(log_size - 1, re, im);
  DoComplexFftRecursive(log_size - 2, r1, i1);
  DoComplexFftRecursive(log_size - 2, r3, i3);
}

int SplitRadixFft::ReverseWithSeed(int x, int bits) const {
  // The seed reverses `seed_bits` bits; fewer bits are a right shift of that.
  return bit_reversal_seed[x] >> (seed_bits - bits);
}

void SplitRadixFft::BitReversePermute(float* data) const {
  const int* swaps = reversal_swaps.data();
  const size_t count = reversal_swaps.size();
  for (size_t k = 0; k < count; k += 2) std::swap(data[swaps[k]], data[swaps[k + 1]]);
}

void SplitRadixFft::DoProcessingForReal(bool inverse, Vector* data) const {
  const std::vector<float>& twiddles = real_twiddles[inverse ? 1 : 0];
  const size_t count = twiddles.size() / 2;
  size_t k = 0;
  auto next_twiddle = [&](float* out_r, float* out_i) {
    *out_r = twiddles[k];
    *out_i = twiddles[count + k];
    ++k;
  };
  ProcessRealSpectrum(inverse, options.num_fft_points, next_twiddle,
                      data->Data());
}

void SplitRadixFft::PutInNaturalOrder(const float* in, float* out) const {
  const int m = num_complex_points;
  if (m < 16) {
    for (int k = 0; k < m; ++k) out[k] = in[bit_reversal[k]];
    return;
  }
  // Element 4q + l sits at rev(l) m/4 + rev(q), the low two bits and the
  // others reversed apart: four quarters read at the same place p .. p + 3
  // and transposed give the natural blocks q = rev(p) .. rev(p + 3).
  const int quarter = m / 4;
  for (int p = 0; p < quarter; p += 4) {
    __m128 v0 = _mm_loadu_ps(in + p);
    __m128 v1 = _mm_loadu_ps(in + p + 2 * quarter);
    __m128 v2 = _mm_loadu_ps(in + p + quarter);
    __m128 v3 = _mm_loadu_ps(in + p + 3 * quarter);
    _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
    // rev over the bits of q is rev over all bits of 4q.
    _mm_storeu_ps(out + 4 * bit_reversal[4 * p], v0);
    _mm_storeu_ps(out + 4 * bit_reversal[4 * (p + 1)], v1);
    _mm_storeu_ps(out + 4 * bit_reversal[4 * (p + 2)], v2);
    _mm_storeu_ps(out + 4 * bit_reversal[4 * (p + 3)], v3);
  }
}

void SplitRadixFft::DoRealFftForward(Vector* data) const {
  const int m = num_complex_points;
  float* x = data->Data();
  float* re = split.data();
  float* im = re + m;
  for (int n = 0; n < m; ++n) {
    re[n] = x[2 * n];
    im[n] = x[2 * n + 1];
  }
  DoComplexFftRecursive(log_num_points, re, im);
  float* zr = im + m;
  float* zi = zr + m;
  PutInNaturalOrder(re, zr);
  PutInNaturalOrder(im, zi);

  // The real-spectrum pass of ProcessRealSpectrum, reading the natural order
  // from the split arrays and writing the packed spectrum; its pairs are
  // independent, so four of them go side by side.
  x[0] = zr[0] + zi[0];
  x[1] = zr[0] - zi[0];
  const int half = m / 2;
  const float* twiddle_r = real_twiddles[0].data();
  const float* twiddle_i = twiddle_r + half;
  int k = 1;
  for (; k + 3 < half; k += 4) {
    // Lanes l = 0 .. 3: pair k + l, whose B is element m - k - l.
    const int b = m - k - 3;
    const auto reversed = [](__m128 v) {
      return _mm_shuffle_ps(v, v, _MM_SHUFFLE(0, 1, 2, 3));
    };
    __m128 ar = _mm_loadu_ps(zr + k), ai = _mm_loadu_ps(zi + k);
    __m128 br = reversed(_mm_loadu_ps(zr + b));
    __m128 bi = reversed(_mm_loadu_ps(zi + b));
    CombineRealSpectrumPair(_mm_loadu_ps(twiddle_r + k - 1),
                            _mm_loadu_ps(twiddle_i + k - 1), &ar, &ai, &br,
                            &bi);
    _mm_storeu_ps(x + 2 * k, _mm_unpacklo_ps(ar, ai));
    _mm_storeu_ps(x + 2 * k + 4, _mm_unpackhi_ps(ar, ai));
    br = reversed(br);
    bi = reversed(bi);
    _mm_storeu_ps(x + 2 * b, _mm_unpacklo_ps(br, bi));
    _mm_storeu_ps(x + 2 * b + 4, _mm_unpackhi_ps(br, bi));
  }
  for (; k <= half; ++k) {
    float ar = zr[k], ai = zi[k], br = zr[m - k], bi = zi[m - k];
    CombineRealSpectrumPair(twiddle_r[k - 1], twiddle_i[k - 1], &ar, &ai, &br,
                            &bi);
    x[2 * k] = ar;
    x[2 * k + 1] = ai;
    if (k != m - k) {
      x[2 * (m - k)] = br;
      x[2 * (m - k) + 1] = bi;
    }
  }
}

}  // namespace korvale
