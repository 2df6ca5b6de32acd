#include "frontend/qspl-lib.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

// Normalisation count by its definition: left shifts until bit 30 differs
// from bit 31, one bit at a time on a 64-bit copy.
int ReferenceNormW32(int32_t a) {
  if (a == 0) return 0;
  int64_t v = a;
  int shifts = 0;
  while (v >= -(int64_t{1} << 30) && v < (int64_t{1} << 30)) {
    v *= 2;
    ++shifts;
  }
  return shifts;
}

int ReferenceNormW16(int16_t a) {
  if (a == 0) return 0;
  int32_t v = a;
  int shifts = 0;
  while (v >= -(1 << 14) && v < (1 << 14)) {
    v *= 2;
    ++shifts;
  }
  return shifts;
}

int ReferenceBits(uint32_t n) {
  int bits = 0;
  while (n != 0) {
    n >>= 1;
    ++bits;
  }
  return bits;
}

TEST(QSplArithmeticTest, AddSatW16SaturatesAtBothEnds) {
  struct Case {
    int16_t a, b, expected;
  };
  const Case cases[] = {{30000, 10000, 32767}, {-30000, -10000, -32768},
                        {32767, 1, 32767},     {-32768, -1, -32768},
                        {1234, -234, 1000},    {32767, -32768, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(QSpl_AddSatW16(c.a, c.b), c.expected) << c.a << " + " << c.b;
  }
}

TEST(QSplArithmeticTest, NormalisationCountsMatchTheirDefinition) {
  const int32_t values32[] = {0,         1,          -1,         2,
                              -2,        0x3FFFFFFF, 0x40000000, -0x40000000,
                              -0x40000001, 2147483647, -2147483647 - 1,
                              12345,     -12345,     255,        -256};
  for (int32_t v : values32) {
    EXPECT_EQ(QSpl_NormW32(v), ReferenceNormW32(v)) << v;
  }
  EXPECT_EQ(QSpl_NormW32(-1), 31);
  EXPECT_EQ(QSpl_NormW32(0), 0);

  const int16_t values16[] = {0, 1, -1, 16383, 16384, -16384, -16385,
                              32767, -32768, 100, -100};
  for (int16_t v : values16) {
    EXPECT_EQ(QSpl_NormW16(v), ReferenceNormW16(v)) << v;
  }

  const uint32_t unsigned_values[] = {0, 1, 2, 3, 0x7FFFFFFF, 0x80000000,
                                      0xFFFFFFFF, 65536, 65535};
  for (uint32_t v : unsigned_values) {
    const int expected = v == 0 ? 0 : 32 - ReferenceBits(v);
    EXPECT_EQ(QSpl_NormU32(v), expected) << v;
    EXPECT_EQ(QSpl_GetSizeInBits(v), ReferenceBits(v)) << v;
  }
  EXPECT_EQ(QSpl_NormU32(1), 31);
  EXPECT_EQ(QSpl_NormU32(0), 0);
}

TEST(QSplArithmeticTest, DivisionsTruncateAndDefineAZeroDivisor) {
  EXPECT_EQ(QSpl_DivU32U16(5, 0), 0xFFFFFFFFu);
  EXPECT_EQ(QSpl_DivU32U16(0xFFFFFFFFu, 65535), 65537u);
  EXPECT_EQ(QSpl_DivU32U16(100, 7), 14u);

  EXPECT_EQ(QSpl_DivW32W16(5, 0), 2147483647);
  EXPECT_EQ(QSpl_DivW32W16(-7, 2), -3);
  EXPECT_EQ(QSpl_DivW32W16(7, -2), -3);
  EXPECT_EQ(QSpl_DivW32W16(-2147483647 - 1, 2), -1073741824);
  // The one quotient outside 32 bits saturates.
  EXPECT_EQ(QSpl_DivW32W16(-2147483647 - 1, -1), 2147483647);

  EXPECT_EQ(QSpl_DivW32W16ResW16(-1, 3), 0);
  EXPECT_EQ(QSpl_DivW32W16ResW16(-7, 3), -2);
  EXPECT_EQ(QSpl_DivW32W16ResW16(5, 0), 32767);
  EXPECT_EQ(QSpl_DivW32W16ResW16(2621440, 513), 5110);
}

TEST(QSplArithmeticTest, MaximaOfVectors) {
  const int16_t with_min[] = {5, -32768, 7};
  EXPECT_EQ(QSpl_MaxAbsValueW16(with_min, 3), 32767);
  const int16_t mixed[] = {-300, 200, -12, 299};
  EXPECT_EQ(QSpl_MaxAbsValueW16(mixed, 4), 300);
  EXPECT_EQ(QSpl_MaxAbsValueW16(mixed, 0), 0);
  EXPECT_EQ(QSpl_MaxValueW16(mixed, 4), 299);
  const int16_t negative[] = {-300, -200, -12};
  EXPECT_EQ(QSpl_MaxValueW16(negative, 3), -12);
}

// The count-leading-zeros forms against the one-bit-at-a-time definitions:
// every 16-bit value, and around every power of two plus random words for
// 32 bits.
TEST(QSplArithmeticTest, NormalisationCountsMatchOverWholeRanges) {
  for (int v = -32768; v <= 32767; ++v) {
    ASSERT_EQ(QSpl_NormW16(static_cast<int16_t>(v)),
              ReferenceNormW16(static_cast<int16_t>(v)))
        << v;
  }
  std::vector<uint32_t> words;
  for (int bit = 0; bit < 32; ++bit) {
    for (int d = -3; d <= 3; ++d) words.push_back((uint32_t{1} << bit) + d);
  }
  std::mt19937 gen(23);
  for (int i = 0; i < 1000000; ++i) words.push_back(gen() >> (i % 32));
  for (uint32_t w : words) {
    const int32_t v = static_cast<int32_t>(w);
    ASSERT_EQ(QSpl_NormW32(v), ReferenceNormW32(v)) << v;
    ASSERT_EQ(QSpl_NormU32(w), w == 0 ? 0 : 32 - ReferenceBits(w)) << w;
    ASSERT_EQ(QSpl_GetSizeInBits(w), ReferenceBits(w)) << w;
  }
}

// The largest magnitude is scanned as a maximum and a minimum; compared
// with the plain |x| loop over random lengths and ranges, -32768 included.
TEST(QSplArithmeticTest, MaximaMatchThePlainAbsoluteValueLoop) {
  std::mt19937 gen(29);
  for (int trial = 0; trial < 4000; ++trial) {
    const int amplitude = trial % 4 == 0 ? 32768 : 1 + static_cast<int>(gen() % 32768);
    std::uniform_int_distribution<int> dist(-amplitude, amplitude - 1);
    std::vector<int16_t> x(gen() % 600);
    for (auto& v : x) v = static_cast<int16_t>(dist(gen));
    if (trial % 3 == 0) {
      for (auto& v : x) v = static_cast<int16_t>(-std::abs(int{v}) + (v == 0));
    }
    int32_t max_abs = 0;
    for (int16_t v : x) max_abs = std::max(max_abs, std::abs(int32_t{v}));
    ASSERT_EQ(QSpl_MaxAbsValueW16(x.data(), x.size()), std::min(max_abs, 32767));
    const size_t times = gen() % 1024;
    int expected_scale = 0;
    if (max_abs != 0) {
      const int t = ReferenceNormW32(static_cast<int32_t>(
          static_cast<uint32_t>(max_abs) * static_cast<uint32_t>(max_abs)));
      const int bits = ReferenceBits(static_cast<uint32_t>(times));
      expected_scale = t > bits ? 0 : bits - t;
    }
    ASSERT_EQ(QSpl_GetScalingSquare(x.data(), x.size(), times), expected_scale);
  }
}

TEST(QSplArithmeticTest, EnergyIsScaledToFitIn31Bits) {
  std::mt19937 gen(7);
  const struct {
    int amplitude;
    size_t length;
  } cases[] = {{0, 16}, {3, 256}, {1000, 256}, {32767, 256}, {32767, 7},
               {20000, 1000}};
  for (const auto& c : cases) {
    std::uniform_int_distribution<int> dist(-c.amplitude, c.amplitude);
    std::vector<int16_t> x(c.length);
    for (auto& v : x) v = static_cast<int16_t>(dist(gen));
    if (c.amplitude > 0) x[0] = static_cast<int16_t>(-c.amplitude);

    int64_t max_abs = 0;
    for (int16_t v : x) max_abs = std::max<int64_t>(max_abs, std::abs(v));
    int expected_scale = 0;
    if (max_abs != 0) {
      const int t = ReferenceNormW32(static_cast<int32_t>(max_abs * max_abs));
      const int bits = ReferenceBits(static_cast<uint32_t>(c.length));
      expected_scale = t > bits ? 0 : bits - t;
    }
    int64_t expected_energy = 0;
    for (int16_t v : x) expected_energy += (int64_t{v} * v) >> expected_scale;

    EXPECT_EQ(QSpl_GetScalingSquare(x.data(), x.size(), x.size()),
              expected_scale);
    int scale = -1;
    const int32_t energy = QSpl_Energy(x.data(), x.size(), &scale);
    EXPECT_EQ(scale, expected_scale) << c.amplitude << " x " << c.length;
    EXPECT_EQ(energy, expected_energy) << c.amplitude << " x " << c.length;
    EXPECT_LT(expected_energy, int64_t{1} << 31);
  }
}

TEST(QSplArithmeticTest, SqrtFollowsTheTrueRoot) {
  EXPECT_EQ(QSpl_Sqrt(0), 0);
  // The polynomial is accurate to about 0.1 % (and 1 unit for small values).
  for (double x = 1; x < 2.1e9; x *= 1.01) {
    const int32_t v = static_cast<int32_t>(x);
    const double root = std::sqrt(static_cast<double>(v));
    EXPECT_NEAR(QSpl_Sqrt(v), root, std::max(1.1, root * 1e-3)) << v;
  }
  for (int32_t v = 1; v < 5000; v += 7) {
    EXPECT_NEAR(QSpl_Sqrt(v), std::sqrt(static_cast<double>(v)), 1.1) << v;
  }
  // A negative value has the root of its magnitude.
  EXPECT_EQ(QSpl_Sqrt(-40000), QSpl_Sqrt(40000));
}

// QSpl_Sqrt evaluated the plain way: the polynomial on the normalised top
// 16 bits, then the 1/sqrt(2) step for an even shift.
int32_t ReferenceSqrt(int32_t value) {
  if (value == 0) return 0;
  int64_t a = value < 0 ? -int64_t{value} : value;
  if (a > 2147483647) a = 2147483647;
  const int s = ReferenceNormW32(static_cast<int32_t>(a));
  a <<= s;
  a = a < 2147483647 - 32767 ? a + 32768 : 2147483647;
  int32_t root = QSpl_SqrtLocal(static_cast<int32_t>((a >> 16) * 65536));
  if (s % 2 == 0) {
    const int32_t t = static_cast<int16_t>(root >> 16);
    root = ((t * 46340 + 32768) & 0x7fff0000) >> 15;
  } else {
    root >>= 16;
  }
  return (root & 0xffff) >> (s / 2);
}

// The square root looks the polynomial's result up by the normalised top
// 16 bits; every top at every shift, and random words, against the plain
// evaluation.
TEST(QSplArithmeticTest, SqrtMatchesThePlainPolynomialEverywhere) {
  for (int32_t m = 1; m < 65536; ++m) {
    for (int k = 0; k <= 16; ++k) {
      const uint32_t bits = static_cast<uint32_t>(m) << k;
      for (const int32_t v : {static_cast<int32_t>(bits), static_cast<int32_t>(0u - bits)}) {
        ASSERT_EQ(QSpl_Sqrt(v), ReferenceSqrt(v)) << v;
      }
    }
  }
  std::mt19937 gen(43);
  for (int i = 0; i < 4000000; ++i) {
    const int32_t v = static_cast<int32_t>(gen() >> (i % 31));
    ASSERT_EQ(QSpl_Sqrt(v), ReferenceSqrt(v)) << v;
  }
  for (int32_t v : {0, 1, -1, 2147483647, -2147483647 - 1, -2147483647}) {
    EXPECT_EQ(QSpl_Sqrt(v), ReferenceSqrt(v)) << v;
  }
}

TEST(QSplFftTest, SineTableHoldsTruncatedSines) {
  for (int i = 0; i < 1024; ++i) {
    const int expected = static_cast<int>(32767 * std::sin(2 * M_PI * i / 1024));
    EXPECT_EQ(QSpl_kSinTable1024[i], expected) << i;
  }
  EXPECT_EQ(QSpl_kSinTable1024[256], 32767);
  EXPECT_EQ(QSpl_kSinTable1024[768], -32767);
}

int ReverseBits(int v, int bits) {
  int r = 0;
  for (int b = 0; b < bits; ++b) r |= ((v >> b) & 1) << (bits - 1 - b);
  return r;
}

TEST(QSplFftTest, BitReverseIsThePermutationOfReversedIndices) {
  for (int stages : {1, 3, 7, 8, 10}) {
    const int n = 1 << stages;
    std::vector<int16_t> data(2 * n);
    for (int k = 0; k < n; ++k) {
      data[2 * k] = static_cast<int16_t>(k);
      data[2 * k + 1] = static_cast<int16_t>(-k);
    }
    QSpl_ComplexBitReverse(data.data(), stages);
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(data[2 * k], ReverseBits(k, stages)) << stages << " " << k;
      ASSERT_EQ(data[2 * k + 1], -ReverseBits(k, stages));
    }
  }
}

