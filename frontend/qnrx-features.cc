/*
 * Computes three speech features per frame and turns them into a per-bin non-speech probability.
 * The flatness and difference functions update smoothed values in the state. QNRx_SpeechNoiseProb
 * updates the per-bin smoothed log likelihood ratio and compares all three features with their
 * thresholds through a table-driven sigmoid. QNRx_FeatureParameterExtraction with flag 0 adds the
 * current features to histograms; with flag 1 it picks new thresholds from the histogram peaks,
 * reweights the features and clears the histograms. The arithmetic is 32-bit fixed point, and Wrap
 * reproduces its wraparound.
 */
#include "frontend/qnrx-features.h"

#include <cstring>

#include "frontend/qspl-lib.h"

namespace {

constexpr int32_t kFlatSmoothing = 4915;   // Q14
constexpr uint32_t kDiffSmoothing = 77;    // Q8
constexpr int32_t kPriorUpdate = 1638;     // Q14
// Only the first ten likelihood-ratio bins (centres 1 to 19) feed the threshold average and the
// count.
constexpr int kLrtRangeBins = 10;
constexpr int32_t kFluctThreshold = 10240;
constexpr uint32_t kPeakSpace = 4;
constexpr int32_t kPeakMinWeight = 154;
constexpr uint32_t kFlatMinPeak = 24;

// The feature arithmetic is 32-bit; sums and products that leave the range
// wrap.
int32_t Wrap(int64_t v) {
  // Keeps the low 32 bits, so 0x100000005 becomes 5.
  return static_cast<int32_t>(static_cast<uint32_t>(v));
}

// Shifting a uint32_t by 32 or more is undefined in C++, so these helpers yield 0 instead.
uint32_t ShlU32(uint32_t v, int n) { return n >= 32 ? 0 : v << n; }
uint32_t ShrU32(uint32_t v, int n) { return n >= 32 ? 0 : v >> n; }

// Sigmoid indicator of a non-negative Q14 distance from a threshold, on the
// upper or the lower side; Q14.
int32_t Indicator(uint32_t x, bool upper, bool round) {
  // The integer part picks a table segment. Distances of 16 or more, and those whose integer part
  // turns negative as int16_t, saturate to 16384 on the upper side and 0 on the lower side.
  const int16_t idx = static_cast<int16_t>(x >> 14);
  if (idx < 0 || idx > 15) return upper ? 16384 : 0;
  const int32_t step = QNRx_kSigmoidTable[idx + 1] - QNRx_kSigmoidTable[idx];
  // Interpolates linearly between neighbouring entries using the low 14 bits; round adds one half
  // before the shift.
  const int32_t v =
      QNRx_kSigmoidTable[idx] +
      ((static_cast<int32_t>(x & 0x3FFF) * step + (round ? 8192 : 0)) >> 14);
  // Both sides are mirrored about 8192, which is one half in Q14.
  return upper ? 8192 + v : 8192 - v;
}

// The two highest peaks of a histogram, merged when close and comparable.
struct Peak {
  uint32_t position = 0;
  int32_t weight = 0;
};

Peak FindPeak(const int16_t* hist) {
  Peak first;
  Peak second;
  for (int i = 0; i < kQNRxHistLen; ++i) {
    // Bin i stands for the odd position 2i+1. The comparisons are strict, so on ties the earlier
    // bin wins.
    const Peak here{static_cast<uint32_t>(2 * i + 1), hist[i]};
    if (here.weight > first.weight) {
      second = first;
      first = here;
    } else if (here.weight > second.weight) {
      second = here;
    }
  }
  // The difference is unsigned, so merging happens only when the runner-up is the bin just below
  // the winner (positions 2 apart) and holds more than half its weight. Positions 7 and 5 merge to
  // 6.
  if (first.position - second.position < kPeakSpace &&
      2 * second.weight > first.weight) {
    first.weight += second.weight;
    first.position = (first.position + second.position) >> 1;
  }
  return first;
}

}  // namespace

