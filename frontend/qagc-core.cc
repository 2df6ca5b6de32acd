/*
 * Sets up and runs the gain control: it allocates and initialises the state, builds the
 * compressor's 32-entry Q16 gain table, and applies the per-frame digital gain stage. QAgc_Create
 * returns a zeroed state. QAgc_Init_org resets the digital and VAD state, fixes the level range
 * and applies a default configuration through QAgc_set_config, which needs the init flag to be set
 * first and rebuilds the table via QAgc_UpdateAgcThresholds and QAgc_CalculateGainTable.
 * QAgc_Process then splits each frame into blocks of 80 or 160 samples and rescales each block in
 * place with QAgc_ProcessDigital, which uses two envelope capacitors, a VAD-driven gate and a
 * limiter. It passes each block to QAgc_ProcessAnalog and shifts the two-slot queue that
 * QAgc_AddMic fills, directly or through QAgc_VirtualMic.
 */
#include "frontend/qagc-core.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "frontend/qagc-analog.h"
#include "frontend/qspl-lib.h"

// Read at diff_gain for the Q8 constant c, and at ip and ip + 1 for the soft-knee interpolation in
// QAgc_CalculateGainTable, so every index used must stay below 127.
const uint16_t QAgc_kLog2ExpTable[128] = {
    256,   485,   786,   1126,  1484,  1849,  2217,  2586,  2955,  3324,
    3693,  4063,  4432,  4801,  5171,  5540,  5909,  6279,  6648,  7017,
    7387,  7756,  8125,  8495,  8864,  9233,  9603,  9972,  10341, 10711,
    11080, 11449, 11819, 12188, 12557, 12927, 13296, 13665, 14035, 14404,
    14773, 15143, 15512, 15881, 16251, 16620, 16989, 17359, 17728, 18097,
    18466, 18836, 19205, 19574, 19944, 20313, 20682, 21052, 21421, 21790,
    22160, 22529, 22898, 23268, 23637, 24006, 24376, 24745, 25114, 25484,
    25853, 26222, 26592, 26961, 27330, 27700, 28069, 28438, 28808, 29177,
    29546, 29916, 30285, 30654, 31024, 31393, 31762, 32132, 32501, 32870,
    33240, 33609, 33978, 34348, 34717, 35086, 35456, 35825, 36194, 36564,
    36933, 37302, 37672, 38041, 38410, 38780, 39149, 39518, 39888, 40257,
    40626, 40996, 41365, 41734, 42104, 42473, 42842, 43212, 43581, 43950,
    44320, 44689, 45058, 45428, 45797, 46166, 46536, 46905};

namespace {

// Divides the gain terms with rounding: compression_gain_db 9 gives diff_gain (18 + 1) / 3 = 6.
constexpr int32_t kCompRatio = 3;
constexpr int32_t kLog10_2 = 49321;  // 20 log10(2), Q14
constexpr int32_t kLog2_10 = 54426;  // log2(10), Q14
constexpr int32_t kLog2_e = 23637;   // log2(e), Q14
// The compressor's curve table lookups stay inside QAgc_kLog2ExpTable only
// up to this difference gain.
constexpr int32_t kMaxDiffGain = 124;

constexpr int32_t kInt32Max = std::numeric_limits<int32_t>::max();

// Leading zeros of a 32-bit energy by halving the search; 31 for zero.
int EnergyLeadingZeros(uint32_t energy) {
  // Example: 0x00012345 skips the 16-bit step, then adds 8, 4, 2 and 1 to reach 15, since its top
  // set bit is bit 16.
  int zeros = 0;
  if ((energy & 0xFFFF0000u) == 0) {
    zeros = 16;
    energy <<= 16;
  }
  if ((energy & 0xFF000000u) == 0) {
    zeros += 8;
    energy <<= 8;
  }
  if ((energy & 0xF0000000u) == 0) {
    zeros += 4;
    energy <<= 4;
  }
  if ((energy & 0xC0000000u) == 0) {
    zeros += 2;
    energy <<= 2;
  }
  if ((energy & 0x80000000u) == 0) {
    zeros += 1;
  }
  return zeros;
}

// Leading zeros of a non-negative level, 31 for zero.
int LevelZeros(int32_t level) {
  // Zero is mapped to 31 without calling QSpl_NormU32; QAgc_ProcessDigital indexes the 32-entry
  // gain table with the result and also reads the entry below it.
  return level == 0 ? 31 : QSpl_NormU32(static_cast<uint32_t>(level));
}

// One output sample of the gain stage; the first sub-frame of each frame
// saturates instead of wrapping because its gain starts from the previous
// frame's.
int16_t ApplyGain(int16_t sample, int64_t gain32, bool saturate) {
  // Here gain32 is the Q16 gain times 16. The test uses an eighth of the output: sample 16384 at
  // gain 163840 gives t = 16384 * 20480 >> 16 = 5120, which is above 4095, so the result is 32767.
  // In-range values fall through to the plain product.
  if (saturate) {
    const int64_t t = (sample * ((gain32 + 127) >> 7)) >> 16;
    if (t > 4095) {
      return 32767;
    }
    if (t < -4096) {
      return -32768;
    }
  }
  return static_cast<int16_t>((sample * (gain32 >> 4)) >> 16);
}

}  // namespace

