// Helpers shared by the network tests: matrices from row lists and temp file
// names (the ERROR helpers are in test-util.h).
#ifndef KORVALE_TESTS_NNET_NNET_TEST_UTIL_H_
#define KORVALE_TESTS_NNET_NNET_TEST_UTIL_H_

#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "test-util.h"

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
  return UniqueTempPath("nnet", name);
}

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_NNET_NNET_TEST_UTIL_H_