void QNRx_ComputeSpectralFlatness(QNRx_State* state, const uint16_t* magn) {
  QNRx_State& s = *state;
  int32_t sum_log = 0;
  // Bin 0 is left out of the log sum, and its magnitude is subtracted from the denominator below.
  for (int i = 1; i < s.magn_len; ++i) {
    if (magn[i] == 0) {
      // A zero magnitude has no logarithm, so the feature decays by 4915/16384 instead; 1000
      // becomes 1000 − 299 = 701.
      s.feature_spec_flat -= (s.feature_spec_flat * kFlatSmoothing) >> 14;
      return;
    }
    sum_log += QNRx_Log2Q8(magn[i]);
  }
  const uint32_t den = s.sum_magn - magn[0];
  const int32_t log_den = QNRx_Log2Q8(den);
  // Q17 log2 of the flatness.
  const int32_t log_flat = Wrap(
      static_cast<int64_t>(sum_log + ((s.stages - 1) << (s.stages + 7)) -
                           log_den * (1 << (s.stages - 1))) *
      (1 << (10 - s.stages)));
  const uint32_t abs_log = log_flat < 0 ? 0u - static_cast<uint32_t>(log_flat)
                                        : static_cast<uint32_t>(log_flat);
  // t holds 1 + fraction in Q17; shifting it by int_part − 7 gives 2^int_part·(1 + fraction) in
  // Q10.
  const uint32_t t = 0x20000u + (abs_log & 0x1FFFF);
  const int int_part = log_flat >> 17;
  const uint32_t cur =
      int_part >= 7 ? ShlU32(t, int_part - 7) : ShrU32(t, 7 - int_part);
  // Moves the feature about 0.3 (4915/16384) of the way toward this frame's value.
  s.feature_spec_flat = static_cast<uint32_t>(
      s.feature_spec_flat +
      static_cast<uint32_t>(
          Wrap(static_cast<int64_t>(Wrap(static_cast<int64_t>(cur) -
                                         s.feature_spec_flat)) *
               kFlatSmoothing) >>
          14));
}

void QNRx_ComputeSpectralDifference(QNRx_State* state, const uint16_t* magn) {
  QNRx_State& s = *state;
  const int n = s.magn_len;
  int32_t sum_pause = 0;
  int32_t max_pause = s.avg_magn_pause[0] > 0 ? s.avg_magn_pause[0] : 0;
  int32_t min_pause = s.avg_magn_pause[0];
  for (int i = 0; i < n; ++i) {
    const int32_t v = s.avg_magn_pause[i];
    sum_pause = Wrap(static_cast<int64_t>(sum_pause) + v);
    if (v > max_pause) max_pause = v;
    if (v < min_pause) min_pause = v;
  }
  // Shifts replace the division by the bin count.
  const int32_t avg_pause = sum_pause >> (s.stages - 1);
  const int32_t avg_magn = static_cast<int32_t>(s.sum_magn >> (s.stages - 1));
  const int32_t dev_up = Wrap(static_cast<int64_t>(max_pause) - avg_pause);
  const int32_t dev_down = Wrap(static_cast<int64_t>(avg_pause) - min_pause);
  const int32_t dev = dev_up > dev_down ? dev_up : dev_down;
  // Scales the pause deviations down so their squares sum without overflow. For example, a
  // deviation with norm 11 at stages 8 gives shifts = 7.
  int shifts = 10 + s.stages - QSpl_NormW32(dev);
  if (shifts < 0) shifts = 0;

  int32_t cov = 0;
  uint32_t var_magn = 0;
  uint32_t var_pause = 0;
  for (int i = 0; i < n; ++i) {
    // The difference is truncated to 16 bits.
    const int32_t a = static_cast<int16_t>(magn[i] - avg_magn);
    const int32_t b = Wrap(static_cast<int64_t>(s.avg_magn_pause[i]) - avg_pause);
    cov = Wrap(static_cast<int64_t>(cov) + Wrap(static_cast<int64_t>(a) * b));
    var_magn += static_cast<uint32_t>(a * a);
    const int32_t bs = shifts >= 32 ? (b < 0 ? -1 : 0) : b >> shifts;
    var_pause += static_cast<uint32_t>(static_cast<int64_t>(bs) * bs);
  }

  // The frame energy is shifted right twice by norm_data, since it is squared, and divided by
  // 2^(stages−1).
  s.cur_avg_magn_energy +=
      ShrU32(s.magn_energy, 2 * s.norm_data + s.stages - 1);

  // Without a usable covariance, the whole magnitude variance counts as unexplained.
  uint32_t value = ShrU32(var_magn, 2 * s.norm_data);
  if (var_pause != 0 && cov != 0) {
    uint32_t c = cov < 0 ? 0u - static_cast<uint32_t>(cov)
                         : static_cast<uint32_t>(cov);
    // Normalising |cov| to 16 significant bits keeps c·c within 32 bits. Since c carries a factor
    // of 2^k and var_pause a factor of 2^(−2·shifts), the quotient is shifted back by e = 2(shifts
    // + k). When e is negative, var_pause is shifted instead.
    const int k = QSpl_NormU32(c) - 16;
    c = k > 0 ? c << k : c >> -k;
    int e = 2 * (shifts + k);
    if (e < 0) {
      var_pause = ShrU32(var_pause, -e);
      e = 0;
    }
    const uint32_t explained = static_cast<uint32_t>(
        ShrU32(static_cast<uint32_t>(static_cast<uint64_t>(c * c) /
                                     (static_cast<uint64_t>(var_pause) + 1)),
               e));
    // explained is capped at var_magn, so the subtraction cannot wrap.
    value = ShrU32(var_magn - (explained < var_magn ? explained : var_magn),
                   2 * s.norm_data);
  }
  // Each branch subtracts the smaller value from the larger, so the unsigned step of 77/256 never
  // wraps.
  if (value < s.feature_spec_diff) {
    s.feature_spec_diff -= ((s.feature_spec_diff - value) * kDiffSmoothing) >> 8;
  } else {
    s.feature_spec_diff += ((value - s.feature_spec_diff) * kDiffSmoothing) >> 8;
  }
}