// Refuses a null output pointer; on allocation failure *state is set to null as well.
int QAgc_Create(QAgc_State** state) {
  if (state == nullptr) {
    return -1;
  }
  // Zero-filled, like every other state record: nothing of a state whose
  // initialisation was refused is read uninitialised.
  QAgc_State* s = static_cast<QAgc_State*>(calloc(1, sizeof(QAgc_State)));
  if (s == nullptr) {
    *state = nullptr;
    return -1;
  }
  *state = s;
  return 0;
}

int QAgc_Free(QAgc_State* state) {
  free(state);
  return 0;
}

// The means start at 15360, i.e. 15 in the Q10 units of ProcessVad's db; counter 3 makes the first
// long-term update weigh the start values as four frames.
void QAgc_InitVad(QAgc_VadState* state) {
  for (int32_t& s : state->down_state) {
    s = 0;
  }
  state->hp_state = 0;
  state->log_ratio = 0;
  state->mean_long_term = 15360;
  state->variance_long_term = 128000;
  state->std_long_term = 0;
  state->mean_short_term = 15360;
  state->variance_short_term = 128000;
  state->std_short_term = 0;
  state->counter = 3;
}

// Gain 65536 is unity: ApplyGain multiplies by gain32 >> 4 = gain and shifts by 16. Always returns
// 0.
int QAgc_InitDigital(QAgc_DigitalState* state, int16_t agc_mode) {
  state->capacitor_slow = 0;
  state->capacitor_fast = 0;
  state->gain = 65536;
  state->gate_previous = 0;
  state->agc_mode = agc_mode;
  QAgc_InitVad(&state->vad_nearend);
  QAgc_InitVad(&state->vad_farend);
  return 0;
}

// The digital stage is reset before the mode check, so a refused mode still leaves it reset.
// QAgc_set_config only runs once init_flag is set, and rxx160_lp copies analog_target_level, which
// exists only after QAgc_set_config.
int QAgc_Init_org(QAgc_State* state, int32_t min_level, int32_t max_level,
                  int16_t agc_mode, uint32_t sample_rate) {
  if (state == nullptr) {
    return -1;
  }
  if (QAgc_InitDigital(&state->digital, agc_mode) != 0) {
    state->last_error = kQAgcUninitialized;
    return -1;
  }
  // The unsigned cast also refuses negative modes.
  if (static_cast<uint16_t>(agc_mode) > kQAgcModeFixedDigital) {
    return -1;
  }
  state->agc_mode = agc_mode;
  state->sample_rate = static_cast<int32_t>(sample_rate);
  QAgc_InitVad(&state->vad_mic);
  state->scale = 0;

  // The adaptive digital mode drives a virtual microphone of fixed range.
  if (agc_mode == kQAgcModeAdaptiveDigital) {
    min_level = 0;
    max_level = 255;
  }
  // Computed wide: out-of-range arguments are refused below, after the
  // state is complete.
  const int64_t span = static_cast<int64_t>(max_level) - min_level;
  state->min_level = min_level;
  state->max_analog = max_level;
  // max_level is raised by a quarter of the span: min 0, max 255 gives span 255, max_level 318 and
  // min_output 0 + (318 * 10) >> 8 = 12.
  state->max_level = static_cast<int32_t>(max_level + (span >> 2));
  state->max_init = state->max_level;
  state->zero_ctrl_max = max_level;
  state->mic_vol = max_level;
  state->mic_ref = max_level;
  state->min_output = static_cast<int32_t>(
      min_level +
      (((static_cast<int64_t>(state->max_level) - min_level) * 10) >> 8));
  state->mic_gain_idx = 255;

  state->msec_speech_outer_change = 340;
  state->msec_speech_inner_change = 520;
  state->vad_threshold = 400;
  for (int32_t& e : state->rxx16_vector) {
    e = 1000;
  }
  state->rxx160 = 1250;
  state->rxx16_pos = 0;
  state->rxx16_lp = 16284;
  state->rxx16_lp_max = 0;
  memset(state->env, 0, sizeof(state->env));
  memset(state->energy, 0, sizeof(state->energy));
  memset(state->filter_state, 0, sizeof(state->filter_state));
  state->in_queue = 0;
  state->env_sum = 0;
  state->ms_too_low = 0;
  state->ms_too_high = 0;
  state->change_to_slow_mode = 0;
  state->first_call = 0;
  state->ms_zero = 0;
  state->mute_guard_ms = 0;
  state->gain_table_idx = 0;
  state->active_speech = 0;
  state->in_active = 0;
  state->low_level_signal = 0;

  state->default_config.target_level_dbfs = 5;
  state->default_config.compression_gain_db = 5;
  state->default_config.limiter_enable = 1;
  state->init_flag = kQAgcInitCheck;
  if (QAgc_set_config(state, state->default_config) == -1) {
    state->last_error = kQAgcInitError;
    return -1;
  }
  state->rxx160_lp = state->analog_target_level;
  state->low_level_signal = 0;

  if (min_level >= max_level || max_level >= (1 << 26)) {
    return -1;
  }
  return 0;
}

