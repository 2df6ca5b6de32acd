// Radix-2 FFT.
#ifndef KORVALE_SIGNAL_FFT_H_
#define KORVALE_SIGNAL_FFT_H_

#include <vector>

#include "matrix/vector-wrapper.h"
#include "signal/fft-itf.h"

namespace korvale {

// Iterative radix-2 transform with a precomputed twiddle table.
class Fft : public FftItf {
 public:
  explicit Fft(const FftOptions& opts);
  ~Fft() override = default;

  void SetOptions(const FftOptions& opts);

  void DoFft(Vector* data) const override;
  void DoIfft(Vector* data) const override;
  void DoFft(bool inverse, Vector* data) const;

  // 0 for 0, otherwise the number of halvings that bring n down to 1.
  static int GetNumBits(unsigned n);
  // n with its low `bits` bits in reverse order.
  static unsigned ReverseBit(unsigned n, unsigned bits);

 private:
  void Init();
  void ComputeBitReversalIndex(int m, std::vector<int>* index) const;
  void ComputeTwiddleFactor(int n);
  void GetTwiddleFactor(int span, int j, float* re, float* im) const;
  void DoBitReversalSorting(const std::vector<int>& index, Vector* data) const;
  void DoDanielsonLanczos(bool inverse, Vector* data) const;
  void DoProcessingForReal(bool inverse, Vector* data) const;

  FftOptions options;
  int num_complex_points = 0;
  std::vector<int> bit_reversal_index;
  // N/2 complex values e^(-2 pi i k / N), interleaved.
  std::vector<float> twiddle_factors;
};

}  // namespace korvale

#endif  // KORVALE_SIGNAL_FFT_H_
