/*
 * Turns each block of low-band samples into a magnitude spectrum and back again. QNRx_DataAnalysis
 * shifts the block into the analysis buffer, windows it, normalises it by norm_data and runs a
 * forward FFT. It keeps real, imag, energy_in and zero_input in the state and returns magnitudes.
 * During the first kQNRxStartupShort blocks it also accumulates the statistics for the parametric
 * noise model. QNRx_DataSynthesis later scales that stored spectrum by the gains, inverts it,
 * undoes the normalisation, applies a frame gain and overlap-adds, so it must follow the analysis
 * of the same block. The upper-band functions delay the high bands by the same buffer length,
 * optionally scaled by one gain.
 */
#include "frontend/qnrx-analysis.h"

#include <cstring>

#include "frontend/qspl-lib.h"

// Values are Q14, so 16384 is unity. The analysis and the synthesis each multiply by s.window with
// rounding and a 14-bit shift.
const int16_t QNRx_kWindow256[256] = {
    0, 268, 536, 804, 1072, 1339, 1606, 1872,
    2139, 2404, 2669, 2933, 3196, 3459, 3720, 3981,
    4240, 4499, 4756, 5012, 5266, 5520, 5771, 6021,
    6270, 6517, 6762, 7005, 7246, 7486, 7723, 7959,
    8192, 8423, 8652, 8878, 9102, 9324, 9543, 9760,
    9974, 10185, 10394, 10600, 10803, 11003, 11200, 11394,
    11585, 11773, 11958, 12140, 12318, 12493, 12665, 12833,
    12998, 13160, 13318, 13472, 13623, 13770, 13913, 14053,
    14189, 14321, 14449, 14574, 14694, 14811, 14924, 15032,
    15137, 15237, 15334, 15426, 15515, 15599, 15679, 15754,
    15826, 15893, 15956, 16015, 16069, 16119, 16165, 16207,
    16244, 16277, 16305, 16329, 16349, 16364, 16375, 16382,
    16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
    16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
    16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
    16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
    16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
    16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
    16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
    16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
    16384, 16382, 16375, 16364, 16349, 16329, 16305, 16277,
    16244, 16207, 16165, 16119, 16069, 16015, 15956, 15893,
    15826, 15754, 15679, 15599, 15515, 15426, 15334, 15237,
    15137, 15032, 14924, 14811, 14694, 14574, 14449, 14321,
    14189, 14053, 13913, 13770, 13623, 13472, 13318, 13160,
    12998, 12833, 12665, 12493, 12318, 12140, 11958, 11773,
    11585, 11394, 11200, 11003, 10803, 10600, 10394, 10185,
    9974, 9760, 9543, 9324, 9102, 8878, 8652, 8423,
    8192, 7959, 7723, 7486, 7246, 7005, 6762, 6517,
    6270, 6021, 5771, 5520, 5266, 5012, 4756, 4499,
    4240, 3981, 3720, 3459, 3196, 2933, 2669, 2404,
    2139, 1872, 1606, 1339, 1072, 804, 536, 268,
};

const int16_t QNRx_kWindow128[128] = {
    0, 536, 1072, 1606, 2139, 2669, 3196, 3720,
    4240, 4756, 5266, 5771, 6270, 6762, 7246, 7723,
    8192, 8652, 9102, 9543, 9974, 10394, 10803, 11200,
    11585, 11958, 12318, 12665, 12998, 13318, 13623, 13913,
    14189, 14449, 14694, 14924, 15137, 15334, 15515, 15679,
    15826, 15956, 16069, 16165, 16244, 16305, 16349, 16375,
    16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
    16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
    16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
    16384, 16384, 16384, 16384, 16384, 16384, 16384, 16384,
    16384, 16375, 16349, 16305, 16244, 16165, 16069, 15956,
    15826, 15679, 15515, 15334, 15137, 14924, 14694, 14449,
    14189, 13913, 13623, 13318, 12998, 12665, 12318, 11958,
    11585, 11200, 10803, 10394, 9974, 9543, 9102, 8652,
    8192, 7723, 7246, 6762, 6270, 5771, 5266, 4756,
    4240, 3720, 3196, 2669, 2139, 1606, 1072, 536,
};

