// Integer signal-processing toolbox shared by the noise suppressor, the
// late-reverberation suppressor and the gain control. Free functions without
// state of their own; nothing allocates, logs or throws.
#ifndef KORVALE_FRONTEND_QSPL_LIB_H_
#define KORVALE_FRONTEND_QSPL_LIB_H_

#include <cstddef>
#include <cstdint>
#include <limits>

// 32767 x sin(2 pi i / 1024), truncated toward zero; entry i + 256 is the
// cosine of entry i.
extern const int16_t QSpl_kSinTable1024[1024];

// The per-value helpers below are defined here so that the per-bin loops
// that call them inline them.

// a + b limited to -32768..32767.
inline int16_t QSpl_AddSatW16(int16_t a, int16_t b) {
  const int32_t sum = static_cast<int32_t>(a) + b;
  return static_cast<int16_t>(sum > 32767 ? 32767 : sum < -32768 ? -32768 : sum);
}

// Bits up to and including the highest set bit; 0 for 0.
inline int16_t QSpl_GetSizeInBits(uint32_t n) {
  return static_cast<int16_t>(n == 0 ? 0 : 32 - __builtin_clz(n));
}

// Left shifts that make bit 30 differ from bit 31 (for a negative a counted
// on ~a); 0 for 0.
inline int16_t QSpl_NormW32(int32_t a) {
  if (a == 0) return 0;
  const uint32_t v = a < 0 ? ~static_cast<uint32_t>(a) : static_cast<uint32_t>(a);
  // ~a of -1 is 0, which has all 32 leading zeros.
  return static_cast<int16_t>((v == 0 ? 32 : __builtin_clz(v)) - 1);
}

// As QSpl_NormW32 for 16 bits (bit 14 against bit 15).
inline int16_t QSpl_NormW16(int16_t a) {
  if (a == 0) return 0;
  const uint32_t v = a < 0 ? static_cast<uint32_t>(~static_cast<int32_t>(a))
                           : static_cast<uint32_t>(a);
  // The value fits in 15 bits, so 16 of the 32 leading zeros are above it.
  return static_cast<int16_t>((v == 0 ? 32 : __builtin_clz(v)) - 17);
}

// Leading zero bits; 0 for 0.
inline int16_t QSpl_NormU32(uint32_t a) {
  return static_cast<int16_t>(a == 0 ? 0 : __builtin_clz(a));
}

// Right shift that keeps a sum of `times` squares of the vector's largest
// magnitude within 31 bits.
int16_t QSpl_GetScalingSquare(const int16_t* vector, size_t length,
                              size_t times);

// Sum of (x * x) >> scale over the vector, with the scale from
// QSpl_GetScalingSquare(vector, length, length) stored in *scale.
int32_t QSpl_Energy(const int16_t* vector, size_t length, int* scale);

// Largest |x|, limited to 32767; 0 for an empty vector.
int16_t QSpl_MaxAbsValueW16(const int16_t* vector, size_t length);

// Largest signed value; -32768 for an empty vector.
int16_t QSpl_MaxValueW16(const int16_t* vector, size_t length);

// Series 1 + x/2 - x^2/2 + x^3/2 - 5x^4/8 + 7x^5/8 around a Q31 value near 1;
// the building block of QSpl_Sqrt. Constant-evaluable, so that QSpl_Sqrt's
// table is built from it at compile time.
constexpr int32_t QSpl_SqrtLocal(int32_t in) {
  // in is Q31 in [0.5, 1): x = in - 1 lies in [-0.5, 0), h = x / 2.
  int32_t b = in / 2;
  b -= 0x40000000;
  const int32_t h = static_cast<int16_t>(b >> 16);
  b += 0x40000000;
  b += 0x40000000;
  const int32_t x2 = h * h * 2;
  int32_t a = -x2;
  b += a >> 1;
  a >>= 16;
  a = a * a * 2;
  int32_t t = static_cast<int16_t>(a >> 16);
  b += -20480 * t * 2;
  a = h * t * 2;
  t = static_cast<int16_t>(a >> 16);
  b += 28672 * t * 2;
  t = static_cast<int16_t>(x2 >> 16);
  a = h * t * 2;
  b += a >> 1;
  b += 32768;
  return b;
}

// Integer square root of |value| by a normalised polynomial.
int32_t QSpl_Sqrt(int32_t value);

// num / den, or 2^32 - 1 for a zero divisor.
inline uint32_t QSpl_DivU32U16(uint32_t num, uint16_t den) {
  if (den == 0) return std::numeric_limits<uint32_t>::max();
  return num / den;
}

// num / den truncated toward zero, or 2^31 - 1 for a zero divisor.
inline int32_t QSpl_DivW32W16(int32_t num, int16_t den) {
  if (den == 0) return std::numeric_limits<int32_t>::max();
  // The one quotient that does not fit (-2^31 / -1) saturates.
  const int64_t q = static_cast<int64_t>(num) / den;
  return q > std::numeric_limits<int32_t>::max()
             ? std::numeric_limits<int32_t>::max()
             : static_cast<int32_t>(q);
}

// num / den truncated toward zero as 16 bits, or 32767 for a zero divisor.
inline int16_t QSpl_DivW32W16ResW16(int32_t num, int16_t den) {
  if (den == 0) return 32767;
  return static_cast<int16_t>(static_cast<int64_t>(num) / den);
}

// Puts the 2^stages interleaved complex values into bit-reversed order.
void QSpl_ComplexBitReverse(int16_t* complex_data, int stages);

// In-place forward transform of 2^stages complex values given in
// bit-reversed order; the result is the transform divided by 2^stages.
// Mode 1 rounds more accurately than mode 0. Returns 0, or -1 for more than
// 1024 points (data untouched).
int QSpl_ComplexFFT(int16_t* complex_data, int stages, int mode);

// In-place inverse transform (bit-reversed input, no 1/N), scaled per stage
// by the data; returns the total right shift applied, or -1 for more than
// 1024 points (data untouched).
int QSpl_ComplexIFFT(int16_t* complex_data, int stages, int mode);

// Halves the rate through two cascades of all-pass sections: length / 2
// output samples. `state` holds eight values kept between calls (zero at
// start).
void QSpl_DownsampleBy2(const int16_t* in, size_t length, int16_t* out,
                        int32_t* state);

#endif  // KORVALE_FRONTEND_QSPL_LIB_H_
