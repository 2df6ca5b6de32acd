/*
 * Runs one block of the noise suppressor. QNRx_ProcessCore analyses the block and tracks the noise
 * floor with kQNRxSimult quantile estimators in the log domain, blended during start-up with a
 * parametric white or pink model. It then forms posterior and decision-directed prior SNRs, gets
 * per-bin non-speech probabilities from the feature code, and updates the noise more slowly where
 * speech is likely. Finally it derives Wiener gains and hands them to synthesis and the upper-band
 * gain. Per-bin state from the previous block (prev_noise, prev_magn, suppression_gain,
 * prev_q_noise, prev_q_magn) feeds the next, and the Q of the arrays changes per block, so each
 * step first shifts its operands to a common Q.
 */
#include "frontend/qnrx-core.h"

#include "frontend/dereverb.h"
#include "frontend/qnrx-analysis.h"
#include "frontend/qnrx-features.h"
#include "frontend/qspl-lib.h"

namespace {

constexpr uint32_t kSnrLimit = 1048575;  // Q11
constexpr int32_t kLogConst = 22713;     // ln 2, Q15
constexpr int32_t kExp2Const = 11819;    // 1 / ln 2, Q13
// The prior and posterior weights sum to 2048, which is unity in Q11.
constexpr uint32_t kPriorSnrWeight = 2007;  // Q11, decision-directed weight
constexpr uint32_t kPostSnrWeight = 41;     // Q11, its complement
constexpr uint32_t kGammaNoise = 26;        // Q8, noise update for noise
constexpr uint32_t kGammaSpeech = 3;        // Q8, noise update for speech
constexpr uint16_t kProbRange = 205;        // Q8
constexpr int32_t kGammaPause = 13;         // Q8

// Keeps the low 32 bits of a wide intermediate as two's complement.
int32_t Wrap(int64_t v) {
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// 32-bit shifts by any count, as repeated one-bit shifts; a negative count
// shifts the other way.
uint32_t ShlU32(uint32_t v, int n) {
  if (n < 0) return -n >= 32 ? 0 : v >> -n;
  return n >= 32 ? 0 : v << n;
}

uint32_t ShrU32(uint32_t v, int n) { return ShlU32(v, -n); }

int32_t ShlW32(int32_t v, int n) {
  if (n < 0) return -n >= 32 ? (v < 0 ? -1 : 0) : v >> -n;
  return n >= 32 ? 0 : static_cast<int32_t>(static_cast<uint32_t>(v) << n);
}

// One step of the noise update: w (Q(prev_q_noise + 8)) times gamma (Q8),
// shifted first when the product could leave 32 bits.
uint32_t NoiseStep(uint32_t w, uint32_t gamma) {
  // Any set bit from 26 to 30 means w * gamma could leave 32 bits, so w is shifted first and loses
  // only its low five bits. For example, w = 0x10000000 takes the (w >> 5) * gamma branch.
  return (w & 0x7C000000u) ? (w >> 5) * gamma : (w * gamma) >> 5;
}

// Start-up model: blends the quantile noise with the parametric (white or
// pink) estimate and derives the start-up gains g0.
void StartupNoiseModel(QNRx_State* state, uint32_t* noise, int32_t* q_noise,
                       uint16_t* g0) {
  QNRx_State& s = *state;
  // model_q is the Q of the parametric estimate, and q_use is the lower of the two Qs, so neither
  // estimate is shifted up.
  const int model_q = s.min_norm - s.stages;
  const int q_use = *q_noise < model_q ? *q_noise : model_q;
  const int frames = s.block_index + 1;
  const bool pink = s.pink_noise_exp != 0;

  uint32_t est = 0;
  uint32_t est_avg = 0;
  int16_t exp_avg = 0;
  int32_t num_avg = 0;
  // A non-zero pink exponent selects the pink model. Its accumulated exponent and numerator are
  // averaged over the frames so far.
  if (pink) {
    exp_avg = static_cast<int16_t>(
        QSpl_DivW32W16(s.pink_noise_exp, static_cast<int16_t>(frames)));
    num_avg =
        QSpl_DivW32W16(s.pink_noise_numerator, static_cast<int16_t>(frames));
    QNRx_CalcParametricNoiseEstimate(&s, exp_avg, num_avg, kQNRxStartBand,
                                     &est, &est_avg);
  } else {
    // The white level is a sum over frames, so est_avg is its per-frame mean.
    est = s.white_noise_level;
    est_avg = est / static_cast<uint32_t>(frames);
  }

  for (int i = 0; i < s.magn_len; ++i) {
    // The pink estimate is recomputed per bin only from kQNRxStartBand upward. Lower bins reuse
    // the value computed at the start band before the loop.
    if (pink && i >= kQNRxStartBand) {
      QNRx_CalcParametricNoiseEstimate(&s, exp_avg, num_avg, i, &est,
                                       &est_avg);
    }
    // Parametric Wiener gain, Q14.
    g0[i] = s.gain_floor;
    // A bin with no accumulated magnitude, or one whose model reaches its magnitude, keeps the
    // gain floor.
    if (s.init_magn_est[i] != 0) {
      const uint32_t model = est * s.overdrive;
      uint32_t n = s.init_magn_est[i] << 8;
      if (n > model) {
        n -= model;
        // (n << k) / (init >> (6 - k)) equals about (init * 256 - model) * 64 / init, a Q14 gain.
        // For example, a model of half of init << 8 gives about 8192.
        int k = QSpl_NormU32(n);
        if (k > 6) k = 6;
        n <<= k;
        // The + 1 keeps the divisor non-zero when the shifted init_magn_est is zero.
        const uint64_t g = static_cast<uint64_t>(n) /
                           ((static_cast<uint64_t>(s.init_magn_est[i] >> (6 - k))) + 1);
        if (g > 16384) {
          g0[i] = 16384;
        } else if (g > s.gain_floor) {
          g0[i] = static_cast<uint16_t>(g);
        }
      }
    }
    // Both estimates to the lower Q, with six bits spare for the weights.
    uint32_t a = ShrU32(noise[i], *q_noise - q_use);
    uint32_t b = ShrU32(est_avg, model_q - q_use);
    int spare = 0;
    if (a & 0xFC000000u) {
      a >>= 6;
      b >>= 6;
      spare = 6;
    }
    // With kQNRxStartupShort = N and block_index = k, the quantile estimate gets weight k / N and
    // the parametric one (N - k) / N. The << spare restores the six bits removed above.
    noise[i] = QSpl_DivU32U16(
                   a * static_cast<uint32_t>(s.block_index) +
                       b * static_cast<uint32_t>(kQNRxStartupShort - s.block_index),
                   kQNRxStartupShort)
               << spare;
  }
  *q_noise = q_use;
}

}  // namespace

void QNRx_CalcParametricNoiseEstimate(QNRx_State* state, int16_t exp_avg,
                                      int32_t num_avg, int bin, uint32_t* est,
                                      uint32_t* est_avg) {
  const QNRx_State& s = *state;
  // log2 of the estimate, Q11.
  const int32_t t = Wrap(static_cast<int64_t>(num_avg) -
                         ((exp_avg * QNRx_kLog2Index[bin]) >> 15) +
                         (s.min_norm - s.stages) * 2048);
  // A non-positive log means an estimate below one unit, which is reported as zero.
  if (t <= 0) {
    *est = 0;
    *est_avg = 0;
    return;
  }
  const int int_part = t >> 11;
  const int32_t frac = t & 2047;
  // Piecewise-linear 2^frac - 1, Q11.
  const uint32_t b =
      frac >= 1024 ? static_cast<uint32_t>(2048 - (((2048 - frac) * 1244) >> 10))
                   : static_cast<uint32_t>((frac * 804) >> 10);
  // This yields est_avg = 2^int_part * (1 + b / 2048). For example, t = 6144 gives int_part 3,
  // frac 0 and est_avg 8. est scales it back to a total over the block_index + 1 frames.
  const uint32_t scaled = ShlU32(b, int_part - 11);
  *est_avg = ShlU32(1u, int_part) + scaled;
  *est = *est_avg * static_cast<uint32_t>(s.block_index + 1);
}

void QNRx_UpdateNoiseEstimate(QNRx_State* state, int offset) {
  QNRx_State& s = *state;
  const int16_t* log_quantile = s.log_quantile + offset;
  const int16_t max_log = QSpl_MaxValueW16(log_quantile,
                                           static_cast<size_t>(s.magn_len));
  // The highest Q that keeps the largest estimate within 16 bits.
  s.q_noise = 14 - ((max_log * kExp2Const + (1 << 20)) >> 21);
  for (int i = 0; i < s.magn_len; ++i) {
    // The log quantiles are natural logs in Q8, and multiplying by kExp2Const turns them into log2
    // in Q21.
    const int32_t v = log_quantile[i] * kExp2Const;  // Q21 log2
    // The value is mantissa / 2^21 * 2^(v >> 21), and shifting right by n expresses it in Q
    // q_noise. For example, v = 0 with q_noise 14 gives n = 7 and about 16384.
    const int n = 21 - (v >> 21) - s.q_noise;
    const uint32_t mantissa = (1u << 21) + static_cast<uint32_t>(v & 0x1FFFFF);
    const uint32_t round = n <= 15 ? static_cast<uint32_t>(QNRx_kRoundTable[n])
                                   : 16384u;
    s.noise_quantile[i] = static_cast<int16_t>(ShrU32(mantissa + round, n));
  }
}

void QNRx_NoiseEstimation(QNRx_State* state, const uint16_t* magn,
                          uint32_t* noise, int32_t* q_noise) {
  QNRx_State& s = *state;
  const int n = s.magn_len;
  const int t = s.stages - s.norm_data;
  // t x ln 2 in Q8.
  const int32_t log_offset = 177 * t + t / 2;

  int16_t log_magn[kQNRxMaxMagnLen];
  for (int i = 0; i < n; ++i) {
    // The log of the magnitude plus log_offset undoes the FFT normalisation. A zero magnitude
    // contributes only the offset.
    log_magn[i] = static_cast<int16_t>(
        magn[i] != 0 ? ((QNRx_Log2Q8(magn[i]) * kLogConst) >> 15) + log_offset
                     : log_offset);
  }

  // The kQNRxSimult estimators share the arrays, each taking a stretch of n bins starting at e *
  // n.
  for (int e = 0; e < kQNRxSimult; ++e) {
    const int offset = e * n;
    const int32_t counter = s.quantile_counter[e];
    const int32_t h = counter + 1;
    // count_div is 1 / (counter + 1) in Q15, rounded and capped at 32767. For example, counter 3
    // gives 8192, and counter 0 gives 32767.
    int32_t count_div = 32768 / h;
    if (2 * (32768 % h) > h) ++count_div;
    if (count_div > 32767) count_div = 32767;
    // count_prod is counter / (counter + 1) in Q15. For example, counter 3 gives 24576.
    const int32_t count_prod = static_cast<int16_t>(counter * count_div);
    const int32_t width_div = (count_div * 21845 + 16384) >> 15;

    // Written without branches so that it vectorises. The step is
    // 2621440 / density, and 5120 = 2621440 / 512 at or below 512; the
    // single-precision quotient truncates to the integer one for every
    // density from 512 up.
    int16_t* quantile = s.log_quantile + offset;
    int16_t* density = s.quantile_density + offset;
    for (int i = 0; i < n; ++i) {
      const int32_t dens = density[i];
      const int32_t delta = static_cast<int32_t>(
          2621440.0f / static_cast<float>(dens > 512 ? dens : 512));
      // The step shrinks as the counter grows, so an estimator settles over its run.
      const int32_t u = (delta * count_div) >> 14;
      const int32_t q = quantile[i];
      const int16_t next = static_cast<int16_t>(
          log_magn[i] > q ? q + ((u + 2) >> 2) : q - ((((u + 1) >> 1) * 3) >> 1));
      quantile[i] = next;
      const int32_t gap = log_magn[i] - next;
      // Near the estimate, the density moves toward its running average; otherwise it is kept.
      const int32_t widened = ((dens * count_prod + 16384) >> 15) + width_div;
      const bool near = static_cast<uint32_t>(gap + 2) <= 4;  // |gap| <= 2
      density[i] = static_cast<int16_t>(near ? widened : dens);
    }
    // At kQNRxStartupLong an estimator restarts. Its value becomes the noise estimate only after
    // start-up.
    if (counter >= kQNRxStartupLong) {
      s.quantile_counter[e] = 0;
      if (s.block_index >= kQNRxStartupLong) QNRx_UpdateNoiseEstimate(&s, offset);
    }
    s.quantile_counter[e]++;
  }

  // During start-up the last estimator drives the estimate every frame.
  if (s.block_index < kQNRxStartupLong) {
    QNRx_UpdateNoiseEstimate(&s, (kQNRxSimult - 1) * n);
  }
  for (int i = 0; i < n; ++i) {
    // noise_quantile is int16 and is widened through int32, so its sign carries into noise.
    noise[i] = static_cast<uint32_t>(static_cast<int32_t>(s.noise_quantile[i]));
  }
  *q_noise = s.q_noise;
}

int QNRx_ProcessCore(QNRx_State* state, const int16_t* in,
                     const int16_t* in_high, int16_t* out, int16_t* out_high,
                     int flag) {
  (void)flag;
  // Returns -1 before touching buffers when the state is not initialised.
  if (state == nullptr || state->init_flag != 1) return -1;
  QNRx_State& s = *state;
  const bool high_bands = s.sample_rate == 32000 || s.sample_rate == 48000;
  // At 32000 and 48000 both upper-band buffers are required.
  if (high_bands && (in_high == nullptr || out_high == nullptr)) return -1;

  uint16_t magn[kQNRxMaxMagnLen];
  QNRx_DataAnalysis(&s, in, magn);
  // A silent block leaves block_index, the noise estimate and the SNR history untouched.
  if (s.zero_input) {
    QNRx_DataSynthesis(&s, out, nullptr);
    if (high_bands) QNRx_PassHighBands(&s, in_high, out_high);
    return 0;
  }

  s.block_index += 1;
  // q_magn is the Q of magn, set by the analysis normalisation.
  const int q_magn = s.norm_data - s.stages;
  const int n = s.magn_len;

  QNRx_ComputeSpectralFlatness(&s, magn);

  uint32_t noise[kQNRxMaxMagnLen];
  int32_t q_noise = 0;
  QNRx_NoiseEstimation(&s, magn, noise, &q_noise);

  uint16_t prev16[kQNRxMaxMagnLen];
  for (int i = 0; i < n; ++i) {
    // prev_noise is kept in Q(prev_q_noise + 11), so the shift gives 16-bit values in Q
    // prev_q_noise for comparison with the magnitudes.
    prev16[i] = static_cast<uint16_t>(s.prev_noise[i] >> 11);
  }

  uint16_t g0[kQNRxMaxMagnLen];
  // During start-up the model replaces noise and q_noise and fills g0. g0 is used only under the
  // same condition below.
  if (s.block_index < kQNRxStartupShort) {
    StartupNoiseModel(&s, noise, &q_noise, g0);
  }

  if (s.block_index < kQNRxStartupLong) {
    s.time_avg_magn_energy_tmp +=
        ShrU32(s.magn_energy, 2 * s.norm_data + s.stages - 1);
    s.time_avg_magn_energy = QSpl_DivU32U16(
        s.time_avg_magn_energy_tmp, static_cast<uint16_t>(s.block_index + 1));
  }

  // Posterior and decision-directed prior SNRs, Q11.
  uint32_t post_snr[kQNRxMaxMagnLen];
  uint32_t prior_snr[kQNRxMaxMagnLen];
  uint32_t prev_near_snr[kQNRxMaxMagnLen];
  {
    // Both sides are brought to Q(q_magn + 6). magn << 17 divided by that gives the posterior SNR
    // in Q11.
    const int post_shift = 6 + q_magn - q_noise;
    // prev_noise shifted by this count is in Q(prev_q_magn + 6). Dividing prev_magn times gain
    // times 8 (Q(prev_q_magn + 17)) by it gives Q11.
    const int prev_shift = 5 - s.prev_q_magn + s.prev_q_noise;
    for (int i = 0; i < n; ++i) {
      post_snr[i] = 2048;
      const uint32_t a = static_cast<uint32_t>(magn[i]) << 6;
      const uint32_t b = ShlU32(noise[i], post_shift);
      if (a > b) {
        if (b != 0) {
          const uint64_t q = ((static_cast<uint64_t>(magn[i]) << 17) & 0xFFFFFFFFu) /
                             (static_cast<uint64_t>(b) + 1);
          post_snr[i] = q < kSnrLimit ? static_cast<uint32_t>(q) : kSnrLimit;
        } else {
          post_snr[i] = kSnrLimit;
        }
      }

      const uint32_t prev_noise = ShrU32(s.prev_noise[i], prev_shift);
      if (prev_noise == 0) {
        prev_near_snr[i] = kSnrLimit;
      } else {
        const int32_t near = static_cast<int32_t>(
            (static_cast<uint32_t>(s.prev_magn[i]) * s.suppression_gain[i]) << 3);
        const int64_t q = static_cast<int64_t>(near) / prev_noise;
        prev_near_snr[i] = (q < 0 || q > static_cast<int64_t>(kSnrLimit))
                               ? kSnrLimit
                               : static_cast<uint32_t>(q);
      }
      // This is mostly the previous frame's speech SNR, plus a small share of the current
      // posterior SNR minus one.
      prior_snr[i] = 2048 + ((prev_near_snr[i] * kPriorSnrWeight +
                              (post_snr[i] - 2048) * kPostSnrWeight + 512) >>
                             10);
    }
  }

  // Features, and every few hundred frames their thresholds and weights.
  QNRx_ComputeSpectralDifference(&s, magn);
  s.thres_update_count += 1;
  // Thresholds and weights are refit only when the counter reaches model_update, and the counter
  // then restarts.
  const int update = s.thres_update_count == s.model_update ? 1 : 0;
  QNRx_FeatureParameterExtraction(&s, update);
  if (update) {
    s.thres_update_count = 0;
    s.cur_avg_magn_energy >>= 9;
    // This is the rounded mean of the current and the running average energy.
    const uint32_t energy = static_cast<uint32_t>(
        (static_cast<uint64_t>(s.cur_avg_magn_energy) + s.time_avg_magn_energy +
         1) >> 1);
    if (energy != s.time_avg_magn_energy && s.feature_spec_diff != 0) {
      // Rescale the difference feature to the new average energy.
      int shifts = 0;
      uint32_t e16 = energy;
      // Each factor is cut to 16 bits so that their product fits 32 bits, and shifts counts the
      // bits to restore.
      while (e16 & 0xFFFF0000u) {
        e16 >>= 1;
        ++shifts;
      }
      uint32_t f16 = s.feature_spec_diff;
      while (f16 & 0xFFFF0000u) {
        f16 >>= 1;
        ++shifts;
      }
      const uint32_t v = static_cast<uint32_t>(
          static_cast<uint64_t>(e16 * f16) /
          (static_cast<uint64_t>(s.time_avg_magn_energy) + 1));
      // If restoring the shifts would overflow, the feature saturates at 0x7FFFFF.
      if (QSpl_NormU32(v) < shifts) {
        s.feature_spec_diff = 0x7FFFFF;
      } else {
        const uint32_t scaled = v << shifts;
        s.feature_spec_diff = scaled < 0x7FFFFFu ? scaled : 0x7FFFFFu;
      }
    }
    s.time_avg_magn_energy = energy;
    s.cur_avg_magn_energy = 0;
  }

  uint16_t non_speech[kQNRxMaxMagnLen];
  QNRx_SpeechNoiseProb(&s, non_speech, prior_snr, post_snr);

  // Noise update, slower for bins that are likely speech.
  uint32_t max_noise = 0;
  {
    // gamma carries over from the previous bin. Each bin first steps with that value and then with
    // its own, and keeps the lower of the two results.
    uint32_t gamma = kGammaNoise;
    const int magn_shift = s.prev_q_noise - q_magn;
    const int pause_shift = s.prev_q_magn - q_magn;
    for (int i = 0; i < n; ++i) {
      const uint32_t m = ShlU32(magn[i], magn_shift);
      // m is in Q prev_q_noise, so w is Q(prev_q_noise + 8) and each step lands in Q(prev_q_noise
      // + 11), the Q of prev_noise.
      const bool up = m >= prev16[i];
      const uint32_t d = up ? m - prev16[i] : prev16[i] - m;
      // Zero when either factor is, and a zero w steps by zero: no tests
      // for them, so the updates compile to selects instead of branches.
      const uint32_t w = d * non_speech[i];
      const uint32_t prev = s.prev_noise[i];
      const uint32_t step = NoiseStep(w, gamma);
      uint32_t upd = up ? prev + step : prev - step;
      const uint32_t next_gamma =
          non_speech[i] < kProbRange ? kGammaSpeech : kGammaNoise;
      if (next_gamma != gamma) {
        const uint32_t alt_step = NoiseStep(w, next_gamma);
        const uint32_t alt = up ? prev + alt_step : prev - alt_step;
        if (upd > alt) upd = alt;
      }
      gamma = next_gamma;
      noise[i] = upd;
      if (upd > max_noise) max_noise = upd;

      // Conservative average of the magnitude in pauses.
      int32_t a = ShlW32(s.avg_magn_pause[i], -pause_shift);
      // The pause average is updated only where the non-speech probability exceeds kProbRange.
      // pause_shift moves between the old and the new magnitude Q.
      if (non_speech[i] > kProbRange) {
        if (pause_shift < 0) {
          const int32_t num = Wrap(
              kGammaPause * (static_cast<int64_t>(magn[i]) - a) + 128);
          a = Wrap(static_cast<int64_t>(a) + (num >> 8));
        } else {
          const int64_t diff = static_cast<int64_t>(ShlW32(magn[i], pause_shift)) -
                               s.avg_magn_pause[i];
          const int32_t num = Wrap(kGammaPause * diff +
                                   ShlW32(128, pause_shift));
          a = Wrap(static_cast<int64_t>(a) + ShlW32(num, -(8 + pause_shift)));
        }
      }
      s.avg_magn_pause[i] = a;
    }
  }
  // The stored noise is normalised to leave five bits of headroom. For example, eight leading
  // zeros shift it left by three.
  const int noise_norm = QSpl_NormU32(max_noise);
  q_noise = s.prev_q_noise + noise_norm - 5;

  // Wiener gains with the decision-directed prior SNR, Q14.
  {
    // Magnitudes are brought to the noise's Q(prev_q_noise + 11). The left shift of the magnitude
    // is capped at 17, and the noise takes the rest of the shift to the right.
    const int shift = s.prev_q_noise + 11 - q_magn;
    for (int i = 0; i < n; ++i) {
      uint32_t m;
      uint32_t nz;
      if (shift < 0) {
        m = magn[i];
        nz = ShlU32(noise[i], -shift);
      } else if (shift > 17) {
        m = static_cast<uint32_t>(magn[i]) << 17;
        nz = ShrU32(noise[i], shift - 17);
      } else {
        m = static_cast<uint32_t>(magn[i]) << shift;
        nz = noise[i];
      }
      uint32_t cur_snr = 0;
      if (m > nz) {
        uint32_t d = m - nz;
        // d << k divided by nz >> (11 - k) is d * 2^11 / nz. For example, m = 3 * nz gives 4096,
        // which is 2.0 in Q11.
        int k = QSpl_NormU32(d);
        if (k > 11) k = 11;
        d <<= k;
        const uint32_t den = nz >> (11 - k);
        if (den != 0) {
          d = static_cast<uint32_t>(d / (static_cast<uint64_t>(den) + 1));
        }
        cur_snr = d < kSnrLimit ? d : kSnrLimit;
      }
      // prior is Q22, that is Q11 SNRs times Q11 weights.
      const uint32_t prior = prev_near_snr[i] * kPriorSnrWeight +
                             cur_snr * kPostSnrWeight;  // Q22
      // The gain is about prior / (prior + overdrive) in Q14. For example, prior 2^22 with
      // overdrive 256 gives t = 512 and g of about 8176.
      const uint32_t t = ((prior + 8192) >> 14) + s.overdrive;
      const uint16_t g = static_cast<uint16_t>(
          (static_cast<uint64_t>(prior) + (t >> 1)) /
          (static_cast<uint64_t>(t) + 1));
      s.suppression_gain[i] =
          g > 16384 ? 16384 : (g > s.gain_floor ? g : s.gain_floor);
      // During start-up, g0 fades out linearly as block_index approaches kQNRxStartupShort.
      if (s.block_index < kQNRxStartupShort) {
        s.suppression_gain[i] = static_cast<uint16_t>(QSpl_DivU32U16(
            static_cast<uint32_t>(s.suppression_gain[i]) * s.block_index +
                static_cast<uint32_t>(g0[i]) * (kQNRxStartupShort - s.block_index),
            kQNRxStartupShort));
      }
    }
  }

  if (s.dereverb_enabled) {
    int16_t magn16[kQNRxMaxMagnLen];
    for (int i = 0; i < n; ++i) magn16[i] = static_cast<int16_t>(magn[i]);
    // The dereverberation state is updated from this block's magnitudes, and synthesis applies its
    // gain when it is enabled.
    De_Late_reverb_x(magn16, &s.dereverb, q_magn);
  }

  // The Qs and spectra saved here are what the next block's shifts and prior SNR rely on.
  s.prev_q_noise = q_noise;
  s.prev_q_magn = q_magn;
  for (int i = 0; i < n; ++i) {
    // Stored in Q(q_noise + 11), matching the >> 11 used at the start of the next block.
    s.prev_noise[i] = noise_norm > 5 ? noise[i] << (noise_norm - 5)
                                     : noise[i] >> (5 - noise_norm);
    s.prev_magn[i] = magn[i];
  }

  QNRx_DataSynthesis(&s, out, nullptr);
  // The non-speech probabilities drive the single upper-band gain.
  if (high_bands) QNRx_ProcessHighBands(&s, in_high, out_high, non_speech);
  return 0;
}
