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
#include "tools/wave-file.h"

namespace {

int Usage() {
  std::cerr << "usage: korvale-make-example-nnets normalise --resource RES "
               "OUT REC1.wav [REC2.wav ...]\n"
               "       korvale-make-example-nnets vad [--dim D] [--level L] "
               "OUT\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::string resource;
  int32_t dim = 13;
  float level = 13.0f;
  std::vector<std::string> positional;
  try {
    for (int i = 2; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg == "--resource" && i + 1 < argc) {
        resource = argv[++i];
      } else if (arg == "--dim" && i + 1 < argc) {
        dim = std::stoi(argv[++i]);
      } else if (arg == "--level" && i + 1 < argc) {
        level = std::stof(argv[++i]);
      } else if (arg.compare(0, 2, "--") == 0) {
        return Usage();
      } else {
        positional.push_back(arg);
      }
    }
    korvale::GeneratedNnet nnet;
    if (command == "normalise" && !resource.empty() && positional.size() >= 2) {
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
    } else if (command == "vad" && positional.size() == 1 && dim >= 1) {
      nnet = korvale::VoiceActivityNnet(dim, level);
    } else {
      return Usage();
    }
    nnet.WriteFile(positional[0], true);
  } catch (const std::exception& e) {
    std::cerr << "korvale-make-example-nnets: " << korvale::FirstLine(e)
              << "\n";
    return 1;
  }
  return 0;
}
