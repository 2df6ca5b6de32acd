/*
 * Builds triangular filters spaced evenly on the mel scale between the low and high frequencies,
 * and applies them to power spectra. The constructor runs InitMelFilterBank once. It turns the
 * options into a first spectrum index and a run of weights for each bin, and with a warping factor
 * other than 1 it passes every filter edge through GetVtlnWarping. ComputeMelFilterBankEnergy only
 * reads these tables.
 */
#include "signal/mel-filter-bank.h"

#include <algorithm>
#include <cmath>

namespace korvale {

void MelFilterBankOptions::Register(const std::string& prefix,
                                    OptionsItf* opts) {
  opts->Register(prefix, "num-bins", "Number of triangular bins.", &num_bins);
  opts->Register(prefix, "num-fft-points", "Number of FFT points.",
                 &num_fft_points);
  opts->Register(prefix, "sample-rate", "Sampling rate.", &sample_rate);
  opts->Register(prefix, "low-frequency",
                 "Lowest frequency for triangular bins.", &low_frequency);
  opts->Register(prefix, "high-frequency",
                 "Highest frequency for triangular bins.", &high_frequency);
  opts->Register(prefix, "vtln-low-frequency",
                 "Lower inflection point of the warping function.",
                 &vtln_low_frequency);
  opts->Register(prefix, "vtln-high-frequency",
                 "Higher inflection point of the warping function.",
                 &vtln_high_frequency);
  opts->Register(prefix, "vtln-warping-factor", "VTLN warping factor.",
                 &vtln_warping_factor);
}

float MelScale(float freq) {
  return 1127.0f * std::log(1.0f + freq / 700.0f);
}

float InverseMelScale(float mel) {
  return 700.0f * (std::exp(mel / 1127.0f) - 1.0f);
}

namespace {

// The whole number `pos` as an integer kept within [lo, hi]; NaN gives lo.
// Clamping before the conversion keeps absurd option values (a sample rate
// of 0, a low frequency below -700 Hz) from overflowing the integer.
int32_t ClampToIndex(float pos, int32_t lo, int32_t hi) {
  if (!(pos > static_cast<float>(lo))) return lo;
  if (pos >= static_cast<float>(hi)) return hi;
  return static_cast<int32_t>(pos);
}

}  // namespace

MelFilterBank::MelFilterBank(const MelFilterBankOptions& opts)
    : options(opts) {
  ValidateOptions();
  InitMelFilterBank();
}

void MelFilterBank::InitMelFilterBank() {
  const int32_t num_bins = options.num_bins;
  const float mel_low = MelScale(options.low_frequency);
  const float mel_high = MelScale(options.high_frequency);
  // Adjacent bins share edges, so num_bins triangles need num_bins + 1 equal mel steps. With the
  // defaults, mel(20) is about 31.75 and mel(8000) about 2840, which gives a step of about 117.
  const float delta = (mel_high - mel_low) / static_cast<float>(num_bins + 1);
  // With the defaults this is 16000 / 512 = 31.25 Hz per entry, and the last usable index is 255.
  const float bin_width = static_cast<float>(options.sample_rate) /
                          static_cast<float>(options.num_fft_points);
  const int32_t last_index = options.num_fft_points / 2 - 1;
  const bool warp = options.vtln_warping_factor != 1.0f;

  bin_offsets.assign(num_bins > 0 ? num_bins : 0, 0);
  bin_weights.assign(num_bins > 0 ? num_bins : 0, Vector());
  for (int32_t i = 0; i < num_bins; ++i) {
    float left = static_cast<float>(i) * delta + mel_low;
    float center = left + delta;
    float right = center + delta;
    if (warp) {
      left = MelScale(GetVtlnWarping(InverseMelScale(left)));
      center = MelScale(GetVtlnWarping(InverseMelScale(center)));
      right = MelScale(GetVtlnWarping(InverseMelScale(right)));
    }
    // floor(..) + 1 raised to 0, ceil(..) - 1 lowered to the last index.
    const int32_t first = ClampToIndex(
        std::floor(InverseMelScale(left) / bin_width) + 1.0f, 0, 1 << 30);
    // For bin 0 with the defaults, the 20 Hz edge gives floor(0.64) + 1 = 1 and the edge near 186
    // Hz gives ceil(5.96) - 1 = 5, so the bin covers entries 1 to 5. A lower bound of -1 lets a
    // filter lying past the spectrum end with last below first, which leaves an empty run.
    const int32_t last = ClampToIndex(
        std::ceil(InverseMelScale(right) / bin_width) - 1.0f, -1, last_index);
    bin_offsets[i] = first;
    Vector& weights = bin_weights[i];
    weights.Resize(last >= first ? last - first + 1 : 0);
    for (int32_t j = first; j <= last; ++j) {
      // Weights are triangle heights in mel: 0 at left, 1 at center, 0 at right.
      const float mel = MelScale(static_cast<float>(j) * bin_width);
      weights(j - first) = mel <= center ? (mel - left) / (center - left)
                                         : (right - mel) / (right - center);
    }
  }
}

// The outer pieces map low to low and high to high and meet the middle line. With factor 0.9, a is
// about 1.11, lo stays 100 and hi becomes 6750.
float MelFilterBank::GetVtlnWarping(float freq) const {
  const float a = 1.0f / options.vtln_warping_factor;
  const float lo = options.vtln_low_frequency / std::min(a, 1.0f);
  const float hi = options.vtln_high_frequency / std::max(a, 1.0f);
  const float low = options.low_frequency;
  const float high = options.high_frequency;
  if (freq < lo) return low + (freq - low) * (a * lo - low) / (lo - low);
  if (freq < hi) return a * freq;
  return high - (high - a * hi) / (high - hi) * (high - freq);
}

void MelFilterBank::ComputeMelFilterBankEnergy(const VectorBase& power,
                                               Vector* energies) const {
  const int32_t num_bins = static_cast<int32_t>(bin_weights.size());
  if (energies->Dim() != num_bins) energies->Resize(num_bins);
  for (int32_t i = 0; i < num_bins; ++i) {
    const Vector& weights = bin_weights[i];
    // An empty bin's offset may lie past the end of `power`, so no Range is taken for it.
    if (weights.Dim() == 0) {
      (*energies)(i) = 0.0f;
      continue;
    }
    (*energies)(i) = weights.DotVec(power.Range(bin_offsets[i], weights.Dim()));
  }
}

}  // namespace korvale
