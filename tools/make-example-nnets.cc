// Writes the two small hand-made networks of the examples and tests; they
// are set from simple statistics, not trained.
//
//   korvale-make-example-nnets normalise --resource RES OUT REC1.wav ...
//       The feature network: one affine layer that maps every MFCC
//       coefficient to zero mean and unit variance over the recordings
//       (16-bit PCM, mono, at the resource's sample rate), computed by the
//       chain that the resource configures.
//   korvale-make-example-nnets vad [--dim D] [--level L] OUT
//       A voice-activity network over D MFCC coefficients (13) that calls
//       a frame non-voice when its energy coefficient c0 is below L (13:
//       a quiet hiss stays below it, speech at an ordinary level is well
//       above it).
#include <iostream>
#include <string>
#include <vector>

#include "tools/example-nnets.h"
#include "tools/feature-chain.h"
#include "tools/tool-support.h"
#include "tools/wave-file.h"

namespace {

const char kTool[] = "korvale-make-example-nnets";
const char kUsage[] =
    "usage: korvale-make-example-nnets normalise --resource RES OUT "
    "REC1.wav [REC2.wav ...]\n"
    "       korvale-make-example-nnets vad [--dim D] [--level L] OUT\n"
    "normalise: a feature network that maps every MFCC coefficient of the\n"
    "  recordings, computed by the chain RES configures, to zero mean and\n"
    "  unit variance.\n"
    "vad: a voice-activity network over D MFCC coefficients (13) that calls\n"
    "  a frame non-voice when its energy coefficient is below L (13).\n";

int UsageError(const std::string& problem) {
  return korvale::ReportUsageError(kTool, kUsage, problem);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help") {
      std::cout << kUsage;
      return 0;
    }
  }
  if (argc < 2) return UsageError("a command is needed");
  const std::string command = argv[1];
  if (command != "normalise" && command != "vad") {
    return UsageError("unknown command " + command);
  }
  std::string resource;
  int32_t dim = 13;
  float level = 13.0f;
  std::vector<std::string> positional;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--resource" || arg == "--dim" || arg == "--level") {
      if (i + 1 >= argc) return UsageError(arg + " needs a value");
      const std::string value = argv[++i];
      if (arg == "--resource") {
        resource = value;
      } else if (arg == "--dim" ? !korvale::ParseNumber(value, &dim) || dim < 1
                                : !korvale::ParseNumber(value, &level)) {
        return UsageError(arg + " \"" + value + "\" is not a valid value");
      }
    } else if (arg.compare(0, 2, "--") == 0) {
      return UsageError("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (command == "normalise" && (resource.empty() || positional.size() < 2)) {
    return UsageError("normalise needs --resource, OUT and a recording");
  }
  if (command == "vad" && positional.size() != 1) {
    return UsageError("vad needs OUT alone");
  }
  const std::string refused =
      korvale::RefusedOut(positional[0], "<Nnet>", "a network");
  if (!refused.empty()) return UsageError(refused);
  const korvale::RemoveTempOnSignal cleanup(positional[0]);
  try {
    korvale::GeneratedNnet nnet;
    if (command == "normalise") {
      korvale::FeatureChainOptions options;
      options.ReadResource(resource);
      // The network made here is the one the resource will name.
      options.feat.model_filename.clear();
      korvale::FeatureChain chain(options);
      std::vector<korvale::Matrix> mfccs;
      for (size_t i = 1; i < positional.size(); ++i) {
        mfccs.push_back(chain.Mfcc(
            korvale::ReadWaveFile(positional[i], chain.SampleRate())));
      }
      nnet = korvale::NormalisingNnet(mfccs);
    } else {
      nnet = korvale::VoiceActivityNnet(dim, level);
    }
    nnet.WriteFile(positional[0], true);
  } catch (const std::exception& e) {
    return korvale::ReportFailure(kTool, e, "no network written");
  }
  return 0;
}
