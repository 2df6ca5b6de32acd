// Makes a personal hotword model from a few recordings of the word.
//
//   korvale-make-personal-model --resource RES [--sensitivity S] OUT
//                               REC1.wav REC2.wav ...
//
// Each recording (16-bit PCM, mono, at the resource's sample rate) becomes
// one template: the feature network's rows over the spoken part, computed
// by the same chain that detection runs, as the resource configures it.
#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "detect/template-container.h"
#include "tools/feature-chain.h"
#include "tools/wave-file.h"
#include "utils/korvale-utils.h"

namespace {

int Usage() {
  std::cerr << "usage: korvale-make-personal-model --resource RES "
               "[--sensitivity S] OUT REC1.wav [REC2.wav ...]\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string resource;
  std::string sensitivity;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--resource" || arg == "--sensitivity") && i + 1 < argc) {
      (arg == "--resource" ? resource : sensitivity) = argv[++i];
    } else if (arg.compare(0, 2, "--") == 0) {
      return Usage();
    } else {
      positional.push_back(arg);
    }
  }
  if (resource.empty() || positional.size() < 2) return Usage();
  try {
    korvale::FeatureChainOptions options;
    options.ReadResource(resource);
    korvale::FeatureChain chain(options);
    korvale::TemplateContainer model;
    if (!sensitivity.empty()) {
      model.sensitivity =
          korvale::ConvertStringToIntegerOrFloat<float>(sensitivity);
    }
    for (size_t i = 1; i < positional.size(); ++i) {
      model.AddTemplate(chain.SpokenFeatures(
          korvale::ReadWaveFile(positional[i], chain.SampleRate())));
    }
    model.WriteHotwordModel(true, positional[0]);
  } catch (const std::exception& e) {
    std::cerr << "korvale-make-personal-model: " << korvale::FirstLine(e)
              << "\n";
    return 1;
  }
  return 0;
}
