#include "frontend/qspl-lib.h"

#include <array>
#include <cstring>
#include <limits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

constexpr int16_t QSpl_kSinTable1024[1024] = {
    0, 201, 402, 603, 804, 1005, 1206, 1406,
    1607, 1808, 2009, 2209, 2410, 2610, 2811, 3011,
    3211, 3411, 3611, 3811, 4011, 4210, 4409, 4608,
    4807, 5006, 5205, 5403, 5601, 5799, 5997, 6195,
    6392, 6589, 6786, 6982, 7179, 7375, 7571, 7766,
    7961, 8156, 8351, 8545, 8739, 8932, 9126, 9319,
    9511, 9703, 9895, 10087, 10278, 10469, 10659, 10849,
    11038, 11227, 11416, 11604, 11792, 11980, 12166, 12353,
    12539, 12724, 12909, 13094, 13278, 13462, 13645, 13827,
    14009, 14191, 14372, 14552, 14732, 14911, 15090, 15268,
    15446, 15623, 15799, 15975, 16150, 16325, 16499, 16672,
    16845, 17017, 17189, 17360, 17530, 17699, 17868, 18036,
    18204, 18371, 18537, 18702, 18867, 19031, 19194, 19357,
    19519, 19680, 19840, 20000, 20159, 20317, 20474, 20631,
    20787, 20942, 21096, 21249, 21402, 21554, 21705, 21855,
    22004, 22153, 22301, 22448, 22594, 22739, 22883, 23027,
    23169, 23311, 23452, 23592, 23731, 23869, 24006, 24143,
    24278, 24413, 24546, 24679, 24811, 24942, 25072, 25201,
    25329, 25456, 25582, 25707, 25831, 25954, 26077, 26198,
    26318, 26437, 26556, 26673, 26789, 26905, 27019, 27132,
    27244, 27355, 27466, 27575, 27683, 27790, 27896, 28001,
    28105, 28208, 28309, 28410, 28510, 28608, 28706, 28802,
    28897, 28992, 29085, 29177, 29268, 29358, 29446, 29534,
    29621, 29706, 29790, 29873, 29955, 30036, 30116, 30195,
    30272, 30349, 30424, 30498, 30571, 30643, 30713, 30783,
    30851, 30918, 30984, 31049, 31113, 31175, 31236, 31297,
    31356, 31413, 31470, 31525, 31580, 31633, 31684, 31735,
    31785, 31833, 31880, 31926, 31970, 32014, 32056, 32097,
    32137, 32176, 32213, 32249, 32284, 32318, 32350, 32382,
    32412, 32441, 32468, 32495, 32520, 32544, 32567, 32588,
    32609, 32628, 32646, 32662, 32678, 32692, 32705, 32717,
    32727, 32736, 32744, 32751, 32757, 32761, 32764, 32766,
    32767, 32766, 32764, 32761, 32757, 32751, 32744, 32736,
    32727, 32717, 32705, 32692, 32678, 32662, 32646, 32628,
    32609, 32588, 32567, 32544, 32520, 32495, 32468, 32441,
    32412, 32382, 32350, 32318, 32284, 32249, 32213, 32176,
    32137, 32097, 32056, 32014, 31970, 31926, 31880, 31833,
    31785, 31735, 31684, 31633, 31580, 31525, 31470, 31413,
    31356, 31297, 31236, 31175, 31113, 31049, 30984, 30918,
    30851, 30783, 30713, 30643, 30571, 30498, 30424, 30349,
    30272, 30195, 30116, 30036, 29955, 29873, 29790, 29706,
    29621, 29534, 29446, 29358, 29268, 29177, 29085, 28992,
    28897, 28802, 28706, 28608, 28510, 28410, 28309, 28208,
    28105, 28001, 27896, 27790, 27683, 27575, 27466, 27355,
    27244, 27132, 27019, 26905, 26789, 26673, 26556, 26437,
    26318, 26198, 26077, 25954, 25831, 25707, 25582, 25456,
    25329, 25201, 25072, 24942, 24811, 24679, 24546, 24413,
    24278, 24143, 24006, 23869, 23731, 23592, 23452, 23311,
    23169, 23027, 22883, 22739, 22594, 22448, 22301, 22153,
    22004, 21855, 21705, 21554, 21402, 21249, 21096, 20942,
    20787, 20631, 20474, 20317, 20159, 20000, 19840, 19680,
    19519, 19357, 19194, 19031, 18867, 18702, 18537, 18371,
    18204, 18036, 17868, 17699, 17530, 17360, 17189, 17017,
    16845, 16672, 16499, 16325, 16150, 15975, 15799, 15623,
    15446, 15268, 15090, 14911, 14732, 14552, 14372, 14191,
    14009, 13827, 13645, 13462, 13278, 13094, 12909, 12724,
    12539, 12353, 12166, 11980, 11792, 11604, 11416, 11227,
    11038, 10849, 10659, 10469, 10278, 10087, 9895, 9703,
    9511, 9319, 9126, 8932, 8739, 8545, 8351, 8156,
    7961, 7766, 7571, 7375, 7179, 6982, 6786, 6589,
    6392, 6195, 5997, 5799, 5601, 5403, 5205, 5006,
    4807, 4608, 4409, 4210, 4011, 3811, 3611, 3411,
    3211, 3011, 2811, 2610, 2410, 2209, 2009, 1808,
    1607, 1406, 1206, 1005, 804, 603, 402, 201,
    0, -201, -402, -603, -804, -1005, -1206, -1406,
    -1607, -1808, -2009, -2209, -2410, -2610, -2811, -3011,
    -3211, -3411, -3611, -3811, -4011, -4210, -4409, -4608,
    -4807, -5006, -5205, -5403, -5601, -5799, -5997, -6195,
    -6392, -6589, -6786, -6982, -7179, -7375, -7571, -7766,
    -7961, -8156, -8351, -8545, -8739, -8932, -9126, -9319,
    -9511, -9703, -9895, -10087, -10278, -10469, -10659, -10849,
    -11038, -11227, -11416, -11604, -11792, -11980, -12166, -12353,
    -12539, -12724, -12909, -13094, -13278, -13462, -13645, -13827,
    -14009, -14191, -14372, -14552, -14732, -14911, -15090, -15268,
    -15446, -15623, -15799, -15975, -16150, -16325, -16499, -16672,
    -16845, -17017, -17189, -17360, -17530, -17699, -17868, -18036,
    -18204, -18371, -18537, -18702, -18867, -19031, -19194, -19357,
    -19519, -19680, -19840, -20000, -20159, -20317, -20474, -20631,
    -20787, -20942, -21096, -21249, -21402, -21554, -21705, -21855,
    -22004, -22153, -22301, -22448, -22594, -22739, -22883, -23027,
    -23169, -23311, -23452, -23592, -23731, -23869, -24006, -24143,
    -24278, -24413, -24546, -24679, -24811, -24942, -25072, -25201,
    -25329, -25456, -25582, -25707, -25831, -25954, -26077, -26198,
    -26318, -26437, -26556, -26673, -26789, -26905, -27019, -27132,
    -27244, -27355, -27466, -27575, -27683, -27790, -27896, -28001,
    -28105, -28208, -28309, -28410, -28510, -28608, -28706, -28802,
    -28897, -28992, -29085, -29177, -29268, -29358, -29446, -29534,
    -29621, -29706, -29790, -29873, -29955, -30036, -30116, -30195,
    -30272, -30349, -30424, -30498, -30571, -30643, -30713, -30783,
    -30851, -30918, -30984, -31049, -31113, -31175, -31236, -31297,
    -31356, -31413, -31470, -31525, -31580, -31633, -31684, -31735,
    -31785, -31833, -31880, -31926, -31970, -32014, -32056, -32097,
    -32137, -32176, -32213, -32249, -32284, -32318, -32350, -32382,
    -32412, -32441, -32468, -32495, -32520, -32544, -32567, -32588,
    -32609, -32628, -32646, -32662, -32678, -32692, -32705, -32717,
    -32727, -32736, -32744, -32751, -32757, -32761, -32764, -32766,
    -32767, -32766, -32764, -32761, -32757, -32751, -32744, -32736,
    -32727, -32717, -32705, -32692, -32678, -32662, -32646, -32628,
    -32609, -32588, -32567, -32544, -32520, -32495, -32468, -32441,
    -32412, -32382, -32350, -32318, -32284, -32249, -32213, -32176,
    -32137, -32097, -32056, -32014, -31970, -31926, -31880, -31833,
    -31785, -31735, -31684, -31633, -31580, -31525, -31470, -31413,
    -31356, -31297, -31236, -31175, -31113, -31049, -30984, -30918,
    -30851, -30783, -30713, -30643, -30571, -30498, -30424, -30349,
    -30272, -30195, -30116, -30036, -29955, -29873, -29790, -29706,
    -29621, -29534, -29446, -29358, -29268, -29177, -29085, -28992,
    -28897, -28802, -28706, -28608, -28510, -28410, -28309, -28208,
    -28105, -28001, -27896, -27790, -27683, -27575, -27466, -27355,
    -27244, -27132, -27019, -26905, -26789, -26673, -26556, -26437,
    -26318, -26198, -26077, -25954, -25831, -25707, -25582, -25456,
    -25329, -25201, -25072, -24942, -24811, -24679, -24546, -24413,
    -24278, -24143, -24006, -23869, -23731, -23592, -23452, -23311,
    -23169, -23027, -22883, -22739, -22594, -22448, -22301, -22153,
    -22004, -21855, -21705, -21554, -21402, -21249, -21096, -20942,
    -20787, -20631, -20474, -20317, -20159, -20000, -19840, -19680,
    -19519, -19357, -19194, -19031, -18867, -18702, -18537, -18371,
    -18204, -18036, -17868, -17699, -17530, -17360, -17189, -17017,
    -16845, -16672, -16499, -16325, -16150, -15975, -15799, -15623,
    -15446, -15268, -15090, -14911, -14732, -14552, -14372, -14191,
    -14009, -13827, -13645, -13462, -13278, -13094, -12909, -12724,
    -12539, -12353, -12166, -11980, -11792, -11604, -11416, -11227,
    -11038, -10849, -10659, -10469, -10278, -10087, -9895, -9703,
    -9511, -9319, -9126, -8932, -8739, -8545, -8351, -8156,
    -7961, -7766, -7571, -7375, -7179, -6982, -6786, -6589,
    -6392, -6195, -5997, -5799, -5601, -5403, -5205, -5006,
    -4807, -4608, -4409, -4210, -4011, -3811, -3611, -3411,
    -3211, -3011, -2811, -2610, -2410, -2209, -2009, -1808,
    -1607, -1406, -1206, -1005, -804, -603, -402, -201,
};

