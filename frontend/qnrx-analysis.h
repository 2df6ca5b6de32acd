// The two ends of the noise suppressor: windowing, normalisation, forward
// FFT and magnitudes (with the start-up statistics); gains, inverse FFT,
// gain mapping and overlap-add; and the time-domain gain of the upper bands
// at 32000 and 48000 samples per second.
#ifndef KORVALE_FRONTEND_QNRX_ANALYSIS_H_
#define KORVALE_FRONTEND_QNRX_ANALYSIS_H_

#include <cstdint>

#include "frontend/qnrx-state.h"

// Analysis/synthesis windows, Q14: a sine rise, a flat top, a mirrored fall.
extern const int16_t QNRx_kWindow256[256];
extern const int16_t QNRx_kWindow128[128];
// Speech-side gain-mapping factor for energy ratios 65..256, Q13.
extern const int16_t QNRx_kGainFactorSpeech[192];
// Noise-side factor for energy ratios 0..63, one table per policy 1..3, Q13.
extern const int16_t QNRx_kGainFactorNoise[3][64];

// Appends `block_len` samples of `in` to the analysis buffer and fills
// `magn` (`magn_len` values, Q(norm_data - stages)) with the magnitude
// spectrum of the windowed frame. An all-zero window sets `zero_input` and
// stops early.
void QNRx_DataAnalysis(QNRx_State* state, const int16_t* in, uint16_t* magn);

// Applies the gains to the stored spectrum, transforms back, maps the frame
// gain and overlap-adds; writes `block_len` samples to `out`. A silent frame
// just reads out the delayed buffer.
void QNRx_DataSynthesis(QNRx_State* state, int16_t* out, int16_t* unused);

// Delays the upper band(s) to match the low band and scales them by one gain
// derived from the low band's gains and non-speech probabilities `p` (Q8).
void QNRx_ProcessHighBands(QNRx_State* state, const int16_t* in_high,
                           int16_t* out_high, const uint16_t* p);

// The silent-frame form: delays the upper band(s) without scaling.
void QNRx_PassHighBands(QNRx_State* state, const int16_t* in_high,
                        int16_t* out_high);

#endif  // KORVALE_FRONTEND_QNRX_ANALYSIS_H_