// The table-driven reversal at every size against the bit loop, on data
// whose values name their positions; above 1024 points it swaps in place.
TEST(QSplFftTest, BitReverseMatchesTheBitLoopAtEverySize) {
  for (int stages = 0; stages <= 13; ++stages) {
    const int n = 1 << stages;
    std::vector<int16_t> data(2 * n);
    for (int k = 0; k < n; ++k) {
      data[2 * k] = static_cast<int16_t>(k);
      data[2 * k + 1] = static_cast<int16_t>(~k);
    }
    QSpl_ComplexBitReverse(data.data(), stages);
    for (int k = 0; k < n; ++k) {
      ASSERT_EQ(data[2 * k], ReverseBits(k, stages)) << stages << " " << k;
      ASSERT_EQ(data[2 * k + 1], ~ReverseBits(k, stages)) << stages << " " << k;
    }
  }
}

std::vector<std::complex<double>> Dft(const std::vector<int16_t>& data,
                                      int sign) {
  const int n = static_cast<int>(data.size() / 2);
  std::vector<std::complex<double>> out(n);
  for (int k = 0; k < n; ++k) {
    std::complex<double> acc = 0;
    for (int j = 0; j < n; ++j) {
      acc += std::complex<double>(data[2 * j], data[2 * j + 1]) *
             std::polar(1.0, sign * 2 * M_PI * double(j) * k / n);
    }
    out[k] = acc;
  }
  return out;
}

