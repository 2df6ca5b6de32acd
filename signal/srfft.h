// Split-radix FFT.
#ifndef KORVALE_SIGNAL_SRFFT_H_
#define KORVALE_SIGNAL_SRFFT_H_

#include <vector>

#include "matrix/vector-wrapper.h"
#include "signal/fft-itf.h"

namespace korvale {

// Recursive split-radix transform (decimation in frequency) with one rotation
// table per level; results come out in bit-reversed order and are put back
// in natural order by a seeded permutation.
class SplitRadixFft : public FftItf {
 public:
  explicit SplitRadixFft(const FftOptions& opts);
  ~SplitRadixFft() override = default;

  void SetOptions(const FftOptions& opts);

  void DoFft(Vector* data) const override;
  void DoIfft(Vector* data) const override;
  void DoFft(bool inverse, Vector* data) const;

 private:
  void Init();
  void ComputeTables();
  void DoComplexFft(bool inverse, Vector* data) const;
  void DoComplexFftComputation(bool inverse, float* re, float* im) const;
  void DoComplexFftRecursive(int log_size, float* re, float* im) const;
  // Puts bit-reversed order back into natural order.
  void BitReversePermute(float* data) const;
  void DoProcessingForReal(bool inverse, Vector* data) const;
  // The forward real transform of a power of two with the permutation, the
  // real-spectrum pass and the interleaving in one go.
  void DoRealFftForward(Vector* data) const;
  // out[k] = in[bit_reversal[k]] for the num_complex_points elements.
  void PutInNaturalOrder(const float* in, float* out) const;
  // `x` (below 2^bits) with its `bits` low bits reversed, from the seed table.
  int ReverseWithSeed(int x, int bits) const;

  FftOptions options;
  int num_complex_points = 0;
  int log_num_points = -1;
  // Bit reversal over the upper half of the index bits.
  std::vector<int> bit_reversal_seed;
  int seed_bits = 0;
  // For level 2^L, L >= 4, at index L-4: six arrays of 2^L/4 values (cos a,
  // -(sin a + cos a), sin a - cos a, and the same for 3a), at the index of
  // the element they turn.
  std::vector<std::vector<float>> level_tables;
  // The exchanges of the whole-size bit reversal, in the order made, as
  // index pairs.
  std::vector<int> reversal_swaps;
  // Entry k: the position in bit-reversed order of element k.
  std::vector<int> bit_reversal;
  // The twiddles of the real-spectrum pass, forward then inverse, real parts
  // then imaginary parts, made by the same recurrence as on the fly.
  std::vector<float> real_twiddles[2];
  // A real transform of a power of two points takes DoRealFftForward.
  bool fast_real_forward = false;
  // Split real and imaginary parts of one transform, then the same in
  // natural order, reused by every call (the library runs single-threaded).
  mutable std::vector<float> split;
};

}  // namespace korvale

#endif  // KORVALE_SIGNAL_SRFFT_H_
