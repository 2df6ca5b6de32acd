// Files a working detector needs, for the tests of the public classes and
// of the Python module: the pipeline tests' voice-activity network (voice
// when the log energy passes a threshold) and a random feature network, a
// personal model whose templates fit the feature network, and one resource
// file packing both networks for the detection and the voice-activity
// pipelines.
#ifndef KORVALE_TESTS_API_API_TEST_UTIL_H_
#define KORVALE_TESTS_API_API_TEST_UTIL_H_

#include <string>

#include "pipeline/pipeline-lib.h"
#include "pipeline/pipeline-test-util.h"
#include "tools/nnet-generator.h"

namespace korvale {
namespace test {

struct ApiFiles {
  std::string resource;
  std::string personal_model;
};

// Log frame energies above this count as voice: the loud parts of the
// tests' audio, not its background noise.
const float kApiVoiceLogEnergy = 16.0f;

// Writes the files as `prefix` + a suffix each. `extra_config` is appended
// to the resource's configuration (for example a sample rate). Dither is
// off so that answers do not depend on the process-wide generator.
inline ApiFiles WriteApiFiles(const std::string& prefix,
                              const std::string& extra_config = "") {
  const std::string vad_nnet = prefix + "-vad.nnet";
  const std::string feat_nnet = prefix + "-feat.nnet";
  EnergyVadNnet(kApiVoiceLogEnergy).WriteFile(vad_nnet, true);
  NnetGenerator feat(8, kNumFeatures);
  feat.Affine(kNumFeatures);
  feat.Result().WriteFile(feat_nnet, true);

  ApiFiles files;
  files.personal_model = prefix + "-personal.pmdl";
  WritePersonalModel(files.personal_model, 0.4f,
                     std::vector<float>(kNumFeatures, 1.0f), 1, 40, true);

  files.resource = prefix + "-resource";
  std::string config;
  for (const char* pipeline : {"detectp", "vadp"}) {
    const std::string p = std::string("--") + pipeline;
    config += p + ".vadr2.model-filename=" + vad_nnet + " " + p +
              ".framer.dither-coeff=0 ";
  }
  config += "--detectp.feat.model-filename=" + feat_nnet + " " + extra_config;
  PackPipelineResource(files.resource, config);
  return files;
}

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_API_API_TEST_UTIL_H_
