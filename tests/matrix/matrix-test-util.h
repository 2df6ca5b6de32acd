// Helpers shared by the matrix tests: building matrices and vectors from
// lists, double-precision references and catching the line of an ERROR.
#ifndef KORVALE_TESTS_MATRIX_MATRIX_TEST_UTIL_H_
#define KORVALE_TESTS_MATRIX_MATRIX_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"
#include "test-util.h"

namespace korvale {
namespace test {

inline Vector MakeVector(const std::vector<float>& values) {
  Vector v(static_cast<int32_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) v(static_cast<int32_t>(i)) = values[i];
  return v;
}

inline std::vector<std::vector<float>> Rows(const MatrixBase& m) {
  std::vector<std::vector<float>> rows(static_cast<size_t>(m.NumRows()));
  for (int32_t i = 0; i < m.NumRows(); ++i)
    for (int32_t j = 0; j < m.NumCols(); ++j) rows[static_cast<size_t>(i)].push_back(m(i, j));
  return rows;
}

inline std::vector<float> Values(const VectorBase& v) {
  return std::vector<float>(v.Data(), v.Data() + v.Dim());
}

// Deterministic values of mixed sign and magnitude that do not come from the
// process-wide generators.
inline void FillPseudoRandom(MatrixBase* m, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  for (int32_t i = 0; i < m->NumRows(); ++i)
    for (int32_t j = 0; j < m->NumCols(); ++j) (*m)(i, j) = dist(gen);
}

inline void FillPseudoRandom(VectorBase* v, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  for (int32_t i = 0; i < v->Dim(); ++i) (*v)(i) = dist(gen);
}

// The process-wide generators worked out independently: MT19937 outputs
// scaled by 2^-32, and the polar method keeping y.
inline float ReferenceUniform(std::mt19937* gen) {
  return static_cast<float>((*gen)()) * (1.0f / 4294967296.0f);
}

inline float ReferenceGaussian(std::mt19937* gen) {
  for (;;) {
    const float x = 2.0f * ReferenceUniform(gen) - 1.0f;
    const float y = 2.0f * ReferenceUniform(gen) - 1.0f;
    const float s = x * x + y * y;
    if (s <= 1.0f && s != 0.0f) return y * std::sqrt(-2.0f * std::log(s) / s);
  }
}

// Whether `draws` appear one after the other among the first `n` values of
// a generator's reference sequence (the process-wide sequence may already
// have advanced when a test starts).
inline bool IsRunOfSequence(const std::vector<float>& draws, bool gaussian, int n) {
  std::mt19937 gen(5489u);
  std::vector<float> sequence;
  for (int i = 0; i < n; ++i)
    sequence.push_back(gaussian ? ReferenceGaussian(&gen) : ReferenceUniform(&gen));
  return std::search(sequence.begin(), sequence.end(), draws.begin(), draws.end()) !=
         sequence.end();
}

// Runs `fn`, which must end in an ERROR, and returns the line it printed
// (the first line of the exception text).
inline std::string ErrorLine(const std::function<void()>& fn) {
  std::string printed;
  const std::string line = FirstErrorLine(fn, &printed);
  EXPECT_FALSE(line.empty()) << "no ERROR raised";
  EXPECT_EQ(printed, line + "\n");
  return line;
}

// The whole line: "ERROR (" func "():/" file ":" digits ") " text.
inline ::testing::AssertionResult IsError(const std::string& line, const std::string& func,
                                          const std::string& file, const std::string& text) {
  if (IsErrorLine(line, func, file, text)) return ::testing::AssertionSuccess();
  const std::string head = "ERROR (" + func + "():/" + file + ":";
  const std::string tail = ") " + text;
  return ::testing::AssertionFailure() << "line: " << line << "\nwanted: " << head << "N" << tail;
}

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_MATRIX_MATRIX_TEST_UTIL_H_