void QAgc_UpdateAgcThresholds(QAgc_State* state) {
  // Rounds 2.5 times the gain: 5 dB gives v = 13 and analog_target 17. A negative v such as -2
  // (from -1 dB) turns huge when cast to unsigned, so it takes the value 4.
  const int16_t v =
      static_cast<int16_t>((5 * state->compression_gain_db + 1) / 2);
  state->analog_target =
      static_cast<uint16_t>(v) > 32763 ? 4 : static_cast<int16_t>(v + 4);
  if (state->agc_mode == kQAgcModeFixedDigital) {
    state->analog_target = state->compression_gain_db;
  }
  // These limits are the same for every configuration; the working upper and lower limits start at
  // the start pair.
  state->target_idx = 11;
  state->analog_target_level = 106606420;
  state->start_upper_limit = 134209540;
  state->start_lower_limit = 84680490;
  state->upper_primary_limit = 168959800;
  state->lower_primary_limit = 67264110;
  state->upper_secondary_limit = 337119110;
  state->lower_secondary_limit = 33711910;
  state->upper_limit = state->start_upper_limit;
  state->lower_limit = state->start_lower_limit;
}

// The limiter flag and compression gain are stored before the target is checked, so a refused
// target keeps them; used_config only changes on full success. In fixed digital mode, compression
// 9 with target 3 yields 12.
int QAgc_set_config(QAgc_State* state, QAgc_Config config) {
  if (state == nullptr) {
    return -1;
  }
  if (state->init_flag != kQAgcInitCheck) {
    state->last_error = kQAgcUninitialized;
    return -1;
  }
  if (config.limiter_enable > 1) {
    state->last_error = kQAgcBadParameter;
    return -1;
  }
  state->limiter_enable = config.limiter_enable;
  state->compression_gain_db = config.compression_gain_db;
  if (static_cast<uint16_t>(config.target_level_dbfs) > 31) {
    state->last_error = kQAgcBadParameter;
    return -1;
  }
  state->target_level_dbfs = config.target_level_dbfs;
  if (state->agc_mode == kQAgcModeFixedDigital) {
    // The fixed mode takes the whole gain from the compressor.
    state->compression_gain_db = static_cast<int16_t>(
        state->compression_gain_db + config.target_level_dbfs);
  }
  QAgc_UpdateAgcThresholds(state);
  if (QAgc_CalculateGainTable(state->digital.gain_table,
                              state->compression_gain_db,
                              state->target_level_dbfs, state->limiter_enable,
                              state->analog_target) == -1) {
    return -1;
  }
  state->used_config = config;
  return 0;
}