std::vector<int16_t> RandomComplex(int n, int amplitude, std::mt19937* gen) {
  std::uniform_int_distribution<int> dist(-amplitude, amplitude);
  std::vector<int16_t> data(2 * n);
  for (auto& v : data) v = static_cast<int16_t>(dist(*gen));
  return data;
}

class QSplFftModeTest : public testing::TestWithParam<int> {};

// The forward transform is the DFT divided by n; each of its stages rounds
// once, so mode 1 stays within a couple of units and mode 0 (which truncates)
// within one unit per stage.
TEST_P(QSplFftModeTest, ForwardMatchesScaledDft) {
  const int mode = GetParam();
  std::mt19937 gen(11);
  for (int stages : {1, 2, 5, 7, 8, 10}) {
    const int n = 1 << stages;
    std::vector<int16_t> data = RandomComplex(n, 20000, &gen);
    const auto expected = Dft(data, -1);
    QSpl_ComplexBitReverse(data.data(), stages);
    ASSERT_EQ(QSpl_ComplexFFT(data.data(), stages, mode), 0);
    const double tolerance = mode == 1 ? 3.0 : stages + 1.0;
    for (int k = 0; k < n; ++k) {
      ASSERT_NEAR(data[2 * k], expected[k].real() / n, tolerance)
          << "stages " << stages << " bin " << k;
      ASSERT_NEAR(data[2 * k + 1], expected[k].imag() / n, tolerance)
          << "stages " << stages << " bin " << k;
    }
  }
}

