// Helpers shared by the universal detector tests: model files written from a
// description (text form literally, binary form through the serialization
// primitives), networks that pass their input through, and ERROR lines.
#ifndef KORVALE_TESTS_DETECT_UNIVERSAL_TEST_UTIL_H_
#define KORVALE_TESTS_DETECT_UNIVERSAL_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "detect/universal-detect-stream.h"
#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"
#include "test-util.h"
#include "tools/nnet-generator.h"
#include "utils/korvale-io.h"

namespace korvale {
namespace test {

// One keyword record of a model description. Labels and sensitivity are always written; the other
// fields are written only as part of their optional group, and the writers emit those groups in a
// fixed order: search group, SearchMax, NumPieces, then the two passes.
struct KeywordDesc {
  std::vector<int32_t> labels;
  float sensitivity = 0.5f;
  // Each optional group is written only when its flag is set.
  bool search_group = false;
  int32_t method = 1;
  int32_t neighbour = 0;
  std::vector<int32_t> mask;
  std::vector<float> floors;
  // has_search_max decides whether SearchMax is written at all; search_max is its value, written
  // as T or F in text and as a bool in binary.
  bool has_search_max = false;
  bool search_max = false;
  bool has_num_pieces = false;
  int32_t num_pieces = 1;
  bool has_passes = false;
  int32_t duration_pass = 0;
  int32_t floor_pass = 0;
};

// A keyword record with its search group.
inline KeywordDesc SearchKeyword(const std::vector<int32_t>& labels,
                                 int32_t method,
                                 const std::vector<int32_t>& mask,
                                 const std::vector<float>& floors,
                                 float sensitivity = 0.5f) {
  // Only the search group is switched on; neighbour keeps 0 and the SearchMax, NumPieces and pass
  // groups stay unwritten.
  KeywordDesc k;
  k.labels = labels;
  k.sensitivity = sensitivity;
  k.search_group = true;
  k.method = method;
  k.mask = mask;
  k.floors = floors;
  return k;
}

// One affine layer with identity weights and zero bias: the posteriors are
// the features themselves.
inline GeneratedNnet IdentityNnet(int32_t dim) {
  GeneratedLayer layer;
  layer.type = "AffineComponent";
  layer.input_dim = dim;
  layer.output_dim = dim;
  // The weights are row-major, dim by dim, so element (i, i) sits at i * dim + i; for dim 4 that
  // is positions 0, 5, 10 and 15. The size is computed in size_t before multiplying.
  layer.linear.assign(static_cast<size_t>(dim) * dim, 0.0f);
  for (int32_t i = 0; i < dim; ++i) layer.linear[i * dim + i] = 1.0f;
  layer.bias.assign(dim, 0.0f);
  GeneratedNnet nnet;
  nnet.layers.push_back(layer);
  return nnet;
}

// Shared input of TextModel and BinaryModel, so a test can write the same model in both forms.
struct ModelDesc {
  int32_t smooth_window = 1;
  int32_t slide_window = 100;
  std::optional<int32_t> num_keywords;  // unset: the number of records
  std::vector<KeywordDesc> keywords;
  GeneratedNnet nnet = IdentityNnet(4);

