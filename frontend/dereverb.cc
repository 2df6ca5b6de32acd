/*
 * Tracks, per frequency bin, the power of each frame of magnitudes and a late-reverberation
 * estimate taken from the decayed power of frames further back, then turns their ratio into a gain
 * that is floored, smoothed over time against the previous frame's gain and then across frequency
 * by win_smooth_x. Init_QDereverb_x_Params must run before De_Late_reverb_x, which takes one frame
 * per call; Reset only restarts the frame sequence and Delete releases the arrays. spx_exp and
 * spx_exp2 give the fixed-point decay factors.
 */
#include "frontend/dereverb.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "frontend/qspl-lib.h"

namespace {

// The nine taps sum to 32767, so interior bins keep their level without renormalising; only the
// edge bins are rescaled.
const int16_t kSmoothingWindow[9] = {626,  2264, 4289, 5928, 6553,
                                     5928, 4289, 2264, 626};

// Powers live in 32-bit words; products that leave the range wrap as the
// 32-bit arithmetic does.
int32_t WrapMul(int32_t a, int32_t b) {
  // Multiplying as unsigned gives the wrapped product without the undefined behaviour of signed
  // overflow.
  return static_cast<int32_t>(static_cast<uint32_t>(a) *
                              static_cast<uint32_t>(b));
}

// v shifted left by n (right by -n when n is negative), as repeated one-bit
// shifts of a 32-bit word.
int32_t ShiftW32(int32_t v, int n) {
  // Shifts of 32 or more are undefined in C++, so they are settled here: 0 to the left, the sign
  // (0 or -1) to the right.
  if (n >= 0) {
    return n >= 32 ? 0
                   : static_cast<int32_t>(static_cast<uint32_t>(v) << n);
  }
  return -n >= 32 ? (v < 0 ? -1 : 0) : v >> -n;
}

// floor(w * v / 32768); the product of two 16-bit values fits 32 bits.
int32_t MulQ15(int16_t w, int16_t v) { return (w * v) >> 15; }

// Interior bins smoothed per block: the sums are exact in 32 bits, so the
// taps can go in the outer loop and the loop over bins vectorises.
constexpr int kSmoothBlock = 64;

template <typename T>
bool Allocate(T** array, int count) {
  *array = static_cast<T*>(std::calloc(count > 0 ? count : 1, sizeof(T)));
  return *array != nullptr;
}

}  // namespace

int32_t spx_exp2(int16_t x) {
  // i is the floor of x in whole units and f its fraction in Q14; the three steps evaluate a
  // polynomial in f that is 16384 at f = 0, and the shift by i + 2 takes that Q14 value to Q16.
  // For x = 0, p runs 3726, 11356, 16384 and 16384 << 2 = 65536; for x = 2048 (i = 1) it is 16384
  // << 3 = 131072.
  const int i = x >> 11;
  if (i == 15) return 2147483647;
  if (i == -16) return 0;
  const int32_t f = static_cast<int16_t>((x - i * 2048) * 8);
  int32_t p = static_cast<int16_t>(((f * 1301) >> 14) + 3726);
  p = static_cast<int16_t>(((p * f) >> 14) + 11356);
  p = static_cast<int16_t>(((f * p) >> 14) + 16384);
  if (-i > 2) return p >> (-i - 2);
  return static_cast<int32_t>(static_cast<uint32_t>(p) << (i + 2));
}

int32_t spx_exp(int16_t x) {
  // Beyond ±21290 the result saturates; inside, x is scaled and rounded (8192 is half of 2^14)
  // into the Q11 argument of spx_exp2, so x = 0 gives 65536.
  if (x > 21290) return 2147483647;
  if (x < -21290) return 0;
  return spx_exp2(static_cast<int16_t>((x * 23637 + 8192) >> 14));
}

