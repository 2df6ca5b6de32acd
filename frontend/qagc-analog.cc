/*
 * Drives a microphone level from the signal: QAgc_AddMic reduces each near-end frame to
 * per-millisecond peak envelopes, 2 ms block energies and a VAD update in the shared QAgc_State,
 * and QAgc_ProcessAnalog then reads env[0] and energy[0] to lower the level on saturation, raise
 * it after long silence, adapt the VAD threshold and move mic_vol when the smoothed energy stays
 * outside its limits. The level is scaled up by `scale` inside and reported scaled back down.
 * RaiseLevel and LowerLevel compute the steps.
 */
#include "frontend/qagc-analog.h"

#include "frontend/qspl-lib.h"

// Slope and offset pairs for RaiseLevel, indexed by QAgc_ExpCurve: set 1 serves the outer lower
// limit, set 2 the inner one.
const int16_t QAgc_kSlope1[8] = {21793, 12517, 7189, 4129,
                                 2372,  1362,  472,  78};
const int16_t QAgc_kOffset1[8] = {25395, 23911, 22206, 20737,
                                  19612, 18805, 17951, 17367};
const int16_t QAgc_kSlope2[8] = {2063, 1731, 1452, 1218, 1021, 857, 597, 337};
const int16_t QAgc_kOffset2[8] = {18432, 18379, 18290, 18177,
                                  18052, 17920, 17670, 17286};

namespace {

// Envelope entries above this (about -0.7 dBFS) count toward saturation.
constexpr int32_t kSaturationEnvelope = 918552575;
constexpr int32_t kSaturationSum = 25000;
constexpr int32_t kZeroEnvelopeSum = 500;
constexpr int32_t kZeroMs = 500;
// How long after a silence-driven raise the level may not rise further.
constexpr int32_t kMuteGuardMs = 8000;
constexpr int32_t kSlowModeMs = 4000;

constexpr int16_t kVadThresholdNormal = 400;
constexpr int16_t kVadThresholdInactive = 1500;

int64_t Max64(int64_t a, int64_t b) { return a > b ? a : b; }
int64_t Min64(int64_t a, int64_t b) { return a < b ? a : b; }

// Lowers `level` to factor/32768 of its distance above min_level.
int32_t LowerLevel(const QAgc_State& s, int32_t level, int32_t factor) {
  // With min_level 0, level 200 and factor 31130: 200 * 31130 >> 15 = 190.
  return static_cast<int32_t>(
      s.min_level +
      (((static_cast<int64_t>(level) - s.min_level) * factor) >> 15));
}

// Raises `level` by the weight that the curve gives its normalised position
// (more at low levels), by at least one step.
int32_t RaiseLevel(const QAgc_State& s, int32_t level, const int16_t* slope,
                   const int16_t* offset) {
  // volume is the level's position between min_level and max_init in Q14 (16384 when the two are
  // equal), and weight a Q14 multiplier of the distance above min_level. With min_level 0,
  // max_init 255 and level 128: volume 8224, index 6, weight 17951 - 473 = 17478 on set 1, raised
  // 136. At level 0 the product is 0 and the one-step minimum gives 1.
  int64_t volume = 16384;
  if (s.max_init != s.min_level) {
    volume = ((static_cast<int64_t>(level) - s.min_level) * 16384) /
             (static_cast<int64_t>(s.max_init) - s.min_level);
  }
  volume = Max64(0, Min64(volume, 32767));
  int16_t index = 0;
  QAgc_ExpCurve(static_cast<int16_t>(volume), &index);
  const int64_t weight = offset[index] - ((slope[index] * volume) >> 13);
  const int64_t raised =
      s.min_level +
      ((weight * (static_cast<int64_t>(level) - s.min_level)) >> 14);
  return static_cast<int32_t>(Max64(raised, static_cast<int64_t>(level) + 1));
}

// One step of the region control for an estimate above a limit.
void TooHigh(QAgc_State* s, int32_t* level, int32_t msec_change,
             int32_t factor) {
  // Called once per 2 ms energy block, so the counters are in milliseconds; the level moves once
  // more than msec_change accumulate in this region, and the opposite counter and slow-mode count
  // restart.
  s->ms_too_high += 2;
  s->ms_too_low = 0;
  s->change_to_slow_mode = 0;
  if (s->ms_too_high > msec_change) {
    s->ms_too_high = 0;
    s->mic_vol = LowerLevel(*s, *level, factor);
    *level = s->mic_vol;
  }
}

// One step of the region control for an estimate below a limit.
void TooLow(QAgc_State* s, int32_t* level, int32_t msec_change,
            const int16_t* slope, const int16_t* offset) {
  s->ms_too_low += 2;
  s->ms_too_high = 0;
  s->change_to_slow_mode = 0;
  if (s->ms_too_low > msec_change) {
    s->ms_too_low = 0;
    s->mic_vol = RaiseLevel(*s, *level, slope, offset);
    *level = s->mic_vol;
  }
}

}  // namespace