// The inverse is the unscaled inverse DFT divided by 2^(returned shift).
// Mode 1 rounds each stage (about one unit per stage at most); mode 0
// truncates, and its errors grow by up to sqrt(2) per unshifted stage.
TEST_P(QSplFftModeTest, InverseMatchesDftAndReportsItsShift) {
  const int mode = GetParam();
  std::mt19937 gen(13);
  for (int amplitude : {3000, 13000, 30000}) {
    for (int stages : {1, 2, 5, 8, 10}) {
      const int n = 1 << stages;
      std::vector<int16_t> data = RandomComplex(n, amplitude, &gen);
      const auto expected = Dft(data, 1);
      QSpl_ComplexBitReverse(data.data(), stages);
      const int shift = QSpl_ComplexIFFT(data.data(), stages, mode);
      ASSERT_GE(shift, 0);
      const double scale = std::ldexp(1.0, shift);
      const double tolerance =
          mode == 1 ? stages + 1.0 : 2.0 * std::pow(std::sqrt(2.0), stages) + 1;
      for (int k = 0; k < n; ++k) {
        ASSERT_NEAR(data[2 * k], expected[k].real() / scale, tolerance)
            << "amplitude " << amplitude << " stages " << stages;
        ASSERT_NEAR(data[2 * k + 1], expected[k].imag() / scale, tolerance)
            << "amplitude " << amplitude << " stages " << stages;
      }
    }
  }
}

