// A universal model file read by the detector stage, written back in both
// forms and read again, then run over a few chunks of detection.
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>

#include "detect/universal-detect-stream.h"
#include "fuzz-util.h"
#include "nnet/nnet.h"
#include "utils/korvale-io.h"

namespace korvale {
namespace fuzz {
namespace {

// The width of the features the model's network takes: its record read on
// its own, found by the opening token. 0 when there is none to read.
int32_t NetworkInputDim(const std::string& bytes) {
  const bool binary = bytes.size() >= 2 && bytes[0] == '\0' && bytes[1] == 'B';
  std::ostringstream scrambled;
  WriteToken(binary, "<Nnet>", &scrambled);
  size_t at = bytes.find(scrambled.str());
  if (at == std::string::npos) at = bytes.find("<Nnet>");
  if (at == std::string::npos) return 0;
  std::istringstream is(bytes.substr(at));
  Nnet nnet;
  if (!Accepts([&] { nnet.Read(binary, &is); })) return 0;
  return nnet.InputDim();
}

std::unique_ptr<UniversalDetectStream> ReadDetector(
    const UniversalDetectStreamOptions& options) {
  std::unique_ptr<UniversalDetectStream> detector;
  Accepts([&] { detector = std::make_unique<UniversalDetectStream>(options); });
  return detector;
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  static ScratchFile file("universal");
  static ScratchFile first("universal-written");
  static ScratchFile second("universal-rewritten");
  file.Write(data, size);
  const uint32_t seed = Fingerprint(data, size);

  UniversalDetectStreamOptions options;
  options.model_str = file.Path();
  options.slide_step = 1 + static_cast<int32_t>(seed % 3);
  std::unique_ptr<UniversalDetectStream> detector = ReadDetector(options);
  if (detector == nullptr) return;

  // What the detector writes in binary form it must read back and write the
  // same again (the text form has no words for infinity and not-a-number).
  detector->WriteHotwordModel(true, first.Path());
  UniversalDetectStreamOptions written = options;
  written.model_str = first.Path();
  const std::unique_ptr<UniversalDetectStream> again = ReadDetector(written);
  Require(again != nullptr, "a written model reads");
  again->WriteHotwordModel(true, second.Path());
  Require(FileBytes(first.Path()) == FileBytes(second.Path()),
          "model round trip");
  detector->WriteHotwordModel(false, first.Path());
  ReadDetector(written);

  const int32_t dim =
      NetworkInputDim(std::string(reinterpret_cast<const char*>(data), size));
  if (dim < 1 || dim > kMaxFeatureDim) return;
  // Low thresholds, so that the searches and the detection path both run.
  detector->SetSensitivity("0.9");
  detector->SetHighSensitivity("0.95");
  Require(!detector->GetSensitivity().empty() || detector->NumHotwords(0) == 0,
          "one sensitivity per keyword");
  // A keyword whose search method does not exist is refused when it is
  // first scored, by an ERROR.
  Accepts([&] { DriveStage(detector.get(), dim, seed, 4, 32); });
}

}  // namespace fuzz
}  // namespace korvale