// Defaults in adaptive mode (gain 5, target 5, analog 17): t = 12 + (-23) / 3 = 5, max_gain =
// max(5, 12) = 12, diff_gain = 3 and limiter_idx = 2 + 139264 / 24660 = 7, so entries 0 to 6 take
// the limiter line when it is enabled.
int QAgc_CalculateGainTable(int32_t* gain_table, int16_t compression_gain_db,
                            int16_t target_level_dbfs, uint8_t limiter_enable,
                            int16_t analog_target) {
  const int32_t gain_db = compression_gain_db;
  const int32_t target = target_level_dbfs;
  const int32_t analog = analog_target;

  const int32_t t =
      analog - target + (2 * (gain_db - analog) + 1) / kCompRatio;
  const int32_t max_gain = t > analog - target ? t : analog - target;

  const int32_t diff_gain = (2 * gain_db + 1) / kCompRatio;
  if (diff_gain < 0 || diff_gain > kMaxDiffGain) {
    return -1;
  }

  const int32_t limiter_idx = 2 + (analog * 8192) / 24660;
  const int32_t limiter_level = target;

  const int32_t c = QAgc_kLog2ExpTable[diff_gain];  // Q8
  const int32_t den = 20 * c;                         // Q8

  for (int32_t i = 0; i < 32; ++i) {
    // Soft knee: log2(1 + e^(diff_gain - input level)), Q14.
    const int32_t in_level = (98642 * (i - 1) + 1) / 3;  // Q14
    const int32_t d = diff_gain * 16384 - in_level;
    const uint32_t a = static_cast<uint32_t>(d < 0 ? -d : d);
    // The magnitude splits into a table index and a Q14 fraction, which interpolates linearly
    // between neighbouring entries.
    const uint32_t ip = a >> 14;
    const uint32_t fp = a & 16383;
    uint32_t u = (static_cast<uint32_t>(QAgc_kLog2ExpTable[ip]) << 14) +
                 static_cast<uint32_t>(QAgc_kLog2ExpTable[ip + 1] -
                                       QAgc_kLog2ExpTable[ip]) *
                     fp;  // Q22
    uint32_t log_approx = u >> 8;  // Q14
    if (d < 0) {
      // log2(1 + e^-x) = log2(1 + e^x) - x log2(e)
      const int z = QSpl_NormU32(a);
      uint32_t w;
      int s = 0;
      if (z < 15) {
        w = (a >> (15 - z)) * static_cast<uint32_t>(kLog2_e);
        if (z < 9) {
          s = 9 - z;
          u >>= s;
        } else {
          w >>= z - 9;
        }
      } else {
        w = (a * static_cast<uint32_t>(kLog2_e)) >> 6;
      }
      log_approx = w < u ? (u - w) >> (8 - s) : 0;
    }

    // Gain in dB / 20, Q14. Computed wide: the normalised divisor can leave
    // 32 bits when the numerator is close to zero.
    const int32_t num32 = static_cast<int32_t>(
        static_cast<int64_t>(max_gain) * c * 64 -
        static_cast<int64_t>(log_approx) * diff_gain);
    // num and den are shifted by matching amounts, so the quotient is num32 * 256 / den; adding
    // half of q with num's sign rounds to nearest.
    const int z = QSpl_NormW32(num32);
    int64_t num = static_cast<int64_t>(num32) * (int64_t{1} << z);
    const int64_t q = z > 7 ? static_cast<int64_t>(den) << (z - 8)
                            : static_cast<int64_t>(den >> (8 - z));
    if (num >= 0) {
      num += q >> 1;
    } else {
      num -= q >> 1;
    }
    int64_t y = num / q;

    // Example with target 5 at i = 1: y = (-81920 + 10) / 20 = -4095. Then x = 248541 after the
    // offset, p = 15 and f = 2781, which maps to 2183, and the entry is 32768 + 4366 = 37134,
    // close to 10^-0.25 in Q16.
    if (limiter_enable && i < limiter_idx) {
      y = ((i - 1) * kLog10_2 - limiter_level * 16384 + 10) / 20;
    }

    // 10^(y) = 2^(y log2(10)), Q14 exponent offset to a Q16 gain.
    int64_t x;
    if (y > 39000) {
      x = ((y >> 1) * kLog2_10 + 4096) >> 13;
    } else {
      x = (y * kLog2_10 + 8192) >> 14;
    }
    // Adding 16 to the exponent makes the result a Q16 gain.
    x += 16 << 14;

    if (x > 0) {
      const int64_t p = x >> 14;
      int32_t f = static_cast<int32_t>(x & 16383);
      // Two straight segments stand in for the fractional power of two: they give 0 at f = 0, meet
      // at 6433 when f = 8192, and reach 16384 at f = 16384.
      if (f & 8192) {
        f = 16384 - (((16384 - f) * 9951) >> 13);
      } else {
        f = (f * 6433) >> 13;
      }
      if (p >= 31) {
        gain_table[i] = kInt32Max;  // beyond what a Q16 gain can hold
      } else {
        const int64_t frac = p >= 14 ? static_cast<int64_t>(f) << (p - 14)
                                     : static_cast<int64_t>(f >> (14 - p));
        const int64_t g = (int64_t{1} << p) + frac;
        gain_table[i] = g > kInt32Max ? kInt32Max : static_cast<int32_t>(g);
      }
    } else {
      // A non-positive exponent gives a zero gain.
      gain_table[i] = 0;
    }
  }
  return 0;
}