// The stages in the textbook order, twiddle by twiddle, each butterfly with
// the rounding of its mode; the inverse scales each stage by the data's peak
// before it. Returns the inverse's total shift.
int ReferenceStages(std::vector<int16_t>* data, int stages, int mode,
                    bool inverse) {
  int16_t* d = data->data();
  const int n = 1 << stages;
  int total_shift = 0;
  for (int l = 1, k = 9; l < n; l <<= 1, --k) {
    int shift = 1;
    int32_t bias = 16384;
    if (inverse) {
      int32_t peak = 0;
      for (int16_t v : *data) peak = std::max(peak, std::abs(int32_t{v}));
      shift = (peak > 13573) + (peak > 27146);
      bias = 8192 << shift;
      total_shift += shift;
    }
    for (int m = 0; m < l; ++m) {
      const int32_t wr = QSpl_kSinTable1024[(m << k) + 256];
      const int32_t wi = inverse ? QSpl_kSinTable1024[m << k]
                                 : -QSpl_kSinTable1024[m << k];
      for (int i = m; i < n; i += 2 * l) {
        const int j = i + l;
        const int32_t rj = d[2 * j], ij = d[2 * j + 1];
        const int32_t ri = d[2 * i], ii = d[2 * i + 1];
        int32_t out[4];
        if (mode == 0) {
          const int32_t tr = (wr * rj - wi * ij) >> 15;
          const int32_t ti = (wr * ij + wi * rj) >> 15;
          out[0] = (ri - tr) >> shift;
          out[1] = (ii - ti) >> shift;
          out[2] = (ri + tr) >> shift;
          out[3] = (ii + ti) >> shift;
        } else {
          const int32_t tr = (wr * rj - wi * ij + 1) >> 1;
          const int32_t ti = (wr * ij + wi * rj + 1) >> 1;
          const int down = 14 + shift;
          out[0] = (ri * 16384 + bias - tr) >> down;
          out[1] = (ii * 16384 + bias - ti) >> down;
          out[2] = (ri * 16384 + bias + tr) >> down;
          out[3] = (ii * 16384 + bias + ti) >> down;
        }
        d[2 * j] = static_cast<int16_t>(out[0]);
        d[2 * j + 1] = static_cast<int16_t>(out[1]);
        d[2 * i] = static_cast<int16_t>(out[2]);
        d[2 * i + 1] = static_cast<int16_t>(out[3]);
      }
    }
  }
  return total_shift;
}

// Both transforms run their butterflies in their own order (long stages over
// contiguous points); every output must be the textbook stage's bit for bit,
// at every size and at full scale.
TEST_P(QSplFftModeTest, StagesMatchTheTextbookOrderExactly) {
  const int mode = GetParam();
  std::mt19937 gen(19);
  for (int stages = 1; stages <= 10; ++stages) {
    for (int amplitude : {1000, 20000, 32767}) {
      for (const bool inverse : {false, true}) {
        std::vector<int16_t> data = RandomComplex(1 << stages, amplitude, &gen);
        std::vector<int16_t> want = data;
        const int want_shift = ReferenceStages(&want, stages, mode, inverse);
        const int shift = inverse ? QSpl_ComplexIFFT(data.data(), stages, mode)
                                  : QSpl_ComplexFFT(data.data(), stages, mode);
        EXPECT_EQ(shift, want_shift);
        ASSERT_EQ(data, want) << "stages " << stages << " amplitude "
                              << amplitude << (inverse ? " inverse" : " forward");
      }
    }
  }
}

