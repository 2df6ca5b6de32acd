#include "signal/srfft.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "utils/korvale-utils.h"

namespace korvale {

namespace {

constexpr double kPi = 3.141592653589793;
// Single-precision 1/sqrt(2): the eighth-turn rotation needs no table.
constexpr float kSqrtHalf = 0.70710677f;

// x <- x * e^(-i a) with the three-multiplication form; `c` is cos a,
// `neg_sum` is -(sin a + cos a), `diff` is sin a - cos a.
inline void Rotate(float c, float neg_sum, float diff, float* xr, float* xi) {
  const float t = (*xr + *xi) * c;
  const float r = *xr;
  *xr = t + *xi * diff;
  *xi = t + r * neg_sum;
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
    const int q = m4 - 2;
    std::vector<float> table(6 * static_cast<size_t>(q));
    int pos = 0;
    for (int i = 1; i < m4; ++i) {
      if (i == m8) continue;
      const float a = static_cast<float>(2.0 * kPi * i / m);
      const float a3 = static_cast<float>(2.0 * kPi * 3 * i / m);
      const float c1 = std::cos(a), s1 = std::sin(a);
      const float c3 = std::cos(a3), s3 = std::sin(a3);
      table[pos] = c1;
      table[q + pos] = -(s1 + c1);
      table[2 * q + pos] = s1 - c1;
      table[3 * q + pos] = c3;
      table[4 * q + pos] = -(s3 + c3);
      table[5 * q + pos] = s3 - c3;
      ++pos;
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

  for (int inverse = 0; inverse < 2; ++inverse) {
    std::vector<float>& twiddles = real_twiddles[inverse];
    twiddles.clear();
    if (!options.real_fft) continue;
    const int n = options.num_fft_points;
    const double angle = (inverse ? 2.0 : -2.0) * kPi /
                         static_cast<double>(static_cast<float>(n));
    const float c = static_cast<float>(std::cos(angle));
    const float s = static_cast<float>(std::sin(angle));
    float wr = inverse ? -1.0f : 1.0f;
    float wi = 0.0f;
    for (int k = 1; k <= n / 4; ++k) {
      const float r = wr;
      wr = r * c - wi * s;
      wi = wi * c + r * s;
      twiddles.push_back(wr);
      twiddles.push_back(wi);
    }
  }
  split.assign(2 * static_cast<size_t>(std::max(num_complex_points, 0)), 0.0f);
}

void SplitRadixFft::DoFft(Vector* data) const { DoFft(false, data); }

void SplitRadixFft::DoIfft(Vector* data) const { DoFft(true, data); }

void SplitRadixFft::DoFft(bool inverse, Vector* data) const {
  if (options.real_fft && inverse) {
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
  if (log_size == 1) {
    const float r0 = re[0], i0 = im[0];
    re[0] = r0 + re[1];
    im[0] = i0 + im[1];
    re[1] = r0 - re[1];
    im[1] = i0 - im[1];
    return;
  }
  if (log_size == 2) {
    // Outputs X0, X2, X1, X3: bit-reversed order like every other level.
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
    return;
  }

  const int m = 1 << log_size;
  const int m2 = m / 2;
  const int m4 = m / 4;
  const int m8 = m / 8;

  for (int n = 0; n < m2; ++n) {
    const float r = re[n], i = im[n];
    re[n] = r + re[n + m2];
    im[n] = i + im[n + m2];
    re[n + m2] = r - re[n + m2];
    im[n + m2] = i - im[n + m2];
  }

  // Odd outputs: u1 - i u2 feeds X[4k+1], u1 + i u2 feeds X[4k+3].
  float* r1 = re + m2;
  float* i1 = im + m2;
  float* r3 = re + m2 + m4;
  float* i3 = im + m2 + m4;
  for (int n = 0; n < m4; ++n) {
    const float u1r = r1[n], u1i = i1[n];
    const float u2r = r3[n], u2i = i3[n];
    r1[n] = u1r + u2i;
    i1[n] = u1i - u2r;
    r3[n] = u1r - u2i;
    i3[n] = u1i + u2r;
  }

  const float* table =
      log_size >= 4 ? level_tables[log_size - 4].data() : nullptr;
  const int q = m4 - 2;
  // The table skips the eighth turn, so the rotations on either side of it
  // are two plain loops over the table, which vectorise.
  const auto rotate_range = [&](int first, int last, int pos) {
    const float* c1 = table + pos;
    const float* s1 = table + q + pos;
    const float* d1 = table + 2 * q + pos;
    const float* c3 = table + 3 * q + pos;
    const float* s3 = table + 4 * q + pos;
    const float* d3 = table + 5 * q + pos;
    for (int n = first; n < last; ++n) {
      Rotate(c1[n - first], s1[n - first], d1[n - first], &r1[n], &i1[n]);
      Rotate(c3[n - first], s3[n - first], d3[n - first], &r3[n], &i3[n]);
    }
  };
  if (m8 > 1) rotate_range(1, m8, 0);
  if (m8 >= 1) {
    const float xr1 = r1[m8], xi1 = i1[m8];
    r1[m8] = (xr1 + xi1) * kSqrtHalf;
    i1[m8] = (xi1 - xr1) * kSqrtHalf;
    const float xr3 = r3[m8], xi3 = i3[m8];
    r3[m8] = (xi3 - xr3) * kSqrtHalf;
    i3[m8] = -(xr3 + xi3) * kSqrtHalf;
  }
  if (m8 + 1 < m4) rotate_range(m8 + 1, m4, m8 - 1);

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
  const float* twiddle = real_twiddles[inverse ? 1 : 0].data();
  auto next_twiddle = [&twiddle](float* out_r, float* out_i) {
    *out_r = twiddle[0];
    *out_i = twiddle[1];
    twiddle += 2;
  };
  ProcessRealSpectrum(inverse, options.num_fft_points, next_twiddle,
                      data->Data());
}

}  // namespace korvale
