// Small helpers shared by the stream tests: building inputs, reading a stage
// once, catching the first line of an ERROR and frame decisions from runs.
#ifndef KORVALE_TESTS_STREAM_STREAM_TEST_UTIL_H_
#define KORVALE_TESTS_STREAM_STREAM_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "stream/stream-itf.h"
#include "test-util.h"
#include "utils/korvale-options.h"

namespace korvale {
namespace test {

inline std::vector<float> RowOf(const MatrixBase& m, int32_t r) {
  return std::vector<float>(
      m.Data() + static_cast<int64_t>(r) * m.Stride(),
      m.Data() + static_cast<int64_t>(r) * m.Stride() + m.NumCols());
}

struct ReadResult {
  Matrix data;
  std::vector<FrameInfo> infos;
  int32_t signal = 0;

  std::vector<uint32_t> Ids() const {
    std::vector<uint32_t> ids;
    for (const FrameInfo& info : infos) {
      ids.push_back(info.frame_id);
    }
    return ids;
  }
};

inline ReadResult ReadOnce(StreamItf* stream) {
  ReadResult result;
  result.signal = stream->Read(&result.data, &result.infos);
  return result;
}

// The first line of the ERROR `f` raises, or "" when it raises none.
inline std::string ErrorLine(const std::function<void()>& f) {
  return FirstErrorLine(f);
}

// Frames written as runs: "n40 v60" is 40 non-voice then 60 voice frames.
inline std::string ExpandRuns(const std::string& runs) {
  std::string out;
  size_t pos = 0;
  while (pos < runs.size()) {
    if (runs[pos] == ' ') {
      ++pos;
      continue;
    }
    const char kind = runs[pos++];
    size_t used = 0;
    const int count = std::stoi(runs.substr(pos), &used);
    pos += used;
    out.append(count, kind);
  }
  return out;
}

// One registration as an options record made it.
struct Registration {
  std::string prefix;
  std::string name;
  std::string doc;
  std::string type;           // "bool", "int", "uint", "float" or "string"
  std::string default_value;  // the bound value at registration, as text
  const void* target;

  bool operator==(const Registration& o) const {
    return prefix == o.prefix && name == o.name && doc == o.doc &&
           type == o.type && default_value == o.default_value &&
           target == o.target;
  }
};

inline void PrintTo(const Registration& r, std::ostream* os) {
  *os << r.prefix << " " << r.name << " (" << r.type << ", " << r.default_value
      << ") \"" << r.doc << "\"";
}

// Records every registration in order.
class RecordingOptions : public OptionsItf {
 public:
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, bool* ptr) override {
    Add(prefix, name, doc, "bool", *ptr ? "true" : "false", ptr);
  }
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, int32_t* ptr) override {
    Add(prefix, name, doc, "int", Text(*ptr), ptr);
  }
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, uint32_t* ptr) override {
    Add(prefix, name, doc, "uint", Text(*ptr), ptr);
  }
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, float* ptr) override {
    Add(prefix, name, doc, "float", Text(*ptr), ptr);
  }
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, std::string* ptr) override {
    Add(prefix, name, doc, "string", *ptr, ptr);
  }
  void Remove(const std::string&, const std::string&) override {}

  std::vector<Registration> registrations;

 private:
  template <typename T>
  static std::string Text(T value) {
    std::ostringstream os;
    os << value;
    return os.str();
  }
  void Add(const std::string& prefix, const std::string& name,
           const std::string& doc, const std::string& type,
           const std::string& value, const void* target) {
    registrations.push_back({prefix, name, doc, type, value, target});
  }
};

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_STREAM_STREAM_TEST_UTIL_H_