// Expects 80 or 160 samples: 160 are first averaged in pairs to 80, and any other count is read as
// 80. The 40 decimated samples pass a first-order high-pass whose state is carried in hp_state.
int16_t QAgc_ProcessVad(QAgc_VadState* state, const int16_t* in,
                        size_t samples) {
  // Down to 4 kHz: each 1 ms sub-frame becomes four samples. The filter
  // runs on across calls, so one call takes all ten sub-frames.
  int16_t buf1[80];
  int16_t buf2[40];
  if (samples == 160) {
    for (int k = 0; k < 80; ++k) {
      buf1[k] = static_cast<int16_t>((in[2 * k] + in[2 * k + 1]) >> 1);
    }
    QSpl_DownsampleBy2(buf1, 80, buf2, state->down_state);
  } else {
    QSpl_DownsampleBy2(in, 80, buf2, state->down_state);
  }
  uint32_t energy = 0;
  int16_t hp = state->hp_state;
  for (int k = 0; k < 40; ++k) {
    const int32_t out = buf2[k] + hp;
    hp = static_cast<int16_t>(((600 * out) >> 10) - buf2[k]);
    energy += static_cast<uint32_t>((static_cast<int64_t>(out) * out) >> 6);
  }
  state->hp_state = hp;

  // db rises 2048 (2.0 in Q10) for each doubling of energy: 2^20 gives 11 zeros and db 8192.
  const int zeros = EnergyLeadingZeros(energy);
  const int16_t db = static_cast<int16_t>((15 - zeros) * 2048);  // Q10

  // The counter is capped, so the long-term averages become fixed-weight running means with
  // divisor 251. After InitVad the first call uses (mean * 4 + db) / 5.
  if (state->counter < 250) {
    state->counter++;
  }

  state->mean_short_term =
      static_cast<int16_t>((15 * state->mean_short_term + db) >> 4);
  state->variance_short_term =
      (((db * db) >> 12) + 15 * state->variance_short_term) >> 4;
  // The variance is stored as db squared >> 12, so multiplying by 4096 brings it back to the
  // squared mean's scale.
  state->std_short_term = static_cast<int16_t>(
      QSpl_Sqrt(state->variance_short_term * 4096 -
                state->mean_short_term * state->mean_short_term));

  const int16_t divisor = QSpl_AddSatW16(state->counter, 1);
  state->mean_long_term = QSpl_DivW32W16ResW16(
      state->mean_long_term * state->counter + db, divisor);
  state->variance_long_term = QSpl_DivW32W16(
      ((db * db) >> 12) + state->variance_long_term * state->counter,
      divisor);
  state->std_long_term = static_cast<int16_t>(
      QSpl_Sqrt(state->variance_long_term * 4096 -
                state->mean_long_term * state->mean_long_term));

  // A zero spread divides to 2^31 - 1; the sum then wraps as in 32 bits.
  const int32_t ratio = QSpl_DivW32W16(
      static_cast<int16_t>(db - state->mean_long_term) * 12288,
      state->std_long_term);
  int32_t log_ratio = static_cast<int32_t>(
                          static_cast<uint32_t>(ratio) +
                          static_cast<uint32_t>(52 * state->log_ratio)) >>
                      6;
  if (log_ratio > 2048) {
    log_ratio = 2048;
  } else if (log_ratio < -2048) {
    log_ratio = -2048;
  }
  state->log_ratio = static_cast<int16_t>(log_ratio);
  return state->log_ratio;
}

// Only the far-end VAD state changes; the far-end samples are not rescaled.
int QAgc_AddFarendToDigital(QAgc_DigitalState* state, const int16_t* in_far,
                            size_t samples) {
  // The estimator reads exactly one 10 ms frame.
  if (samples != 80 && samples != 160) {
    return -1;
  }
  QAgc_ProcessVad(&state->vad_farend, in_far, samples);
  return 0;
}