namespace {

int16_t SatW32ToW16(int64_t v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return static_cast<int16_t>(v);
}

// One first-order all-pass section step: floor(c * d / 2^16) in full width,
// so the state update is exact whatever the sign of d.
int32_t AllpassTerm(uint16_t c, int32_t d) {
  return static_cast<int32_t>((static_cast<int64_t>(c) * d) >> 16);
}

// Largest |x| in 32 bits (32768 for -32768); 0 for an empty vector. The
// scan keeps a maximum and a minimum in 16 bits, which vectorises eight
// values wide with the baseline instruction set, where 32-bit absolute
// values and maxima do not.
int32_t LargestMagnitude(const int16_t* vector, size_t length) {
  int16_t high = 0;
  int16_t low = 0;
  for (size_t i = 0; i < length; ++i) {
    high = vector[i] > high ? vector[i] : high;
    low = vector[i] < low ? vector[i] : low;
  }
  return high > -low ? high : -low;
}

// The high half of QSpl_SqrtLocal(x * 65536) for every normalised 16-bit
// top x (16384..32767) of a square root's argument: the only part of the
// polynomial's result that QSpl_Sqrt uses, looked up instead of evaluated.
constexpr std::array<uint16_t, 16384> kSqrtTops = [] {
  std::array<uint16_t, 16384> tops{};
  for (int32_t x = 16384; x < 32768; ++x) {
    tops[x - 16384] = static_cast<uint16_t>(QSpl_SqrtLocal(x * 65536) >> 16);
  }
  return tops;
}();

}  // namespace

