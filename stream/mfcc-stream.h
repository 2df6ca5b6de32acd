// Turns packed real spectra into mel-frequency cepstral coefficients, with
// the frame's log energy in place of the first coefficient by default.
#ifndef KORVALE_STREAM_MFCC_STREAM_H_
#define KORVALE_STREAM_MFCC_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"
#include "signal/mel-filter-bank.h"
#include "stream/stream-itf.h"
#include "utils/korvale-options.h"

namespace korvale {

// The most mel bins, and so cepstral coefficients: filter banks for speech
// have 20 to 128. The stage builds a square DCT matrix of this side, 4 MB at
// the ceiling.
constexpr int32_t kMaxMelBins = 1024;

struct MfccStreamOptions {
  MelFilterBankOptions mel_options;
  int32_t num_cepstral_coeffs = 13;
  bool use_energy = true;
  float cepstral_lifter = 22.0f;

  void Register(const std::string& prefix, OptionsItf* opts);
};

class MfccStream : public StreamItf {
 public:
  explicit MfccStream(const MfccStreamOptions& options);

  // One row of `num_cepstral_coeffs` values per input spectrum; records
  // pass through unchanged.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) override;
  // Forgets the filter bank and the input width; the DCT and lifter stay.
  bool Reset() override;
  std::string Name() const override { return "MfccStream"; }

  // A filter bank for spectra of `width` values (the FFT size).
  void InitMelFilterBank(int32_t width);
  // The liftered cepstra of one packed spectrum, without the energy term.
  void ComputeMfcc(const VectorBase& spectrum, SubVector* out) const;

 private:
  MfccStreamOptions options;
  int32_t input_width = -1;
  float log_energy_offset = 0.0f;
  std::unique_ptr<MelFilterBank> mel_bank;
  Matrix dct_matrix;
  Vector lifter_coeffs;
  // Reused across reads.
  Matrix input;
  // Per-frame working vectors, kept so that no frame allocates; they hold
  // nothing between frames.
  mutable Vector power;
  mutable Vector log_energies;
};

}  // namespace korvale

#endif  // KORVALE_STREAM_MFCC_STREAM_H_