// Counts the thresholds at or below volume, 0 to 7, to index the eight-entry tables; 8224 gives 6.
void QAgc_ExpCurve(int16_t volume, int16_t* index) {
  static const int16_t kThresholds[7] = {1312, 2622, 3932, 5244,
                                         6554, 7865, 12124};
  int16_t i = 0;
  while (i < 7 && volume >= kThresholds[i]) {
    ++i;
  }
  *index = i;
}

int QAgc_AddMic(QAgc_State* state, const int16_t* in_near,
                const int16_t* in_near_high, size_t samples) {
  // A sub-frame is 8 samples at 8000 and 16 otherwise, one millisecond each, so a 10 ms frame has
  // 10 and a 20 ms frame 20.
  size_t sub_len;
  size_t block;
  switch (state->sample_rate) {
    case 8000:
      if (samples != 80 && samples != 160) {
        return -1;
      }
      sub_len = 8;
      block = 80;
      break;
    case 16000:
    case 32000:
    case 48000:
      // The queue holds at most two 10 ms frames.
      if (samples != 160 && samples != 320) {
        return -1;
      }
      sub_len = 16;
      block = 160;
      break;
    default:
      return -1;
  }
  // Only the presence of the upper band is checked; the measurements use the low band.
  if ((state->sample_rate == 32000 || state->sample_rate == 48000) &&
      in_near_high == nullptr) {
    return -1;
  }
  state->gain_table_idx = 0;

  const size_t num_sub = samples / sub_len;  // 10 or 20
  // A 10 ms frame arriving while one is already queued goes to the second row; any other frame
  // starts at the first.
  int32_t* env = (num_sub == 10 && state->in_queue > 0) ? state->env[1]
                                                        : state->env[0];
  for (size_t j = 0; j < num_sub; ++j) {
    int32_t m = 0;
    for (size_t n = 0; n < sub_len; ++n) {
      const int32_t s = in_near[j * sub_len + n];
      if (s * s > m) {
        m = s * s;
      }
    }
    env[j] = m;
  }

  // Energies over 2 ms blocks, each reduced to 16 samples.
  int32_t* energy = (num_sub == 10 && state->in_queue > 0)
                        ? state->energy[1]
                        : state->energy[0];
  // The filter runs on across calls, so one call reduces the whole frame.
  int16_t reduced[160];
  // Blocks of 16 samples, at 16000 and above after halving the rate, so each covers 2 ms; each
  // square is shifted down by 4 so that 16 of them fit 32 bits.
  const int16_t* blocks = in_near;
  if (sub_len == 16) {
    QSpl_DownsampleBy2(in_near, samples, reduced, state->filter_state);
    blocks = reduced;
  }
  for (size_t b = 0; b < num_sub / 2; ++b) {
    int32_t e = 0;
    for (size_t n = 0; n < 16; ++n) {
      e += (blocks[16 * b + n] * blocks[16 * b + n]) >> 4;
    }
    energy[b] = e;
  }

  if (num_sub == 10 && state->in_queue == 0) {
    state->in_queue = 1;
  } else {
    state->in_queue = 2;
  }

  for (size_t pos = 0; pos < samples; pos += block) {
    QAgc_ProcessVad(&state->vad_mic, in_near + pos, block);
  }
  return 0;
}

