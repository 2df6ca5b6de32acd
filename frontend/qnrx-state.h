// State record of the fixed-point noise suppressor, the tables that its
// stages share, and its set-up. A state is created and released by the
// handle layer, initialised once for a sample rate, then configured at any
// time (a change takes effect with the next frame).
//
// Fixed point: Qn stores v as v * 2^n.
#ifndef KORVALE_FRONTEND_QNRX_STATE_H_
#define KORVALE_FRONTEND_QNRX_STATE_H_

#include <cstdint>

#include "frontend/dereverb.h"
#include "frontend/qspl-lib.h"

// Largest FFT, bin count and estimator count any rate uses.
constexpr int kQNRxMaxAnaLen = 256;
constexpr int kQNRxMaxMagnLen = 129;
constexpr int kQNRxSimult = 3;
constexpr int kQNRxHistLen = 1000;
constexpr int kQNRxStartupShort = 50;
constexpr int kQNRxStartupLong = 200;
constexpr int kQNRxStartBand = 5;

// 256 x log2(1 + i / 256), rounded.
extern const int16_t QNRx_kLogTableFrac[256];
// 4096 x log2(i), rounded; 0 for i = 0.
extern const int16_t QNRx_kLog2Index[129];
// Rounding offsets for right shifts: entry n = 2^(n-1), entry 0 = 0.
extern const int16_t QNRx_kRoundTable[16];
// Sigmoid for the feature indicators, Q13.
extern const int16_t QNRx_kSigmoidTable[17];

struct QNRx_State {
  uint32_t sample_rate;
  const int16_t* window;

  int16_t analysis_buffer[kQNRxMaxAnaLen];
  int16_t synthesis_buffer[kQNRxMaxAnaLen];

  uint16_t suppression_gain[kQNRxMaxMagnLen];  // Q14

  // Set by the policy.
  uint16_t overdrive;   // Q8
  uint16_t gain_floor;  // Q14
  const int16_t* noise_factor_table;

  // Quantile noise estimators.
  int16_t log_quantile[kQNRxSimult * kQNRxMaxMagnLen];      // Q8, ln
  int16_t quantile_density[kQNRxSimult * kQNRxMaxMagnLen];  // Q9
  int16_t quantile_counter[kQNRxSimult];
  int16_t noise_quantile[kQNRxMaxMagnLen];                  // Q(q_noise)

  int16_t ana_len;
  int32_t ana_len2;
  int32_t magn_len;
  int32_t policy;
  int32_t stages;
  int32_t init_flag;
  int32_t gain_map;
  int32_t max_lrt;
  int32_t min_lrt;

  int32_t log_lrt_time_avg[kQNRxMaxMagnLen];  // Q12

  // Features and their thresholds and weights.
  int32_t feature_log_lrt;
  int32_t threshold_log_lrt;
  int16_t weight_log_lrt;
  uint32_t feature_spec_diff;
  uint32_t threshold_spec_diff;
  int16_t weight_spec_diff;
  uint32_t feature_spec_flat;  // Q10
  uint32_t threshold_spec_flat;
  int16_t weight_spec_flat;

  int32_t avg_magn_pause[kQNRxMaxMagnLen];

  uint32_t magn_energy;
  uint32_t sum_magn;
  uint32_t cur_avg_magn_energy;
  uint32_t time_avg_magn_energy;
  uint32_t time_avg_magn_energy_tmp;

  // Start-up noise model.
  uint32_t white_noise_level;
  uint32_t init_magn_est[kQNRxMaxMagnLen];
  int32_t pink_noise_numerator;  // Q11 sum
  int32_t pink_noise_exp;        // Q14 sum
  int32_t min_norm;
  int32_t zero_input;

  uint32_t prev_noise[kQNRxMaxMagnLen];  // Q(prev_q_noise + 11)
  uint16_t prev_magn[kQNRxMaxMagnLen];   // Q(prev_q_magn)
  int16_t prior_non_speech_prob;         // Q14

  int32_t block_index;
  int32_t model_update;
  int32_t thres_update_count;

  int16_t hist_lrt[kQNRxHistLen];
  int16_t hist_spec_flat[kQNRxHistLen];
  int16_t hist_spec_diff[kQNRxHistLen];

  int16_t high_band_buffer[kQNRxMaxAnaLen];
  int16_t high_band_buffer2[kQNRxMaxAnaLen];

  int32_t q_noise;
  int32_t prev_q_noise;
  int32_t prev_q_magn;
  int32_t block_len;

  int16_t real[kQNRxMaxAnaLen];
  int16_t imag[kQNRxMaxAnaLen];

  int32_t energy_in;
  int32_t scale_energy_in;
  int32_t norm_data;

  QDereverb_x_Params dereverb;
  int32_t dereverb_enabled;
};

// Initialises every field for 8000, 16000, 32000 or 48000 samples per
// second with policy 0. Returns 0; -1 without a state or for another rate
// (the state untouched), and -1 when the late-reverberation buffers cannot
// be allocated (the state then stays uninitialised).
int QNRx_InitCore(QNRx_State* state, uint32_t sample_rate);

// Policy 0..3; -1 for any other value.
int QNRx_set_policy_core(QNRx_State* state, int policy);

// 0 (off) or 1 (on); -1 for any other value. The late-reverberation record
// runs only while on and starts again with its first frame when switched on.
int QNRx_set_dereverb_core(QNRx_State* state, int on);

// log2 of a positive value in Q8 through the fraction table; 0 for 0.
// Inline: the per-bin loops call it for every bin.
inline int32_t QNRx_Log2Q8(uint32_t value) {
  if (value == 0) return 0;
  const int z = QSpl_NormU32(value);
  const int f = static_cast<int>(((value << z) >> 23) & 0xFF);
  return (31 - z) * 256 + QNRx_kLogTableFrac[f];
}

#endif  // KORVALE_FRONTEND_QNRX_STATE_H_
