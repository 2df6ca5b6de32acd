// Helpers shared by the network tests: temp file names (matrices from row
// lists and the ERROR helpers are in test-util.h).
#ifndef KORVALE_TESTS_NNET_NNET_TEST_UTIL_H_
#define KORVALE_TESTS_NNET_NNET_TEST_UTIL_H_

#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "test-util.h"

namespace korvale {
namespace test {

// A file name under the test temp directory, unique to this process.
inline std::string TempPath(const std::string& name) {
  return UniqueTempPath("nnet", name);
}

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_NNET_NNET_TEST_UTIL_H_