void QAgc_SaturationCtrl(QAgc_State* state, uint8_t* saturated,
                         const int32_t* env) {
  // The running sum gains env >> 20 (at most 1024) per loud millisecond and otherwise decays by
  // 32440/32768 per call, 1000 becoming 989. Above 25000 it flags and restarts at 0, so the stored
  // value never exceeds 25000 and fits the 16-bit field.
  int32_t sum = state->env_sum;
  for (int i = 0; i < 10; ++i) {
    if (env[i] > kSaturationEnvelope) {
      sum += env[i] >> 20;
    }
  }
  if (sum > kSaturationSum) {
    *saturated = 1;
    sum = 0;
  } else {
    sum = (sum * 32440) >> 15;
  }
  state->env_sum = static_cast<int16_t>(sum);
}

void QAgc_ZeroCtrl(QAgc_State* state, int32_t* mic_level, const int32_t* env) {
  // Each call is one 10 ms frame: more than 500 ms of quiet frames (51) raises the level by
  // 1126/1024, 100 becoming 109, capped at zero_ctrl_max.
  int64_t sum = 0;
  for (int i = 0; i < 10; ++i) {
    sum += env[i];
  }
  if (sum < kZeroEnvelopeSum) {
    state->ms_zero += 10;
  } else {
    state->ms_zero = 0;
  }
  if (state->mute_guard_ms > 0) {
    state->mute_guard_ms -= 10;
  }
  if (state->ms_zero > kZeroMs) {
    state->ms_zero = 0;
    if (*mic_level < state->zero_ctrl_max) {
      const int64_t raised = (int64_t{1126} * *mic_level) >> 10;
      *mic_level = static_cast<int32_t>(Min64(raised, state->zero_ctrl_max));
      state->mic_vol = *mic_level;
    }
    // Speech statistics gathered before the silence no longer apply.
    state->active_speech = 0;
    state->ms_too_low = 0;
    state->mute_guard_ms = kMuteGuardMs;
  }
}

void QAgc_SpeakerInactiveCtrl(QAgc_State* state) {
  const int32_t std_lt = state->vad_mic.std_long_term;
  // Below a long-term deviation of 2500 the high threshold applies at once; otherwise the
  // threshold moves 1/32 of the way per call toward 400 (above 4500) or 2650 - std/2 (3000 gives
  // 1150). From 1500 toward 400 one call gives 1465.
  if (std_lt < 2500) {
    state->vad_threshold = kVadThresholdInactive;
    return;
  }
  const int32_t target =
      std_lt > 4500 ? kVadThresholdNormal : 2650 - (std_lt >> 1);
  state->vad_threshold =
      static_cast<int16_t>((31 * state->vad_threshold + target) >> 5);
}

