/*
 * Implements the library's failure convention and its small text helpers. An ERROR-level
 * KorvaleLogMsg writes its line to standard error when destroyed, then raises KorvaleError
 * carrying the text, a captured stack trace and an optional errno. KorvaleAssertFailure and
 * CheckCeiling end on the same exception. The trimming, splitting and conversion routines share
 * global_korvale_whitespace_set and report bad input through that ERROR path, so callers see a
 * thrown KorvaleError rather than a status value.
 */
#include "utils/korvale-utils.h"

#include <execinfo.h>
#include <sys/select.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>

namespace korvale {

// ParseOptions binds this to the --verbose option.
int32_t global_korvale_verbose_level = 0;

const std::string global_korvale_whitespace_set(" \t\n\r\f\v");
const std::string global_korvale_string_delimiter(",");
const std::string global_korvale_offset_delimiter(1, '\0');

// ---------------------------------------------------------------------------
// Logging

KorvaleLogMsg::KorvaleLogMsg(int line, const std::string& file,
                             const std::string& func,
                             const KorvaleLogType& severity_in,
                             int verbose_level, int system_error)
    : stream(std::ios::in | std::ios::out),
      severity(severity_in),
      system_error(system_error) {
  switch (severity) {
    case kLogError:
      stream << "ERROR (";
      break;
    case kLogWarning:
      stream << "WARNING (";
      break;
    case kLogInfo:
      stream << "LOG (";
      break;
    case kLogVerbose:
      stream << "VLOG[" << verbose_level << "] (";
      break;
    default:
      return;  // an unknown severity prints the site's text alone
  }
  stream << func << "():" << Basename(file) << ":" << line << ") ";
}

// A KORVALE_ERR message is a temporary, so this destructor runs at the end of the statement that
// built it. Code after such a statement runs only when the throw below is skipped.
KorvaleLogMsg::~KorvaleLogMsg() noexcept(false) {
  const std::string text = stream.str();
  std::cerr << text << std::endl;
  // Raising while another exception unwinds would end the process.
  if (severity == kLogError && std::uncaught_exceptions() == 0) {
    throw KorvaleError(text + "\n" + GetStackTrace(), system_error);
  }
}

// Traces of up to 10 frames are kept whole. Longer ones keep the first and last five, so 12 frames
// give frames 0 to 4, a row of dots, then frames 7 to 11.
std::string FormatStackTrace(const std::vector<std::string>& frames,
                             int max_frames) {
  std::string out = "\n[stack trace: ]\n";
  const size_t n = frames.size();
  if (n <= 10) {
    for (const std::string& f : frames) out += f + "\n";
    return out;
  }
  for (size_t i = 0; i < 5; ++i) out += frames[i] + "\n";
  out += ".\n.\n.\n";
  for (size_t i = n - 5; i < n; ++i) out += frames[i] + "\n";
  // Reaching max_frames means backtrace may have cut the stack, so trailing dots mark the possibly
  // missing outer frames.
  if (n >= static_cast<size_t>(max_frames)) out += ".\n.\n.\n";
  return out;
}

std::string GetStackTrace() {
  const int kMaxFrames = 50;
  void* addresses[kMaxFrames];
  const int size = backtrace(addresses, kMaxFrames);
  // backtrace_symbols returns one malloc'd block holding every string, so a single free releases
  // it. On nullptr the trace is just the header.
  char** symbols = backtrace_symbols(addresses, size);
  std::vector<std::string> frames;
  if (symbols != nullptr) {
    frames.reserve(size);
    for (int i = 0; i < size; ++i) frames.emplace_back(symbols[i]);
    free(symbols);
  }
  return FormatStackTrace(frames, kMaxFrames);
}

void KorvaleAssertFailure(int line, const std::string& file,
                          const std::string& func, const std::string& cond) {
  std::ostringstream os;
  os << "ASSERT_FAILURE (" << func << "():" << Basename(file) << ":" << line
     << "): " << cond;
  const std::string text = os.str();
  std::cerr << text << std::endl;
  throw KorvaleError(text + "\n" + GetStackTrace());
}

void CheckCeiling(int line, const std::string& file, const std::string& func,
                  const std::string& owner, const std::string& key,
                  int64_t value, int64_t ceiling, const char* unit) {
  // A value equal to the ceiling passes. Value 2048, ceiling 1024 and unit "MB" give "owner: key
  // must be at most 1024MB, got 2048." and raise at the end of the statement.
  if (value <= ceiling) return;
  KorvaleLogMsg(line, file, func, kLogError, 0).Stream()
      << owner << ": " << key << " must be at most " << ceiling << unit
      << ", got " << value << ".";
}

// ---------------------------------------------------------------------------
// Text routines

std::string Basename(const std::string& path) {
  const size_t pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos);
}

