// Both transforms against a direct DFT in double precision, against each
// other, and on the worked small cases.
#include "signal/fft.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/vector-wrapper.h"
#include "signal/fft-itf.h"
#include "signal/srfft.h"
#include "test-util.h"

namespace korvale {
namespace {

using cd = std::complex<double>;
constexpr double kPi = 3.141592653589793;

using test::IsErrorLine;

// Selects which FftItf implementation MakeFft builds: Fft for radix-2, SplitRadixFft for
// split-radix.
enum class Method { kRadix2, kSplitRadix };

// n counts points: real samples when real_fft, complex pairs otherwise, so the vector passed to
// the transform holds n or 2n floats.
std::unique_ptr<FftItf> MakeFft(Method method, bool real_fft, int n) {
  FftOptions options;
  options.real_fft = real_fft;
  options.num_fft_points = n;
  if (method == Method::kRadix2) return std::make_unique<Fft>(options);
  return std::make_unique<SplitRadixFft>(options);
}

// sign -1: forward, +1: inverse (unnormalised).
std::vector<cd> Dft(const std::vector<cd>& x, int sign) {
  const size_t n = x.size();
  std::vector<cd> out(n);
  // An O(n^2) direct sum in double precision, the accuracy baseline for the single-precision
  // transforms.
  for (size_t k = 0; k < n; ++k) {
    cd sum = 0.0;
    for (size_t j = 0; j < n; ++j) {
      // Reduce k*j mod n first so the angle stays accurate.
      const double angle = sign * 2.0 * kPi * static_cast<double>((k * j) % n) / n;
      sum += x[j] * cd(std::cos(angle), std::sin(angle));
    }
    out[k] = sum;
  }
  return out;
}

Vector ToVector(const std::vector<double>& values) {
  Vector v(static_cast<int32_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) v(i) = static_cast<float>(values[i]);
  return v;
}

// The float values as doubles, so the reference sees exactly the input.
std::vector<double> FromVector(const VectorBase& v) {
  std::vector<double> out(v.Dim());
  for (int32_t i = 0; i < v.Dim(); ++i) out[i] = v(i);
  return out;
}

Vector RandomVector(int n, std::mt19937* gen) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Vector v(n);
  for (int i = 0; i < n; ++i) v(i) = dist(*gen);
  return v;
}

// Packed forward spectrum of N real samples, from the direct DFT.
std::vector<double> ReferenceRealForward(const std::vector<double>& x) {
  const int n = static_cast<int>(x.size());
  std::vector<cd> z(x.begin(), x.end());
  const std::vector<cd> freq = Dft(z, -1);
  std::vector<double> packed(n);
  packed[0] = freq[0].real();
  packed[1] = freq[n / 2].real();
  for (int k = 1; k < n / 2; ++k) {
    packed[2 * k] = freq[k].real();
    packed[2 * k + 1] = freq[k].imag();
  }
  return packed;
}

// The N samples whose packed spectrum is `packed`.
std::vector<double> ReferenceRealInverse(const std::vector<double>& packed) {
  const int n = static_cast<int>(packed.size());
  std::vector<cd> freq(n);
  freq[0] = packed[0];
  // Each bin is mirrored into its conjugate, so the inverse sum is real up to rounding and its
  // imaginary parts are dropped.
  freq[n / 2] = packed[1];
  for (int k = 1; k < n / 2; ++k) {
    freq[k] = cd(packed[2 * k], packed[2 * k + 1]);
    freq[n - k] = std::conj(freq[k]);
  }
  const std::vector<cd> x = Dft(freq, +1);
  std::vector<double> out(n);
  // The reference inverse is divided by n, so a DoIfft that matches it is normalised and a
  // forward-then-inverse pass returns the input.
  for (int i = 0; i < n; ++i) out[i] = x[i].real() / n;
  return out;
}

// Complex transform of n interleaved (re, im) pairs; the inverse divides by n, like the real one.
std::vector<double> ReferenceComplex(const std::vector<double>& interleaved,
                                     bool inverse) {
  const size_t n = interleaved.size() / 2;
  std::vector<cd> z(n);
  for (size_t i = 0; i < n; ++i) z[i] = cd(interleaved[2 * i], interleaved[2 * i + 1]);
  std::vector<cd> freq = Dft(z, inverse ? +1 : -1);
  std::vector<double> out(2 * n);
  for (size_t i = 0; i < n; ++i) {
    const cd v = inverse ? freq[i] / static_cast<double>(n) : freq[i];
    out[2 * i] = v.real();
    out[2 * i + 1] = v.imag();
  }
  return out;
}

// Sets the scale of the tolerance, so error bounds follow the size of the whole result rather than
// of single values.
double Rms(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return std::sqrt(sum / v.size());
}

// Single-precision rounding grows about with log2 N relative to the RMS of
// the result, plus a share that grows with N from the radix-2 twiddle table,
// which is built by repeated rotation. A wrong twiddle or permutation errs
// by the order of the RMS itself.
void ExpectClose(const std::vector<double>& expected, const VectorBase& actual,
                 int n) {
  ASSERT_EQ(static_cast<size_t>(actual.Dim()), expected.size());
  // At N = 1024 this is 2e-6 * 10 + 1.5e-7 * 1024 = 2e-5 + 1.536e-4, about 1.74e-4 times the RMS.
  // The linear term is the larger from N = 128 on.
  const double tol = (2e-6 * std::log2(static_cast<double>(n)) + 1.5e-7 * n) * Rms(expected);
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_NEAR(actual(static_cast<int32_t>(i)), expected[i], tol) << "index " << i;
  }
}