// Indexed by ratio - 65 in QNRx_DataSynthesis. The last entry, for ratio 256 (output energy equal
// to input energy in Q8), is 8192, which is unity in Q13.
const int16_t QNRx_kGainFactorSpeech[192] = {
    8233, 8274, 8315, 8355, 8396, 8436, 8475, 8515,
    8554, 8592, 8631, 8669, 8707, 8745, 8783, 8820,
    8857, 8894, 8931, 8967, 9003, 9039, 9075, 9111,
    9146, 9181, 9216, 9251, 9286, 9320, 9354, 9388,
    9422, 9456, 9489, 9523, 9556, 9589, 9622, 9655,
    9687, 9719, 9752, 9784, 9816, 9848, 9879, 9911,
    9942, 9973, 10004, 10035, 10066, 10097, 10128, 10158,
    10188, 10218, 10249, 10279, 10308, 10338, 10368, 10397,
    10426, 10456, 10485, 10514, 10543, 10572, 10600, 10629,
    10657, 10686, 10714, 10742, 10770, 10798, 10826, 10854,
    10882, 10847, 10810, 10774, 10737, 10701, 10666, 10631,
    10596, 10562, 10527, 10494, 10460, 10427, 10394, 10362,
    10329, 10297, 10266, 10235, 10203, 10173, 10142, 10112,
    10082, 10052, 10023, 9994, 9965, 9936, 9908, 9879,
    9851, 9824, 9796, 9769, 9742, 9715, 9689, 9662,
    9636, 9610, 9584, 9559, 9534, 9508, 9484, 9459,
    9434, 9410, 9386, 9362, 9338, 9314, 9291, 9268,
    9245, 9222, 9199, 9176, 9154, 9132, 9110, 9088,
    9066, 9044, 9023, 9002, 8980, 8959, 8939, 8918,
    8897, 8877, 8857, 8836, 8816, 8796, 8777, 8757,
    8738, 8718, 8699, 8680, 8661, 8642, 8623, 8605,
    8586, 8568, 8550, 8532, 8514, 8496, 8478, 8460,
    8443, 8425, 8408, 8391, 8373, 8356, 8339, 8323,
    8306, 8289, 8273, 8256, 8240, 8224, 8208, 8192,
};

// All three rows end at the same values and differ only for the lowest ratios. There, a lower
// entry pulls the frame gain further down.
const int16_t QNRx_kGainFactorNoise[3][64] = {
  {
    7577, 7577, 7577, 7577, 7577, 7577, 7577, 7577,
    7577, 7577, 7577, 7577, 7577, 7577, 7577, 7577,
    7577, 7596, 7614, 7632, 7650, 7667, 7683, 7699,
    7715, 7731, 7746, 7761, 7775, 7790, 7804, 7818,
    7832, 7845, 7858, 7871, 7884, 7897, 7910, 7922,
    7934, 7946, 7958, 7970, 7982, 7993, 8004, 8016,
    8027, 8038, 8049, 8060, 8070, 8081, 8091, 8102,
    8112, 8122, 8132, 8143, 8152, 8162, 8172, 8182,
  },
  {
    7270, 7270, 7270, 7270, 7270, 7306, 7339, 7369,
    7397, 7424, 7448, 7472, 7495, 7517, 7537, 7558,
    7577, 7596, 7614, 7632, 7650, 7667, 7683, 7699,
    7715, 7731, 7746, 7761, 7775, 7790, 7804, 7818,
    7832, 7845, 7858, 7871, 7884, 7897, 7910, 7922,
    7934, 7946, 7958, 7970, 7982, 7993, 8004, 8016,
    8027, 8038, 8049, 8060, 8070, 8081, 8091, 8102,
    8112, 8122, 8132, 8143, 8152, 8162, 8172, 8182,
  },
  {
    7184, 7184, 7184, 7229, 7270, 7306, 7339, 7369,
    7397, 7424, 7448, 7472, 7495, 7517, 7537, 7558,
    7577, 7596, 7614, 7632, 7650, 7667, 7683, 7699,
    7715, 7731, 7746, 7761, 7775, 7790, 7804, 7818,
    7832, 7845, 7858, 7871, 7884, 7897, 7910, 7922,
    7934, 7946, 7958, 7970, 7982, 7993, 8004, 8016,
    8027, 8038, 8049, 8060, 8070, 8081, 8091, 8102,
    8112, 8122, 8132, 8143, 8152, 8162, 8172, 8182,
  },
};