int32_t QSpl_Sqrt(int32_t value) {
  if (value == 0) return 0;
  // The square root is taken of the magnitude; the most negative value has
  // none in 32 bits and stands for the largest positive one.
  int32_t a = value;
  if (a < 0) {
    a = a == std::numeric_limits<int32_t>::min()
            ? std::numeric_limits<int32_t>::max()
            : -a;
  }
  const int s = QSpl_NormW32(a);
  a = static_cast<int32_t>(static_cast<uint32_t>(a) << s);
  if (a < std::numeric_limits<int32_t>::max() - 32767) {
    a += 32768;
  } else {
    a = std::numeric_limits<int32_t>::max();
  }
  // Bit 30 is set, so the top half is 16384..32767.
  const int32_t root = kSqrtTops[(a >> 16) - 16384];
  // Even shift: one factor 1/sqrt(2) (46340 = 2 x 23170, Q15) remains. Both
  // forms are computed and one is masked in: the shift's parity is as good
  // as random from bin to bin, and a conditional select becomes a branch.
  const int32_t even =
      ((static_cast<int16_t>(root) * 46340 + 32768) & 0x7fff0000) >> 15;
  const int32_t odd_mask = -(s & 1);
  const int32_t r = (root & odd_mask) | (even & ~odd_mask);
  return (r & 0x0000ffff) >> (s / 2);
}