void QNRx_FeatureParameterExtraction(QNRx_State* state, int flag) {
  QNRx_State& s = *state;
  if (flag == 0) {
    // A negative ratio turns into a huge unsigned index and is skipped.
    const uint32_t lrt_index = static_cast<uint32_t>(s.feature_log_lrt);
    if (lrt_index < kQNRxHistLen) s.hist_lrt[lrt_index]++;
    // Flatness is scaled by 5/256 per bin; values of 256000 and above are dropped.
    const uint32_t flat = s.feature_spec_flat * 5;
    if (flat < 256000) s.hist_spec_flat[flat >> 8]++;
    if (s.time_avg_magn_energy != 0) {
      // The difference is normalised by the time-averaged energy.
      const uint64_t diff_index =
          static_cast<uint64_t>((s.feature_spec_diff * 5) >> s.stages) /
          (static_cast<uint64_t>(s.time_avg_magn_energy) + 1);
      if (diff_index < kQNRxHistLen) s.hist_spec_diff[diff_index]++;
    }
    return;
  }

  // Likelihood-ratio threshold from the low end of its histogram.
  int32_t avg = 0;
  int32_t compl_avg = 0;
  int32_t square = 0;
  int16_t count = 0;
  for (int i = 0; i < kQNRxHistLen; ++i) {
    const int32_t j = 2 * i + 1;
    const int32_t weighted = Wrap(static_cast<int64_t>(s.hist_lrt[i]) * j);
    if (i < kLrtRangeBins) {
      avg = Wrap(static_cast<int64_t>(avg) + weighted);
      count = static_cast<int16_t>(count + s.hist_lrt[i]);
    }
    compl_avg = Wrap(static_cast<int64_t>(compl_avg) + weighted);
    square = Wrap(static_cast<int64_t>(square) +
                  Wrap(static_cast<int64_t>(weighted) * j));
  }
  // Acts as a spread measure: square·count − avg·compl_avg. Below kFluctThreshold·count, the
  // threshold stays at max_lrt and the difference feature is disabled.
  const int32_t fluct = Wrap(static_cast<int64_t>(Wrap(static_cast<int64_t>(square) * count)) -
                             Wrap(static_cast<int64_t>(avg) * compl_avg));
  const int32_t fluct_threshold = kFluctThreshold * count;
  const uint32_t avg6 = 6u * static_cast<uint32_t>(avg);
  s.threshold_log_lrt = s.max_lrt;
  if (fluct >= fluct_threshold && count != 0 &&
      avg6 <= static_cast<uint32_t>(100 * count)) {
    // The result is the mean position times 6/25·2^(stages+9), clamped to [min_lrt, max_lrt]. For
    // example, avg 50 with count 10 gives 300·2^(stages+9)/10/25 = 1.2·2^(stages+9).
    int32_t v = static_cast<int32_t>(ShlU32(avg6, s.stages + 9) /
                                     static_cast<uint32_t>(count) / 25);
    if (v > s.max_lrt) v = s.max_lrt;
    if (v < s.min_lrt) v = s.min_lrt;
    s.threshold_log_lrt = v;
  }
  int use_diff = fluct >= fluct_threshold ? 1 : 0;

  const Peak flat = FindPeak(s.hist_spec_flat);
  const int use_flat =
      flat.weight >= kPeakMinWeight && flat.position >= kFlatMinPeak ? 1 : 0;
  if (use_flat) {
    // For example, position 25 gives 23050; results are clamped to [4096, 38912].
    uint32_t threshold = 922 * flat.position;
    if (threshold < 4096) threshold = 4096;
    if (threshold > 38912) threshold = 38912;
    s.threshold_spec_flat = threshold;
  }

  if (use_diff) {
    const Peak diff = FindPeak(s.hist_spec_diff);
    // For example, position 9 gives 54. The threshold is updated even when the peak then proves
    // too light to keep the feature.
    uint32_t threshold = 6 * diff.position;
    if (threshold < 16) threshold = 16;
    if (threshold > 100) threshold = 100;
    s.threshold_spec_diff = threshold;
    use_diff = diff.weight >= kPeakMinWeight ? 1 : 0;
  }

  // A total weight of 6 is split among the used features: all three get 2 each, two get 3 each,
  // and the likelihood ratio alone gets 6.
  const int16_t share = static_cast<int16_t>(6 / (1 + use_flat + use_diff));
  s.weight_log_lrt = share;
  s.weight_spec_flat = static_cast<int16_t>(use_flat * share);
  s.weight_spec_diff = static_cast<int16_t>(use_diff * share);

  // The next window of histograms starts empty.
  std::memset(s.hist_lrt, 0, sizeof(s.hist_lrt));
  std::memset(s.hist_spec_flat, 0, sizeof(s.hist_spec_flat));
  std::memset(s.hist_spec_diff, 0, sizeof(s.hist_spec_diff));
}

