// The filter bank against the triangular filters and the warping function
// computed in the test in double precision.
#include "signal/mel-filter-bank.h"

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/vector-wrapper.h"
#include "signal/mel-reference.h"

namespace korvale {
namespace {

using test::ReferenceBank;
using test::ReferenceBin;
using test::Warp;

// Fields map one to one onto MelFilterBankOptions in ToOptions. The name only labels the case.
struct BankCase {
  const char* name;
  int num_bins;
  int num_fft_points;
  int sample_rate;
  float low_frequency;
  float high_frequency;
  float vtln_warping_factor;
};

// Lets gtest print a failing case by its name.
void PrintTo(const BankCase& c, std::ostream* os) { *os << c.name; }

// vtln_low_frequency and vtln_high_frequency keep their defaults. The reference's Warp reads them
// from these same options, so the bank and the reference use the same inflection points.
MelFilterBankOptions ToOptions(const BankCase& c) {
  MelFilterBankOptions o;
  o.num_bins = c.num_bins;
  o.num_fft_points = c.num_fft_points;
  o.sample_rate = c.sample_rate;
  o.low_frequency = c.low_frequency;
  o.high_frequency = c.high_frequency;
  o.vtln_warping_factor = c.vtln_warping_factor;
  return o;
}

class MelFilterBankCaseTest : public ::testing::TestWithParam<BankCase> {};

TEST_P(MelFilterBankCaseTest, BinsMatchTriangularFilters) {
  const MelFilterBankOptions options = ToOptions(GetParam());
  const MelFilterBank bank(options);
  const std::vector<ReferenceBin> expected = ReferenceBank(options);
  ASSERT_EQ(bank.BinOffsets().size(), expected.size());
  ASSERT_EQ(bank.BinWeights().size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("bin " + std::to_string(i));
    EXPECT_EQ(bank.BinOffsets()[i], expected[i].first);
    const Vector& weights = bank.BinWeights()[i];
    // ASSERT here so the inner loop never indexes the expected weights past their end.
    ASSERT_EQ(static_cast<size_t>(weights.Dim()), expected[i].weights.size());
    for (int32_t j = 0; j < weights.Dim(); ++j) {
      EXPECT_NEAR(weights(j), expected[i].weights[j], 1e-4) << "weight " << j;
    }
  }
}

// The cases change the FFT size, the bin count, the band for 8 kHz audio, and the warping factor
// on either side of 1. The two factors make Warp take its inflection points from different
// branches of min and max.
INSTANTIATE_TEST_SUITE_P(
    Configurations, MelFilterBankCaseTest,
    ::testing::Values(BankCase{"Defaults", 23, 512, 16000, 20, 8000, 1.0f},
                      BankCase{"Fft256", 23, 256, 16000, 20, 8000, 1.0f},
                      BankCase{"Fft1024Bins40", 40, 1024, 16000, 20, 8000, 1.0f},
                      BankCase{"Rate8000", 23, 256, 8000, 64, 3800, 1.0f},
                      BankCase{"VtlnBelowOne", 23, 512, 16000, 20, 8000, 0.88f},
                      BankCase{"VtlnAboveOne", 23, 512, 16000, 20, 8000, 1.12f}),
    [](const ::testing::TestParamInfo<BankCase>& info) { return info.param.name; });

// With 20 to 8000 Hz and 23 bins, the mel step is about 117.0, so bin 0's right edge is 265.8 mel,
// which is 186.2 Hz. At 31.25 Hz per point, first is floor(20/31.25)+1 = 1 and last is
// ceil(5.96)-1 = 5. Bins overlap: bin 1 starts at 4.
TEST(MelFilterBankTest, DefaultBinEdges) {
  const MelFilterBank bank{MelFilterBankOptions()};
  struct Edge {
    int bin, first, last;
  };
  for (const Edge& e : {Edge{0, 1, 5}, Edge{1, 4, 9}, Edge{22, 204, 255}}) {
    SCOPED_TRACE("bin " + std::to_string(e.bin));
    EXPECT_EQ(bank.BinOffsets()[e.bin], e.first);
    EXPECT_EQ(bank.BinWeights()[e.bin].Dim(), e.last - e.first + 1);
  }
}

// At factor 1 the warping is skipped, so moved inflection points must leave the offsets and
// weights exactly equal, with a tolerance of 0.
TEST(MelFilterBankTest, FactorOneIgnoresInflectionPoints) {
  MelFilterBankOptions moved;
  moved.vtln_low_frequency = 1000.0f;
  moved.vtln_high_frequency = 3000.0f;
  const MelFilterBank plain{MelFilterBankOptions()};
  const MelFilterBank other(moved);
  ASSERT_EQ(plain.BinOffsets(), other.BinOffsets());
  for (size_t i = 0; i < plain.BinWeights().size(); ++i) {
    EXPECT_TRUE(IsEqual(0.0f, plain.BinWeights()[i], other.BinWeights()[i])) << "bin " << i;
  }
}

// The sample points lie on the low slope, the scaled middle and the high slope, for factors on
// each side of 1.
TEST(MelFilterBankTest, WarpingIsPiecewiseLinear) {
  MelFilterBankOptions options;
  for (float factor : {0.85f, 1.15f}) {
    options.vtln_warping_factor = factor;
    const MelFilterBank bank(options);
    for (float f : {20.0f, 60.0f, 150.0f, 1000.0f, 4000.0f, 7000.0f, 7900.0f, 8000.0f}) {
      EXPECT_NEAR(bank.GetVtlnWarping(f), Warp(options, f), 1e-2)
          << "factor " << factor << " frequency " << f;
    }
    // Pinned at both ends.
    EXPECT_NEAR(bank.GetVtlnWarping(20.0f), 20.0f, 1e-3);
    // Warp's outer pieces return the band edges themselves at f = low_frequency and at f =
    // high_frequency.
    EXPECT_NEAR(bank.GetVtlnWarping(8000.0f), 8000.0f, 1e-2);
  }
}

// Edges at infinity or NaN must not overflow the integer bin positions; every
// bin stays within the N/2 power entries, so the energies can be computed.
TEST(MelFilterBankTest, AbsurdOptionsKeepBinsWithinTheSpectrum) {
  struct Absurd {
    const char* name;
    int sample_rate;
    float low_frequency;
    float high_frequency;
    float vtln_warping_factor;
  };
  // Sample rate 0 makes the Hz width of a point 0. At -800 Hz, 1 + f/700 is negative, so the mel
  // logarithm is NaN. 1e12 Hz is far above Nyquist. Factor 0 makes the scale 1/factor infinite.
  const Absurd cases[] = {{"SampleRateZero", 0, 20.0f, 8000.0f, 1.0f},
                          {"LowFrequencyBelowMinus700", 16000, -800.0f, 8000.0f, 1.0f},
                          {"HugeHighFrequency", 16000, 20.0f, 1e12f, 1.0f},
                          {"WarpingFactorZero", 16000, 20.0f, 8000.0f, 0.0f}};
  for (const Absurd& c : cases) {
    SCOPED_TRACE(c.name);
    MelFilterBankOptions options;
    options.sample_rate = c.sample_rate;
    options.low_frequency = c.low_frequency;
    options.high_frequency = c.high_frequency;
    options.vtln_warping_factor = c.vtln_warping_factor;
    const MelFilterBank bank(options);
    ASSERT_EQ(bank.BinOffsets().size(), 23u);
    for (size_t i = 0; i < 23; ++i) {
      const int32_t size = bank.BinWeights()[i].Dim();
      if (size == 0) continue;
      EXPECT_GE(bank.BinOffsets()[i], 0) << "bin " << i;
      // Offset plus size at most 256 keeps every weight inside the 256-entry power vector used
      // below.
      EXPECT_LE(bank.BinOffsets()[i] + size, 256) << "bin " << i;
    }
    Vector power(256);
    power.Set(1.0f);
    Vector energies;
    bank.ComputeMelFilterBankEnergy(power, &energies);
    EXPECT_EQ(energies.Dim(), 23);
  }
}

TEST(MelFilterBankTest, EnergyIsWeightedSumOverEachBin) {
  const MelFilterBank bank{MelFilterBankOptions()};
  const std::vector<ReferenceBin> expected = ReferenceBank(MelFilterBankOptions());
  Vector power(256);
  // A ramp from 1.00 to 3.55 makes every entry distinct, so a bin shifted by one index changes its
  // sum.
  for (int k = 0; k < 256; ++k) power(k) = 1.0f + 0.01f * k;
  Vector energies(3);  // a different size is replaced
  bank.ComputeMelFilterBankEnergy(power, &energies);
  ASSERT_EQ(energies.Dim(), 23);
  for (int i = 0; i < 23; ++i) {
    double sum = 0.0;
    for (size_t j = 0; j < expected[i].weights.size(); ++j) {
      // expected[i].first + j is the spectrum index of weight j. The tolerance is relative to the
      // sum.
      sum += expected[i].weights[j] * (1.0 + 0.01 * (expected[i].first + j));
    }
    EXPECT_NEAR(energies(i), sum, 1e-4 * sum) << "bin " << i;
  }
}

}  // namespace
}  // namespace korvale
