/*
 * Sets up and reconfigures the noise suppressor's state record. QNRx_InitCore rejects a missing
 * state or an unsupported rate before writing anything, then picks frame and transform sizes for
 * the rate, zeroes the buffers, seeds the quantile estimators and feature thresholds, and applies
 * policy 0 through QNRx_set_policy_core. The late-reverberation record is initialised last, and
 * init_flag becomes 1 only if that step succeeds. The two setters can be called later to change
 * the policy or the dereverb switch.
 */
#include "frontend/qnrx-state.h"

#include <cstring>

#include "frontend/qnrx-analysis.h"
#include "frontend/qspl-lib.h"

const int16_t QNRx_kLogTableFrac[256] = {
    0, 1, 3, 4, 6, 7, 9, 10,
    11, 13, 14, 16, 17, 18, 20, 21,
    22, 24, 25, 26, 28, 29, 30, 32,
    33, 34, 36, 37, 38, 40, 41, 42,
    44, 45, 46, 47, 49, 50, 51, 52,
    54, 55, 56, 57, 59, 60, 61, 62,
    63, 65, 66, 67, 68, 69, 71, 72,
    73, 74, 75, 77, 78, 79, 80, 81,
    82, 84, 85, 86, 87, 88, 89, 90,
    92, 93, 94, 95, 96, 97, 98, 99,
    100, 102, 103, 104, 105, 106, 107, 108,
    109, 110, 111, 112, 113, 114, 116, 117,
    118, 119, 120, 121, 122, 123, 124, 125,
    126, 127, 128, 129, 130, 131, 132, 133,
    134, 135, 136, 137, 138, 139, 140, 141,
    142, 143, 144, 145, 146, 147, 148, 149,
    150, 151, 152, 153, 154, 155, 155, 156,
    157, 158, 159, 160, 161, 162, 163, 164,
    165, 166, 167, 168, 169, 169, 170, 171,
    172, 173, 174, 175, 176, 177, 178, 178,
    179, 180, 181, 182, 183, 184, 185, 185,
    186, 187, 188, 189, 190, 191, 192, 192,
    193, 194, 195, 196, 197, 198, 198, 199,
    200, 201, 202, 203, 203, 204, 205, 206,
    207, 208, 208, 209, 210, 211, 212, 212,
    213, 214, 215, 216, 216, 217, 218, 219,
    220, 220, 221, 222, 223, 224, 224, 225,
    226, 227, 228, 228, 229, 230, 231, 231,
    232, 233, 234, 234, 235, 236, 237, 238,
    238, 239, 240, 241, 241, 242, 243, 244,
    244, 245, 246, 247, 247, 248, 249, 249,
    250, 251, 252, 252, 253, 254, 255, 255,
};

const int16_t QNRx_kLog2Index[129] = {
    0, 0, 4096, 6492, 8192, 9511, 10588, 11499,
    12288, 12984, 13607, 14170, 14684, 15157, 15595, 16003,
    16384, 16742, 17080, 17400, 17703, 17991, 18266, 18529,
    18780, 19021, 19253, 19476, 19691, 19898, 20099, 20292,
    20480, 20662, 20838, 21010, 21176, 21338, 21496, 21649,
    21799, 21945, 22087, 22226, 22362, 22495, 22625, 22752,
    22876, 22998, 23117, 23234, 23349, 23462, 23572, 23680,
    23787, 23892, 23994, 24095, 24195, 24292, 24388, 24483,
    24576, 24668, 24758, 24847, 24934, 25021, 25106, 25189,
    25272, 25354, 25434, 25513, 25592, 25669, 25745, 25820,
    25895, 25968, 26041, 26112, 26183, 26253, 26322, 26390,
    26458, 26525, 26591, 26656, 26721, 26784, 26848, 26910,
    26972, 27033, 27094, 27154, 27213, 27272, 27330, 27388,
    27445, 27502, 27558, 27613, 27668, 27722, 27776, 27830,
    27883, 27935, 27988, 28039, 28090, 28141, 28191, 28241,
    28291, 28340, 28388, 28437, 28484, 28532, 28579, 28626,
    28672,
};

const int16_t QNRx_kRoundTable[16] = {0,   1,   2,    4,    8,    16,
                                      32,  64,  128,  256,  512,  1024,
                                      2048, 4096, 8192, 16384};

const int16_t QNRx_kSigmoidTable[17] = {0,    2017, 3809, 5227, 6258, 6963,
                                        7424, 7718, 7901, 8014, 8084, 8126,
                                        8152, 8168, 8177, 8183, 8187};

