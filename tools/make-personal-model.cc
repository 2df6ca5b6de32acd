// Makes a personal hotword model from a few recordings of the word.
//
// Each recording (16-bit PCM, mono, at the resource's sample rate) becomes
// one template: the feature network's rows over the spoken part, computed
// by the same chain that detection runs, as the resource configures it.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "detect/template-container.h"
#include "tools/enrolment.h"
#include "tools/feature-chain.h"
#include "tools/tool-support.h"
#include "tools/wave-file.h"
#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace {

const char kTool[] = "korvale-make-personal-model";
const char kUsage[] =
    "usage: korvale-make-personal-model --resource RES [--sensitivity S] "
    "OUT REC1.wav [REC2.wav ...]\n"
    "Writes the personal model OUT (a new file, or a personal model to\n"
    "replace) with one template per recording. S is the distance below\n"
    "which speech counts as the hotword; without --sensitivity it is picked\n"
    "from the recordings (0.35 of the way from the farthest any of them\n"
    "lies from another's template to the nearest any lies played backwards)\n"
    "and printed.\n";

int UsageError(const std::string& problem) {
  return korvale::ReportUsageError(kTool, kUsage, problem);
}

bool EndsWithWav(const std::string& name) {
  if (name.size() < 4) return false;
  std::string tail = name.substr(name.size() - 4);
  for (char& c : tail) c = static_cast<char>(std::tolower(c));
  return tail == ".wav";
}

// True when the file starts as a personal model does, in binary or text.
bool IsPersonalModel(const std::string& filename) {
  std::ifstream is(filename, std::ios::binary);
  char bytes[64];
  is.read(bytes, sizeof(bytes));
  const std::string head(bytes, static_cast<size_t>(is.gcount()));
  std::ostringstream binary;
  binary.write("\0B", 2);
  korvale::WriteToken(true, "<PersonalModel>", &binary);
  if (head.compare(0, binary.str().size(), binary.str()) == 0) return true;
  std::istringstream text(head);
  std::string first;
  text >> first;
  return first == "<PersonalModel>";
}

bool Exists(const std::string& filename) {
  std::ifstream is(filename);
  return is.good();
}

// A sensitivity text: a positive number, all of it.
bool ParseSensitivity(const std::string& text, float* value) {
  return korvale::ParseNumber(text, value) && std::isfinite(*value) &&
         *value > 0.0f;
}

}  // namespace

int main(int argc, char** argv) {
  std::string resource;
  std::string sensitivity_text;
  bool sensitivity_given = false;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (arg == "--resource" || arg == "--sensitivity") {
      if (i + 1 >= argc) return UsageError(arg + " needs a value");
      if (arg == "--resource") {
        resource = argv[++i];
      } else {
        sensitivity_text = argv[++i];
        sensitivity_given = true;
      }
    } else if (arg.compare(0, 2, "--") == 0) {
      return UsageError("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (resource.empty()) return UsageError("--resource is needed");
  if (positional.size() < 2) {
    return UsageError("OUT and at least one recording are needed");
  }
  const std::string out = positional[0];
  if (EndsWithWav(out) || (Exists(out) && !IsPersonalModel(out))) {
    return UsageError("OUT " + out +
                      " is a recording or another file that is not a "
                      "personal model; it is left as it was");
  }
  float sensitivity = 0.0f;
  if (sensitivity_given && !ParseSensitivity(sensitivity_text, &sensitivity)) {
    return UsageError("--sensitivity \"" + sensitivity_text +
                      "\" is not a positive number");
  }
  try {
    korvale::FeatureChainOptions options;
    options.ReadResource(resource);
    korvale::FeatureChain chain(options);
    korvale::TemplateContainer model;
    std::vector<korvale::Matrix> features;
    std::vector<korvale::Matrix> templates;
    for (size_t i = 1; i < positional.size(); ++i) {
      const korvale::Matrix samples =
          korvale::ReadWaveFile(positional[i], chain.SampleRate());
      korvale::CheckSpeechStandsOut(positional[i], samples,
                                    chain.SampleRate());
      features.emplace_back();
      templates.push_back(chain.SpokenFeatures(samples, &features.back()));
      model.AddTemplate(templates.back());
    }
    if (!sensitivity_given) {
      const korvale::SensitivityChoice choice = korvale::PickSensitivity(
          options.pdetect.dtw_options, features, templates);
      sensitivity = choice.sensitivity;
      std::printf(
          "sensitivity %.3f, picked from the recordings: they lie up to %.3f "
          "from each other's templates, played backwards at least %.3f; the "
          "value lies %.2f of the way between\n",
          choice.sensitivity, choice.farthest_rendition,
          choice.nearest_reversed, korvale::kSensitivityShare);
    }
    model.sensitivity = sensitivity;
    model.WriteHotwordModel(true, out);
  } catch (const std::exception& e) {
    return korvale::ReportFailure(kTool, e, "no model written");
  }
  return 0;
}