int16_t QSpl_GetScalingSquare(const int16_t* vector, size_t length,
                              size_t times) {
  const int32_t max_abs = LargestMagnitude(vector, length);
  if (max_abs == 0) return 0;
  const int16_t t = QSpl_NormW32(max_abs * max_abs);
  const int16_t bits = QSpl_GetSizeInBits(static_cast<uint32_t>(times));
  return t > bits ? 0 : static_cast<int16_t>(bits - t);
}

int32_t QSpl_Energy(const int16_t* vector, size_t length, int* scale) {
  const int s = QSpl_GetScalingSquare(vector, length, length);
  int64_t energy = 0;
  for (size_t i = 0; i < length; ++i) {
    const int32_t x = vector[i];
    energy += (x * x) >> s;
  }
  *scale = s;
  return static_cast<int32_t>(energy);
}

int16_t QSpl_MaxAbsValueW16(const int16_t* vector, size_t length) {
  const int32_t max_abs = LargestMagnitude(vector, length);
  return static_cast<int16_t>(max_abs > 32767 ? 32767 : max_abs);
}

int16_t QSpl_MaxValueW16(const int16_t* vector, size_t length) {
  int16_t max_value = std::numeric_limits<int16_t>::min();
  for (size_t i = 0; i < length; ++i) {
    if (vector[i] > max_value) max_value = vector[i];
  }
  return max_value;
}

