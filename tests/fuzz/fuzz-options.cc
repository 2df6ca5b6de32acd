// Configuration strings, configuration files (plain or named by a
// "--config" item) and command lines, parsed into registered options
// records; then the string conversions the stages apply to option values.
//
// Input layout: a mode byte, then the text. Mode 0 parses the text as a
// configuration string, 1 as a configuration file, 2 as a string whose part
// after the first newline is a file it names with "--config=", 3 as a
// command line with one argument per NUL-separated field.
#include <cstdint>
#include <string>
#include <vector>

#include "detect/template-detect-stream.h"
#include "detect/universal-detect-stream.h"
#include "fuzz-util.h"
#include "stream/framer-stream.h"
#include "stream/mfcc-stream.h"
#include "utils/korvale-options.h"
#include "utils/korvale-utils.h"

namespace korvale {
namespace fuzz {
namespace {

struct Records {
  FramerStreamOptions framer;
  MfccStreamOptions mfcc;
  UniversalDetectStreamOptions universal;
  TemplateDetectStreamOptions personal;
  bool flag = false;
  int32_t count = 0;
  uint32_t size = 0;
  float scale = 0.0f;
  std::string text;

  void Register(ParseOptions* po) {
    framer.Register("detectp.framer", po);
    mfcc.Register("detectp.mfcc", po);
    universal.Register("detectp.udetect", po);
    personal.Register("detectp.pdetect", po);
    po->Register("x", "flag", "A bool.", &flag);
    po->Register("x", "count", "An int.", &count);
    po->Register("x", "size", "An unsigned.", &size);
    po->Register("x", "scale", "A float.", &scale);
    po->Register("x", "text", "A string.", &text);
    po->Remove("detectp.udetect", "model-str");
  }
};

// The conversions stages apply to string option values.
void Convert(const std::string& value) {
  std::vector<float> floats;
  Accepts([&] { SplitStringToFloats(value, ",", &floats); });
  std::vector<int32_t> ints;
  Accepts([&] { SplitStringToIntegers(value, ",", &ints); });
  Accepts([&] { ConvertStringToBoolean(value); });
  Accepts([&] { ConvertStringToIntegerOrFloat<uint32_t>(value); });
  std::string filtered = value;
  FilterConfigString(false, "--detectp", &filtered);
  filtered = value;
  FilterConfigString(true, "x.", &filtered);
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  static ScratchFile file("options");
  if (size < 1) return;
  const uint8_t mode = data[0] % 4;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  Records records;
  ParseOptions po("fuzz");
  records.Register(&po);
  switch (mode) {
    case 0:
      Accepts([&] { po.ReadConfigString(text); });
      break;
    case 1:
      file.Write(text);
      Accepts([&] { po.ReadConfigFile(file.Path()); });
      break;
    case 2: {
      const size_t newline = text.find('\n');
      file.Write(newline == std::string::npos ? "" : text.substr(newline + 1));
      Accepts([&] {
        po.ReadConfigString(text.substr(0, newline) +
                            " --config=" + file.Path());
      });
      break;
    }
    default: {
      std::vector<std::string> args;
      SplitStringToVector(text, std::string(1, '\0'), &args);
      std::vector<const char*> argv = {"fuzz"};
      for (const std::string& arg : args) argv.push_back(arg.c_str());
      Accepts([&] {
        po.ReadArguments(static_cast<int>(argv.size()), argv.data());
      });
      break;
    }
  }
  global_korvale_verbose_level = 0;
  Convert(records.text);
  Convert(records.universal.sensitivity_str);
}

}  // namespace fuzz
}  // namespace korvale
