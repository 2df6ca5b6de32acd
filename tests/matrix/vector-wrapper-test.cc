/*
 * Checks the float vector type and its views against hand-worked values and reference
 * computations. The process-wide uniform and Gaussian generators that fill vectors are compared
 * draw by draw with a reference std::mt19937 seeded with 5489. Resizing and element removal are
 * checked for contents, block reuse and 16-byte alignment. Arithmetic is compared with
 * double-precision loops and with the exact BLAS calls a BlasSpy records. Error paths go through
 * ErrorLine and IsError, which match the logging function, source file and message. The binary and
 * text forms are read back, including damaged counts, streams that cannot seek, malformed text,
 * and the add and fixed-size read modes.
 */
#include "matrix/vector-wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "blas-spy.h"
#include "matrix-test-util.h"
#include "matrix/matrix-wrapper.h"
#include "utils/korvale-io.h"

namespace korvale {
namespace {

using test::BlasCall;
using test::BlasSpy;
using test::ErrorLine;
using test::FillPseudoRandom;
using test::IsError;
using test::MakeMatrix;
using test::MakeVector;
using test::ReferenceGaussian;
using test::ReferenceUniform;
using test::Values;

using Floats = std::vector<float>;

// The source file name that error lines must carry for errors raised in the vector code itself;
// errors from the I/O helpers name korvale-io.cc instead.
const char kFile[] = "vector-wrapper.cc";
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Builds a byte string from a list, so an expected binary form can hold zero bytes that a string
// literal would stop at.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------
// The process-wide generators. The first-draw cases assume a fresh process
// (CTest runs every case in its own); each draws from one generator only.

TEST(RandomGeneratorTest, FirstUniformDrawsOfAFreshProcess) {
  std::mt19937 reference;  // the standard default seed, 5489
  // Each of the first five RandomUniform results must equal the reference's, so nothing in the
  // process may have drawn from the uniform generator before this case.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(RandomUniform(), ReferenceUniform(&reference)) << i;
}

TEST(RandomGeneratorTest, FirstGaussianDrawsOfAFreshProcess) {
  // reference walks the whole Gaussian sequence, while outputs rebuilds only the first attempt by
  // hand.
  std::mt19937 reference(5489u);
  // The first draw uses exactly the first two outputs.
  std::mt19937 outputs(5489u);
  // x and y map two uniform outputs to [-1, 1]; the draw is y·sqrt(-2 ln s / s) with s = x² + y²,
  // so an accepted first attempt yields the y term, not x.
  const float x = 2.0f * ReferenceUniform(&outputs) - 1.0f;
  const float y = 2.0f * ReferenceUniform(&outputs) - 1.0f;
  const float s = x * x + y * y;
  // An attempt with s above 1 would be rejected and consume two more outputs; the assertion pins
  // that the seed's first attempt is accepted, or the hand formula would not apply.
  ASSERT_LE(s, 1.0f);
  EXPECT_FLOAT_EQ(RandomGaussian(), y * std::sqrt(-2.0f * std::log(s) / s));
  // Discards draw 0 from the reference so both sides continue at draw 1.
  ReferenceGaussian(&reference);
  for (int i = 1; i < 50; ++i) EXPECT_FLOAT_EQ(RandomGaussian(), ReferenceGaussian(&reference)) << i;
}

// Interleaved draws: each generator's draws must still be consecutive in its
// own sequence, wherever that sequence stands.
TEST(RandomGeneratorTest, GeneratorsAreIndependent) {
  std::vector<float> uniform, gaussian;
  for (int i = 0; i < 8; ++i) {
    uniform.push_back(RandomUniform());
    gaussian.push_back(RandomGaussian());
  }
  // false selects the uniform sequence and true the Gaussian one; each run of eight must be
  // consecutive values of its own sequence, at whatever offset earlier cases left it.
  EXPECT_TRUE(test::IsRunOfSequence(uniform, false, 20000));
  EXPECT_TRUE(test::IsRunOfSequence(gaussian, true, 20000));
}

TEST(RandomGeneratorTest, VectorFillsDrawInIndexOrder) {
  // The six uniform and six Gaussian values must be consecutive draws in element order 0 to 5.
  Vector u(6), g(6);
  u.SetRandomUniform();
  g.SetRandomGaussian();
  EXPECT_TRUE(test::IsRunOfSequence(Values(u), false, 20000));
  EXPECT_TRUE(test::IsRunOfSequence(Values(g), true, 20000));
}

// The Gaussian draws come from blocks of generator outputs; a million draws,
// single and in fills of sizes that cut blocks anywhere, must be the plain
// attempt-by-attempt sequence bit for bit.
TEST(RandomGeneratorTest, MillionGaussianDrawsMatchThePlainSequence) {
  // Like the first-draw cases, this relies on the Gaussian generator being untouched at the start
  // of the process.
  std::mt19937 reference(5489u);
  // The sizes cycle every ten rounds; 4097 is the largest, which is why fill has that dimension.
  const int32_t kSizes[] = {1, 400, 311, 312, 313, 623, 624, 625, 4097, 7};
  Vector fill(4097);
  int64_t drawn = 0;
  int64_t mismatches = 0;
  // Rounds continue until at least a million draws are compared; the last round may overshoot that
  // count.
  for (int round = 0; drawn < 1000000; ++round) {
    const int32_t n = kSizes[round % 10];
    SubVector part(fill, 0, n);
    // Every third round draws one value at a time through RandomGaussian and the rest use the bulk
    // SetRandomGaussian, so single draws fall between bulk fills and both paths must leave the
    // shared state where the other expects it.
    if (round % 3 == 0) {
      for (int32_t i = 0; i < n; ++i) part(i) = RandomGaussian();
    } else {
      part.SetRandomGaussian();
    }
    for (int32_t i = 0; i < n; ++i) {
      const float want = ReferenceGaussian(&reference);
      // memcmp compares bit patterns, so a rounding difference, a signed zero or a NaN payload all
      // count; only the first five mismatches are reported, but every one is counted.
      if (std::memcmp(&want, &part(i), sizeof(float)) != 0 && mismatches++ < 5) {
        ADD_FAILURE() << "draw " << drawn + i << ": " << part(i) << " != " << want;
      }
    }
    drawn += n;
  }
  EXPECT_EQ(mismatches, 0);
}

// Both refills, the baseline one and the AVX2 one (where the CPU has it),
// against the plain attempt-by-attempt sequence over a million draws.
TEST(RandomGeneratorTest, BothRefillsMatchThePlainSequence) {
  constexpr int64_t kDraws = 1000000;
  std::vector<float> draws(kDraws);
  // Each pass draws a fresh sequence, so the reference is re-seeded with 5489 for each.
  for (const bool wide : {false, true}) {
    // The return value tells which refill ran; a wide request on a CPU without AVX2 returns false,
    // and the baseline result is then checked a second time.
    const bool used_avx2 = internal::DrawFreshGaussianSequence(wide, draws.data(), kDraws);
    if (!wide) {
      // A baseline request must never report AVX2.
      EXPECT_FALSE(used_avx2);
    }
    std::mt19937 reference(5489u);
    int64_t mismatches = 0;
    for (int64_t i = 0; i < kDraws; ++i) {
      const float want = ReferenceGaussian(&reference);
      if (std::memcmp(&want, &draws[i], sizeof(float)) != 0 && mismatches++ < 5) {
        ADD_FAILURE() << (used_avx2 ? "AVX2" : "baseline") << " draw " << i << ": "
                      << draws[i] << " != " << want;
      }
    }
    EXPECT_EQ(mismatches, 0) << (used_avx2 ? "AVX2" : "baseline");
  }
}

// ---------------------------------------------------------------------------
// Storage and resize

struct ResizeCase {
  const char* name;
  Floats start;
  // Removing from the front leaves a block with fewer elements than it was made for.
  int32_t removed;  // RemoveElement(0) this many times first
  int32_t n;
  MatrixResizeType type;
  // false when the resize type leaves new contents unspecified, so only the size is compared.
  bool defined;
  // Gives the expected size and, when defined is true, the expected values.
  Floats want;
};

// Makes gtest print a case by its name instead of dumping its bytes.
void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class VectorResizeTest : public testing::TestWithParam<ResizeCase> {};

TEST_P(VectorResizeTest, Rule) {
  const ResizeCase& c = GetParam();
  Vector v = MakeVector(c.start);
  // As in KeepDataBlockWithoutElements: {7} becomes empty, and resizing it to 2 must give zeros,
  // not the stale 7.
  for (int32_t k = 0; k < c.removed; ++k) v.RemoveElement(0);
  v.Resize(c.n, c.type);
  ASSERT_EQ(v.Dim(), static_cast<int32_t>(c.want.size()));
  if (c.defined) {
    EXPECT_EQ(Values(v), c.want);
  }
  // An empty vector holds no block at all, and any nonempty block must be 16-byte aligned.
  if (v.Dim() == 0) {
    EXPECT_EQ(v.Data(), nullptr);
  } else {
    EXPECT_EQ(reinterpret_cast<uintptr_t>(v.Data()) % 16, 0u);
  }
}

// Growing with kResizeKeepData pads with zeros and shrinking truncates; at the same size
// kResizeZero clears while kResizeUndefined and kResizeKeepData keep {1, 2}; kResizeZero to a new
// size gives all zeros.
INSTANTIATE_TEST_SUITE_P(
    Rules, VectorResizeTest,
    testing::Values(ResizeCase{"KeepDataGrow", {1, 2, 3}, 0, 5, kResizeKeepData, true,
                               {1, 2, 3, 0, 0}},
                    ResizeCase{"KeepDataShrink", {1, 2, 3}, 0, 2, kResizeKeepData, true, {1, 2}},
                    ResizeCase{"SameSizeZero", {1, 2}, 0, 2, kResizeZero, true, {0, 0}},
                    ResizeCase{"SameSizeUndefined", {1, 2}, 0, 2, kResizeUndefined, true, {1, 2}},
                    ResizeCase{"SameSizeKeep", {1, 2}, 0, 2, kResizeKeepData, true, {1, 2}},
                    ResizeCase{"KeepDataFromEmpty", {}, 0, 3, kResizeKeepData, true, {0, 0, 0}},
                    ResizeCase{"KeepDataBlockWithoutElements", {7}, 1, 2, kResizeKeepData, true,
                               {0, 0}},
                    ResizeCase{"ZeroNewSize", {1, 2}, 0, 3, kResizeZero, true, {0, 0, 0}},
                    ResizeCase{"UndefinedNewSize", {1, 2}, 0, 4, kResizeUndefined, false,
                               {0, 0, 0, 0}},
                    ResizeCase{"ToEmpty", {1, 2}, 0, 0, kResizeKeepData, true, {}}),
    [](const testing::TestParamInfo<ResizeCase>& info) { return info.param.name; });

TEST(VectorTest, RemoveElementAndSwap) {
  Vector v = MakeVector({1, 2, 3, 4});
  const float* block = v.Data();
  // Later elements shift left: {1, 2, 3, 4} becomes {1, 3, 4}, and removing the last index then
  // leaves {1, 3}.
  v.RemoveElement(1);
  EXPECT_EQ(Values(v), (Floats{1, 3, 4}));
  v.RemoveElement(2);
  EXPECT_EQ(Values(v), (Floats{1, 3}));
  // Neither removal reallocates; the block pointer is unchanged.
  EXPECT_EQ(v.Data(), block);
  Vector w = MakeVector({9});
  // Swap exchanges blocks rather than copying elements, so w ends up owning v's original block.
  v.Swap(&w);
  EXPECT_EQ(Values(v), (Floats{9}));
  EXPECT_EQ(w.Data(), block);
}

TEST(VectorViewTest, RangesAndRowsShareStorage) {
  Vector v = MakeVector({1, 2, 3, 4, 5});
  // Range(offset, length) views elements 1 to 3 of v in the same storage.
  SubVector r = v.Range(1, 3);
  EXPECT_EQ(r.Data(), v.Data() + 1);
  EXPECT_EQ(r.Dim(), 3);
  r(0) = -2.0f;
  // Copying a SubVector copies the view, not the elements, so writes through copy reach v too;
  // index 2 of the view is element 3 of v.
  SubVector copy(r);
  copy[2] = -4.0f;
  EXPECT_EQ(Values(v), (Floats{1, -2, 3, -4, 5}));
  const Vector& cv = v;
  // Range is also available on a const Vector; Range(4, 1) is the last element.
  EXPECT_EQ(cv.Range(4, 1)(0), 5.0f);

  Matrix m(3, 5);
  // SubVector(m, 2) views row 2 of m; Set writes only that row, and the rest of the new matrix
  // stays zero.
  SubVector row(m, 2);
  row.Set(7.0f);
  EXPECT_EQ(row.Dim(), 5);
  EXPECT_EQ(m(2, 4), 7.0f);
  EXPECT_EQ(m(1, 4), 0.0f);
}

TEST(VectorCopyTest, CopiesAndSelfViews) {
  Vector v = MakeVector({1, 2, 3, 4});
  // Copy construction makes a separate block with equal values.
  Vector copy(v);
  EXPECT_NE(copy.Data(), v.Data());
  EXPECT_EQ(Values(copy), Values(v));

  // Reshaping from a view of the own block copies through a temporary (run
  // under the sanitizer build).
  v = v.Range(1, 2);
  EXPECT_EQ(Values(v), (Floats{2, 3}));
  // Range(0, 2) covers all of v, a view of exactly its own block.
  v = v.Range(0, 2);
  EXPECT_EQ(Values(v), (Floats{2, 3}));
  Vector& same = v;
  // Self-assignment through a reference must leave the values unchanged.
  v = same;
  EXPECT_EQ(Values(v), (Floats{2, 3}));

  Matrix m = MakeMatrix({{1, 2, 3}, {4, 5, 6}});
  Vector rows(6), cols(6);
  // CopyRowsFromMat joins the rows, {1,2,3} then {4,5,6}; CopyColsFromMat joins the columns,
  // giving {1,4,2,5,3,6}.
  rows.CopyRowsFromMat(m);
  cols.CopyColsFromMat(m);
  EXPECT_EQ(Values(rows), (Floats{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Values(cols), (Floats{1, 4, 2, 5, 3, 6}));
  Vector contiguous(4);
  // A one-row matrix is a single contiguous run, the simplest layout for the row copy.
  contiguous.CopyRowsFromMat(MakeMatrix({{1, 2, 3, 4}}));
  EXPECT_EQ(Values(contiguous), (Floats{1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------
// Arithmetic

TEST(VectorArithmeticTest, ElementWise) {
  Vector v = MakeVector({1, -2, 3});
  const Vector w = MakeVector({0.5f, 2, -1});
  EXPECT_EQ(v.Sum(), 2.0f);
  EXPECT_EQ(Vector().Sum(), 0.0f);
  v.Add(1.0f);
  EXPECT_EQ(Values(v), (Floats{2, -1, 4}));
  // AddVec(a, w) adds a·w: {2,-1,4} + 2·{0.5,2,-1} = {3,3,2}.
  v.AddVec(2.0f, w);
  EXPECT_EQ(Values(v), (Floats{3, 3, 2}));
  // AddVec2 adds a·w² element by element: 0.5·{0.25,4,1} = {0.125,2,0.5}, giving {3.125,5,2.5}.
  v.AddVec2(0.5f, w);
  EXPECT_EQ(Values(v), (Floats{3.125f, 5, 2.5f}));
  v.MulElements(w);
  EXPECT_EQ(Values(v), (Floats{1.5625f, 10, -2.5f}));
  // 1.5625·0.5 + 10·2 + (-2.5)(-1); every value is an exact binary fraction, so exact equality
  // holds.
  EXPECT_EQ(v.DotVec(w), 1.5625f * 0.5f + 20 + 2.5f);
  v.Scale(-2.0f);
  EXPECT_EQ(Values(v), (Floats{-3.125f, -20, 5}));
  // Every element below 0 is raised to 0.
  v.ApplyFloor(0.0f);
  EXPECT_EQ(Values(v), (Floats{0, 0, 5}));
  v.ApplyLog();
  // log(0) is minus infinity rather than an error.
  EXPECT_EQ(v(0), -kInf);
  EXPECT_FLOAT_EQ(v(2), std::log(5.0f));
}

class VectorAddMatVecTest : public testing::TestWithParam<MatrixTransposeType> {};

TEST_P(VectorAddMatVecTest, ViewsAgainstDoubleReference) {
  const MatrixTransposeType t = GetParam();
  Matrix parent(9, 11);
  FillPseudoRandom(&parent, 21);
  const SubMatrix M = parent.Range(2, 5, 3, 7);  // 5 x 7
  // With kNoTranspose the 5 x 7 view maps 7 inputs to 5 outputs; transposed it maps 5 to 7.
  const int32_t in = t == kNoTranspose ? 7 : 5, out = t == kNoTranspose ? 5 : 7;
  // Both vectors are views into larger ones, offset by 2 and 1, so x's neighbours px(0) and px(out
  // + 1) can be checked untouched.
  Vector pv(in + 3), px(out + 2);
  FillPseudoRandom(&pv, 22);
  FillPseudoRandom(&px, 23);
  const SubVector v = pv.Range(2, in);
  const Vector before(px);
  SubVector x = px.Range(1, out);
  // Computes x = 1.5·op(M)·v − 0.25·x, where op(M) is M or its transpose.
  x.AddMatVec(1.5f, M, t, v, -0.25f);
  EXPECT_EQ(px(0), before(0));
  EXPECT_EQ(px(out + 1), before(out + 1));
  for (int32_t i = 0; i < out; ++i) {
    double sum = 0.0;
    for (int32_t k = 0; k < in; ++k) sum += (t == kNoTranspose ? M(i, k) : M(k, i)) * v(k);
    // The reference sums in double to keep its own rounding out of the comparison.
    EXPECT_NEAR(x(i), 1.5 * sum - 0.25 * before(i + 1), 1e-5) << i;
  }

  Vector diag(t == kNoTranspose ? 5 : 7);
  diag.Set(2.0f);
  // Each element becomes 0.5 times the squared norm of row i of op(M) plus 3 times its old value;
  // the old values are all 2, so that part contributes 6.
  diag.AddDiagMat2(0.5f, M, t, 3.0f);
  for (int32_t i = 0; i < diag.Dim(); ++i) {
    double sum = 0.0;
    const int32_t n = t == kNoTranspose ? 7 : 5;
    for (int32_t k = 0; k < n; ++k) {
      const double e = t == kNoTranspose ? M(i, k) : M(k, i);
      sum += e * e;
    }
    EXPECT_NEAR(diag(i), 0.5 * sum + 6.0, 1e-5) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(BothTypes, VectorAddMatVecTest, testing::Values(kNoTranspose, kTranspose));

// ATLAS ends the process on empty operands; none of these may reach it.
TEST(VectorArithmeticTest, EmptyOperandsNeverReachBlas) {
  BlasSpy spy;
  Vector x = MakeVector({1, 2});
  Matrix wide(2, 5);
  // wide.ColRange(0, 0) is 2 x 0; with nothing to multiply only beta acts, halving {1, 2} to {0.5,
  // 1}.
  x.AddMatVec(1.0f, wide.ColRange(0, 0), kNoTranspose, Vector(), 0.5f);
  EXPECT_EQ(Values(x), (Floats{0.5f, 1}));
  // A 0 x 2 matrix transposed gives two outputs from zero inputs, so beta 0 zeroes x.
  x.AddMatVec(1.0f, wide.RowRange(0, 0).ColRange(0, 2), kTranspose, Vector(), 0.0f);
  EXPECT_EQ(Values(x), (Floats{0, 0}));
  Vector empty;
  Matrix none;
  // All operands empty: each call must return without BLAS, and the reductions give 0.
  empty.AddMatVec(1.0f, none, kNoTranspose, empty, 1.0f);
  empty.AddVec(1.0f, empty);
  empty.Scale(2.0f);
  EXPECT_EQ(empty.DotVec(empty), 0.0f);
  EXPECT_EQ(empty.Norm(2.0f), 0.0f);
  Vector y = MakeVector({1, 2});
  // Again only beta scales y: {1, 2}·2 = {2, 4}, then {2, 4}·0.5 = {1, 2}.
  y.AddDiagMat2(1.0f, wide.ColRange(0, 0), kNoTranspose, 2.0f);
  EXPECT_EQ(Values(y), (Floats{2, 4}));
  y.AddDiagMat2(1.0f, wide.RowRange(0, 0).ColRange(0, 2), kTranspose, 0.5f);
  EXPECT_EQ(Values(y), (Floats{1, 2}));
  // The spy notes whether any BLAS call received a zero-length operand.
  EXPECT_FALSE(spy.AnyEmptyOperand());
}

// The exact BLAS calls: row-major 101, transposition codes 111 and 112.

std::vector<BlasCall> Spied(const std::function<void()>& fn) {
  // The spy records only while alive, so it is made before fn runs and read after.
  BlasSpy spy;
  fn();
  return spy.Calls();
}

struct BlasCase {
  const char* name;
  // Runs the operation on its own operands; returns the calls it must make
  // and the calls it made.
  std::function<std::pair<std::vector<BlasCall>, std::vector<BlasCall>>()> run;
};

void PrintTo(const BlasCase& c, std::ostream* os) { *os << c.name; }

class VectorBlasCallTest : public testing::TestWithParam<BlasCase> {};

TEST_P(VectorBlasCallTest, ExactCalls) {
  // first holds the expected calls and second the recorded ones; they must match in order.
  const auto calls = GetParam().run();
  EXPECT_EQ(calls.second, calls.first);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, VectorBlasCallTest,
    testing::Values(
        BlasCase{"AddVec",
                 [] {
                   Vector x(5), v(5);
                   // One saxpy with length 5, both increments 1 and alpha −3, reading v and
                   // updating x.
                   return std::make_pair(
                       std::vector<BlasCall>{
                           {"cblas_saxpy", {5, 1, 1}, {-3.0f}, {v.Data(), x.Data()}, {}}},
                       Spied([&] { x.AddVec(-3.0f, v); }));
                 }},
        BlasCase{"ScaleAlsoByOne",
                 [] {
                   Vector x(3);
                   // Scaling by 1 is not skipped; it still issues one sscal.
                   return std::make_pair(
                       std::vector<BlasCall>{{"cblas_sscal", {3, 1}, {1.0f}, {x.Data()}, {}}},
                       Spied([&] { x.Scale(1.0f); }));
                 }},
        BlasCase{"DotAndNorm",
                 [] {
                   Vector x = MakeVector({1, 2, 3}), v = MakeVector({3, 2, 1});
                   // DotVec is one sdot and Norm(2) one snrm2, each over all three elements with
                   // unit stride.
                   return std::make_pair(
                       std::vector<BlasCall>{
                           {"cblas_sdot", {3, 1, 1}, {}, {x.Data(), v.Data()}, {}},
                           {"cblas_snrm2", {3, 1}, {}, {x.Data()}, {}}},
                       Spied([&] {
                         x.DotVec(v);
                         x.Norm(2.0f);
                       }));
                 }},
        BlasCase{"AddMatVecOneGemvEachType",
                 [] {
                   Matrix parent(6, 9);
                   const SubMatrix M = parent.Range(1, 4, 2, 6);  // 4 x 6, stride 12
                   Vector v6(6), x4(4), v4(4), x6(6);
                   // Both directions pass M untransposed as 4 x 6 with leading dimension 12 and
                   // let the code 111 or 112 choose op(M); alpha and beta follow as the scalars.
                   return std::make_pair(
                       std::vector<BlasCall>{{"cblas_sgemv",
                                              {101, 111, 4, 6, 12, 1, 1},
                                              {0.5f, 2.0f},
                                              {M.Data(), v6.Data(), x4.Data()},
                                              {}},
                                             {"cblas_sgemv",
                                              {101, 112, 4, 6, 12, 1, 1},
                                              {1.0f, 0.0f},
                                              {M.Data(), v4.Data(), x6.Data()},
                                              {}}},
                       Spied([&] {
                         x4.AddMatVec(0.5f, M, kNoTranspose, v6, 2.0f);
                         x6.AddMatVec(1.0f, M, kTranspose, v4, 0.0f);
                       }));
                 }},
        BlasCase{"AddDiagMat2OneDotPerElement",
                 [] {
                   Matrix parent(4, 7);
                   const SubMatrix M = parent.Range(1, 2, 1, 3);  // 2 x 3, stride 8
                   Vector rows(2), cols(3);
                   const float* r0 = M.Data();
                   const float* r1 = M.Data() + 8;
                   // Row squares take one sdot per row with stride 1; column squares take one sdot
                   // per column from Data() + j with stride 8, the parent's row stride. With beta
                   // 0 no other call is expected.
                   return std::make_pair(
                       std::vector<BlasCall>{
                           {"cblas_sdot", {3, 1, 1}, {}, {r0, r0}, {}},
                           {"cblas_sdot", {3, 1, 1}, {}, {r1, r1}, {}},
                           {"cblas_sdot", {2, 8, 8}, {}, {M.Data(), M.Data()}, {}},
                           {"cblas_sdot", {2, 8, 8}, {}, {M.Data() + 1, M.Data() + 1}, {}},
                           {"cblas_sdot", {2, 8, 8}, {}, {M.Data() + 2, M.Data() + 2}, {}}},
                       Spied([&] {
                         rows.AddDiagMat2(1.0f, M, kNoTranspose, 0.0f);
                         cols.AddDiagMat2(1.0f, M, kTranspose, 0.0f);
                       }));
                 }}),
    [](const testing::TestParamInfo<BlasCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// ApplyPow

struct PowCase {
  const char* name;
  Floats input;
  float p;
  Floats want;  // afterwards, also after an error
  // Empty when ApplyPow must succeed; otherwise the message it must log.
  std::string error;
};

void PrintTo(const PowCase& c, std::ostream* os) { *os << c.name; }

class VectorApplyPowTest : public testing::TestWithParam<PowCase> {};

TEST_P(VectorApplyPowTest, Elements) {
  const PowCase& c = GetParam();
  Vector v = MakeVector(c.input);
  if (c.error.empty()) {
    v.ApplyPow(c.p);
  } else {
    // The error is logged from ApplyPow in the vector source; the checks below then show what the
    // vector holds after the failure.
    EXPECT_TRUE(IsError(ErrorLine([&] { v.ApplyPow(c.p); }), "ApplyPow", kFile, c.error));
  }
  ASSERT_EQ(v.Dim(), static_cast<int32_t>(c.want.size()));
  for (int32_t i = 0; i < v.Dim(); ++i) {
    // NaN never equals itself, so expected NaNs are checked with isnan.
    if (std::isnan(c.want[i])) {
      EXPECT_TRUE(std::isnan(v(i))) << i;
    } else {
      EXPECT_EQ(v(i), c.want[i]) << i;
    }
  }
}

// p 1 leaves even NaN alone, and a negative base to 1.5 becomes NaN with no error. p 0.5 on a
// negative or NaN element is an error, raised after earlier elements were already rooted: {4, −1}
// becomes {2, −1}. 1e13 cubed is 1e39, above the float maximum, so element 1 becomes infinity and
// is reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, VectorApplyPowTest,
    testing::Values(
        PowCase{"One", {kNaN, -2}, 1.0f, {kNaN, -2}, ""},
        PowCase{"Square", {-3, 0.5f}, 2.0f, {9, 0.25f}, ""},
        PowCase{"SquareRoot", {9, 0}, 0.5f, {3, 0}, ""},
        PowCase{"Reciprocal", {2, 4}, -1.0f, {0.5f, 0.25f}, ""},
        PowCase{"NegativeToFraction", {-1}, 1.5f, {kNaN}, ""},
        PowCase{"RootOfNegative", {4, -1}, 0.5f, {2, -1},
                "Cannot take square root of negative value -1"},
        PowCase{"RootOfNaN", {kNaN}, 0.5f, {kNaN}, "Cannot take square root of negative value nan"},
        PowCase{"Overflow", {2, 1e13f}, 3.0f, {8, kInf},
                "Could not raise element 1 to power 3: returned value = inf"}),
    [](const testing::TestParamInfo<PowCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Reductions, norms and distances

TEST(VectorReductionTest, MaxMinWithIndex) {
  const Vector v = MakeVector({1, 3, 3, -2, -2});
  // i starts at 7 so each call is seen to overwrite it.
  int32_t i = 7;
  // Ties keep the first index: the 3s sit at 1 and 2, the −2s at 3 and 4.
  EXPECT_EQ(v.Max(&i), 3.0f);
  EXPECT_EQ(i, 1);
  EXPECT_EQ(v.Min(&i), -2.0f);
  EXPECT_EQ(i, 3);
  EXPECT_EQ(v.Max(), 3.0f);
  const Vector empty;
  // An empty vector gives +∞ for Min, −∞ for Max, and index −1.
  EXPECT_EQ(empty.Min(&i), kInf);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(empty.Max(&i), -kInf);
  EXPECT_EQ(i, -1);
  EXPECT_EQ(empty.Max(), -kInf);
  EXPECT_EQ(empty.Min(), kInf);
}

struct NormCase {
  const char* name;
  Floats input;
  float p;
  double want;
  double tol;
};

void PrintTo(const NormCase& c, std::ostream* os) { *os << c.name; }

class VectorNormTest : public testing::TestWithParam<NormCase> {};

TEST_P(VectorNormTest, Value) {
  const NormCase& c = GetParam();
  EXPECT_NEAR(MakeVector(c.input).Norm(c.p), c.want, c.tol);
}

// p 0 counts non-zero elements, and NaN counts because it compares unequal to zero. p 1 gives |0|
// + |2| + |−3| = 5 and p 2 the square root of 13. For {1e20, 1e20} at p 3 each cube, 1e60,
// overflows float, so the value must come from rescaling; the 1e14 tolerance is 1e-6 relative. An
// empty vector has norm 0 for every p.
INSTANTIATE_TEST_SUITE_P(
    Cases, VectorNormTest,
    testing::Values(NormCase{"CountNonZero", {0, 2, -3}, 0.0f, 2.0, 0.0},
                    NormCase{"CountCountsNaN", {kNaN, 0}, 0.0f, 1.0, 0.0},
                    NormCase{"Sum", {0, 2, -3}, 1.0f, 5.0, 0.0},
                    NormCase{"Euclid", {0, 2, -3}, 2.0f, std::sqrt(13.0), 1e-6},
                    NormCase{"Cube", {1, -2}, 3.0f, std::cbrt(9.0), 1e-6},
                    NormCase{"CubeRescaled", {1e20f, 1e20f}, 3.0f, std::cbrt(2.0) * 1e20, 1e14},
                    NormCase{"EmptyCount", {}, 0.0f, 0.0, 0.0},
                    NormCase{"EmptySum", {}, 1.0f, 0.0, 0.0},
                    NormCase{"EmptyEuclid", {}, 2.0f, 0.0, 0.0},
                    NormCase{"EmptyCube", {}, 3.0f, 0.0, 0.0}),
    [](const testing::TestParamInfo<NormCase>& info) { return info.param.name; });

// A zero element to a negative power overflows again after rescaling.
TEST(VectorReductionTest, NegativePowerWithZeroDoesNotRecurse) {
  // 0 to the power −1 is infinite, so the expected result is (∞ + 1)^(−1) = 0, not another
  // rescale.
  EXPECT_EQ(MakeVector({0, 1}).Norm(-1.0f), 0.0f);
}

TEST(VectorReductionTest, Distances) {
  const Vector a = MakeVector({1, 2});
  // The values fit (1 − cos)/2: a with itself 0, with −a 1, with the orthogonal (−2, 1) 0.5.
  // Against a zero vector cos is 0/0, so NaN.
  EXPECT_FLOAT_EQ(a.CosineDistance(a), 0.0f);
  EXPECT_FLOAT_EQ(a.CosineDistance(MakeVector({-1, -2})), 1.0f);
  EXPECT_FLOAT_EQ(a.CosineDistance(MakeVector({-2, 1})), 0.5f);
  EXPECT_TRUE(std::isnan(a.CosineDistance(MakeVector({0, 0}))));
  // A 3-4-5 triangle.
  EXPECT_EQ(MakeVector({3, 0}).EuclideanDistance(MakeVector({0, 4})), 5.0f);
}

TEST(VectorReductionTest, Softmax) {
  Vector v = MakeVector({0, 0});
  // ApplySoftmax turns v into probabilities and returns the log of the normaliser, log(e⁰ + e⁰) =
  // log 2.
  EXPECT_FLOAT_EQ(v.ApplySoftmax(), std::log(2.0f));
  EXPECT_EQ(Values(v), (Floats{0.5f, 0.5f}));

  Vector w = MakeVector({1, 2, 1000});
  // Shifting by the largest element, 1000, keeps exp from overflowing: the result is 1000 +
  // log(e^−999 + e^−998 + 1).
  const double denom = std::exp(1.0 - 1000) + std::exp(2.0 - 1000) + 1.0;
  EXPECT_NEAR(w.ApplySoftmax(), 1000.0 + std::log(denom), 1e-3);
  EXPECT_NEAR(w(2), 1.0, 1e-6);
  // e^−999 underflows float, so w(0) is exactly 0.
  EXPECT_EQ(w(0), 0.0f);
}

TEST(VectorReductionTest, ZeroAndEqual) {
  // IsZero's bound is inclusive: magnitudes of 1e-6 pass, 2e-6 fails.
  EXPECT_TRUE(MakeVector({1e-6f, -1e-6f}).IsZero(1e-6f));
  EXPECT_FALSE(MakeVector({1e-6f, -2e-6f}).IsZero(1e-6f));
  // Empty vectors are equal; vectors of different sizes are not, even with tolerance 10.
  EXPECT_TRUE(IsEqual(0.0f, Vector(), Vector()));
  EXPECT_FALSE(IsEqual(10.0f, Vector(1), Vector(2)));
  // For a difference of 0.5 in one element, tolerance 0.5 accepts and 0.4 rejects.
  EXPECT_TRUE(IsEqual(0.5f, MakeVector({1, 2}), MakeVector({1.5f, 2})));
  EXPECT_FALSE(IsEqual(0.4f, MakeVector({1, 2}), MakeVector({1.5f, 2})));
}

// ---------------------------------------------------------------------------
// Binary and text forms

std::string FvToken() {
  // Builds the header the binary writer puts before the values: a two-byte prefix, the token FV
  // after EncryptToken, and a space.
  std::string token = "FV";
  EncryptToken(&token);
  return std::string("\0E", 2) + token + " ";
}

// Encodes an integer as a size byte 4 followed by the value's four bytes in host byte order, for
// building damaged headers.
std::string Int32(int32_t v) {
  std::string s(1, '\x04');
  s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}

TEST(VectorBinaryTest, Bytes) {
  std::ostringstream os;
  MakeVector({1, 2.5f, -3}).Write(true, &os);
  EXPECT_EQ(os.str(), FvToken() + Bytes({0x04, 3, 0, 0, 0, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00,
                                         0x20, 0x40, 0x00, 0x00, 0x40, 0xC0}));
  // Reading into a vector of size 1 resizes it to 3.
  std::istringstream is(os.str());
  Vector back(1);
  back.Read(true, &is);
  EXPECT_EQ(Values(back), (Floats{1, 2.5f, -3}));

  std::ostringstream empty;
  Vector().Write(true, &empty);
  EXPECT_EQ(empty.str(), FvToken() + Bytes({0x04, 0, 0, 0, 0}));
}

// A read-only stream buffer over its own copy of the bytes; it overrides no seek function, so
// std::streambuf's default seek fails and a reader cannot learn how many bytes remain, as with a
// pipe.
class PipeBuf : public std::streambuf {
 public:
  explicit PipeBuf(const std::string& bytes) : bytes_(bytes) {
    char* p = &bytes_[0];
    setg(p, p, p + bytes_.size());
  }

 private:
  // Owned here so the get-area pointers stay valid for the buffer's lifetime.
  std::string bytes_;
};

struct DamagedCase {
  const char* name;
  std::string bytes;
  // true reads through PipeBuf instead of a seekable istringstream.
  bool pipe;
  // Function, source file and message the logged error must carry.
  std::string func, file, text;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class VectorDamagedTest : public testing::TestWithParam<DamagedCase> {};

TEST_P(VectorDamagedTest, IsAnErrorNotAHugeAllocation) {
  const DamagedCase& c = GetParam();
  PipeBuf pipe(c.bytes);
  std::istringstream seekable(c.bytes);
  std::istream pipe_stream(&pipe);
  std::istream* is = c.pipe ? &pipe_stream : static_cast<std::istream*>(&seekable);
  Vector v;
  EXPECT_TRUE(IsError(ErrorLine([&] { v.Read(true, is); }), c.func, c.file, c.text));
}

// −1 is rejected as negative before anything is allocated. 2147483647 four-byte elements need
// 8589934588 bytes while only the four bytes abcd remain, which a seekable stream reveals. Through
// the pipe that measure is unavailable, so the failure surfaces in Read itself with the generic
// message.
INSTANTIATE_TEST_SUITE_P(
    Cases, VectorDamagedTest,
    testing::Values(
        DamagedCase{"NegativeSize", FvToken() + Int32(-1), false, "CheckCountFitsStream",
                    "korvale-io.cc", "Fail to read Vector: negative element count -1."},
        DamagedCase{"MoreThanTheStreamHolds", FvToken() + Int32(2147483647) + "abcd", false,
                    "CheckCountFitsStream", "korvale-io.cc",
                    "Fail to read Vector: 2147483647 elements of 4 bytes need 8589934588 bytes, "
                    "but only 4 bytes are left in the stream."},
        DamagedCase{"LyingCountThroughPipe", FvToken() + Int32(2147483647) + "abcd", true, "Read",
                    kFile, "Fail to read Vector."}),
    [](const testing::TestParamInfo<DamagedCase>& info) { return info.param.name; });

TEST(VectorTextTest, WrittenForms) {
  std::ostringstream os;
  MakeVector({1, 2.5f, -3}).Write(false, &os);
  // A space, a bracket, elements separated by single spaces, a bracket and a newline.
  EXPECT_EQ(os.str(), " [ 1 2.5 -3 ]\n");
  std::ostringstream empty;
  Vector().Write(false, &empty);
  EXPECT_EQ(empty.str(), " [ ]\n");
  std::ostringstream failed;
  // badbit makes every write fail, and Write reports it.
  failed.setstate(std::ios::badbit);
  EXPECT_TRUE(IsError(ErrorLine([&] { Vector(2).Write(true, &failed); }), "Write", kFile,
                      "Fail to write Vector to stream."));
}

struct TextCase {
  const char* name;
  std::string input;
  std::string error;
  Floats want;
  // The character peek() must see after a successful read; −1 is end of input.
  int next;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class VectorTextReadTest : public testing::TestWithParam<TextCase> {};

TEST_P(VectorTextReadTest, Reads) {
  const TextCase& c = GetParam();
  std::istringstream is(c.input);
  // Starts non-empty so a successful read is seen to replace the contents.
  Vector v = MakeVector({42});
  if (!c.error.empty()) {
    EXPECT_TRUE(IsError(ErrorLine([&] { v.Read(false, &is); }), "Read", kFile, c.error));
    EXPECT_EQ(Values(v), (Floats{42})) << "a failed text read leaves the vector alone";
    return;
  }
  v.Read(false, &is);
  EXPECT_EQ(Values(v), c.want);
  EXPECT_EQ(is.peek(), c.next);
}

const char kNewline[] = "Fail to read Vector: newline found while reading (maybe it is a matrix?)";

// Tabs count as spaces, and the line end after the bracket is consumed whether \n or \r\n, so
// TabsCrLf stops at X; a lone \r there fails. Inside the brackets a newline or \r is refused as a
// possible matrix, and a number must be followed by whitespace, so 1;2, a lone −, and 2 at end of
// input fail alike. End of input after whitespace reports EOF, and a word is named.
INSTANTIATE_TEST_SUITE_P(
    Cases, VectorTextReadTest,
    testing::Values(
        TextCase{"Written", " [ 1 2.5 -3 ]\n", "", {1, 2.5f, -3}, -1},
        TextCase{"Empty", " [ ]\n", "", {}, -1},
        TextCase{"TabsCrLf", "[\t-1e-2\t4 ]\r\nX", "", {-0.01f, 4}, 'X'},
        TextCase{"EndsAtBracket", "[ 7 ]", "", {7}, -1},
        TextCase{"NewlineInside", "[ 1\n 2 ]", kNewline, {}, 0},
        TextCase{"CarriageReturnInside", "[ 1 \r 2 ]", kNewline, {}, 0},
        TextCase{"Semicolon", "[ 1;2 ]", "Fail to read Vector: expecting space after number.", {},
                 0},
        TextCase{"EndAfterNumber", "[ 1 2", "Fail to read Vector: expecting space after number.",
                 {}, 0},
        TextCase{"EndOfInput", "[ 1 2 ", "Fail to read Vector: EOF detected while reading.", {},
                 0},
        TextCase{"Word", "[ 1 x2 ]", "Fail to read Vector: expecting numeric data, got x2", {}, 0},
        TextCase{"LoneMinus", "[ - ]", "Fail to read Vector: expecting space after number.", {},
                 0},
        TextCase{"CarriageReturnAtEnd", "[ 1 ]\r", "Fail to read Vector.", {}, 0}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(VectorReadModesTest, AddAndFixedSize) {
  std::ostringstream os;
  MakeVector({1, 2}).Write(false, &os);
  const std::string text = os.str();

  Vector empty;
  std::istringstream is1(text);
  // Read(binary, add, stream): with add on an empty vector the values are simply read.
  empty.Read(false, true, &is1);
  EXPECT_EQ(Values(empty), (Floats{1, 2}));

  Vector sum = MakeVector({10, 20});
  std::istringstream is2(text);
  // With add on a vector of equal size the values are summed into it: {10, 20} + {1, 2}.
  sum.Read(false, true, &is2);
  EXPECT_EQ(Values(sum), (Floats{11, 22}));

  Vector other = MakeVector({1, 2, 3});
  std::istringstream is3(text);
  // Adding into a different size is an error rather than a resize.
  EXPECT_TRUE(IsError(ErrorLine([&] { other.Read(false, true, &is3); }), "Read", kFile,
                      "Fail to read Vector: size mismatch 3 vs. 2"));

  Vector parent(4);
  SubVector view = parent.Range(1, 2);
  std::istringstream is4(text);
  // A view cannot resize: the plain read fills it with {1, 2} and the adding read doubles it to
  // {2, 4}, at positions 1 and 2 of parent.
  view.Read(false, &is4);
  std::istringstream is5(text);
  view.Read(false, true, &is5);
  EXPECT_EQ(Values(parent), (Floats{0, 2, 4, 0}));
  SubVector wide = parent.Range(0, 3);
  std::istringstream is6(text);
  // Even without add, a view of size 3 cannot take 2 values.
  EXPECT_TRUE(IsError(ErrorLine([&] { wide.Read(false, &is6); }), "Read", kFile,
                      "Fail to read Vector: size mismatch 3 vs. 2"));
}

}  // namespace
}  // namespace korvale