namespace {

// The twiddles of the stage whose butterflies are l points apart:
// table[(m << k) + 256] and, negated for the forward transform,
// table[m << k]. Both indices stay in the first half of the table, where
// every sine is at least 0, so each value and its negation fit 16 bits.
void StageTwiddles(int l, int k, bool negate_sine, int16_t* wr, int16_t* wi) {
  for (int m = 0; m < l; ++m) {
    wr[m] = QSpl_kSinTable1024[(m << k) + 256];
    const int16_t sine = QSpl_kSinTable1024[m << k];
    wi[m] = negate_sine ? static_cast<int16_t>(-sine) : sine;
  }
}

// One stage of butterflies l points apart over n complex points. The
// butterflies of a stage touch disjoint points, so their order changes no
// result: short distances walk each twiddle's butterflies in turn, longer
// ones run each group over contiguous points, which vectorises.
template <class Butterfly>
void RunStage(int16_t* d, int n, int l, const int16_t* wr, const int16_t* wi,
              Butterfly butterfly) {
  const int istep = l << 1;
  if (l < 8) {
    for (int m = 0; m < l; ++m) {
      for (int i = m; i < n; i += istep) {
        butterfly(wr[m], wi[m], d + 2 * i, d + 2 * (i + l));
      }
    }
    return;
  }
  for (int i0 = 0; i0 < n; i0 += istep) {
    int16_t* a = d + 2 * i0;
    int16_t* b = a + 2 * l;
    for (int m = 0; m < l; ++m) butterfly(wr[m], wi[m], a + 2 * m, b + 2 * m);
  }
}

// Each 10-bit index (the largest transform's) with its bits reversed.
constexpr std::array<uint16_t, 1024> kReversed10 = [] {
  std::array<uint16_t, 1024> table{};
  for (int m = 0; m < 1024; ++m) {
    int r = 0;
    for (int bit = 0; bit < 10; ++bit) r |= ((m >> bit) & 1) << (9 - bit);
    table[m] = static_cast<uint16_t>(r);
  }
  return table;
}();

// The low `bits` bits of m (m < 2^bits) in reverse order, ten at a time
// from the table instead of the bit loop of a reversed counter.
uint32_t ReverseBits(uint32_t m, int bits) {
  if (bits <= 10) return static_cast<uint32_t>(kReversed10[m]) >> (10 - bits);
  return static_cast<uint32_t>(kReversed10[m & 1023]) << (bits - 10) |
         ReverseBits(m >> 10, bits - 10);
}

#if defined(__SSE2__)

// Sign-extends the low 16 bits of each 32-bit lane first, so that the
// saturating pack truncates to 16 bits as the scalar casts do.
__m128i PackTruncated(__m128i low, __m128i high) {
  low = _mm_srai_epi32(_mm_slli_epi32(low, 16), 16);
  high = _mm_srai_epi32(_mm_slli_epi32(high, 16), 16);
  return _mm_packs_epi32(low, high);
}

// Four rounded butterflies on four interleaved complex points each:
// t = (w * b + 1) >> 1, b = (a * 2^14 + bias - t) >> down and
// a = (a * 2^14 + bias + t) >> down. w_re holds (c, -s) and w_im (s, c)
// per point, so pmaddwd forms c * rj - s * ij and s * rj + c * ij exactly
// (|c|, |s| < 32768); no sum leaves 32 bits, so the result is the scalar
// butterfly's whatever the order of the additions.
void RoundedButterflies(__m128i* a, __m128i* b, __m128i w_re, __m128i w_im,
                        __m128i bias, __m128i down) {
  const __m128i one = _mm_set1_epi32(1);
  const __m128i tr =
      _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(*b, w_re), one), 1);
  const __m128i ti =
      _mm_srai_epi32(_mm_add_epi32(_mm_madd_epi16(*b, w_im), one), 1);
  const __m128i t_low = _mm_unpacklo_epi32(tr, ti);
  const __m128i t_high = _mm_unpackhi_epi32(tr, ti);
  const __m128i q_low = _mm_add_epi32(
      _mm_slli_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(*a, *a), 16), 14), bias);
  const __m128i q_high = _mm_add_epi32(
      _mm_slli_epi32(_mm_srai_epi32(_mm_unpackhi_epi16(*a, *a), 16), 14), bias);
  *b = PackTruncated(_mm_sra_epi32(_mm_sub_epi32(q_low, t_low), down),
                     _mm_sra_epi32(_mm_sub_epi32(q_high, t_high), down));
  *a = PackTruncated(_mm_sra_epi32(_mm_add_epi32(q_low, t_low), down),
                     _mm_sra_epi32(_mm_add_epi32(q_high, t_high), down));
}