int QAgc_ProcessAnalog(QAgc_State* state, int32_t in_mic_level,
                       int32_t* out_mic_level, int16_t vad_log_ratio,
                       int16_t echo, uint8_t* saturation_warning) {
  // The product is formed in 64 bits; a level outside min_level..max_analog is rejected before any
  // state changes.
  int32_t level = static_cast<int32_t>(static_cast<int64_t>(in_mic_level) *
                                       (int64_t{1} << state->scale));
  if (level > state->max_analog || level < state->min_level) {
    return -1;
  }

  if (state->first_call == 0) {
    state->first_call = 1;
    // With min_level 0 and max_level 255 the start is 255 * 51 >> 9 = 25.
    if (state->agc_mode == kQAgcModeAdaptiveAnalog) {
      // A microphone that starts nearly closed is opened to a usable level.
      const int32_t start = static_cast<int32_t>(
          state->min_level +
          (((static_cast<int64_t>(state->max_level) - state->min_level) *
            51) >>
           9));
      if (level < start) {
        level = start;
      }
    }
    state->mic_vol = level;
  }
  // The host moved the level itself: follow it.
  if (level != state->mic_vol) {
    state->mic_vol = level;
  }

  uint8_t saturated = 0;
  QAgc_SaturationCtrl(state, &saturated, state->env[0]);
  if (saturated) {
    // Saturation cuts the distance above min_level to 29591/32768 and drops the speech statistics.
    state->mic_vol = static_cast<int32_t>(
        state->min_level +
        (((static_cast<int64_t>(state->mic_vol) - state->min_level) * 29591) >>
         15));
    level = state->mic_vol;
    state->ms_too_high = 0;
    state->ms_too_low = 0;
    state->change_to_slow_mode = 0;
    state->active_speech = 0;
    state->rxx16_lp_max = 0;
  }

  // ZeroCtrl runs before `current` is taken, so the guard below still lets its own silence raise
  // through.
  if (state->agc_mode != kQAgcModeUnchanged) {
    QAgc_ZeroCtrl(state, &level, state->env[0]);
    QAgc_SpeakerInactiveCtrl(state);
  }
  // With echo or right after a silence-driven raise the level may only fall.
  const int32_t current = level;

  for (int i = 0; i < 5; ++i) {
    const int32_t e = state->energy[0][i];
    // rxx160 is the sum of the last ten block energies over 8 (20 ms), kept by a ring buffer;
    // rxx16_lp follows each energy with a 1/16 low-pass and rxx16_lp_max its peak.
    state->rxx160 += (e >> 3) - (state->rxx16_vector[state->rxx16_pos] >> 3);
    state->rxx16_vector[state->rxx16_pos] = e;
    state->rxx16_pos = static_cast<int16_t>((state->rxx16_pos + 1) % 10);
    state->rxx16_lp += (e - state->rxx16_lp) >> 4;
    if (state->rxx16_lp > state->rxx16_lp_max) {
      state->rxx16_lp_max = state->rxx16_lp;
    }

    if (state->agc_mode == kQAgcModeUnchanged ||
        vad_log_ratio < state->vad_threshold) {
      continue;
    }
    if (state->active_speech < 250) {
      state->active_speech += 2;
    }
    state->rxx160_lp += (state->rxx160 - state->rxx160_lp) >> 6;
    const int32_t lp = state->rxx160_lp;
    // Outer limits are checked first and take the larger step (31130) with their own delay;
    // rxx160_lp is a 1/64 low-pass of rxx160, updated only on speech.
    if (lp > state->upper_secondary_limit) {
      TooHigh(state, &level, state->msec_speech_outer_change, 31130);
    } else if (lp > state->upper_limit) {
      TooHigh(state, &level, state->msec_speech_inner_change, 31621);
    } else if (lp < state->lower_secondary_limit) {
      TooLow(state, &level, state->msec_speech_outer_change, QAgc_kSlope1,
             QAgc_kOffset1);
    } else if (lp < state->lower_limit) {
      TooLow(state, &level, state->msec_speech_inner_change, QAgc_kSlope2,
             QAgc_kOffset2);
    } else {
      // Inside the limits: after a while widen them to the primary ones.
      state->ms_too_high = 0;
      state->ms_too_low = 0;
      state->change_to_slow_mode += 2;
      if (state->change_to_slow_mode > kSlowModeMs) {
        state->upper_limit = state->upper_primary_limit;
        state->lower_limit = state->lower_primary_limit;
      }
    }
  }

  // The guard is applied after all five blocks, so within a frame the counters still advance.
  if ((echo == 1 || state->mute_guard_ms > 0) && state->mic_vol > current) {
    state->mic_vol = current;
  }
  if (state->mic_vol > state->max_level) {
    state->mic_vol = state->max_level;
  }
  if (state->mic_vol < state->min_output) {
    state->mic_vol = state->min_output;
  }
  // The reported level is capped at max_analog, then shifted back down by scale.
  const int32_t reported =
      state->mic_vol > state->max_analog ? state->max_analog : state->mic_vol;
  *out_mic_level = reported >> state->scale;
  *saturation_warning = saturated;
  return 0;
}