std::string CharToString(const char& c) {
  char buf[32];
  if (std::isprint(static_cast<unsigned char>(c))) {
    snprintf(buf, sizeof(buf), "'%c'", c);
  } else {
    // A non-printable byte shows its signed value, so '\n' gives "[character 10]" and byte 0xFF
    // gives "[character -1]".
    snprintf(buf, sizeof(buf), "[character %d]",
             static_cast<int>(static_cast<signed char>(c)));
  }
  return buf;
}

void* KorvaleMemalign(uint64_t alignment, uint64_t size) {
  void* ptr = nullptr;
  // posix_memalign fails when the alignment is not a power of two that is a multiple of
  // sizeof(void*), or when memory runs out; either way the caller gets nullptr. The memory is
  // released with free, which is what KorvaleMemalignFree calls.
  if (posix_memalign(&ptr, alignment, size) != 0) return nullptr;
  return ptr;
}

void KorvaleMemalignFree(void* ptr) { free(ptr); }

void TrimLeft(std::string* str) {
  const size_t pos = str->find_first_not_of(global_korvale_whitespace_set);
  // A string holding only whitespace becomes empty.
  if (pos == std::string::npos) {
    str->clear();
  } else {
    str->erase(0, pos);
  }
}

void TrimRight(std::string* str) {
  const size_t pos = str->find_last_not_of(global_korvale_whitespace_set);
  if (pos == std::string::npos) {
    str->clear();
  } else {
    str->erase(pos + 1);
  }
}

void Trim(std::string* str) {
  TrimLeft(str);
  TrimRight(str);
}

bool CheckStdinNonBlocking() {
  fd_set read_set;
  FD_ZERO(&read_set);
  FD_SET(0, &read_set);
  // A zero timeout makes select poll without waiting. Descriptor 0 is standard input, and end of
  // input also counts as ready.
  struct timeval timeout = {0, 0};
  // A failed poll reads as "nothing ready".
  return select(1, &read_set, nullptr, nullptr, &timeout) > 0;
}

bool ConvertStringToBoolean(const std::string& str) {
  std::string text(str);
  Trim(&text);
  // Matching is exact after trimming, so "True" or "yes" raise the ERROR. The return below is
  // reached only when that raise is skipped during unwinding.
  if (text == "true" || text == "1") return true;
  if (text == "false" || text == "0") return false;
  KORVALE_ERR << "ConvertStringToBoolean: Bad value for boolean type: "
              << text;
  return false;
}

void SplitStringToVector(const std::string& full, const std::string& delim,
                         std::vector<std::string>* out) {
  out->clear();
  size_t start = 0;
  // Empty fields are dropped, so "a,,b" split on "," gives {"a", "b"}. An empty delim yields the
  // whole text as one item, and an empty text yields no items.
  while (start < full.size()) {
    size_t end = delim.empty() ? std::string::npos
                               : full.find_first_of(delim, start);
    if (end == std::string::npos) end = full.size();
    if (end > start) out->push_back(full.substr(start, end - start));
    start = end + 1;
  }
}

void SplitStringToVector(const std::string& full, const char* delim,
                         std::vector<std::string>* out) {
  SplitStringToVector(full, std::string(delim), out);
}

void SplitStringToFloats(const std::string& full, const std::string& delim,
                         std::vector<float>* out) {
  SplitStringToIntegers<float>(full, delim, out);
}

void SplitStringToFloats(const std::string& full, const char* delim,
                         std::vector<float>* out) {
  SplitStringToFloats(full, std::string(delim), out);
}

void FilterConfigString(bool exclude, const std::string& pattern,
                        std::string* config_str) {
  // An empty pattern leaves the string untouched, not even re-spaced.
  if (pattern.empty()) return;
  std::vector<std::string> items;
  SplitStringToVector(*config_str, global_korvale_whitespace_set, &items);
  config_str->clear();
  for (const std::string& item : items) {
    // exclude drops items that contain the pattern; otherwise only those items are kept. For
    // example, "--a=1 --b=2" with pattern "a" and exclude set becomes "--b=2 ".
    const bool contains = item.find(pattern) != std::string::npos;
    if (contains != exclude) *config_str += item + " ";
  }
}

}  // namespace korvale
