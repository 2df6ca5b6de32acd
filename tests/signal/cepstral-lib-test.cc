// Power spectrum, DCT matrix and lifter against their formulas.
#include "signal/cepstral-lib.h"

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"

namespace korvale {
namespace {

constexpr double kPi = 3.141592653589793;

TEST(CepstralLibTest, PowerSpectrumDropsNyquistAndHalvesTheSize) {
  // Packed: Re X0, Re X4, then (Re, Im) of X1 .. X3.
  const std::vector<float> packed = {3, 100, 1, 2, -2, 0.5f, 0, -4};
  Vector data(8);
  for (int i = 0; i < 8; ++i) data(i) = packed[i];
  ComputePowerSpectrumReal(&data);
  ASSERT_EQ(data.Dim(), 4);
  const std::vector<float> expected = {9, 5, 4.25f, 16};
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(data(k), expected[k]) << "bin " << k;
}

// Bins are worked out several at a time; every bin of every size
// must be re * re + im * im of its own pair, bit for bit.
TEST(CepstralLibTest, PowerSpectrumEqualsThePlainFormulaBitForBit) {
  std::mt19937 gen(23);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  for (int n = 2; n <= 1030; n += n < 40 ? 2 : 98) {
    SCOPED_TRACE("N = " + std::to_string(n));
    Vector data(n);
    for (int i = 0; i < n; ++i) data(i) = 1e3f * gauss(gen);
    std::vector<float> expected(n / 2);
    expected[0] = data(0) * data(0);
    for (int k = 1; k < n / 2; ++k) {
      const float re = data(2 * k), im = data(2 * k + 1);
      expected[k] = re * re + im * im;
    }
    ComputePowerSpectrumReal(&data);
    ASSERT_EQ(data.Dim(), n / 2);
    for (int k = 0; k < n / 2; ++k) ASSERT_EQ(data(k), expected[k]) << "bin " << k;
  }
}

// The form that writes into a vector of its own, over a spectrum long
// enough for its vector loop: the same formula bit for bit, and nothing
// written past N/2.
TEST(CepstralLibTest, PowerSpectrumIntoAnotherVector) {
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> dist(-1000, 1000);
  Vector spectrum(512);
  for (int i = 0; i < 512; ++i) spectrum(i) = dist(gen);
  Vector power(260);
  power.Set(-1.0f);
  ComputePowerSpectrumReal(spectrum, &power);
  EXPECT_EQ(power(0), spectrum(0) * spectrum(0));
  for (int k = 1; k < 256; ++k) {
    const float re = spectrum(2 * k), im = spectrum(2 * k + 1);
    ASSERT_EQ(power(k), re * re + im * im) << "bin " << k;
  }
  for (int k = 256; k < 260; ++k) EXPECT_EQ(power(k), -1.0f) << "past the end " << k;
}

TEST(CepstralLibTest, DctMatrixIsOrthonormalTypeThree) {
  for (int k : {13, 23, 40}) {
    SCOPED_TRACE("K = " + std::to_string(k));
    Matrix m(k, k);
    ComputeDctMatrixTypeIII(&m);
    // Row 0 is sqrt(1/K) rounded once to single precision (at K = 23 a
    // single-precision square root is an ulp off).
    const float row0 = static_cast<float>(std::sqrt(1.0 / k));
    for (int j = 0; j < k; ++j) ASSERT_EQ(m(0, j), row0) << "column " << j;
    for (int i = 0; i < k; ++i) {
      for (int j = 0; j < k; ++j) {
        const double expected = i == 0 ? std::sqrt(1.0 / k)
                                       : std::sqrt(2.0 / k) * std::cos(kPi / k * (j + 0.5) * i);
        ASSERT_NEAR(m(i, j), expected, 1e-6) << "(" << i << ", " << j << ")";
      }
    }
    Matrix product(k, k);
    product.AddMatMat(1.0f, m, kNoTranspose, m, kTranspose, 0.0f);
    EXPECT_TRUE(product.IsUnit(1e-5f));
  }
}

TEST(CepstralLibTest, LifterCoefficients) {
  Vector lifter(13);
  ComputeCepstralLifterCoeffs(22.0f, &lifter);
  EXPECT_FLOAT_EQ(lifter(0), 1.0f);
  EXPECT_NEAR(lifter(1), 2.5655, 1e-4);
  EXPECT_NEAR(lifter(2), 4.0991, 1e-4);
  EXPECT_FLOAT_EQ(lifter(11), 12.0f);
  EXPECT_NEAR(lifter(12), 11.888, 1e-3);
  for (int i = 0; i < 13; ++i) {
    EXPECT_NEAR(lifter(i), 1.0 + 11.0 * std::sin(kPi * i / 22.0), 1e-5) << "index " << i;
  }
}

}  // namespace
}  // namespace korvale
