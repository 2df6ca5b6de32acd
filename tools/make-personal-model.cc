// Makes a personal hotword model from a few recordings of the word.
//
// Each recording (16-bit PCM, mono, at the resource's sample rate) becomes
// one template: the feature network's rows over the spoken part, computed
// by the same chain that detection runs, as the resource configures it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "detect/template-container.h"
#include "pipeline/pipeline-detect.h"
#include "tools/enrolment.h"
#include "tools/feature-chain.h"
#include "tools/tool-support.h"
#include "tools/wave-file.h"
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

// A model is only of use with a resource that a detector sets up from: the
// detection pipeline itself reads the resource whole and makes its set-up
// checks (filter bank within the spectrum, networks meeting their features,
// the personal detector's options), raising its own ERROR.
void CheckDetectorSetUp(const std::string& resource) {
  korvale::PipelineDetect detect{korvale::PipelineDetectOptions()};
  detect.SetResource(resource);
  detect.CheckSetUp();
}

// The template of one recording; what makes it unfit names the file.
korvale::Matrix Template(korvale::FeatureChain* chain,
                         const std::string& filename,
                         const korvale::MatrixBase& samples) {
  try {
    return chain->SpokenFeatures(samples);
  } catch (const korvale::ToolError& e) {
    throw korvale::ToolError(filename + ": " + e.what());
  }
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
  const std::string refused =
      korvale::RefusedOut(out, "<PersonalModel>", "a personal model");
  if (!refused.empty()) return UsageError(refused);
  const korvale::RemoveTempOnSignal cleanup(out);
  // Nothing but the model may go where the model goes.
  std::FILE* const report =
      korvale::IsStandardOutput(out) ? stderr : stdout;
  float sensitivity = 0.0f;
  if (sensitivity_given && !ParseSensitivity(sensitivity_text, &sensitivity)) {
    return UsageError("--sensitivity \"" + sensitivity_text +
                      "\" is not a positive number");
  }
  try {
    CheckDetectorSetUp(resource);
    korvale::FeatureChainOptions options;
    options.ReadResource(resource);
    korvale::FeatureChain chain(options);
    korvale::TemplateContainer model;
    std::vector<korvale::Matrix> templates;
    for (size_t i = 1; i < positional.size(); ++i) {
      const korvale::Matrix samples =
          korvale::ReadWaveFile(positional[i], chain.SampleRate());
      korvale::CheckSpeechStandsOut(positional[i], samples,
                                    chain.SampleRate());
      templates.push_back(Template(&chain, positional[i], samples));
      model.AddTemplate(templates.back());
    }
    if (!sensitivity_given) {
      const korvale::SensitivityChoice choice = korvale::PickSensitivity(
          options.pdetect.dtw_options, templates);
      sensitivity = choice.sensitivity;
      std::fprintf(
          report,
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