namespace {

// Clamps a wide intermediate to the int16 range instead of letting the narrowing cast wrap.
int16_t SatW16(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// v shifted left by n (right by -n when n is negative), as repeated one-bit
// shifts of a 32-bit word.
int32_t ShiftW32(int32_t v, int n) {
  if (n >= 0) {
    return n >= 32 ? 0
                   : static_cast<int32_t>(static_cast<uint32_t>(v) << n);
  }
  // A right shift of 32 or more keeps only the sign fill. For example, ShiftW32(-5, -40) is -1,
  // ShiftW32(5, -40) is 0 and ShiftW32(5, 40) is 0.
  return -n >= 32 ? (v < 0 ? -1 : 0) : v >> -n;
}

// Moves a buffer of `len` samples left by `shift` and appends `shift` new
// samples (taken every `stride`-th from `in`).
void ShiftAndAppend(int16_t* buffer, int len, int shift, const int16_t* in,
                    int stride) {
  // memmove is needed because source and destination overlap. With len 256 and shift 160, the 96
  // newest old samples move to the front and 160 new ones fill the rest.
  std::memmove(buffer, buffer + shift,
               sizeof(int16_t) * static_cast<size_t>(len - shift));
  // The stride selects one band out of interleaved input. The caller passes in + band with stride
  // equal to the band count.
  for (int i = 0; i < shift; ++i) buffer[len - shift + i] = in[i * stride];
}

// Upper bands: one buffer at 32000, two interleaved at 48000.
int HighBandCount(const QNRx_State& s) {
  return s.sample_rate == 48000 ? 2 : 1;
}

// Band 1 is reached only when HighBandCount returns 2, that is at 48000.
int16_t* HighBandBuffer(QNRx_State* s, int band) {
  return band == 0 ? s->high_band_buffer : s->high_band_buffer2;
}

// The start-up statistics that feed the parametric noise model.
void UpdateStartupStatistics(QNRx_State* state, const uint16_t* magn,
                             int rs_init, int rs_magn, int net_norm) {
  // rs_init and rs_magn put the running sums and this frame on one scale. Only one of them is
  // non-zero: either the stored sums shift down to the new min_norm, or this frame's magnitudes
  // shift down to it.
  QNRx_State& s = *state;
  for (int i = 0; i < s.magn_len; ++i) {
    s.init_magn_est[i] = (s.init_magn_est[i] >> rs_init) + (magn[i] >> rs_magn);
  }

  int32_t sum_log_magn = 0;        // Q8
  int32_t sum_log_i_log_magn = 0;  // Q17
  // This collects sums for a straight-line fit of log2 magnitude against log2 bin index, from
  // kQNRxStartBand through ana_len2 inclusive.
  for (int i = kQNRxStartBand; i <= s.ana_len2; ++i) {
    const int32_t log2 = QNRx_Log2Q8(magn[i]);
    sum_log_magn += log2;
    sum_log_i_log_magn += (QNRx_kLog2Index[i] * log2) >> 3;
  }

  // white_noise_level accumulates the frame's total magnitude times overdrive, aligned the same
  // way as init_magn_est.
  s.white_noise_level =
      (s.white_noise_level >> rs_init) +
      (((s.sum_magn * s.overdrive) >> (s.stages + 8)) >> rs_magn);

  int16_t determinant;
  int32_t sum_log_i;
  int32_t sum_log_i_square;
  // The determinant and the index sums depend only on the bin range. At 8000 the determinant is
  // computed from magn_len, while the other rates use fixed values.
  if (s.sample_rate == 8000) {
    determinant = static_cast<int16_t>(
        169008 - (((s.magn_len - kQNRxStartBand) * 11054) >> 2));
    sum_log_i = 9325;
    sum_log_i_square = 5875;
  } else {
    determinant = 18469;
    sum_log_i = 22770;
    sum_log_i_square = 16929;
  }

  // zeros is used as one common right shift. It is applied to the doubled sum_log_magn, to the
  // determinant and to one factor of b * c, so numerator and denominator stay on the same scale.
  int zeros = 16 - QSpl_NormW32(sum_log_magn);
  if (zeros < 0) zeros = 0;
  const uint16_t log_magn_u16 = static_cast<uint16_t>(
      static_cast<int32_t>(static_cast<uint32_t>(sum_log_magn) << 1) >> zeros);

  // Pink-noise numerator, Q11.
  int32_t a = sum_log_i_square * log_magn_u16;
  uint32_t b = static_cast<uint32_t>(sum_log_i_log_magn >> 12);
  uint32_t c = static_cast<uint32_t>(2 * sum_log_i);
  // Shifting one factor divides the product b * c by 2^zeros. It shifts c when sum_log_i is larger
  // than b, so the smaller factor keeps its low bits.
  if (static_cast<uint32_t>(sum_log_i) > b) {
    c >>= zeros;
  } else {
    b >>= zeros;
  }
  // Unsigned arithmetic makes any overflow wrap in a defined way instead of being signed overflow.
  a = static_cast<int32_t>(static_cast<uint32_t>(a) - b * c);
  const int16_t det_shifted = static_cast<int16_t>(determinant >> zeros);
  // net_norm * 2048 adds the frame's normalisation back as a log2 in Q11, so the per-frame term
  // refers to the unnormalised signal.
  a = static_cast<int32_t>(
      static_cast<uint32_t>(QSpl_DivW32W16(a, det_shifted)) +
      static_cast<uint32_t>(net_norm * 2048));
  // Only positive contributions are accumulated; a frame with a non-positive value adds nothing to
  // the numerator.
  if (a > 0) {
    s.pink_noise_numerator = static_cast<int32_t>(
        static_cast<uint32_t>(s.pink_noise_numerator) + static_cast<uint32_t>(a));
  }

  // Pink-noise exponent, Q14.
  const int32_t e = static_cast<int32_t>(
      static_cast<uint32_t>(sum_log_i * log_magn_u16) -
      static_cast<uint32_t>(s.magn_len - kQNRxStartBand) *
          static_cast<uint32_t>(sum_log_i_log_magn >> (3 + zeros)));
  // The exponent grows by at most 16384 (1.0 in Q14) per frame and never shrinks.
  if (e > 0) {
    int32_t step = QSpl_DivW32W16(e, det_shifted);
    if (step > 16384) step = 16384;
    if (step < 0) step = 0;
    s.pink_noise_exp += step;
  }
}

}  // namespace

void QNRx_DataAnalysis(QNRx_State* state, const int16_t* in, uint16_t* magn) {
  QNRx_State& s = *state;
  const int ana_len = s.ana_len;
  // The buffer always holds the last ana_len samples, of which block_len are new.
  ShiftAndAppend(s.analysis_buffer, ana_len, s.block_len, in, 1);

  int16_t x[kQNRxMaxAnaLen];
  for (int i = 0; i < ana_len; ++i) {
    // Adding 8192 before the 14-bit shift rounds to nearest. For example, window 8192 (0.5) times
    // sample 1000 gives (8192000 + 8192) >> 14 = 500.
    x[i] = static_cast<int16_t>((s.window[i] * s.analysis_buffer[i] + 8192) >>
                                14);
  }
  int scale = 0;
  // energy_in and its scale are kept so that synthesis can compare output and input energy for the
  // frame gain.
  s.energy_in = QSpl_Energy(x, static_cast<size_t>(ana_len), &scale);
  s.scale_energy_in = scale;

  // zero_input is cleared on every call; it is set only for an all-zero windowed frame.
  s.zero_input = 0;
  const int16_t max_abs = QSpl_MaxAbsValueW16(x, static_cast<size_t>(ana_len));
  s.norm_data = QSpl_NormW16(max_abs);
  // magn is left unfilled here. QNRx_ProcessCore skips every estimate for such a frame and only
  // drains the synthesis buffer.
  if (max_abs == 0) {
    s.zero_input = 1;
    return;
  }

  // net_norm is how many bits the FFT output lies below the unnormalised scale.
  const int net_norm = s.stages - s.norm_data;
  // Example: with min_norm 5 and norm_data 3, rs_magn is -2, so rs_init becomes 2, min_norm
  // becomes 3 and rs_magn becomes 0. With norm_data 7, rs_magn is 2 and rs_init is 0.
  int rs_magn = s.norm_data - s.min_norm;
  const int rs_init = rs_magn < 0 ? -rs_magn : 0;
  s.min_norm -= rs_init;
  if (rs_magn < 0) rs_magn = 0;

  // The frame normalised to full scale; |x| < 2^(15 - norm_data) keeps the
  // product within 16 bits.
  int16_t spectrum[2 * kQNRxMaxAnaLen];
  for (int i = 0; i < ana_len; ++i) {
    // Imaginary parts are zero because the input frame is real.
    spectrum[2 * i] = static_cast<int16_t>(x[i] * (1 << s.norm_data));
    spectrum[2 * i + 1] = 0;
  }
  // The reordering must precede the in-place transform, which takes its input in bit-reversed
  // order.
  QSpl_ComplexBitReverse(spectrum, s.stages);
  QSpl_ComplexFFT(spectrum, s.stages, 1);

  const int half = s.ana_len2;
  // The DC and Nyquist bins of a real frame are purely real, so their imaginary parts are stored
  // as zero.
  s.real[0] = spectrum[0];
  s.imag[0] = 0;
  s.real[half] = spectrum[2 * half];
  s.imag[half] = 0;
  const int32_t r0 = s.real[0];
  const int32_t rh = s.real[half];
  s.magn_energy = static_cast<uint32_t>(r0 * r0) + static_cast<uint32_t>(rh * rh);
  magn[0] = static_cast<uint16_t>(r0 < 0 ? -r0 : r0);
  magn[half] = static_cast<uint16_t>(rh < 0 ? -rh : rh);
  s.sum_magn = static_cast<uint32_t>(magn[0]) + magn[half];
  for (int i = 1; i < half; ++i) {
    s.real[i] = spectrum[2 * i];
    // The stored imag is the negated FFT output. Synthesis negates it again when it rebuilds the
    // lower half.
    s.imag[i] = static_cast<int16_t>(-spectrum[2 * i + 1]);
    const uint32_t e = static_cast<uint32_t>(s.real[i] * s.real[i]) +
                       static_cast<uint32_t>(s.imag[i] * s.imag[i]);
    s.magn_energy += e;
    // The magnitude is the integer square root of re^2 + im^2; magn_energy and sum_magn accumulate
    // the squares and the magnitudes.
    magn[i] = static_cast<uint16_t>(QSpl_Sqrt(static_cast<int32_t>(e)));
    s.sum_magn += magn[i];
  }

  // block_index is raised by the caller only after this call, so the statistics cover the first
  // kQNRxStartupShort non-silent blocks.
  if (s.block_index < kQNRxStartupShort) {
    UpdateStartupStatistics(&s, magn, rs_init, rs_magn, net_norm);
  }
}

void QNRx_DataSynthesis(QNRx_State* state, int16_t* out, int16_t* unused) {
  (void)unused;
  QNRx_State& s = *state;
  const int ana_len = s.ana_len;
  const int block_len = s.block_len;

  // A silent frame adds nothing to the overlap. The tail left by earlier frames still drains out
  // block_len samples at a time.
  if (s.zero_input) {
    std::memcpy(out, s.synthesis_buffer,
                sizeof(int16_t) * static_cast<size_t>(block_len));
    std::memmove(s.synthesis_buffer, s.synthesis_buffer + block_len,
                 sizeof(int16_t) * static_cast<size_t>(ana_len - block_len));
    std::memset(s.synthesis_buffer + ana_len - block_len, 0,
                sizeof(int16_t) * static_cast<size_t>(block_len));
    return;
  }

  // suppression_gain is Q14, hence the 14-bit shift.
  for (int i = 0; i < s.magn_len; ++i) {
    s.real[i] = static_cast<int16_t>((s.real[i] * s.suppression_gain[i]) >> 14);
    s.imag[i] = static_cast<int16_t>((s.imag[i] * s.suppression_gain[i]) >> 14);
  }
  // The dereverberation gains are Q15, and they multiply on top of the suppression gains.
  if (s.dereverb_enabled == 1) {
    const int16_t* g = s.dereverb.gain;
    for (int i = 0; i < s.magn_len; ++i) {
      s.real[i] = static_cast<int16_t>((s.real[i] * g[i]) >> 15);
      s.imag[i] = static_cast<int16_t>((s.imag[i] * g[i]) >> 15);
    }
  }

  // Rebuild the conjugate-symmetric spectrum of the real frame.
  const int half = s.ana_len2;
  int16_t spectrum[2 * kQNRxMaxAnaLen];
  spectrum[0] = s.real[0];
  spectrum[1] = static_cast<int16_t>(-s.imag[0]);
  for (int i = 1; i < half; ++i) {
    spectrum[2 * i] = s.real[i];
    spectrum[2 * i + 1] = static_cast<int16_t>(-s.imag[i]);
    // Bin ana_len - i carries the conjugate of bin i, so the inverse transform gives a real frame.
    spectrum[2 * (ana_len - i)] = s.real[i];
    spectrum[2 * (ana_len - i) + 1] = s.imag[i];
  }
  spectrum[2 * half] = s.real[half];
  spectrum[2 * half + 1] = static_cast<int16_t>(-s.imag[half]);
  QSpl_ComplexBitReverse(spectrum, s.stages);
  // The IFFT reports its own scaling in out_scale. The loop below removes the analysis
  // normalisation relative to it.
  const int out_scale = QSpl_ComplexIFFT(spectrum, s.stages, 1);

  for (int i = 0; i < ana_len; ++i) {
    const int32_t r = spectrum[2 * i];
    // For example, with norm_data 4 and out_scale 1 the samples shift right by 3. When out_scale
    // exceeds norm_data they shift left with saturation.
    if (out_scale < s.norm_data) {
      s.real[i] = static_cast<int16_t>(r >> (s.norm_data - out_scale));
    } else {
      s.real[i] = SatW16(static_cast<int64_t>(r) * (int64_t{1} << (out_scale - s.norm_data)));
    }
  }

  // Frame gain from the ratio of output to input energy (Q13).
  int32_t gain = 8192;
  // Mapping runs only with gain_map 1, after the long start-up and with non-zero input energy,
  // which also keeps the division below from dividing by zero.
  if (s.gain_map == 1 && s.block_index > kQNRxStartupLong && s.energy_in > 0) {
    int scale_out = 0;
    int32_t energy_out =
        QSpl_Energy(s.real, static_cast<size_t>(ana_len), &scale_out);
    // Either energy_out is shifted up, when it is unscaled and its high bits are clear, or
    // energy_in is shifted down. Either way the ratio comes out in Q8, and energy_in in the state
    // is changed.
    if (scale_out == 0 && !(energy_out & 0x7f800000)) {
      energy_out = ShiftW32(energy_out, 8 - s.scale_energy_in);
    } else {
      s.energy_in = ShiftW32(s.energy_in, -(8 + scale_out - s.scale_energy_in));
    }
    // Adding half the divisor rounds the quotient. For example, energy_out 1000 and energy_in 500
    // give (1000 + 250) / 500 = 2.
    const int16_t ratio = static_cast<int16_t>(
        (static_cast<int64_t>(energy_out) + s.energy_in / 2) / s.energy_in);
    int32_t speech_factor = 8192;
    // Outside 65..256 the speech factor stays at unity (8192, Q13).
    if (ratio >= 65 && ratio <= 256) {
      speech_factor = QNRx_kGainFactorSpeech[ratio - 65];
    }
    int32_t noise_factor = 8192;
    // The unsigned cast turns a negative ratio into a large value, so only ratios 0..63 reach the
    // table.
    if (static_cast<uint16_t>(ratio) < 64) {
      noise_factor = s.noise_factor_table[static_cast<uint16_t>(ratio)];
    }
    // This blends the two factors by prior_non_speech_prob (Q14). For example, with probability
    // 8192, speech factor 10000 and noise factor 7577, the gain is 5000 + 3788 = 8788.
    gain = (((16384 - s.prior_non_speech_prob) * speech_factor) >> 14) +
           ((noise_factor * s.prior_non_speech_prob) >> 14);
  }

  for (int i = 0; i < ana_len; ++i) {
    // The synthesis window is applied with the same rounding as in the analysis.
    const int32_t v =
        static_cast<int16_t>((s.window[i] * s.real[i] + 8192) >> 14);
    const int32_t w = gain * v;
    // (w + 4096) >> 13 in two parts that cannot overflow 32 bits, which
    // unlike the 64-bit sum vectorises.
    const int32_t rounded = (w >> 13) + (((w & 8191) + 4096) >> 13);
    // The windowed frame is added, with saturation, onto the overlap left by earlier frames.
    s.synthesis_buffer[i] = QSpl_AddSatW16(s.synthesis_buffer[i], SatW16(rounded));
  }

  // The first block_len samples are finished and go out. The rest move to the front, and the freed
  // tail is zeroed for the next frame's overlap.
  std::memcpy(out, s.synthesis_buffer,
              sizeof(int16_t) * static_cast<size_t>(block_len));
  std::memmove(s.synthesis_buffer, s.synthesis_buffer + block_len,
               sizeof(int16_t) * static_cast<size_t>(ana_len - block_len));
  std::memset(s.synthesis_buffer + ana_len - block_len, 0,
              sizeof(int16_t) * static_cast<size_t>(block_len));
}

void QNRx_ProcessHighBands(QNRx_State* state, const int16_t* in_high,
                           int16_t* out_high, const uint16_t* p) {
  QNRx_State& s = *state;
  const int bands = HighBandCount(s);
  for (int b = 0; b < bands; ++b) {
    // in_high + b with stride bands picks band b out of the interleaved input at 48000.
    ShiftAndAppend(HighBandBuffer(&s, b), s.ana_len, s.block_len, in_high + b,
                   bands);
  }

  // Average speech probability and gain over the top quarter of the bins.
  uint16_t prob_sum = 0;
  int32_t gain_sum = 0;
  // Sums the top quarter of the bins. With ana_len2 = 128 these are bins 96..127.
  for (int i = s.ana_len2 - s.ana_len2 / 4; i < s.ana_len2; ++i) {
    prob_sum = static_cast<uint16_t>(prob_sum + p[i]);
    gain_sum += s.suppression_gain[i];
  }
  // With stages 8 and 32 summed bins, the shift by 1 turns the sum of Q8 non-speech probabilities
  // into their mean in Q12. 4096 minus that mean is the speech probability.
  const int16_t avg_prob =
      static_cast<int16_t>(4096 - (prob_sum >> (s.stages - 7)));
  // In the same case, the shift by 5 gives the mean Q14 gain of those bins.
  const int16_t avg_gain = static_cast<int16_t>(gain_sum >> (s.stages - 3));
  const int32_t mod = avg_prob < 3607 ? avg_prob : 3607;
  // Example: avg_prob 1000 and avg_gain 8000 give 2000 + 4000 = 6000. avg_prob 4000 and avg_gain
  // 16000 give 12000 + 3607 = 15607.
  int32_t gain = avg_prob < 2048 ? mod * 2 + (avg_gain >> 1)
                                 : ((3 * avg_gain) >> 2) + mod;
  // The gain is kept between gain_floor and unity (16384, Q14).
  if (gain > 16384) gain = 16384;
  if (gain < s.gain_floor) gain = s.gain_floor;

  for (int b = 0; b < bands; ++b) {
    const int16_t* buffer = HighBandBuffer(&s, b);
    for (int i = 0; i < s.block_len; ++i) {
      // The oldest block_len samples are read out, so the upper bands leave ana_len - block_len
      // samples after they arrived.
      out_high[i * bands + b] = static_cast<int16_t>((gain * buffer[i]) >> 14);
    }
  }
}

// This is used for silent frames, so that the upper bands keep the same delay as in
// QNRx_ProcessHighBands.
void QNRx_PassHighBands(QNRx_State* state, const int16_t* in_high,
                        int16_t* out_high) {
  QNRx_State& s = *state;
  const int bands = HighBandCount(s);
  for (int b = 0; b < bands; ++b) {
    int16_t* buffer = HighBandBuffer(&s, b);
    ShiftAndAppend(buffer, s.ana_len, s.block_len, in_high + b, bands);
    for (int i = 0; i < s.block_len; ++i) out_high[i * bands + b] = buffer[i];
  }
}
