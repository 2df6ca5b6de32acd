// The interface behind which the two FFT implementations are interchangeable,
// and the real-spectrum pass that both share.
#ifndef KORVALE_SIGNAL_FFT_ITF_H_
#define KORVALE_SIGNAL_FFT_ITF_H_

#include "matrix/vector-wrapper.h"

namespace korvale {

struct FftOptions {
  // True: the input is N real samples and the spectrum is packed into the
  // same N floats (Re X[0], Re X[N/2], then Re/Im of X[1 .. N/2-1]).
  // False: the input is N complex values, interleaved.
  bool real_fft = true;
  int num_fft_points = 0;
};

class FftItf {
 public:
  // Both transforms work in place and are unnormalised forward; the inverse
  // divides, so that DoIfft(DoFft(x)) returns x.
  virtual void DoFft(Vector* data) const = 0;
  virtual void DoIfft(Vector* data) const = 0;
  virtual ~FftItf() = default;
};

// The new values of the pair A = element k, B = element n_real/2 - k of the
// real-spectrum pass below, from twiddle w. T is float, or a register of four
// pairs side by side that goes through the same operations in the same order.
template <class T>
inline void CombineRealSpectrumPair(T wr, T wi, T* ar, T* ai, T* br, T* bi) {
  const T a_r = *ar, a_i = *ai, b_r = *br, b_i = *bi;
  const T plus = 1.0f + wi;
  const T minus = 1.0f - wi;
  *ar = 0.5f * (plus * a_r + minus * b_r + wr * a_i + wr * b_i);
  *ai = 0.5f * (plus * a_i - minus * b_i - wr * a_r + wr * b_r);
  *br = 0.5f * (plus * b_r + minus * a_r - wr * b_i - wr * a_i);
  *bi = 0.5f * (plus * b_i - minus * a_i + wr * b_r - wr * a_r);
}

// The pass that turns the complex transform of z[n] = x[2n] + i x[2n+1]
// (n_real / 2 points) into the packed spectrum of the real signal x, or, with
// `inverse`, turns a packed spectrum back into that complex spectrum.
// `next_twiddle(&wr, &wi)` is called once for each pair k = 1 .. n_real / 4,
// in order, and must yield e^(-2 pi i k / n_real) for the forward form and
// -e^(+2 pi i k / n_real) for the inverse form. Both transforms share these
// formulas; they differ only in how they produce the twiddles.
template <class TwiddleSource>
void ProcessRealSpectrum(bool inverse, int n_real, TwiddleSource next_twiddle,
                         float* x) {
  // A single real sample is its own spectrum.
  if (n_real < 2) return;
  const float p0 = x[0];
  const float p1 = x[1];
  x[0] = p0 + p1;
  x[1] = p0 - p1;
  const int half = n_real / 2;
  for (int k = 1; k <= n_real / 4; ++k) {
    float wr = 0.0f;
    float wi = 0.0f;
    next_twiddle(&wr, &wi);
    float* a = x + 2 * k;
    float* b = x + 2 * (half - k);
    float ar = a[0], ai = a[1], br = b[0], bi = b[1];
    CombineRealSpectrumPair(wr, wi, &ar, &ai, &br, &bi);
    a[0] = ar;
    a[1] = ai;
    if (b != a) {
      b[0] = br;
      b[1] = bi;
    }
  }
  if (inverse) {
    x[0] *= 0.5f;
    x[1] *= 0.5f;
  }
}

}  // namespace korvale

#endif  // KORVALE_SIGNAL_FFT_ITF_H_
