// Helpers every test folder needs: the first line of an ERROR, matching an
// ERROR line whatever its line number, temp file names and small matrices.
#ifndef KORVALE_TESTS_TEST_UTIL_H_
#define KORVALE_TESTS_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"

namespace korvale {
namespace test {

// Runs `f` with the standard error stream captured; the first line of the
// ERROR it raises ("" when none) and, in `log`, what it printed.
inline std::string FirstErrorLine(const std::function<void()>& f,
                                  std::string* log = nullptr) {
  ::testing::internal::CaptureStderr();
  std::string line;
  try {
    f();
  } catch (const std::runtime_error& e) {
    const std::string what = e.what();
    line = what.substr(0, what.find('\n'));
  }
  const std::string printed = ::testing::internal::GetCapturedStderr();
  if (log != nullptr) *log = printed;
  return line;
}

// True when `line` is the ERROR line of `func` in source `file` with
// `text`, at any line number.
inline bool IsErrorLine(const std::string& line, const std::string& func,
                        const std::string& file, const std::string& text) {
  const std::string head = "ERROR (" + func + "():/" + file + ":";
  const std::string tail = ") " + text;
  if (line.size() <= head.size() + tail.size()) return false;
  if (line.compare(0, head.size(), head) != 0) return false;
  if (line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  const std::string number =
      line.substr(head.size(), line.size() - head.size() - tail.size());
  return number.find_first_not_of("0123456789") == std::string::npos;
}

// Runs `f` with the file-size limit lowered to `bytes`, so that a write
// past it fails (instead of raising SIGXFSZ); the limit is restored after.
inline void WithFileSizeLimit(rlim_t bytes, const std::function<void()>& f) {
  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limited = saved;
  limited.rlim_cur = bytes;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  f();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old_handler);
}

// "<dir>/<prefix>-<pid>-<name>" under the test temp directory, so that
// processes running at once never share a file.
inline std::string UniqueTempPath(const std::string& prefix,
                                  const std::string& name) {
  const char* dir = std::getenv("KORVALE_TEST_TMP");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" +
         prefix + "-" + std::to_string(getpid()) + "-" + name;
}

// A matrix with one row per inner vector (all of the same length).
inline Matrix MakeMatrix(const std::vector<std::vector<float>>& rows) {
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

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_TEST_UTIL_H_