// Each frame is ten sub-frames of sub_len samples. At 32 and 48 kHz the upper bands are
// interleaved per sample as out_high[idx * high_bands + b] and use the lower band's gain.
int QAgc_ProcessDigital(QAgc_DigitalState* state, const int16_t* in_near,
                        const int16_t* in_near_high, int16_t* out,
                        int16_t* out_high, uint32_t sample_rate,
                        int16_t low_level_signal) {
  int sub_len;
  int sub_shift;
  int high_bands;
  switch (sample_rate) {
    case 8000:
      sub_len = 8;
      sub_shift = 3;
      high_bands = 0;
      break;
    case 16000:
      sub_len = 16;
      sub_shift = 4;
      high_bands = 0;
      break;
    case 32000:
      sub_len = 16;
      sub_shift = 4;
      high_bands = 1;
      break;
    case 48000:
      sub_len = 16;
      sub_shift = 4;
      high_bands = 2;
      break;
    default:
      return -1;
  }
  const int frame_len = 10 * sub_len;
  // Without an output for them, the upper bands are neither copied nor scaled.
  if (high_bands == 0 || out_high == nullptr) {
    high_bands = 0;
  }
  if (in_near != out) {
    memcpy(out, in_near, sizeof(int16_t) * frame_len);
  }
  if (high_bands > 0 && in_near_high != nullptr && in_near_high != out_high) {
    memcpy(out_high, in_near_high, sizeof(int16_t) * frame_len * high_bands);
  }

  int16_t log_ratio =
      QAgc_ProcessVad(&state->vad_nearend, out, static_cast<size_t>(frame_len));
  // After ten far-end frames, far-end activity lowers the near-end value to (3 * near - far) / 4.
  if (state->vad_farend.counter > 10) {
    log_ratio = static_cast<int16_t>(
        (3 * log_ratio - state->vad_farend.log_ratio) >> 2);
  }

  // The slow envelope decays only while the frame looks like speech.
  int32_t decay;
  // A log_ratio of 512 gives decay (-33280) >> 10 = -33, i.e. the slow envelope loses 33/65536 of
  // itself per sub-frame.
  if (log_ratio > 1024) {
    decay = -65;
  } else if (log_ratio < 0) {
    decay = 0;
  } else {
    decay = (-log_ratio * 65) >> 10;
  }
  if (state->agc_mode != kQAgcModeFixedDigital) {
    const int32_t std_lt = state->vad_nearend.std_long_term;
    // Between 4000 and 8096 the decay scales linearly: a spread of 6048 halves it.
    if (std_lt < 4000) {
      decay = 0;
    } else if (std_lt < 8096) {
      decay = ((std_lt - 4000) * decay) >> 12;
    }
    if (low_level_signal != 0) {
      decay = 0;
    }
  }

  // env holds each sub-frame's peak squared sample, at most 2^30, so neither capacitor can exceed
  // that.
  int32_t env[10];
  for (int j = 0; j < 10; ++j) {
    int32_t m = 0;
    for (int n = 0; n < sub_len; ++n) {
      const int32_t s = out[j * sub_len + n];
      if (s * s > m) {
        m = s * s;
      }
    }
    env[j] = m;
  }

  int32_t gains[11];
  gains[0] = state->gain;
  int zeros = 0;
  int32_t frac = 0;
  for (int j = 0; j < 10; ++j) {
    int32_t& fast = state->capacitor_fast;
    int32_t& slow = state->capacitor_slow;
    // Fast loses 1000/65536 per sub-frame and jumps straight up to a larger peak; slow climbs
    // 500/65536 of the gap. The products are split into high and low 16 bits so none overflows 32
    // bits.
    fast += (fast >> 16) * -1000 + (((fast & 65535) * -1000) >> 16);
    if (fast < env[j]) {
      fast = env[j];
    }
    if (env[j] > slow) {
      const int32_t d = env[j] - slow;
      slow += (d >> 16) * 500 + (((d & 65535) * 500) >> 16);
    } else {
      slow += (slow >> 16) * decay + (((slow & 65535) * decay) >> 16);
    }
    const int32_t level = fast > slow ? fast : slow;
    zeros = LevelZeros(level);
    // frac is the 12 bits just below the top bit after normalising, and it interpolates between
    // gain_table[zeros] and the louder entry gain_table[zeros - 1].
    frac = static_cast<int32_t>(
        ((static_cast<uint32_t>(level) << zeros) & 0x7FFFFFFFu) >> 19);
    const int64_t step =
        static_cast<int64_t>(state->gain_table[zeros - 1]) -
        state->gain_table[zeros];
    gains[j + 1] = static_cast<int32_t>(state->gain_table[zeros] +
                                        ((step * frac) >> 12));
  }

  // Gate: pull the gain toward its floor while the frame is stationary and
  // well below its peak.
  const int32_t zl = zeros * 512 - (frac >> 3);
  int32_t zf = LevelZeros(state->capacitor_fast);
  const uint32_t tf =
      (static_cast<uint32_t>(state->capacitor_fast) << zf) & 0x7FFFFFFFu;
  zf = zf * 512 - static_cast<int32_t>(tf >> 22);
  int16_t gate = static_cast<int16_t>(1000 + zf - zl -
                                      state->vad_nearend.std_short_term);
  if (gate < 0) {
    state->gate_previous = 0;
  } else {
    gate = static_cast<int16_t>((gate + 7 * state->gate_previous) >> 3);
    state->gate_previous = gate;
    if (gate > 0) {
      // Gate 1220 gives adj 40, keeping 218/256 of the gain above the floor; gates of 2500 and
      // above keep 178/256.
      const int32_t adj = gate < 2500 ? (2500 - gate) >> 5 : 0;
      for (int j = 0; j < 10; ++j) {
        int64_t d =
            static_cast<int64_t>(gains[j + 1]) - state->gain_table[0];
        if (d > 8388608) {
          d = (d >> 8) * (178 + adj);
        } else {
          d = (d * (178 + adj)) >> 8;
        }
        gains[j + 1] = static_cast<int32_t>(state->gain_table[0] + d);
      }
    }
  }

  // Limiter: -0.1 dB steps until the sub-frame's peak fits.
  for (int j = 0; j < 10; ++j) {
    int32_t& g = gains[j + 1];
    // Full-scale example: e = 2^18 + 1 and limit 131068. Unity gain gives 135200, 64768 gives
    // 131072, and 64009 gives 127008, so the loop stops there after two steps.
    const int z = g > 47453132 ? 16 - QSpl_NormW32(g) : 10;
    const int64_t e = (env[j] >> 12) + 1;
    const int shift = 2 * (11 - z);
    const int64_t limit =
        shift >= 0 ? int64_t{32767} << shift : int64_t{32767} >> -shift;
    auto squared = [&]() {
      const int64_t b = (g >> z) + 1;
      return b * b;
    };
    auto peak = [&](int64_t g2) {
      return (g2 >> 13) * e + (((g2 & 8191) * e) >> 13);
    };
    // A zero gain cannot overload; it also ends the loop for extreme
    // envelopes whose bound would otherwise never be met.
    int64_t g2 = squared();
    while (peak(g2) > limit && g > 0) {
      if (g > 8388607) {
        g = (g >> 8) * 253;
      } else {
        g = (g * 253) >> 8;
      }
      g2 = squared();
    }
  }

  // Reductions take effect one sub-frame early.
  for (int j = 1; j < 10; ++j) {
    if (gains[j + 1] < gains[j]) {
      gains[j] = gains[j + 1];
    }
  }
  // The last interpolation target starts the next frame.
  state->gain = gains[10];

  // Linear interpolation of the gain across each sub-frame.
  for (int j = 0; j < 10; ++j) {
    // gain32 is the gain times 16, and delta adds a sixteenth of the step per sample at 16
    // samples, or an eighth at 8, so each sub-frame ends on gains[j + 1] times 16.
    int64_t gain32 = static_cast<int64_t>(gains[j]) * 16;
    const int64_t delta =
        (static_cast<int64_t>(gains[j + 1]) - gains[j]) * (1 << (4 - sub_shift));
    const bool saturate = j == 0;
    for (int n = 0; n < sub_len; ++n) {
      const int idx = j * sub_len + n;
      out[idx] = ApplyGain(out[idx], gain32, saturate);
      for (int b = 0; b < high_bands; ++b) {
        int16_t& h = out_high[idx * high_bands + b];
        h = ApplyGain(h, gain32, saturate);
      }
      gain32 += delta;
    }
  }
  return 0;
}