void QNRx_SpeechNoiseProb(QNRx_State* state, uint16_t* p,
                          const uint32_t* prior_snr,
                          const uint32_t* post_snr) {
  QNRx_State& s = *state;
  const int n = s.magn_len;

  // Smoothed log likelihood ratio per bin (Q12) and its sum.
  int32_t sum = 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t post = post_snr[i];
    const uint32_t prior = prior_snr[i];
    // Computes post − post/prior in Q11. Normalising post by k before the division preserves
    // precision, and the +1 avoids division by zero.
    const int k = QSpl_NormU32(post);
    const uint32_t num = post << k;
    const uint32_t den = k > 10 ? ShlU32(prior, k - 11) : prior >> (11 - k);
    const int32_t bessel = Wrap(static_cast<int64_t>(post) -
                                num / (static_cast<uint64_t>(den) + 1));
    // log2 of prior comes from its normalisation and a quadratic in the 12-bit fraction; the
    // factor 178/256 converts it to a natural log.
    const int z = QSpl_NormU32(prior);
    const int32_t f = static_cast<int32_t>(((prior << z) >> 19) & 0xFFF);
    const int32_t log2_prior =
        ((f * f * -43) >> 19) + ((f * 5412) >> 12) - z * 4096 + 81957;
    const int32_t ln_prior = (log2_prior * 178) >> 8;
    const int32_t avg = s.log_lrt_time_avg[i];
    // Keeps half the previous average, adds bessel and subtracts half of ln_prior.
    s.log_lrt_time_avg[i] = Wrap(
        static_cast<int64_t>(avg) + bessel -
        (Wrap(static_cast<int64_t>(avg) + ln_prior) >> 1));
    sum = Wrap(static_cast<int64_t>(sum) + s.log_lrt_time_avg[i]);
  }
  // The scaled sum becomes the histogram index used with flag 0.
  s.feature_log_lrt = Wrap(static_cast<int64_t>(sum) * 5) >> (s.stages + 10);

  // Likelihood-ratio indicator.
  const int32_t d = Wrap(static_cast<int64_t>(sum) - s.threshold_log_lrt);
  bool upper = d >= 0;
  // The lower side gets one more left shift, which doubles its distance and makes it steeper.
  const int shift = 7 - s.stages + (upper ? 0 : 1);
  const uint32_t abs_d =
      d < 0 ? 0u - static_cast<uint32_t>(d) : static_cast<uint32_t>(d);
  uint32_t x = shift >= 0 ? ShlU32(abs_d, shift) : abs_d >> -shift;
  int32_t acc = s.weight_log_lrt * Indicator(x, upper, false);

  if (s.weight_spec_flat != 0) {
    const uint32_t f = s.feature_spec_flat * 400;
    // Here the upper side means flatness at or below its threshold. The distance is scaled by
    // 16/25 on that side and by 32/25 on the other.
    upper = !(s.threshold_spec_flat < f);
    const uint32_t diff =
        upper ? s.threshold_spec_flat - f : f - s.threshold_spec_flat;
    x = QSpl_DivU32U16(ShlU32(diff, upper ? 4 : 5), 25);
    acc += s.weight_spec_flat * Indicator(x, upper, false);
  }

  if (s.weight_spec_diff != 0) {
    uint32_t t = 0;
    if (s.feature_spec_diff != 0) {
      int w = QSpl_NormU32(s.feature_spec_diff);
      // w is capped so the energy shift stays non-negative; a zero energy term saturates t to
      // 0x7FFFFFFF.
      if (w > 20 - s.stages) w = 20 - s.stages;
      const uint32_t a = s.time_avg_magn_energy >> (20 - s.stages - w);
      t = a != 0 ? static_cast<uint32_t>((static_cast<uint64_t>(
                                              s.feature_spec_diff << w)) /
                                         (static_cast<uint64_t>(a) + 1))
                 : 0x7FFFFFFFu;
    }
    const uint32_t u = (s.threshold_spec_diff << 17) / 25;
    // The side is read from the top bit of the unsigned difference, and the distance on the upper
    // side is halved.
    upper = ((t - u) & 0x80000000u) == 0;
    x = upper ? (t - u) >> 1 : u - t;
    acc += s.weight_spec_diff * Indicator(x, upper, true);
  }

  // Prior non-speech probability, Q14.
  const int16_t indicator = QSpl_DivW32W16ResW16(98307 - acc, 6);
  // Moves the prior about 0.1 (1638/16384) of the way toward the indicator.
  s.prior_non_speech_prob = static_cast<int16_t>(
      s.prior_non_speech_prob +
      ((static_cast<int16_t>(indicator - s.prior_non_speech_prob) *
        kPriorUpdate) >>
       14));

  // Every bin starts at 0; a non-positive prior leaves them all at 0.
  for (int i = 0; i < n; ++i) p[i] = 0;
  const int32_t prior = s.prior_non_speech_prob;
  if (prior <= 0) return;
  const int32_t speech = 16384 - prior;
  const int norm_speech = QSpl_NormW16(static_cast<int16_t>(speech));
  for (int i = 0; i < n; ++i) {
    if (s.log_lrt_time_avg[i] >= 65300) continue;
    // Inverse likelihood ratio 2^(y / 2^26) in Q8.
    const int32_t y = Wrap(static_cast<int64_t>(s.log_lrt_time_avg[i]) * 23637);
    const int32_t int_part = y >> 26;
    int32_t r = 1;
    // Below −2^29 the ratio underflows, so r stays 1.
    if (y >= -(1 << 29)) {
      const int32_t fr = (y >> 14) & 0xFFF;
      const int32_t q = ((fr * fr * 44) >> 19) + ((fr * 84) >> 7);
      // Forms 2^int_part·(1 + q) in Q8, with the fraction q shifted by int_part − 4.
      r = (1 << (int_part + 8)) +
          (y < (1 << 28) ? q >> (4 - int_part) : q << (int_part - 4));
    }
    // Each branch forms r·speech in Q8 with shifts fitted to the headroom; with less than 7 bits
    // of headroom the bin keeps 0.
    const int norms = QSpl_NormW32(r) + norm_speech;
    int64_t den;
    if (norms >= 15) {
      den = (static_cast<int64_t>(r) * speech) >> 8;
    } else if (norms >= 8) {
      den = (static_cast<int64_t>(r >> (15 - norms)) * speech) >> (norms - 7);
    } else if (norms == 7) {
      den = static_cast<int64_t>(r >> 8) * speech;
    } else {
      continue;
    }
    // p = prior/(prior + r·speech) in Q8. With r = 256 and prior = speech = 8192, den = 8192 and p
    // = 128, which is one half.
    p[i] = static_cast<uint16_t>((static_cast<int64_t>(prior) * 256) /
                                 (prior + den));
  }
}
