// Logging with the one failure convention, text routines and aligned
// allocation shared by the whole library.
#ifndef KORVALE_UTILS_KORVALE_UTILS_H_
#define KORVALE_UTILS_KORVALE_UTILS_H_

#include <cstdint>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace korvale {

// ---------------------------------------------------------------------------
// Logging

enum KorvaleLogType : int32_t {
  kLogError = 0,
  kLogWarning = 1,
  kLogInfo = 2,
  kLogVerbose = 3,
};

extern int32_t global_korvale_verbose_level;

// The failure an ERROR raises. what() ends at the first NUL of the text,
// which may hold any bytes of the input it reports; Text() has them all.
// SystemError() is the errno of the failed system call behind it, for a
// caller that tells its user why; 0 when no system call failed.
class KorvaleError : public std::runtime_error {
 public:
  explicit KorvaleError(const std::string& text, int system_error = 0)
      : std::runtime_error(text), text_(text), system_error_(system_error) {}
  const std::string& Text() const { return text_; }
  int SystemError() const { return system_error_; }

 private:
  std::string text_;
  int system_error_;
};

// Collects one diagnostic line and emits it when destroyed; an ERROR then
// raises KorvaleError from the destructor, which is why it may throw.
class KorvaleLogMsg {
 public:
  // `system_error`: the errno that an ERROR's exception carries.
  KorvaleLogMsg(int line, const std::string& file, const std::string& func,
                const KorvaleLogType& severity, int verbose_level,
                int system_error = 0);
  KorvaleLogMsg(const KorvaleLogMsg&) = delete;
  KorvaleLogMsg& operator=(const KorvaleLogMsg&) = delete;
  ~KorvaleLogMsg() noexcept(false);

  std::ostream& Stream() { return stream; }

 private:
  std::stringstream stream;
  KorvaleLogType severity;
  int system_error;
};

// The stack-trace text appended to the exception of an ERROR.
std::string GetStackTrace();

// Shapes a captured trace; split out so that the cut rules can be tested
// with any number of frames.
std::string FormatStackTrace(const std::vector<std::string>& frames,
                             int max_frames);

[[noreturn]] void KorvaleAssertFailure(int line, const std::string& file,
                                       const std::string& func,
                                       const std::string& cond);

// The ERROR of a configured size above its ceiling, reported as `func`'s
// at `line` of `file`: "`owner`: `key` must be at most `ceiling``unit`, got
// `value`."; nothing when the value is within it.
void CheckCeiling(int line, const std::string& file, const std::string& func,
                  const std::string& owner, const std::string& key,
                  int64_t value, int64_t ceiling, const char* unit = "");

#define KORVALE_ERR                                                     \
  ::korvale::KorvaleLogMsg(__LINE__, __FILE__, __func__,               \
                           ::korvale::kLogError, 0)                     \
      .Stream()
// An ERROR that the failed system call with errno `error_number` caused;
// the text stays the library's own, the number travels in the exception.
#define KORVALE_SYSTEM_ERR(error_number)                                \
  ::korvale::KorvaleLogMsg(__LINE__, __FILE__, __func__,               \
                           ::korvale::kLogError, 0, (error_number))     \
      .Stream()
#define KORVALE_WARN                                                    \
  ::korvale::KorvaleLogMsg(__LINE__, __FILE__, __func__,               \
                           ::korvale::kLogWarning, 0)                   \
      .Stream()

// ---------------------------------------------------------------------------
// Process-wide string constants

extern const std::string global_korvale_whitespace_set;
extern const std::string global_korvale_string_delimiter;
extern const std::string global_korvale_offset_delimiter;

// ---------------------------------------------------------------------------
// Text routines

std::string Basename(const std::string& path);
std::string CharToString(const char& c);

void* KorvaleMemalign(uint64_t alignment, uint64_t size);
void KorvaleMemalignFree(void* ptr);

void TrimLeft(std::string* str);
void TrimRight(std::string* str);
void Trim(std::string* str);

bool CheckStdinNonBlocking();

bool ConvertStringToBoolean(const std::string& str);

template <typename T>
T ConvertStringToIntegerOrFloat(const std::string& str);

void SplitStringToVector(const std::string& full, const std::string& delim,
                         std::vector<std::string>* out);
void SplitStringToVector(const std::string& full, const char* delim,
                         std::vector<std::string>* out);

void SplitStringToFloats(const std::string& full, const std::string& delim,
                         std::vector<float>* out);
void SplitStringToFloats(const std::string& full, const char* delim,
                         std::vector<float>* out);

template <typename I>
void SplitStringToIntegers(const std::string& full, const std::string& delim,
                           std::vector<I>* out);

void FilterConfigString(bool exclude, const std::string& pattern,
                        std::string* config_str);

// ---------------------------------------------------------------------------
// Template definitions

namespace internal {

// Texts that hold no digit and still read as 0.
inline bool IsBlankOrSign(const std::string& text) {
  return text.empty() || text == "+" || text == "-";
}

// Formatted extraction as a default string stream does it. A failed
// extraction stores the type's limit for a number out of range, which is
// kept, and 0 for a text that is no number ("0.2e", "."), which is not a
// conversion even when the whole text was read.
template <typename T>
T ExtractNumber(const std::string& text, bool* converted) {
  std::istringstream is(text);
  T value = T();
  is >> value;
  const bool reached_end = text.empty() || is.eof();
  const bool no_number = is.fail() && value == T() && !IsBlankOrSign(text);
  *converted = reached_end && !no_number;
  return value;
}

}  // namespace internal

template <typename T>
T ConvertStringToIntegerOrFloat(const std::string& str) {
  static_assert(std::is_arithmetic<T>::value, "numbers only");
  std::string text(str);
  Trim(&text);
  bool converted = false;
  T value = internal::ExtractNumber<T>(text, &converted);
  if (!converted) {
    KORVALE_ERR << "ConvertStringToIntegerOrFloat: only part of the string "
                << "can be converted to float or integer: " << str;
  }
  return value;
}

template <typename I>
void SplitStringToIntegers(const std::string& full, const std::string& delim,
                           std::vector<I>* out) {
  std::vector<std::string> fields;
  SplitStringToVector(full, delim, &fields);
  out->assign(fields.size(), I());
  for (size_t i = 0; i < fields.size(); ++i) {
    (*out)[i] = ConvertStringToIntegerOrFloat<I>(fields[i]);
  }
}

}  // namespace korvale

#endif  // KORVALE_UTILS_KORVALE_UTILS_H_