int QAgc_Process(QAgc_State* state, const int16_t* in_near,
                 const int16_t* in_near_high, size_t samples, int16_t* out,
                 int16_t* out_high, int32_t in_mic_level,
                 int32_t* out_mic_level, int16_t echo,
                 uint8_t* saturation_warning) {
  if (state == nullptr) {
    return -1;
  }
  if (state->init_flag != kQAgcInitCheck) {
    state->last_error = kQAgcUninitialized;
    return -1;
  }
  // A call takes one or more blocks: 8 kHz accepts 80 or 160 samples in blocks of 80, the others
  // 160 to 480 in blocks of 160.
  size_t block;
  size_t high_bands;
  switch (state->sample_rate) {
    case 8000:
      if (samples != 80 && samples != 160) {
        return -1;
      }
      block = 80;
      high_bands = 0;
      break;
    case 16000:
      if (samples != 160 && samples != 320) {
        return -1;
      }
      block = 160;
      high_bands = 0;
      break;
    case 32000:
      if (samples != 160 && samples != 320) {
        return -1;
      }
      block = 160;
      high_bands = 1;
      break;
    case 48000:
      if (samples != 160 && samples != 480) {
        return -1;
      }
      block = 160;
      high_bands = 2;
      break;
    default:
      return -1;
  }
  if (high_bands > 0 && (in_near_high == nullptr || out_high == nullptr)) {
    return -1;
  }

  *saturation_warning = 0;
  *out_mic_level = in_mic_level;
  if (in_near != out) {
    memcpy(out, in_near, sizeof(int16_t) * samples);
  }
  if (high_bands > 0 && in_near_high != out_high) {
    memcpy(out_high, in_near_high, sizeof(int16_t) * samples * high_bands);
  }

  uint8_t saturated_any = 0;
  // Each block's analog decision starts from the previous block's recommendation; *out_mic_level
  // ends with the last one, and the saturation flags are ORed.
  int32_t level = in_mic_level;
  for (size_t pos = 0; pos < samples; pos += block) {
    int16_t* low = out + pos;
    int16_t* high = high_bands > 0 ? out_high + pos * high_bands : nullptr;
    if (QAgc_ProcessDigital(&state->digital, low, high, low, high,
                            static_cast<uint32_t>(state->sample_rate),
                            state->low_level_signal) == -1) {
      state->last_error = kQAgcUninitialized;
      return -1;
    }
    // Adaptive digital mode skips the analog decision while the low-level flag from
    // QAgc_VirtualMic is set; fixed digital mode never runs it.
    if (state->agc_mode <= kQAgcModeAdaptiveDigital &&
        (state->low_level_signal == 0 ||
         state->agc_mode != kQAgcModeAdaptiveDigital)) {
      uint8_t saturated = 0;
      if (QAgc_ProcessAnalog(state, level, out_mic_level,
                             state->vad_mic.log_ratio, echo,
                             &saturated) == -1) {
        return -1;
      }
      saturated_any |= saturated;
      level = *out_mic_level;
    }
    // The next block's measurements move to the head of the queue.
    if (state->in_queue > 1) {
      memcpy(state->env[0], state->env[1], sizeof(state->env[0]));
      memcpy(state->energy[0], state->energy[1], sizeof(state->energy[0]));
    }
    if (state->in_queue > 0) {
      state->in_queue--;
    }
  }
  *saturation_warning = saturated_any;
  return 0;
}

