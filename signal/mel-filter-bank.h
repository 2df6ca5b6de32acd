// Triangular filters on the mel scale over a power spectrum, with optional
// vocal-tract-length warping of the filter edges.
#ifndef KORVALE_SIGNAL_MEL_FILTER_BANK_H_
#define KORVALE_SIGNAL_MEL_FILTER_BANK_H_

#include <cstdint>
#include <string>
#include <vector>

#include "matrix/vector-wrapper.h"
#include "utils/korvale-options.h"

namespace korvale {

struct MelFilterBankOptions {
  int32_t num_bins = 23;
  int32_t num_fft_points = 512;
  int32_t sample_rate = 16000;
  float low_frequency = 20.0f;
  float high_frequency = 8000.0f;
  float vtln_low_frequency = 100.0f;
  float vtln_high_frequency = 7500.0f;
  float vtln_warping_factor = 1.0f;

  void Register(const std::string& prefix, OptionsItf* opts);
};

// mel(f) = 1127 ln(1 + f / 700) and its inverse, in single precision.
float MelScale(float freq);
float InverseMelScale(float mel);

class MelFilterBank {
 public:
  explicit MelFilterBank(const MelFilterBankOptions& options);
  virtual ~MelFilterBank() = default;

  // energies[i] = weights of bin i dotted with `power` from its offset on;
  // `power` holds the N/2 entries of a power spectrum.
  void ComputeMelFilterBankEnergy(const VectorBase& power,
                                  Vector* energies) const;

  // The warped frequency: piecewise linear, scaled by 1/factor between the
  // two inflection points and pinned at the low and high frequencies.
  float GetVtlnWarping(float freq) const;

  int32_t NumBins() const { return options.num_bins; }
  // First power-spectrum index of each bin, and its consecutive weights.
  const std::vector<int32_t>& BinOffsets() const { return bin_offsets; }
  const std::vector<Vector>& BinWeights() const { return bin_weights; }

 private:
  // Option values are taken as given; filters reaching past the spectrum are
  // cut to it when the bank is built.
  void ValidateOptions() const {}
  void InitMelFilterBank();

  MelFilterBankOptions options;
  std::vector<int32_t> bin_offsets;
  std::vector<Vector> bin_weights;
};

}  // namespace korvale

#endif  // KORVALE_SIGNAL_MEL_FILTER_BANK_H_