  // An explicit count lets the header disagree with the records. For example, num_keywords 3 with
  // two records writes <NumKws> 3 followed by only two <Kw> records.
  int32_t NumKws() const {
    return num_keywords ? *num_keywords
                        : static_cast<int32_t>(keywords.size());
  }
};

// Writes all tokens separated by spaces, with one line per keyword. Floats go through default
// stream formatting, so a sensitivity of 0.5 appears as "0.5".
inline std::string TextModel(const ModelDesc& desc) {
  std::ostringstream os;
  os << "<UniversalModel> <KwInfo> <SmoothWindow> " << desc.smooth_window
     << " <SlideWindow> " << desc.slide_window << " <NumKws> " << desc.NumKws()
     << "\n";
  for (const KeywordDesc& k : desc.keywords) {
    os << "<Kw> [ ";
    for (int32_t label : k.labels) os << label << " ";
    os << "] <Sensitivity> " << k.sensitivity << " ";
    if (k.search_group) {
      os << "<SearchMethod> " << k.method << " <SearchNeighbour> "
         << k.neighbour << " <SearchMask> [ ";
      for (int32_t m : k.mask) os << m << " ";
      os << "] <SearchFloor> [ ";
      for (float f : k.floors) os << f << " ";
      os << "] ";
    }
    if (k.has_search_max) {
      os << "<SearchMax> " << (k.search_max ? "T" : "F") << " ";
    }
    if (k.has_num_pieces) os << "<NumPieces> " << k.num_pieces << " ";
    if (k.has_passes) {
      os << "<DurationPass> " << k.duration_pass << " <FloorPass> "
         << k.floor_pass << " ";
    }
    os << "\n";
  }
  os << "</KwInfo> ";
  // The network follows </KwInfo> in text form (binary flag false).
  desc.nnet.Write(false, &os);
  return os.str();
}

// Writes the same fields in the same order as TextModel, but through the binary serialization
// primitives.
inline std::string BinaryModel(const ModelDesc& desc) {
  std::ostringstream os;
  // The explicit length of 2 writes the NUL byte, which a C-string write would stop at; the B
  // follows it.
  os.write("\0B", 2);
  WriteToken(true, "<UniversalModel>", &os);
  WriteToken(true, "<KwInfo>", &os);
  WriteToken(true, "<SmoothWindow>", &os);
  WriteBasicType<int32_t>(true, desc.smooth_window, &os);
  WriteToken(true, "<SlideWindow>", &os);
  WriteBasicType<int32_t>(true, desc.slide_window, &os);
  WriteToken(true, "<NumKws>", &os);
  WriteBasicType<int32_t>(true, desc.NumKws(), &os);
  for (const KeywordDesc& k : desc.keywords) {
    WriteToken(true, "<Kw>", &os);
    WriteIntegerVector(true, k.labels, &os);
    WriteToken(true, "<Sensitivity>", &os);
    WriteBasicType<float>(true, k.sensitivity, &os);
    if (k.search_group) {
      WriteToken(true, "<SearchMethod>", &os);
      WriteBasicType<int32_t>(true, k.method, &os);
      WriteToken(true, "<SearchNeighbour>", &os);
      WriteBasicType<int32_t>(true, k.neighbour, &os);
      WriteToken(true, "<SearchMask>", &os);
      WriteIntegerVector(true, k.mask, &os);
      WriteToken(true, "<SearchFloor>", &os);
      // The floors are copied into a Vector so they are serialized by Vector::Write rather than as
      // an integer vector.
      Vector floors(static_cast<int32_t>(k.floors.size()));
      for (size_t i = 0; i < k.floors.size(); ++i) {
        floors(static_cast<int32_t>(i)) = k.floors[i];
      }
      floors.Write(true, &os);
    }
    if (k.has_search_max) {
      WriteToken(true, "<SearchMax>", &os);
      WriteBasicType<bool>(true, k.search_max, &os);
    }
    if (k.has_num_pieces) {
      WriteToken(true, "<NumPieces>", &os);
      WriteBasicType<int32_t>(true, k.num_pieces, &os);
    }
    if (k.has_passes) {
      WriteToken(true, "<DurationPass>", &os);
      WriteBasicType<int32_t>(true, k.duration_pass, &os);
      WriteToken(true, "<FloorPass>", &os);
      WriteBasicType<int32_t>(true, k.floor_pass, &os);
    }
  }
  WriteToken(true, "</KwInfo>", &os);
  desc.nnet.Write(true, &os);
  return os.str();
}

// A file name under the test temp directory, unique to this process.
inline std::string TempPath(const std::string& name) {
  // The counter puts a distinct prefix on every call, so two requests for "model" give different
  // paths ("0-model", "1-model").
  static int counter = 0;
  return UniqueTempPath("universal", std::to_string(counter++) + "-" + name);
}

// Removes the files it made when it goes away.
class TempFiles {
 public:
  ~TempFiles() {
    // This also removes the paths handed out by Name. For files that were never created,
    // std::remove simply fails and its result is ignored.
    for (const std::string& path : paths) std::remove(path.c_str());
  }
  std::string Write(const std::string& contents,
                    const std::string& name = "model") {
    const std::string path = TempPath(name);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned.
    std::ofstream(path, std::ios::binary) << contents;
    paths.push_back(path);
    return path;
  }
  std::string Model(const ModelDesc& desc, bool binary = false) {
    return Write(binary ? BinaryModel(desc) : TextModel(desc));
  }
  // A name to be written by the code under test.
  std::string Name(const std::string& name = "out") {
    // The path is registered for removal without creating the file.
    paths.push_back(TempPath(name));
    return paths.back();
  }

 private:
  std::vector<std::string> paths;
};

// A file that cannot be opened yields an empty string.
inline std::string ReadFile(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(is),
                     std::istreambuf_iterator<char>());
}

// Splits on any whitespace; empty or blank text gives an empty vector.
inline std::vector<std::string> Words(const std::string& text) {
  std::istringstream is(text);
  std::vector<std::string> words;
  std::string word;
  while (is >> word) words.push_back(word);
  return words;
}

// The ERROR line of `function` in universal-detect-stream.cc with `text`.
inline ::testing::AssertionResult IsDetectorError(const std::string& line,
                                                  const std::string& function,
                                                  const std::string& text) {
  // The line must start with head, continue with at least one digit, and end with ") " followed by
  // text exactly. For example, function "Read" and text "bad" match "ERROR
  // (Read():/universal-detect-stream.cc:42) bad".
  const std::string head =
      "ERROR (" + function + "():/universal-detect-stream.cc:";
  size_t pos = head.size();
  bool ok = line.compare(0, head.size(), head) == 0;
  const size_t digits = ok ? line.find_first_not_of("0123456789", pos) : 0;
  // digits > pos requires at least one digit, and npos means the line ends in digits with no ") "
  // after them.
  ok = ok && digits != std::string::npos && digits > pos &&
       line.substr(digits) == ") " + text;
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got \"" << line << "\", expected " << head << "N) " << text;
}

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_DETECT_UNIVERSAL_TEST_UTIL_H_