int QNRx_InitCore(QNRx_State* state, uint32_t sample_rate) {
  if (state == nullptr) return -1;
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 &&
      sample_rate != 48000) {
    return -1;
  }
  QNRx_State& s = *state;
  // init_flag is cleared before any other write, so a failure at the dereverb step leaves it 0
  // even though most fields are already set.
  s.init_flag = 0;
  s.sample_rate = sample_rate;
  // Only 8000 takes the 128-point path: 80-sample blocks and 7 stages (2^7 = 128). 16000, 32000
  // and 48000 all share the 256-point path with 8 stages.
  if (sample_rate == 8000) {
    s.block_len = 80;
    s.ana_len = 128;
    s.stages = 7;
    s.window = QNRx_kWindow128;
    s.threshold_log_lrt = 131072;
    s.max_lrt = 262144;
    s.min_lrt = 52429;
  } else {
    s.block_len = 160;
    s.ana_len = 256;
    s.stages = 8;
    s.window = QNRx_kWindow256;
    s.threshold_log_lrt = 212644;
    s.max_lrt = 524288;
    s.min_lrt = 104858;
  }
  // The bin count is ana_len / 2 + 1: 65 for 128 and 129 for 256. The 256 case equals
  // kQNRxMaxMagnLen, so every per-bin array fits either rate.
  s.ana_len2 = s.ana_len / 2;
  s.magn_len = s.ana_len / 2 + 1;

  std::memset(s.analysis_buffer, 0, sizeof(s.analysis_buffer));
  std::memset(s.synthesis_buffer, 0, sizeof(s.synthesis_buffer));
  std::memset(s.suppression_gain, 0, sizeof(s.suppression_gain));

  // The loop covers the full kQNRxSimult * kQNRxMaxMagnLen span rather than magn_len, so bins
  // unused at 8000 are seeded as well.
  for (int i = 0; i < kQNRxSimult * kQNRxMaxMagnLen; ++i) {
    s.log_quantile[i] = 2048;
    s.quantile_density[i] = 153;
  }
  // With kQNRxStartupLong 200 and kQNRxSimult 3, integer division gives counters 66, 133 and 200.
  for (int i = 0; i < kQNRxSimult; ++i) {
    // Staggered so the three estimators restart at different frames.
    s.quantile_counter[i] =
        static_cast<int16_t>(kQNRxStartupLong * (i + 1) / kQNRxSimult);
  }
  std::memset(s.noise_quantile, 0, sizeof(s.noise_quantile));

  std::memset(s.log_lrt_time_avg, 0, sizeof(s.log_lrt_time_avg));
  // The log LRT feature starts equal to its threshold, as do the spectral-difference and flatness
  // features. Of the three weights, only the log LRT weight is nonzero at start.
  s.feature_log_lrt = s.threshold_log_lrt;
  s.weight_log_lrt = 6;
  s.feature_spec_diff = 50;
  s.threshold_spec_diff = 50;
  s.weight_spec_diff = 0;
  s.feature_spec_flat = 20480;
  s.threshold_spec_flat = 20480;
  s.weight_spec_flat = 0;

  std::memset(s.avg_magn_pause, 0, sizeof(s.avg_magn_pause));
  s.magn_energy = 0;
  s.sum_magn = 0;
  s.cur_avg_magn_energy = 0;
  s.time_avg_magn_energy = 0;
  s.time_avg_magn_energy_tmp = 0;

  s.white_noise_level = 0;
  std::memset(s.init_magn_est, 0, sizeof(s.init_magn_est));
  s.pink_noise_numerator = 0;
  s.pink_noise_exp = 0;
  s.min_norm = 15;
  s.zero_input = 0;

  std::memset(s.prev_noise, 0, sizeof(s.prev_noise));
  std::memset(s.prev_magn, 0, sizeof(s.prev_magn));
  s.prior_non_speech_prob = 8192;

  s.block_index = -1;
  s.model_update = 512;
  s.thres_update_count = 0;

  std::memset(s.hist_lrt, 0, sizeof(s.hist_lrt));
  std::memset(s.hist_spec_flat, 0, sizeof(s.hist_spec_flat));
  std::memset(s.hist_spec_diff, 0, sizeof(s.hist_spec_diff));
  std::memset(s.high_band_buffer, 0, sizeof(s.high_band_buffer));
  std::memset(s.high_band_buffer2, 0, sizeof(s.high_band_buffer2));

  s.q_noise = 0;
  s.prev_q_noise = 0;
  s.prev_q_magn = 0;

  std::memset(s.real, 0, sizeof(s.real));
  std::memset(s.imag, 0, sizeof(s.imag));
  s.energy_in = 0;
  s.scale_energy_in = 0;
  s.norm_data = 0;

  // The pointer is nulled here because policy 0 does not assign a noise factor table, so the call
  // below would leave any old value in place.
  s.noise_factor_table = nullptr;
  // The return value is ignored because policy 0 is in range, so the call always returns 0.
  QNRx_set_policy_core(&s, 0);

  s.dereverb_enabled = 0;
  // Any result other than 1 makes InitCore return -1 with init_flag still 0.
  if (Init_QDereverb_x_Params(&s.dereverb, s.magn_len,
                              static_cast<int>(sample_rate)) != 1) {
    return -1;
  }
  s.init_flag = 1;
  return 0;
}

int QNRx_set_policy_core(QNRx_State* state, int policy) {
  // The range check comes before any write, so an out-of-range policy leaves the state unchanged.
  // There is no null check, so the caller must pass a valid state.
  if (policy < 0 || policy > 3) return -1;
  static const uint16_t kOverdrive[4] = {256, 256, 282, 320};
  static const uint16_t kGainFloor[4] = {8192, 4096, 2048, 1475};
  state->policy = policy;
  state->overdrive = kOverdrive[policy];
  state->gain_floor = kGainFloor[policy];
  state->gain_map = policy == 0 ? 0 : 1;
  // Rows are indexed from policy 1. For example, policy 2 gives overdrive 282, gain floor 2048,
  // gain_map 1 and row 1. Policy 0 leaves the pointer as it was.
  if (policy > 0) state->noise_factor_table = QNRx_kGainFactorNoise[policy - 1];
  return 0;
}

int QNRx_set_dereverb_core(QNRx_State* state, int on) {
  // A rejected value returns before anything is touched, so neither the record nor the flag
  // changes.
  if (on < 0 || on > 1) return -1;
  // The record only runs while enabled, so history from before a pause
  // belongs to other frames: switched on, it starts again.
  if (on != 0 && state->dereverb_enabled == 0) {
    Reset_QDereverb_x_Params(&state->dereverb);
  }
  // Any accepted nonzero value is stored as exactly 1.
  state->dereverb_enabled = on != 0;
  return 0;
}
