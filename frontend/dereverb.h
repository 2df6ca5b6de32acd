// Late-reverberation suppressor of the noise suppressor: models the late
// reverberation in each bin as the power of an earlier frame, decayed
// exponentially, and derives one smoothed spectral-subtraction gain per bin.
#ifndef KORVALE_FRONTEND_DEREVERB_H_
#define KORVALE_FRONTEND_DEREVERB_H_

#include <cstdint>

struct QDereverb_x_Params {
  int32_t phase;        // 2: the next frame is the first; 1: running
  int32_t bins;
  int32_t frame_count;  // frames since the first frame (1 on the first)
  int16_t frame_len;
  int16_t history_len;
  int16_t decay_param;
  int32_t decay;        // per-frame decay, Q16
  int16_t decay_scale;
  int16_t time_smoothing;  // Q15
  int16_t gain_floor;      // Q15
  int16_t half_window;
  int16_t* window;      // 2 * half_window + 1 taps, Q15
  // Per-bin powers, in the Q of the squared magnitudes of their frame.
  int32_t* power;
  int32_t* decayed_prev;
  int32_t* fill_prev;
  int32_t* oldest;
  int32_t* late;
  int32_t* prev_power;
  int32_t* cur_power;
  // (history_len - 1) slots of `bins` values each.
  int32_t* history;
  int32_t history_write;
  // Per-bin Q15 gains; `gain` is what the synthesis applies.
  int16_t* raw_gain;
  int16_t* gain;
  int16_t* prev_gain;
  int16_t* q_history;   // Q of each history slot
  int16_t prev_q;
};

// Sets the record up for `bins` bins at `sample_rate`; arrays start zeroed.
// Returns 1, or 0 when an allocation fails (the arrays allocated so far stay
// with the record and are released by Delete_QDereverb_x_Params).
int Init_QDereverb_x_Params(QDereverb_x_Params* params, int bins,
                            int sample_rate);

// Makes the next frame the first again.
void Reset_QDereverb_x_Params(QDereverb_x_Params* params);

// Releases every array of the record.
void Delete_QDereverb_x_Params(QDereverb_x_Params* params);

// Updates the record with one frame of magnitudes in Q `q` and leaves the
// gains in params->gain.
void De_Late_reverb_x(const int16_t* magn, QDereverb_x_Params* params,
                      int q);

// Smooths `in` across frequency with the window of `window_len` taps into
// `out`; the edge bins use the normalised part of the window that fits.
void win_smooth_x(const int16_t* in, int16_t* out, const int16_t* window,
                  int bins, int window_len);

// e^x for x in Q11, result in Q16.
int32_t spx_exp(int16_t x);

// 2^x for x in Q11, result in Q16.
int32_t spx_exp2(int16_t x);

#endif  // KORVALE_FRONTEND_DEREVERB_H_