struct TransformCase {
  Method method;
  bool real_fft;
};

// Lets gtest print a parameter as, e.g., "split-radix real" in failure messages.
void PrintTo(const TransformCase& c, std::ostream* os) {
  *os << (c.method == Method::kRadix2 ? "radix-2" : "split-radix")
      << (c.real_fft ? " real" : " complex");
}

class FftAgainstDftTest : public ::testing::TestWithParam<TransformCase> {};

// For each power of two from 4 to 1024 points, checks a forward transform of random input, an
// inverse of an independent random spectrum, and a forward-then-inverse round trip. The generator
// carries on across sizes, so each size sees fresh values.
TEST_P(FftAgainstDftTest, ForwardInverseAndRoundTripMatchDirectDft) {
  const TransformCase& c = GetParam();
  std::mt19937 gen(1234);
  for (int n = 4; n <= 1024; n *= 2) {
    SCOPED_TRACE("N = " + std::to_string(n));
    const std::unique_ptr<FftItf> fft = MakeFft(c.method, c.real_fft, n);
    // Real transforms take N floats, complex transforms N interleaved pairs, so 2N floats.
    const int floats = c.real_fft ? n : 2 * n;

    const Vector input = RandomVector(floats, &gen);
    const std::vector<double> x = FromVector(input);
    Vector forward(input);
    fft->DoFft(&forward);
    ExpectClose(c.real_fft ? ReferenceRealForward(x) : ReferenceComplex(x, false),
                forward, n);

    // The inverse gets its own random spectrum rather than the forward output, so a forward error
    // cannot cancel an inverse one.
    const Vector spectrum = RandomVector(floats, &gen);
    const std::vector<double> s = FromVector(spectrum);
    Vector inverse(spectrum);
    fft->DoIfft(&inverse);
    ExpectClose(c.real_fft ? ReferenceRealInverse(s) : ReferenceComplex(s, true),
                inverse, n);

    Vector round_trip(input);
    fft->DoFft(&round_trip);
    fft->DoIfft(&round_trip);
    for (int i = 0; i < floats; ++i) {
      // The tolerance is absolute, since inputs lie in [-1, 1), and grows with log2 N: 2e-5 at N =
      // 4, 1e-4 at N = 1024.
      ASSERT_NEAR(round_trip(i), input(i), 1e-5 * std::log2(n)) << "index " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    BothMethods, FftAgainstDftTest,
    ::testing::Values(TransformCase{Method::kRadix2, true},
                      TransformCase{Method::kRadix2, false},
                      TransformCase{Method::kSplitRadix, true},
                      TransformCase{Method::kSplitRadix, false}),
    [](const ::testing::TestParamInfo<TransformCase>& info) {
      // Names such as Radix2Real become part of each test's name.
      return std::string(info.param.method == Method::kRadix2 ? "Radix2" : "SplitRadix") +
             (info.param.real_fft ? "Real" : "Complex");
    });

// The two implementations are compared with each other; the radix-2 output serves as the expected
// values, with the same tolerance as against the DFT.
TEST(FftTest, BothMethodsAgreeWithinRounding) {
  std::mt19937 gen(99);
  for (bool real_fft : {true, false}) {
    for (int n = 4; n <= 1024; n *= 2) {
      SCOPED_TRACE("N = " + std::to_string(n) + (real_fft ? " real" : " complex"));
      const Vector input = RandomVector(real_fft ? n : 2 * n, &gen);
      for (bool inverse : {false, true}) {
        Vector a(input);
        Vector b(input);
        if (inverse) {
          MakeFft(Method::kRadix2, real_fft, n)->DoIfft(&a);
          MakeFft(Method::kSplitRadix, real_fft, n)->DoIfft(&b);
        } else {
          MakeFft(Method::kRadix2, real_fft, n)->DoFft(&a);
          MakeFft(Method::kSplitRadix, real_fft, n)->DoFft(&b);
        }
        ExpectClose(FromVector(a), b, n);
      }
    }
  }
}

struct SmallCase {
  const char* name;
  Method method;
  std::vector<double> input;
  std::vector<double> expected;
};

void PrintTo(const SmallCase& c, std::ostream* os) { *os << c.name; }

class FftSmallCaseTest : public ::testing::TestWithParam<SmallCase> {};

// Small sizes come out exact: every twiddle involved is 1, -1 or +-i.
TEST_P(FftSmallCaseTest, RealForwardIsExact) {
  const SmallCase& c = GetParam();
  Vector data = ToVector(c.input);
  MakeFft(c.method, true, static_cast<int>(c.input.size()))->DoFft(&data);
  for (size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_FLOAT_EQ(data(static_cast<int32_t>(i)), c.expected[i]) << "index " << i;
  }
}

// {3, 5} gives X0 = 8 and X1 = -2, packed as {8, -2}. A constant 1.5 over 8 points gives 12 in bin
// 0 and zero in every other slot, the packed X[N/2] included.
INSTANTIATE_TEST_SUITE_P(
    WorkedValues, FftSmallCaseTest,
    ::testing::Values(
        SmallCase{"Radix2Four", Method::kRadix2, {1, 2, 3, 4}, {10, -2, -2, 2}},
        SmallCase{"SplitRadixFour", Method::kSplitRadix, {1, 2, 3, 4}, {10, -2, -2, 2}},
        SmallCase{"Radix2Two", Method::kRadix2, {3, 5}, {8, -2}},
        SmallCase{"Radix2Constant", Method::kRadix2,
                  {1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5}, {12, 0, 0, 0, 0, 0, 0, 0}},
        SmallCase{"SplitRadixConstant", Method::kSplitRadix,
                  {1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5, 1.5}, {12, 0, 0, 0, 0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<SmallCase>& info) { return info.param.name; });

TEST(FftTest, ConstantInputOfLargeSizeHasOnlyTheZeroBin) {
  for (Method method : {Method::kRadix2, Method::kSplitRadix}) {
    Vector data(512);
    data.Set(0.25f);
    MakeFft(method, true, 512)->DoFft(&data);
    // The zero bin is 0.25 * 512 = 128, and every other packed value, X[N/2] in slot 1 included,
    // must lie within 1e-4 of zero.
    EXPECT_NEAR(data(0), 128.0f, 1e-4);
    for (int i = 1; i < 512; ++i) ASSERT_NEAR(data(i), 0.0f, 1e-4) << "index " << i;
  }
}

// w[k] = e^(-2 pi i k / N), k = 0 .. N/2-1, as the single-precision rotation
// recurrence makes them: c and s from the double-precision angle over N in
// single precision, each step rounded to single precision.
std::vector<std::complex<float>> RecurrenceTwiddles(int n) {
  // N passes through float before the division; the exact bits of c and s depend on this.
  const double angle = -2.0 * kPi / static_cast<double>(static_cast<float>(n));
  const float c = static_cast<float>(std::cos(angle));
  const float s = static_cast<float>(std::sin(angle));
  std::vector<std::complex<float>> w(n / 2);
  float re = 1.0f, im = 0.0f;
  w[0] = {re, im};
  // Each twiddle is the previous one rotated by (c, s) in float, so rounding builds up along k and
  // later values drift from the exact cosine and sine.
  for (int k = 1; k < n / 2; ++k) {
    const float next_re = re * c - im * s;
    const float next_im = im * c + re * s;
    re = next_re;
    im = next_im;
    w[k] = {re, im};
  }
  return w;
}

// Only the recurrence gives these bits: for N >= 64 hundreds of its values
// differ from the correctly rounded cosine and sine, by up to 5e-6 at 1024.
TEST(FftTest, RadixTwoTwiddlesFollowTheSinglePrecisionRecurrence) {
  for (int n : {64, 512, 1024}) {
    SCOPED_TRACE("N = " + std::to_string(n));
    // An impulse at element 1 reaches the last pass alone, where it is
    // multiplied by each twiddle once: X[k] = w[k], X[k + N/2] = -w[k].
    Vector data(2 * n);
    // Complex point 1 occupies floats 2 and 3, so setting float 2 places a real unit impulse
    // there.
    data(2) = 1.0f;
    MakeFft(Method::kRadix2, false, n)->DoFft(&data);
    const std::vector<std::complex<float>> w = RecurrenceTwiddles(n);
    for (int k = 0; k < n / 2; ++k) {
      // Exact equality, not a tolerance: the twiddles must carry exactly the recurrence's bits.
      ASSERT_EQ(data(2 * k), w[k].real()) << "k " << k;
      ASSERT_EQ(data(2 * k + 1), w[k].imag()) << "k " << k;
      ASSERT_EQ(data(2 * (k + n / 2)), -w[k].real()) << "k " << k;
      ASSERT_EQ(data(2 * (k + n / 2) + 1), -w[k].imag()) << "k " << k;
    }
  }
}

TEST(FftTest, RealPassTwiddlesFollowTheSinglePrecisionRecurrence) {
  for (Method method : {Method::kRadix2, Method::kSplitRadix}) {
    for (int n : {512, 1024}) {
      SCOPED_TRACE(std::string(method == Method::kRadix2 ? "radix-2" : "split-radix") +
                   " N = " + std::to_string(n));
      // x[1] = 1 makes the half-size complex spectrum i at every point,
      // exactly, so the real pass leaves Re X[k] = wr and Re X[N/2-k] = -wr.
      Vector data(n);
      // Float 1 is real sample 1, which makes the half-size complex input the unit i at point 0.
      data(1) = 1.0f;
      MakeFft(method, true, n)->DoFft(&data);
      const std::vector<std::complex<float>> w = RecurrenceTwiddles(n);
      for (int k = 1; k <= n / 4; ++k) {
        ASSERT_EQ(data(2 * k), w[k].real()) << "k " << k;
        // At k = N/4, slot n - 2k is slot 2k itself, so the mirrored check stops just below it.
        if (k < n / 4) {
          ASSERT_EQ(data(n - 2 * k), -w[k].real()) << "k " << k;
        }
      }
    }
  }
}

// The split-radix transform as its steps are defined, written plainly in
// single precision (recursive, one element at a time, the level's rotations
// worked out on the spot): the fast transform must give the same bits.
void PlainSplitRadix(int log_size, float* re, float* im) {
  // A single point is its own transform.
  if (log_size == 0) return;
  if (log_size == 1) {
    const float r0 = re[0], i0 = im[0];
    re[0] = r0 + re[1];
    im[0] = i0 + im[1];
    re[1] = r0 - re[1];
    im[1] = i0 - im[1];
    return;
  }
  // Four points written out. The factor -i on the odd difference shows as an exchange of re and im
  // with a sign, as in re[2] = a1 + d1 and im[2] = c1 - b1. Outputs land in bit-reversed order
  // (slot 1 holds X2), which PlainComplex undoes.
  if (log_size == 2) {
    const float a0 = re[0] + re[2], a1 = re[0] - re[2];
    const float b0 = re[1] + re[3], b1 = re[1] - re[3];
    const float c0 = im[0] + im[2], c1 = im[0] - im[2];
    const float d0 = im[1] + im[3], d1 = im[1] - im[3];
    re[0] = a0 + b0;
    im[0] = c0 + d0;
    re[1] = a0 - b0;
    im[1] = c0 - d0;
    re[2] = a1 + d1;
    im[2] = c1 - b1;
    re[3] = a1 - d1;
    im[3] = c1 + b1;
    return;
  }
  // The general level splits m points into a half-size transform of the sums and two quarter-size
  // transforms of the differences, rotated by w^n and w^3n.
  const int m = 1 << log_size, m2 = m / 2, m4 = m / 4, m8 = m / 8;
  // The even-index outputs need x[n] + x[n + m/2], and the odd ones start from the differences.
  for (int n = 0; n < m2; ++n) {
    const float r = re[n], i = im[n];
    re[n] = r + re[n + m2];
    im[n] = i + im[n + m2];
    re[n + m2] = r - re[n + m2];
    im[n + m2] = i - im[n + m2];
  }
  // Combines the two quarters of the differences with a factor of -i, forming the inputs of the
  // one-turn and three-turn branches.
  for (int n = 0; n < m4; ++n) {
    const float u1r = re[m2 + n], u1i = im[m2 + n];
    const float u2r = re[m2 + m4 + n], u2i = im[m2 + m4 + n];
    re[m2 + n] = u1r + u2i;
    im[m2 + n] = u1i - u2r;
    re[m2 + m4 + n] = u1r - u2i;
    im[m2 + m4 + n] = u1i + u2r;
  }
  // cos(pi/4) in float. At n = m/8 the rotations are by pi/4 and 3pi/4, which need only this one
  // multiplier.
  const float k = 0.70710677f;
  // n = 0 needs no rotation, so the loop starts at 1.
  for (int n = 1; n < m4; ++n) {
    float& xr1 = re[m2 + n];
    float& xi1 = im[m2 + n];
    float& xr3 = re[m2 + m4 + n];
    float& xi3 = im[m2 + m4 + n];
    if (n == m8) {
      const float r1 = xr1, i1 = xi1, r3 = xr3, i3 = xi3;
      xr1 = (r1 + i1) * k;
      xi1 = (i1 - r1) * k;
      xr3 = (i3 - r3) * k;
      xi3 = -(r3 + i3) * k;
      continue;
    }
    for (const int turns : {1, 3}) {
      // The angle is worked out in double, rounded once to float, and then cos and sin are taken
      // in float.
      const float a = static_cast<float>(2.0 * kPi * turns * n / m);
      const float c = std::cos(a), s = std::sin(a);
      float& xr = turns == 1 ? xr1 : xr3;
      float& xi = turns == 1 ? xi1 : xi3;
      // A three-multiplication rotation: t = (xr + xi) c is shared, so xr c + xi s = t + xi (s -
      // c) and xi c - xr s = t - xr (s + c). The bit-for-bit comparison depends on this exact
      // grouping.
      const float t = (xr + xi) * c;
      const float r = xr;
      xr = t + xi * (s - c);
      xi = t + r * -(s + c);
    }
  }
  // Recursion in place: the half-size transform stays in the first half and the quarter-size ones
  // in the last two quarters, leaving the output in bit-reversed order.
  PlainSplitRadix(log_size - 1, re, im);
  PlainSplitRadix(log_size - 2, re + m2, im + m2);
  PlainSplitRadix(log_size - 2, re + m2 + m4, im + m2 + m4);
}

// The complex transform of m = 2^log points in interleaved form.
void PlainComplex(bool inverse, int log_m, float* x) {
  const int m = 1 << log_m;
  std::vector<float> re(m), im(m);
  for (int n = 0; n < m; ++n) {
    re[n] = x[2 * n];
    im[n] = x[2 * n + 1];
  }
  // Exchanging re and im before and after the forward transform conjugates around it, which turns
  // it into the unnormalised inverse.
  if (inverse) re.swap(im);
  PlainSplitRadix(log_m, re.data(), im.data());
  if (inverse) re.swap(im);
  for (int n = 0; n < m; ++n) {
    int r = 0;
    // Reverses the low log_m bits of n; e.g. with log_m = 3, n = 1 (001) reads slot 4 (100).
    for (int b = 0; b < log_m; ++b) r |= ((n >> b) & 1) << (log_m - 1 - b);
    x[2 * n] = re[r];
    x[2 * n + 1] = im[r];
    if (inverse) {
      // Dividing by m normalises the inverse, the same scaling DoIfft is held to.
      x[2 * n] /= static_cast<float>(m);
      x[2 * n + 1] /= static_cast<float>(m);
    }
  }
}

// The real-spectrum pass with its twiddles made by the single-precision
// recurrence from (1, 0) forward or (-1, 0) inverse.
void PlainRealPass(bool inverse, int n, float* x) {
  const double angle =
      (inverse ? 2.0 : -2.0) * kPi / static_cast<double>(static_cast<float>(n));
  const float c = static_cast<float>(std::cos(angle));
  const float s = static_cast<float>(std::sin(angle));
  float wr = inverse ? -1.0f : 1.0f, wi = 0.0f;
  // Slots 0 and 1 become the sum and difference of the half-size bin 0's real and imaginary parts,
  // which in the forward direction gives X0 and X[N/2].
  const float p0 = x[0], p1 = x[1];
  x[0] = p0 + p1;
  x[1] = p0 - p1;
  // Each k pairs bin k with bin N/2 - k. The twiddle is advanced before use, so the forward w for
  // k equals RecurrenceTwiddles(n)[k].
  for (int k = 1; k <= n / 4; ++k) {
    const float r = wr;
    wr = r * c - wi * s;
    wi = wi * c + r * s;
    float* a = x + 2 * k;
    float* b = x + 2 * (n / 2 - k);
    const float ar = a[0], ai = a[1], br = b[0], bi = b[1];
    const float plus = 1.0f + wi, minus = 1.0f - wi;
    a[0] = 0.5f * (plus * ar + minus * br + wr * ai + wr * bi);
    a[1] = 0.5f * (plus * ai - minus * bi - wr * ar + wr * br);
    // At k = N/4 both pointers reach the same bin, which is then updated only once.
    if (b != a) {
      b[0] = 0.5f * (plus * br + minus * ar - wr * bi - wr * ai);
      b[1] = 0.5f * (plus * bi - minus * ai + wr * br - wr * ar);
    }
  }
  // Only the inverse halves slots 0 and 1; their sum and difference doubled them, and the forward
  // direction keeps them as they are.
  if (inverse) {
    x[0] *= 0.5f;
    x[1] *= 0.5f;
  }
}

// Every size from the smallest to 8192 values, both directions, real and
// complex, inputs of several scales (speech-like, tiny, huge, integers).
TEST(SplitRadixFftTest, EqualsThePlainStepsBitForBit) {
  std::mt19937 gen(17);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  for (const bool real_fft : {true, false}) {
    for (int log_m = 0; log_m <= 12; ++log_m) {
      const int m = 1 << log_m;
      const int size = 2 * m;
      // A scale of 0 selects integer inputs, 100 times a normal draw rounded. The other scales
      // multiply normal draws and reach tiny and huge exponents at 1e-20 and 1e20.
      for (const float scale : {3000.0f, 1e-20f, 1e20f, 0.0f}) {
        SCOPED_TRACE(std::string(real_fft ? "real" : "complex") + " of " +
                     std::to_string(real_fft ? size : m) + " points, scale " +
                     std::to_string(scale));
        Vector input(size);
        for (int i = 0; i < size; ++i) {
          input(i) = scale == 0.0f ? std::round(100.0f * gauss(gen))
                                   : scale * gauss(gen);
        }
        // A real transform of `size` points and a complex one of m points both fill 2m floats.
        const std::unique_ptr<FftItf> fft =
            MakeFft(Method::kSplitRadix, real_fft, real_fft ? size : m);
        for (const bool inverse : {false, true}) {
          Vector fast(input);
          std::vector<float> plain(input.Data(), input.Data() + size);
          // The passes run in mirrored order: the inverse applies the real pass before the complex
          // transform, the forward after it.
          if (inverse) {
            fft->DoIfft(&fast);
            if (real_fft) PlainRealPass(true, size, plain.data());
            PlainComplex(true, log_m, plain.data());
          } else {
            fft->DoFft(&fast);
            PlainComplex(false, log_m, plain.data());
            if (real_fft) PlainRealPass(false, size, plain.data());
          }
          for (int i = 0; i < size; ++i) {
            // memcmp compares the stored bits, so even +0 against -0 counts as a difference.
            ASSERT_EQ(std::memcmp(&fast(i), &plain[i], sizeof(float)), 0)
                << (inverse ? "inverse" : "forward") << ", value " << i
                << ": " << fast(i) << " against " << plain[i];
          }
        }
      }
    }
  }
}

// A real transform of 1 point and a complex one of 0 points both lack a valid log size. DoFft must
// throw a runtime_error whose first line names DoComplexFftRecursive in srfft.cc.
TEST(SplitRadixFftTest, TransformWithoutPointsFailsWithOutOfBoundsError) {
  for (bool real_fft : {true, false}) {
    FftOptions options;
    options.real_fft = real_fft;
    options.num_fft_points = real_fft ? 1 : 0;
    SplitRadixFft fft(options);
    Vector data(2);
    try {
      fft.DoFft(&data);
      // Reached only when DoFft returns without throwing.
      FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
      const std::string text = e.what();
      const std::string line = text.substr(0, text.find('\n'));
      EXPECT_TRUE(IsErrorLine(line, "DoComplexFftRecursive", "srfft.cc",
                              "SplitRadixFft: logn is out of bounds in SRFFT"))
          << line;
    }
  }
}

}  // namespace
}  // namespace korvale
