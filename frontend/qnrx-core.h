// Per-frame processing of the fixed-point noise suppressor: quantile noise
// tracking (with a parametric start-up model), decision-directed Wiener gains
// steered by the speech probability, optional late-reverberation gains, and
// the upper bands at 32000 and 48000 samples per second.
#ifndef KORVALE_FRONTEND_QNRX_CORE_H_
#define KORVALE_FRONTEND_QNRX_CORE_H_

#include <cstdint>

#include "frontend/qnrx-state.h"

// Processes one 10 ms frame: `block_len` samples of `in` into `out` (may be
// the same buffer) and, at 32000 (160 values) and 48000 (320 values, two
// bands interleaved), the upper band from `in_high` into `out_high`.
// Returns -1 without touching the outputs for an uninitialised state or a
// missing upper band at 32000 and 48000; otherwise 0. `flag` is not used.
int QNRx_ProcessCore(QNRx_State* state, const int16_t* in,
                     const int16_t* in_high, int16_t* out, int16_t* out_high,
                     int flag);

// Quantile noise estimate of this frame into `noise` (`magn_len` values) in
// Q(*q_noise).
void QNRx_NoiseEstimation(QNRx_State* state, const uint16_t* magn,
                          uint32_t* noise, int32_t* q_noise);

// Converts the log quantiles of the estimator at `offset` into
// `noise_quantile` and sets `q_noise`.
void QNRx_UpdateNoiseEstimate(QNRx_State* state, int offset);

// Pink-noise model estimate of bin `bin` in Q(min_norm - stages): the
// frame-averaged value and that value times the frames so far; both 0 when
// the model's exponent is not positive.
void QNRx_CalcParametricNoiseEstimate(QNRx_State* state, int16_t exp_avg,
                                      int32_t num_avg, int bin, uint32_t* est,
                                      uint32_t* est_avg);

#endif  // KORVALE_FRONTEND_QNRX_CORE_H_
