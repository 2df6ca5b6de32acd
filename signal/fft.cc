/*
 * Radix-2 FFT driven by two tables that Init rebuilds from the options: a bit-reversal permutation
 * and a twiddle table. A transform permutes the data and then runs the butterfly stages. In real
 * mode it also runs the shared real-spectrum pass, after the stages going forward and before them
 * going back. SetOptions replaces the options and rebuilds both tables before the next transform.
 */
#include "signal/fft.h"

#include <cmath>
#include <utility>

namespace korvale {

namespace {
constexpr double kPi = 3.141592653589793;
}  // namespace

Fft::Fft(const FftOptions& opts) : options(opts) { Init(); }

void Fft::SetOptions(const FftOptions& opts) {
  options = opts;
  Init();
}

void Fft::Init() {
  const int n = options.num_fft_points;
  // A real transform of N samples runs as a complex one of N/2 points made of consecutive sample
  // pairs.
  num_complex_points = options.real_fft ? n / 2 : n;
  ComputeBitReversalIndex(num_complex_points, &bit_reversal_index);
  ComputeTwiddleFactor(n);
}

int Fft::GetNumBits(unsigned n) {
  int bits = 0;
  while (n > 1) {
    n >>= 1;
    ++bits;
  }
  return bits;
}

unsigned Fft::ReverseBit(unsigned n, unsigned bits) {
  unsigned reversed = 0;
  for (unsigned b = 0; b < bits; ++b) {
    reversed = (reversed << 1) | (n & 1u);
    n >>= 1;
  }
  return reversed;
}

void Fft::ComputeBitReversalIndex(int m, std::vector<int>* index) const {
  // Entries are float positions, two per complex point, with -1 meaning not yet visited; each pair
  // is written both ways so that its partner is skipped later. With m = 8 (3 bits), j = 1 reverses
  // to 4, so entries 2 and 3 point to 8 and 9, and 8 and 9 point back to 2 and 3.
  index->assign(2 * static_cast<size_t>(m), -1);
  const unsigned bits = GetNumBits(m);
  for (int j = 0; j < m; ++j) {
    if ((*index)[2 * j] != -1) continue;
    const int r = static_cast<int>(ReverseBit(j, bits));
    (*index)[2 * j] = 2 * r;
    (*index)[2 * j + 1] = 2 * r + 1;
    (*index)[2 * r] = 2 * j;
    (*index)[2 * r + 1] = 2 * j + 1;
  }
}

void Fft::ComputeTwiddleFactor(int n) {
  const int half = n / 2;
  twiddle_factors.assign(n > 0 ? n : 0, 0.0f);
  if (half < 1) return;
  // The table is built by repeated rotation in single precision, so its
  // rounding is part of the transform's result.
  const double angle = -2.0 * kPi / static_cast<double>(static_cast<float>(n));
  const float c = static_cast<float>(std::cos(angle));
  const float s = static_cast<float>(std::sin(angle));
  float* w = twiddle_factors.data();
  w[0] = 1.0f;
  w[1] = 0.0f;
  for (int k = 1; k < half; ++k) {
    const float re = w[2 * k - 2];
    const float im = w[2 * k - 1];
    w[2 * k] = re * c - im * s;
    w[2 * k + 1] = im * c + re * s;
  }
}

void Fft::GetTwiddleFactor(int span, int j, float* re, float* im) const {
  // Entry j * N / span is e^(-2 pi i j / span) in both modes, since the table always spans N; for
  // example N = 16, span = 4, j = 1 reads entry 4, which is -i.
  const int k = j * (options.num_fft_points / span);
  *re = twiddle_factors[2 * k];
  *im = twiddle_factors[2 * k + 1];
}

void Fft::DoFft(Vector* data) const { DoFft(false, data); }

void Fft::DoIfft(Vector* data) const { DoFft(true, data); }

void Fft::DoFft(bool inverse, Vector* data) const {
  // An inverse real transform must unpack the spectrum before the complex stages, which expect a
  // full complex spectrum.
  if (options.real_fft && inverse) DoProcessingForReal(true, data);
  DoBitReversalSorting(bit_reversal_index, data);
  DoDanielsonLanczos(inverse, data);
  if (options.real_fft && !inverse) DoProcessingForReal(false, data);
}

void Fft::DoBitReversalSorting(const std::vector<int>& index,
                               Vector* data) const {
  float* x = data->Data();
  const int size = static_cast<int>(index.size());
  for (int p = 0; p < size; ++p) {
    // Only the lower position of each pair acts, so every pair is exchanged exactly once.
    if (p < index[p]) std::swap(x[p], x[index[p]]);
  }
}

void Fft::DoDanielsonLanczos(bool inverse, Vector* data) const {
  float* x = data->Data();
  const int m = num_complex_points;
  for (int span = 2; span <= m; span <<= 1) {
    const int half = span / 2;
    for (int j = 0; j < half; ++j) {
      float wr = 0.0f;
      float wi = 0.0f;
      GetTwiddleFactor(span, j, &wr, &wi);
      // Conjugated twiddles turn the same butterflies into the inverse transform.
      if (inverse) wi = -wi;
      // Stays inside the vector even for a size that is not a power of two.
      for (int t = 0; t + span <= m; t += span) {
        float* a = x + 2 * (t + j);
        float* b = x + 2 * (t + j + half);
        const float ur = wr * b[0] - wi * b[1];
        const float ui = wr * b[1] + wi * b[0];
        b[0] = a[0] - ur;
        b[1] = a[1] - ui;
        a[0] += ur;
        a[1] += ui;
      }
    }
  }
  if (inverse && m > 0) {
    const float scale = static_cast<float>(m);
    for (int p = 0; p < 2 * m; ++p) x[p] /= scale;
  }
}

void Fft::DoProcessingForReal(bool inverse, Vector* data) const {
  const int n = options.num_fft_points;
  int k = 0;
  auto next_twiddle = [&](float* wr, float* wi) {
    // k counts the calls, which arrive once per pair in order, so it equals the pair index; with N
    // = 16 the inverse's first call reads entry 7.
    ++k;
    // The inverse form needs -e^(+2 pi i k / N), which is table entry N/2-k.
    const int entry = inverse ? n / 2 - k : k;
    *wr = twiddle_factors[2 * entry];
    *wi = twiddle_factors[2 * entry + 1];
  };
  ProcessRealSpectrum(inverse, n, next_twiddle, data->Data());
}

}  // namespace korvale
