#include "stream/mfcc-stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "signal/cepstral-lib.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {
// Floor of the mel energies and of the frame energy before the logarithm.
constexpr float kEnergyFloor = std::numeric_limits<float>::min();
}  // namespace

void MfccStreamOptions::Register(const std::string& prefix, OptionsItf* opts) {
  mel_options.Register(prefix, opts);
  opts->Register(prefix, "num-cepstral-coeffs",
                 "Number of cepstral coefficients.", &num_cepstral_coeffs);
  opts->Register(prefix, "use-energy", "If true, replace C0 with log energy.",
                 &use_energy);
  opts->Register(prefix, "cepstral-lifter", "Cepstral lifter coefficient.",
                 &cepstral_lifter);
}

MfccStream::MfccStream(const MfccStreamOptions& opts) : options(opts) {
  const int32_t num_bins = options.mel_options.num_bins;
  CheckCeiling(__LINE__, __FILE__, __func__, Name(), "num-bins", num_bins,
               kMaxMelBins);
  CheckCeiling(__LINE__, __FILE__, __func__, Name(), "num-cepstral-coeffs",
               options.num_cepstral_coeffs, kMaxMelBins);
  Matrix full_dct(num_bins, num_bins);
  ComputeDctMatrixTypeIII(&full_dct);
  // Coefficients beyond the bin count have no DCT row; they stay zero
  // instead of reading past the matrix.
  const int32_t kept_rows = std::min(options.num_cepstral_coeffs, num_bins);
  dct_matrix.Resize(options.num_cepstral_coeffs, num_bins);
  if (kept_rows > 0) {
    dct_matrix.RowRange(0, kept_rows)
        .CopyFromMat(full_dct.RowRange(0, kept_rows));
  }
  lifter_coeffs.Resize(options.num_cepstral_coeffs);
  // A lifter of 0 means none; its coefficients would divide by zero.
  if (options.cepstral_lifter != 0.0f) {
    ComputeCepstralLifterCoeffs(options.cepstral_lifter, &lifter_coeffs);
  } else {
    lifter_coeffs.Set(1.0f);
  }
}

void MfccStream::InitMelFilterBank(int32_t width) {
  MelFilterBankOptions mel_options = options.mel_options;
  mel_options.num_fft_points = width;
  mel_bank = std::make_unique<MelFilterBank>(mel_options);
}

void MfccStream::ComputeMfcc(const VectorBase& spectrum, SubVector* out) const {
  const int32_t half = spectrum.Dim() / 2;
  if (power.Dim() != half) power.Resize(half, kResizeUndefined);
  ComputePowerSpectrumReal(spectrum, &power);
  mel_bank->ComputeMelFilterBankEnergy(power, &log_energies);
  log_energies.ApplyFloor(kEnergyFloor);
  log_energies.ApplyLog();
  out->AddMatVec(1.0f, dct_matrix, kNoTranspose, log_energies, 0.0f);
  if (options.cepstral_lifter != 0.0f) out->MulElements(lifter_coeffs);
}

int32_t MfccStream::Read(Matrix* data, std::vector<FrameInfo>* infos) {
  const int32_t signal = connected_stream->Read(&input, infos);
  const int32_t rows = input.NumRows();
  if (rows == 0) {
    data->Resize(0, 0);
    infos->clear();
    return signal;
  }
  if (input_width == -1) {
    input_width = input.NumCols();
    InitMelFilterBank(input_width);
    log_energy_offset = std::log(static_cast<float>(input_width) * 0.5f);
  }

  data->Resize(rows, options.num_cepstral_coeffs);
  for (int32_t r = 0; r < rows; ++r) {
    const SubVector spectrum(input, r);
    SubVector out(*data, r);
    // The packed row counts every bin once, so its sum of squares is N/2
    // times the frame energy; the offset removes that factor.
    float energy = 0.0f;
    if (options.use_energy) {
      energy = std::log(std::max(spectrum.DotVec(spectrum), kEnergyFloor)) -
               log_energy_offset;
    }
    ComputeMfcc(spectrum, &out);
    if (options.use_energy && out.Dim() > 0) out(0) = energy;
  }
  return signal;
}

bool MfccStream::Reset() {
  mel_bank.reset();
  input_width = -1;
  log_energy_offset = 0.0f;
  return true;
}

}  // namespace korvale