int QAgc_VirtualMic(QAgc_State* state, const int16_t* in_near,
                    const int16_t* in_near_high, size_t samples,
                    int32_t mic_level_in, int32_t* mic_level_out) {
  // Energy is summed only until it reaches this limit, which is lower at 8 kHz.
  const uint32_t limit = state->sample_rate == 8000 ? 5500 : 11000;
  uint8_t low_level = 1;
  if (samples >= 2) {
    uint32_t energy = static_cast<uint32_t>(in_near[0] * in_near[0]);
    int crossings = 0;
    for (size_t i = 1; i < samples; ++i) {
      if (energy < limit) {
        energy += static_cast<uint32_t>(in_near[i] * in_near[i]);
      }
      if ((in_near[i] < 0) != (in_near[i - 1] < 0)) {
        ++crossings;
      }
    }
    // Quiet, nearly constant or noise-like frames do not steer the gain.
    low_level = (energy < 500 || crossings < 6 ||
                 (crossings > 15 && (energy <= limit || crossings >= 20)))
                    ? 1
                    : 0;
  }
  // The next QAgc_Process reads this flag for the digital decay and for the analog skip.
  state->low_level_signal = low_level;

  // A changed external level resets the internal level to 210; the reported level is always 127.
  if (mic_level_in != state->mic_ref) {
    state->mic_ref = mic_level_in;
    state->mic_vol = 210;
  }
  state->mic_gain_idx = 127;
  *mic_level_out = 127;
  return QAgc_AddMic(state, in_near, in_near_high, samples) == 0 ? 0 : -1;
}

int QAgc_Version(char* version, int16_t length) {
  // The text fills nine bytes and its terminator the tenth, so any buffer of at least ten bytes
  // holds it.
  constexpr int16_t kVersionBytes = 10;  // text and NUL
  if (version == nullptr || length < kVersionBytes) {
    return -1;
  }
  strncpy(version, "AGC 1.7.0", kVersionBytes);
  return 0;
}
