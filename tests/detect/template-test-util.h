// Helpers shared by the tests of the personal detector: temporary files,
// warning lines and personal model files written for a test.
#ifndef KORVALE_TESTS_DETECT_TEMPLATE_TEST_UTIL_H_
#define KORVALE_TESTS_DETECT_TEMPLATE_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "detect/template-container.h"
#include "matrix/matrix-test-util.h"

namespace korvale {
namespace test {

// A fresh path under the test directory; the file is removed with the object.
class TempPath {
 public:
  explicit TempPath(const std::string& name) {
    static std::atomic<int> serial{0};
    const char* dir = std::getenv("KORVALE_TEST_TMP");
    path = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") +
           "/personal-" + std::to_string(getpid()) + "-" +
           std::to_string(serial++) + "-" + name;
  }
  TempPath(const TempPath&) = delete;
  TempPath& operator=(const TempPath&) = delete;
  ~TempPath() { std::remove(path.c_str()); }

  void Write(const std::string& bytes) const {
    std::ofstream(path, std::ios::binary) << bytes;
  }
  std::string Read() const {
    std::ifstream is(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(is),
                       std::istreambuf_iterator<char>());
  }

  std::string path;
};

// Runs `fn` with the standard error stream captured and returns what it
// printed; `fn` must not raise.
inline std::string Printed(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  fn();
  return ::testing::internal::GetCapturedStderr();
}

// Whether `line` is "WARNING (" func "():/" file ":" digits ") " text.
inline ::testing::AssertionResult IsWarning(const std::string& line,
                                            const std::string& func,
                                            const std::string& file,
                                            const std::string& text) {
  const std::string error_form = "ERROR" + line.substr(line.find(' '));
  if (line.compare(0, 8, "WARNING ") != 0) {
    return ::testing::AssertionFailure() << "not a warning: " << line;
  }
  return IsError(error_form, func, file, text);
}

// A personal model file holding `templates` with `sensitivity`.
inline void WriteModel(const std::string& path, float sensitivity,
                       const std::vector<Matrix>& templates, bool binary) {
  TemplateContainer container(sensitivity);
  for (const Matrix& feature : templates) container.AddTemplate(feature);
  container.WriteHotwordModel(binary, path);
}

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_DETECT_TEMPLATE_TEST_UTIL_H_
