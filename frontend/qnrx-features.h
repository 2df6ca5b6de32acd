// Per-frame features of the noise suppressor (likelihood ratio, spectral
// flatness, spectral difference), their histograms that set thresholds and
// weights every few hundred frames, and the resulting per-bin non-speech
// probability.
#ifndef KORVALE_FRONTEND_QNRX_FEATURES_H_
#define KORVALE_FRONTEND_QNRX_FEATURES_H_

#include <cstdint>

#include "frontend/qnrx-state.h"

// Smoothed ratio of geometric to arithmetic mean of the magnitudes (Q10).
void QNRx_ComputeSpectralFlatness(QNRx_State* state, const uint16_t* magn);

// Smoothed variance of the magnitudes not explained by the pause average.
void QNRx_ComputeSpectralDifference(QNRx_State* state, const uint16_t* magn);

// flag 0: adds the current features to the histograms; flag 1: derives the
// thresholds and weights from them and clears them.
void QNRx_FeatureParameterExtraction(QNRx_State* state, int flag);

// Fills p (`magn_len` values, Q8) with the non-speech probability of each
// bin from the prior and posterior SNRs (Q11) and updates the prior
// non-speech probability.
void QNRx_SpeechNoiseProb(QNRx_State* state, uint16_t* p,
                          const uint32_t* prior_snr,
                          const uint32_t* post_snr);

#endif  // KORVALE_FRONTEND_QNRX_FEATURES_H_