// Cosine and sine pairs of every stage: entry l - 1 + m holds the twiddle
// of point m in the stage whose butterflies are l points apart (the table
// entries at m * 512 / l + 256 and m * 512 / l), so that the vector stages
// load four points' twiddles at once instead of gathering them per call.
constexpr std::array<int16_t, 2 * 1023> kStageCosSin = [] {
  std::array<int16_t, 2 * 1023> pairs{};
  for (int l = 1; l < 1024; l <<= 1) {
    for (int m = 0; m < l; ++m) {
      pairs[2 * (l - 1 + m)] = QSpl_kSinTable1024[m * (512 / l) + 256];
      pairs[2 * (l - 1 + m) + 1] = QSpl_kSinTable1024[m * (512 / l)];
    }
  }
  return pairs;
}();

// Negates the 16-bit lanes where mask is -1.
__m128i NegateLanes(__m128i v, __m128i mask) {
  return _mm_sub_epi16(_mm_xor_si128(v, mask), mask);
}

// The butterfly operands of four points from their (cos, sin) pairs: the
// forward transform turns by -sin, so (c, sin) and (-sin, c); the inverse
// by +sin, so (c, -sin) and (sin, c). Sines are at least 0 in the table's
// first half, so each negation fits 16 bits.
void TwiddlePairs(__m128i cos_sin, bool inverse, __m128i* w_re,
                  __m128i* w_im) {
  constexpr int kSwapPairs = _MM_SHUFFLE(2, 3, 0, 1);
  const __m128i sin_cos =
      _mm_shufflehi_epi16(_mm_shufflelo_epi16(cos_sin, kSwapPairs), kSwapPairs);
  const __m128i odd = _mm_set1_epi32(static_cast<int32_t>(0xFFFF0000u));
  const __m128i even = _mm_set1_epi32(0x0000FFFF);
  *w_re = inverse ? NegateLanes(cos_sin, odd) : cos_sin;
  *w_im = inverse ? sin_cos : NegateLanes(sin_cos, even);
}

// One stage of rounded butterflies l points apart, four at a time; needs at
// least eight points. Stages one or two points apart load two groups of four
// points together and regroup them into four a and four b points.
bool RunRoundedStageVector(int16_t* d, int n, int l, bool inverse,
                           int32_t bias, int down) {
  if (n < 8) return false;
  const __m128i bias_v = _mm_set1_epi32(bias);
  const __m128i down_v = _mm_cvtsi32_si128(down);
  const int16_t* cos_sin = kStageCosSin.data() + 2 * (l - 1);
  __m128i* v = reinterpret_cast<__m128i*>(d);
  if (l < 4) {
    // The one or two twiddles of the stage repeated over four points.
    int64_t first_two = 0;
    std::memcpy(&first_two, cos_sin, sizeof(int16_t) * 2 * static_cast<size_t>(l));
    if (l == 1) first_two |= first_two << 32;
    __m128i w_re;
    __m128i w_im;
    TwiddlePairs(_mm_set1_epi64x(first_two), inverse, &w_re, &w_im);
    // For l = 1 the points of a vector come as a b a b; swapping the middle
    // two makes them a a b b like the groups of l = 2.
    constexpr int kSwapMiddle = _MM_SHUFFLE(3, 1, 2, 0);
    for (int i = 0; i < n / 4; i += 2) {
      __m128i x = _mm_loadu_si128(v + i);
      __m128i y = _mm_loadu_si128(v + i + 1);
      if (l == 1) {
        x = _mm_shuffle_epi32(x, kSwapMiddle);
        y = _mm_shuffle_epi32(y, kSwapMiddle);
      }
      __m128i a = _mm_unpacklo_epi64(x, y);
      __m128i b = _mm_unpackhi_epi64(x, y);
      RoundedButterflies(&a, &b, w_re, w_im, bias_v, down_v);
      x = _mm_unpacklo_epi64(a, b);
      y = _mm_unpackhi_epi64(a, b);
      if (l == 1) {
        x = _mm_shuffle_epi32(x, kSwapMiddle);
        y = _mm_shuffle_epi32(y, kSwapMiddle);
      }
      _mm_storeu_si128(v + i, x);
      _mm_storeu_si128(v + i + 1, y);
    }
    return true;
  }
  const __m128i* twiddles = reinterpret_cast<const __m128i*>(cos_sin);
  for (int m = 0; m < l / 4; ++m) {
    __m128i w_re;
    __m128i w_im;
    TwiddlePairs(_mm_loadu_si128(twiddles + m), inverse, &w_re, &w_im);
    for (int i0 = 0; i0 < n; i0 += 2 * l) {
      __m128i* a = v + i0 / 4 + m;
      __m128i* b = v + (i0 + l) / 4 + m;
      __m128i x = _mm_loadu_si128(a);
      __m128i y = _mm_loadu_si128(b);
      RoundedButterflies(&x, &y, w_re, w_im, bias_v, down_v);
      _mm_storeu_si128(a, x);
      _mm_storeu_si128(b, y);
    }
  }
  return true;
}

