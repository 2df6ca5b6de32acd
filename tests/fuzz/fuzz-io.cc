// Tokens and basic types, read through Input from a plain file or from one
// embedded at an offset, by a sequence of readers the input chooses; and
// values taken from the input written in both forms and read back.
//
// Input layout: a flags byte, an operation count n, n operation bytes, then
// the file. Flags: bit 0 embeds the file after (flags >> 4) bytes of
// padding, bit 1 names it with a damaged offset.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz-util.h"
#include "utils/korvale-io.h"

namespace korvale {
namespace fuzz {
namespace {

// One reader on the stream; false once it ended in an ERROR.
bool ReadOne(uint8_t op, bool binary, std::istream* is) {
  return Accepts([&] {
    switch (op % 12) {
      case 0: {
        std::string token;
        ReadToken(binary, &token, is);
        break;
      }
      case 1:
        ExpectToken(binary, "<Nnet>", is);
        break;
      case 2:
        ExpectOneOrTwoTokens(binary, "<AffineComponent>", "<LinearParams>",
                             is);
        break;
      case 3:
        PeekToken(binary, is);
        break;
      case 4: {
        int32_t v;
        ReadBasicType(binary, &v, is);
        break;
      }
      case 5: {
        int64_t v;
        ReadBasicType(binary, &v, is);
        break;
      }
      case 6: {
        float v;
        ReadBasicType(binary, &v, is);
        break;
      }
      case 7: {
        bool v;
        ReadBasicType(binary, &v, is);
        break;
      }
      case 8: {
        std::vector<int32_t> v;
        ReadIntegerVector(binary, &v, is);
        break;
      }
      case 9: {
        std::vector<int64_t> v;
        ReadIntegerVector(binary, &v, is);
        break;
      }
      case 10: {
        std::vector<std::string> v;
        ReadStringVector(binary, &v, is);
        break;
      }
      default: {
        std::vector<std::string> v;
        ReadStringVectorByLines(binary, &v, is);
        break;
      }
    }
  });
}

template <class T>
T Take(const std::string& bytes) {
  T value{};
  std::memcpy(&value, bytes.data(), std::min(sizeof(T), bytes.size()));
  return value;
}

// Values written by the writers come back from the readers unchanged.
void RoundTrip(const std::string& bytes) {
  const std::string token = bytes.substr(0, bytes.find('\0'));
  const int32_t i32 = Take<int32_t>(bytes);
  const int64_t i64 = Take<int64_t>(bytes);
  const float taken = Take<float>(bytes);
  const std::vector<int32_t> ints(bytes.begin(),
                                  bytes.begin() + std::min<size_t>(8, bytes.size()));
  for (const bool binary : {true, false}) {
    // The text form has no words for infinity and not-a-number.
    const float f = binary || std::isfinite(taken) ? taken : 0.0f;
    std::ostringstream os;
    os.precision(9);
    const bool token_ok =
        Accepts([&] { WriteToken(binary, token, &os); });
    WriteBasicType(binary, i32, &os);
    WriteBasicType(binary, i64, &os);
    WriteBasicType(binary, f, &os);
    WriteIntegerVector(binary, ints, &os);
    std::istringstream is(os.str());
    if (token_ok) {
      std::string read;
      Require(Accepts([&] { ReadToken(binary, &read, &is); }) && read == token,
              "token round trip");
    }
    int32_t r32 = 0;
    int64_t r64 = 0;
    float rf = 0;
    std::vector<int32_t> rints;
    Require(Accepts([&] {
              ReadBasicType(binary, &r32, &is);
              ReadBasicType(binary, &r64, &is);
              ReadBasicType(binary, &rf, &is);
              ReadIntegerVector(binary, &rints, &is);
            }),
            "basic types read back");
    Require(r32 == i32 && r64 == i64 && rints == ints, "integer round trip");
    Require(rf == f || f != f || !binary, "binary float round trip");
  }
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  static ScratchFile file("io");
  if (size < 2) return;
  const uint8_t flags = data[0];
  const size_t num_ops = std::min<size_t>(data[1], size - 2);
  const std::vector<uint8_t> ops(data + 2, data + 2 + num_ops);
  const std::string body(reinterpret_cast<const char*>(data) + 2 + num_ops,
                         size - 2 - num_ops);

  std::string name = file.Path();
  if (flags & 1) {
    const size_t padding = flags >> 4;
    file.Write(std::string(padding, 'x') + body);
    name += global_korvale_offset_delimiter;
    name += (flags & 2) ? body.substr(0, 4) : std::to_string(padding);
  } else {
    file.Write(body);
  }

  std::unique_ptr<Input> input;
  if (Accepts([&] { input = std::make_unique<Input>(name); })) {
    for (const uint8_t op : ops) {
      if (!ReadOne(op, input->binary, input->Stream())) break;
    }
  }
  RoundTrip(body);
}

}  // namespace fuzz
}  // namespace korvale
