// Helpers shared by the network tests: matrices from row lists, temp file
// names and the first line of an ERROR.
#ifndef KORVALE_TESTS_NNET_NNET_TEST_UTIL_H_
#define KORVALE_TESTS_NNET_NNET_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"

namespace korvale {
namespace test {

inline Matrix RowsToMatrix(const std::vector<std::vector<float>>& rows) {
  Matrix m;
  if (rows.empty() || rows[0].empty()) return m;
  m.Resize(static_cast<int32_t>(rows.size()),
           static_cast<int32_t>(rows[0].size()));
  for (size_t r = 0; r < rows.size(); ++r) {
    for (size_t c = 0; c < rows[r].size(); ++c) {
      m(static_cast<int32_t>(r), static_cast<int32_t>(c)) = rows[r][c];
    }
  }
  return m;
}

// A file name under the test temp directory, unique to this process.
inline std::string TempPath(const std::string& name) {
  const char* dir = std::getenv("KORVALE_TEST_TMP");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
         "/nnet-" + std::to_string(getpid()) + "-" + name;
}

// The first line of the ERROR `f` raises ("" when it raises none), with the
// standard error stream kept quiet.
inline std::string FirstErrorLine(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  std::string line;
  try {
    f();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    line = what.substr(0, what.find('\n'));
  }
  ::testing::internal::GetCapturedStderr();
  return line;
}

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_NNET_NNET_TEST_UTIL_H_