#else

bool RunRoundedStageVector(int16_t*, int, int, bool, int32_t, int) {
  return false;
}

#endif  // __SSE2__

}  // namespace

void QSpl_ComplexBitReverse(int16_t* complex_data, int stages) {
  if (stages < 1) return;
  const int n = 1 << stages;
  // Each complex value moves as one 32-bit word.
  if (stages <= 10) {
    // Gathered from a copy in reversed order: no data-dependent branch.
    uint32_t copy[1024];
    std::memcpy(copy, complex_data, sizeof(uint32_t) * static_cast<size_t>(n));
    const int drop = 10 - stages;
    for (int m = 0; m < n; ++m) {
      std::memcpy(complex_data + 2 * m, &copy[kReversed10[m] >> drop],
                  sizeof(uint32_t));
    }
    return;
  }
  for (int m = 1; m < n; ++m) {
    const int mr = static_cast<int>(ReverseBits(static_cast<uint32_t>(m), stages));
    if (mr > m) {
      uint32_t a;
      uint32_t b;
      std::memcpy(&a, complex_data + 2 * m, sizeof(a));
      std::memcpy(&b, complex_data + 2 * mr, sizeof(b));
      std::memcpy(complex_data + 2 * m, &b, sizeof(b));
      std::memcpy(complex_data + 2 * mr, &a, sizeof(a));
    }
  }
}

int QSpl_ComplexFFT(int16_t* complex_data, int stages, int mode) {
  if (stages < 0 || stages > 10) return -1;
  const int n = 1 << stages;
  int16_t wr[512];
  int16_t wi[512];
  int k = 9;
  for (int l = 1; l < n; l <<= 1, --k) {
    if (mode != 0 && RunRoundedStageVector(complex_data, n, l, false, 16384, 15)) {
      continue;
    }
    StageTwiddles(l, k, true, wr, wi);
    if (mode == 0) {
      RunStage(complex_data, n, l, wr, wi,
               [](int32_t c, int32_t s, int16_t* a, int16_t* b) {
                 const int32_t rj = b[0], ij = b[1], ri = a[0], ii = a[1];
                 const int32_t tr = (c * rj - s * ij) >> 15;
                 const int32_t ti = (c * ij + s * rj) >> 15;
                 b[0] = static_cast<int16_t>((ri - tr) >> 1);
                 b[1] = static_cast<int16_t>((ii - ti) >> 1);
                 a[0] = static_cast<int16_t>((ri + tr) >> 1);
                 a[1] = static_cast<int16_t>((ii + ti) >> 1);
               });
    } else {
      RunStage(complex_data, n, l, wr, wi,
               [](int32_t c, int32_t s, int16_t* a, int16_t* b) {
                 const int32_t rj = b[0], ij = b[1], ri = a[0], ii = a[1];
                 const int32_t tr = (c * rj - s * ij + 1) >> 1;
                 const int32_t ti = (c * ij + s * rj + 1) >> 1;
                 const int32_t qr = ri * 16384;
                 const int32_t qi = ii * 16384;
                 b[0] = static_cast<int16_t>((qr - tr + 16384) >> 15);
                 b[1] = static_cast<int16_t>((qi - ti + 16384) >> 15);
                 a[0] = static_cast<int16_t>((qr + tr + 16384) >> 15);
                 a[1] = static_cast<int16_t>((qi + ti + 16384) >> 15);
               });
    }
  }
  return 0;
}