int Init_QDereverb_x_Params(QDereverb_x_Params* params, int bins,
                            int sample_rate) {
  QDereverb_x_Params& p = *params;
  // Every pointer is cleared first so that a failed set-up can be released.
  p.window = nullptr;
  p.power = p.decayed_prev = p.fill_prev = p.oldest = nullptr;
  p.late = p.prev_power = p.cur_power = p.history = nullptr;
  p.raw_gain = p.gain = p.prev_gain = p.q_history = nullptr;

  p.phase = 2;
  p.frame_count = 0;
  p.bins = bins;
  // Above 16000 the suppressor analyses a 16 kHz low band in 160-sample
  // frames, so those rates share the 16000 constants.
  p.frame_len = sample_rate == 8000 ? 80 : 160;
  p.decay_param = sample_rate == 8000 ? 19 : 9;
  p.history_len = 5;
  // The argument is -(2 * decay_param * frame_len) / 16 in Q11: -190 at 8000 (2 * 19 * 80 = 3040)
  // and -180 at the other rates (2 * 9 * 160 = 2880).
  p.decay = spx_exp(
      static_cast<int16_t>(-((2 * p.decay_param * p.frame_len) >> 4)));
  p.decay_scale = 1;
  p.time_smoothing = 16384;
  p.gain_floor = 3277;
  p.half_window = 4;

  const int slots = p.history_len - 1;
  const int taps = 2 * p.half_window + 1;
  // Stops at the first failure; the later pointers are still null from the clearing above, so
  // Delete_QDereverb_x_Params can release the record either way.
  if (!Allocate(&p.power, bins) || !Allocate(&p.decayed_prev, bins) ||
      !Allocate(&p.fill_prev, bins) || !Allocate(&p.oldest, bins) ||
      !Allocate(&p.late, bins) || !Allocate(&p.prev_power, bins) ||
      !Allocate(&p.cur_power, bins) || !Allocate(&p.history, slots * bins) ||
      !Allocate(&p.raw_gain, bins) || !Allocate(&p.gain, bins) ||
      !Allocate(&p.prev_gain, bins) || !Allocate(&p.q_history, slots) ||
      !Allocate(&p.window, taps)) {
    return 0;
  }
  // Gains start at unity so the first time smoothing pulls from full gain rather than from zero.
  for (int i = 0; i < bins; ++i) p.prev_gain[i] = 32767;
  p.history_write = 0;
  p.prev_q = 0;
  std::memcpy(p.window, kSmoothingWindow, sizeof(kSmoothingWindow));
  return 1;
}

void Reset_QDereverb_x_Params(QDereverb_x_Params* params) {
  // The next frame reseeds all six power estimates from its own power; prev_gain, the history
  // slots and history_write keep their values.
  params->phase = 2;
  params->frame_count = 0;
}

void Delete_QDereverb_x_Params(QDereverb_x_Params* params) {
  QDereverb_x_Params& p = *params;
  int32_t** words[] = {&p.power, &p.decayed_prev, &p.fill_prev, &p.oldest,
                       &p.late,  &p.prev_power,   &p.cur_power, &p.history};
  for (int32_t** a : words) {
    std::free(*a);
    *a = nullptr;
  }
  int16_t** halves[] = {&p.raw_gain, &p.gain, &p.prev_gain, &p.q_history,
                        &p.window};
  for (int16_t** a : halves) {
    std::free(*a);
    *a = nullptr;
  }
}

void win_smooth_x(const int16_t* in, int16_t* out, const int16_t* window,
                  int bins, int window_len) {
  const int h = window_len / 2;
  // Interior bins h to bins - h - 1 see the whole window; the edge loop reads up to 2h bins inward
  // from each end, so at least 2h bins are expected.
  for (int start = h; start < bins - h; start += kSmoothBlock) {
    const int count = std::min(kSmoothBlock, bins - h - start);
    int32_t sum[kSmoothBlock] = {};
    for (int j = 0; j < window_len; ++j) {
      const int16_t* x = in + start - h + j;
      for (int i = 0; i < count; ++i) sum[i] += MulQ15(window[j], x[i]);
    }
    for (int i = 0; i < count; ++i) out[start + i] = static_cast<int16_t>(sum[i]);
  }
  // Edge bins: only the taps that fall inside the spectrum, renormalised.
  for (int i = 0; i < h; ++i) {
    // For bin i only taps h - i to window_len - 1 land inside the spectrum, and the top edge uses
    // the same taps mirrored. With kSmoothingWindow, bin 0 keeps taps summing to 19660, so its sum
    // is scaled by 32768 / 19660, about 1.67.
    int32_t tap_sum = 0;
    int32_t low = 0;
    int32_t high = 0;
    for (int j = h - i; j < window_len; ++j) {
      tap_sum += window[j];
      low += MulQ15(window[j], in[i + j - h]);
      high += MulQ15(window[j], in[bins - 1 - i - (j - h)]);
    }
    out[i] = static_cast<int16_t>(
        static_cast<int32_t>(static_cast<int64_t>(low) * 32768 / tap_sum));
    out[bins - 1 - i] = static_cast<int16_t>(
        static_cast<int32_t>(static_cast<int64_t>(high) * 32768 / tap_sum));
  }
}