// Full-scale points, -32768 included, make butterfly results leave 16 bits;
// they must wrap as the textbook stage's casts do, at every size.
TEST_P(QSplFftModeTest, FullScaleResultsWrapAsTheTextbookStages) {
  const int mode = GetParam();
  std::mt19937 gen(31);
  for (int stages = 1; stages <= 10; ++stages) {
    for (const bool inverse : {false, true}) {
      std::vector<int16_t> data(2 << stages);
      for (auto& v : data) {
        v = gen() % 2 ? static_cast<int16_t>(-32768)
                      : static_cast<int16_t>(32767 - gen() % 4);
      }
      std::vector<int16_t> want = data;
      const int want_shift = ReferenceStages(&want, stages, mode, inverse);
      const int shift = inverse ? QSpl_ComplexIFFT(data.data(), stages, mode)
                                : QSpl_ComplexFFT(data.data(), stages, mode);
      EXPECT_EQ(shift, want_shift);
      ASSERT_EQ(data, want) << "stages " << stages
                            << (inverse ? " inverse" : " forward");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, QSplFftModeTest, testing::Values(0, 1));

TEST(QSplFftTest, InverseOfForwardRestoresTheSignal) {
  // A tone: the forward output keeps enough precision for a close round
  // trip (x = IFFT(FFT(x)) x 2^shift, since FFT divides by n and IFFT does
  // not).
  const int stages = 8;
  const int n = 1 << stages;
  std::vector<int16_t> data(2 * n);
  for (int j = 0; j < n; ++j) {
    data[2 * j] = static_cast<int16_t>(std::lrint(20000 * std::cos(2 * M_PI * 5 * j / n)));
    data[2 * j + 1] = static_cast<int16_t>(std::lrint(8000 * std::sin(2 * M_PI * 9 * j / n)));
  }
  const std::vector<int16_t> original = data;
  QSpl_ComplexBitReverse(data.data(), stages);
  ASSERT_EQ(QSpl_ComplexFFT(data.data(), stages, 1), 0);
  QSpl_ComplexBitReverse(data.data(), stages);
  const int shift = QSpl_ComplexIFFT(data.data(), stages, 1);
  for (int i = 0; i < 2 * n; ++i) {
    EXPECT_NEAR(std::ldexp(static_cast<double>(data[i]), shift), original[i],
                64.0)
        << i;
  }
}

TEST(QSplFftTest, InverseOfSmallValuesNeedsNoShift) {
  std::mt19937 gen(17);
  for (int stages : {2, 4}) {
    std::vector<int16_t> data = RandomComplex(1 << stages, 1000, &gen);
    EXPECT_EQ(QSpl_ComplexIFFT(data.data(), stages, 1), 0);
  }
  std::vector<int16_t> peak(16, 0);
  peak[3] = 13573;
  EXPECT_EQ(QSpl_ComplexIFFT(peak.data(), 3, 1), 0);
  std::vector<int16_t> loud(16, 0);
  loud[3] = 30000;
  EXPECT_GT(QSpl_ComplexIFFT(loud.data(), 3, 1), 0);
}

TEST(QSplFftTest, MoreThan1024PointsAreRefused) {
  std::vector<int16_t> data(2 * 2048);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<int16_t>(i);
  const std::vector<int16_t> original = data;
  EXPECT_EQ(QSpl_ComplexFFT(data.data(), 11, 1), -1);
  EXPECT_EQ(QSpl_ComplexIFFT(data.data(), 11, 1), -1);
  EXPECT_EQ(QSpl_ComplexFFT(data.data(), 11, 0), -1);
  EXPECT_EQ(data, original);
}

// The two all-pass cascades evaluated in double precision from their
// transfer function y[n] = a x[n] + x[n-1] - a y[n-1] (a = c / 65536).
class AllpassCascade {
 public:
  explicit AllpassCascade(const double (&coefficients)[3]) {
    for (int s = 0; s < 3; ++s) a_[s] = coefficients[s];
  }
  double Filter(double x) {
    for (int s = 0; s < 3; ++s) {
      const double y = a_[s] * x + x_prev_[s] - a_[s] * y_prev_[s];
      x_prev_[s] = x;
      y_prev_[s] = y;
      x = y;
    }
    return x;
  }

 private:
  double a_[3];
  double x_prev_[3] = {0, 0, 0};
  double y_prev_[3] = {0, 0, 0};
};

TEST(QSplDownsampleTest, MatchesTheAllpassFormula) {
  const double even[3] = {12199 / 65536.0, 37471 / 65536.0, 60255 / 65536.0};
  const double odd[3] = {3284 / 65536.0, 24441 / 65536.0, 49528 / 65536.0};
  AllpassCascade first(even);
  AllpassCascade second(odd);

  std::mt19937 gen(19);
  std::normal_distribution<double> noise(0, 3000);
  int32_t state[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  // Several calls, so the state carries across them; an odd length leaves
  // its last sample unused.
  int64_t t = 0;
  for (int call = 0; call < 6; ++call) {
    const size_t length = call == 5 ? 161 : 160;
    std::vector<int16_t> in(length);
    for (auto& v : in) {
      v = static_cast<int16_t>(std::lrint(
          8000 * std::sin(2 * M_PI * 440.0 * static_cast<double>(t++) / 16000) +
          noise(gen)));
    }
    std::vector<int16_t> out(length / 2 + 1, 12345);
    QSpl_DownsampleBy2(in.data(), length, out.data(), state);
    for (size_t k = 0; k < length / 2; ++k) {
      const double expected =
          (first.Filter(in[2 * k]) + second.Filter(in[2 * k + 1])) / 2;
      ASSERT_NEAR(out[k], expected, 1.0) << "call " << call << " sample " << k;
    }
    EXPECT_EQ(out[length / 2], 12345);
    // The odd sample at the end of the last call is not consumed.
    t -= static_cast<int64_t>(length % 2);
  }
}

// The gain control reduces a whole frame in one call where it once called
// per 1 ms piece: one call over a block must equal consecutive calls over
// its even-length pieces, outputs and carried state alike.
TEST(QSplDownsampleTest, OneCallEqualsCallsOverPieces) {
  std::mt19937 gen(41);
  for (int trial = 0; trial < 200; ++trial) {
    std::vector<int16_t> in(320);
    for (auto& v : in) v = static_cast<int16_t>(trial % 2 ? gen() : gen() % 2001 - 1000);
    int32_t whole_state[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int32_t piece_state[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    for (int k = 0; k < 8; ++k) {
      whole_state[k] = piece_state[k] = static_cast<int32_t>(gen() % 4000001) - 2000000;
    }
    std::vector<int16_t> whole(160);
    QSpl_DownsampleBy2(in.data(), in.size(), whole.data(), whole_state);
    std::vector<int16_t> pieces(160);
    size_t done = 0;
    while (done < in.size()) {
      const size_t length = std::min<size_t>(in.size() - done, 2 * (1 + gen() % 20));
      QSpl_DownsampleBy2(in.data() + done, length, pieces.data() + done / 2,
                         piece_state);
      done += length;
    }
    ASSERT_EQ(whole, pieces) << trial;
    for (int k = 0; k < 8; ++k) ASSERT_EQ(whole_state[k], piece_state[k]) << trial;
  }
}

TEST(QSplDownsampleTest, OutputSaturates) {
  std::vector<int16_t> in(400);
  for (size_t i = 0; i < in.size(); ++i) {
    in[i] = static_cast<int16_t>((i / 2) % 2 ? 32767 : -32768);
  }
  int32_t state[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::vector<int16_t> out(200);
  QSpl_DownsampleBy2(in.data(), in.size(), out.data(), state);
  int16_t lo = 0;
  int16_t hi = 0;
  for (int16_t v : out) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // A full-scale square wave at half the output rate overshoots in the
  // filters; the output clips instead of wrapping.
  EXPECT_EQ(hi, 32767);
  EXPECT_EQ(lo, -32768);
}

}  // namespace