int QSpl_ComplexIFFT(int16_t* complex_data, int stages, int mode) {
  if (stages < 0 || stages > 10) return -1;
  const int n = 1 << stages;
  int16_t wr[512];
  int16_t wi[512];
  int total_shift = 0;
  int k = 9;
  for (int l = 1; l < n; l <<= 1, --k) {
    // Scale each stage by the data so the butterflies cannot overflow.
    const int16_t peak =
        QSpl_MaxAbsValueW16(complex_data, static_cast<size_t>(2 * n));
    int shift = 0;
    int32_t bias = 8192;
    if (peak > 13573) {
      ++shift;
      bias <<= 1;
    }
    if (peak > 27146) {
      ++shift;
      bias <<= 1;
    }
    total_shift += shift;
    if (mode != 0 &&
        RunRoundedStageVector(complex_data, n, l, true, bias, 14 + shift)) {
      continue;
    }
    StageTwiddles(l, k, false, wr, wi);
    if (mode == 0) {
      RunStage(complex_data, n, l, wr, wi,
               [shift](int32_t c, int32_t s, int16_t* a, int16_t* b) {
                 const int32_t rj = b[0], ij = b[1], ri = a[0], ii = a[1];
                 const int32_t tr = (c * rj - s * ij) >> 15;
                 const int32_t ti = (c * ij + s * rj) >> 15;
                 b[0] = static_cast<int16_t>((ri - tr) >> shift);
                 b[1] = static_cast<int16_t>((ii - ti) >> shift);
                 a[0] = static_cast<int16_t>((ri + tr) >> shift);
                 a[1] = static_cast<int16_t>((ii + ti) >> shift);
               });
    } else {
      const int down = 14 + shift;
      RunStage(complex_data, n, l, wr, wi,
               [bias, down](int32_t c, int32_t s, int16_t* a, int16_t* b) {
                 const int32_t rj = b[0], ij = b[1], ri = a[0], ii = a[1];
                 const int32_t tr = (c * rj - s * ij + 1) >> 1;
                 const int32_t ti = (c * ij + s * rj + 1) >> 1;
                 const int32_t qr = ri * 16384;
                 const int32_t qi = ii * 16384;
                 b[0] = static_cast<int16_t>((qr + bias - tr) >> down);
                 b[1] = static_cast<int16_t>((qi + bias - ti) >> down);
                 a[0] = static_cast<int16_t>((qr + bias + tr) >> down);
                 a[1] = static_cast<int16_t>((qi + bias + ti) >> down);
               });
    }
  }
  return total_shift;
}

void QSpl_DownsampleBy2(const int16_t* in, size_t length, int16_t* out,
                        int32_t* state) {
  int32_t s0 = state[0], s1 = state[1], s2 = state[2], s3 = state[3];
  int32_t s4 = state[4], s5 = state[5], s6 = state[6], s7 = state[7];
  for (size_t n = 0; n < length / 2; ++n) {
    const int32_t x0 = in[2 * n] * 1024;
    int32_t d = x0 - s1;
    const int32_t a1 = s0 + AllpassTerm(12199, d);
    s0 = x0;
    d = a1 - s2;
    const int32_t a2 = s1 + AllpassTerm(37471, d);
    s1 = a1;
    d = a2 - s3;
    s3 = s2 + AllpassTerm(60255, d);
    s2 = a2;

    const int32_t x1 = in[2 * n + 1] * 1024;
    d = x1 - s5;
    const int32_t b1 = s4 + AllpassTerm(3284, d);
    s4 = x1;
    d = b1 - s6;
    const int32_t b2 = s5 + AllpassTerm(24441, d);
    s5 = b1;
    d = b2 - s7;
    s7 = s6 + AllpassTerm(49528, d);
    s6 = b2;

    out[n] = SatW32ToW16((static_cast<int64_t>(s3) + s7 + 1024) >> 11);
  }
  state[0] = s0; state[1] = s1; state[2] = s2; state[3] = s3;
  state[4] = s4; state[5] = s5; state[6] = s6; state[7] = s7;
}