void De_Late_reverb_x(const int16_t* magn, QDereverb_x_Params* params,
                      int q) {
  QDereverb_x_Params& p = *params;
  const int bins = p.bins;
  for (int i = 0; i < bins; ++i) {
    p.power[i] = static_cast<int32_t>(magn[i]) * magn[i];
  }

  // The first frame has no past: every estimate starts at its own power, so the late estimate
  // equals the power and the gain below falls to the floor.
  if (p.phase == 2) {
    p.phase = 1;
    p.frame_count = 1;
    const size_t bytes = sizeof(int32_t) * static_cast<size_t>(bins);
    std::memcpy(p.decayed_prev, p.power, bytes);
    std::memcpy(p.late, p.power, bytes);
    std::memcpy(p.cur_power, p.power, bytes);
    std::memcpy(p.prev_power, p.power, bytes);
    std::memcpy(p.fill_prev, p.power, bytes);
    std::memcpy(p.oldest, p.power, bytes);
  } else {
    p.frame_count += 1;
    // d is the change of magnitude Q since the last frame; powers carry twice the Q, so the
    // decayed previous power is shifted by 2 * d into the current one. decay_factor keeps 6 of the
    // 16 fractional bits and the >> 6 drops them.
    const int d = q - p.prev_q;
    const int32_t decay_factor = (p.decay * p.decay_scale) >> 10;
    for (int i = 0; i < bins; ++i) {
      p.cur_power[i] = p.power[i];
      // prev_power is read here before it is replaced by this frame's power.
      p.decayed_prev[i] =
          ShiftW32(WrapMul(decay_factor, p.prev_power[i]) >> 6, 2 * d);
      p.prev_power[i] = p.cur_power[i];
    }

    const int slots = p.history_len - 1;
    const int32_t d4 = spx_exp(static_cast<int16_t>(
        -((p.frame_len * 2 * p.decay_param * slots) >> 4)));
    const int32_t d4_factor = d4 >> 10;
    const size_t slot_bytes = sizeof(int32_t) * static_cast<size_t>(bins);
    if (p.frame_count <= p.history_len) {
      // The history is still filling: the late estimate comes from the
      // frame two back.
      for (int i = 0; i < bins; ++i) {
        p.late[i] = ShiftW32(WrapMul(d4_factor, p.fill_prev[i]) >> 6, 2 * d);
        p.fill_prev[i] = p.decayed_prev[i];
      }
      std::memcpy(p.history + p.history_write * bins, p.decayed_prev,
                  slot_bytes);
      p.history_write = p.frame_count - 2;
      p.q_history[p.frame_count - 2] = static_cast<int16_t>(q);
    } else {
      // Once full, the oldest slot gives the late estimate, the slots move down by one with
      // decayed_prev appended, and the estimate is rescaled from the oldest slot's Q q0 to the
      // current one.
      std::memcpy(p.oldest, p.history, slot_bytes);
      for (int i = 0; i < bins; ++i) {
        p.late[i] = WrapMul(d4_factor, p.oldest[i]) >> 6;
      }
      std::memmove(p.history, p.history + bins,
                   slot_bytes * static_cast<size_t>(slots - 1));
      std::memcpy(p.history + (slots - 1) * bins, p.decayed_prev, slot_bytes);
      p.history_write = slots - 1;
      const int q0 = p.q_history[0];
      for (int s = 0; s + 1 < slots; ++s) p.q_history[s] = p.q_history[s + 1];
      p.q_history[slots - 1] = static_cast<int16_t>(q);
      for (int i = 0; i < bins; ++i) {
        p.late[i] = ShiftW32(p.late[i], 2 * (q - q0));
      }
    }
  }

  for (int i = 0; i < bins; ++i) {
    const int32_t c = p.late[i];
    const int32_t power = p.cur_power[i];
    int16_t r = p.gain_floor;
    // Only a late estimate below the power gives more than the floor: c / power in Q8 is taken to
    // Q14 so its square root is Q7, and times 256 Q15. For c = power / 4 the ratio is 63 (the + 1
    // keeps it under 64), 63 << 6 = 4032, its root 63, and r = 32767 - 16128 = 16639.
    if (c >= 0 && c < power) {
      const int32_t ratio = ShiftW32(c, 8) / (power + 1);
      const int32_t s = QSpl_Sqrt(ShiftW32(ratio, 6));
      r = static_cast<int16_t>(32767 - s * 256);
    }
    int32_t g = r > p.gain_floor ? r : p.gain_floor;
    // With prev_gain 32767 and g at the floor 3277 the smoothed gain is 18021.
    g = (p.time_smoothing * p.prev_gain[i] + (32767 - p.time_smoothing) * g) >>
        15;
    p.gain[i] = p.raw_gain[i] = static_cast<int16_t>(g);
  }
  p.prev_q = static_cast<int16_t>(q);
  // raw_gain keeps the time-smoothed values; gain is overwritten with their frequency-smoothed
  // form, which the next frame's time smoothing starts from.
  win_smooth_x(p.raw_gain, p.gain, p.window, bins, 2 * p.half_window + 1);
  std::memcpy(p.prev_gain, p.gain, sizeof(int16_t) * static_cast<size_t>(bins));
}
