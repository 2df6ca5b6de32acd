// Files a working detector needs, generated for the tests of the public
// classes and of the Python module: a network for the neural voice-activity
// stage that follows the frame energy, a random one for the feature stage, a personal model whose
// templates fit the feature network, and a resource file packing both
// networks for the detection and the voice-activity pipelines.
#ifndef KORVALE_TESTS_API_API_TEST_UTIL_H_
#define KORVALE_TESTS_API_API_TEST_UTIL_H_

#include <cstdint>
#include <string>

#include "detect/template-container.h"
#include "matrix/matrix-wrapper.h"
#include "pipeline/pipeline-lib.h"
#include "tools/nnet-generator.h"

namespace korvale {
namespace test {

struct ApiFiles {
  std::string resource;
  std::string personal_model;
};

// The MFCC stage's default output width, which both networks read.
const int32_t kApiFeatureDim = 13;

// Log frame energies (the first feature) above this count as voice.
const float kApiVoiceLogEnergy = 16.0f;

// Non-voice and voice outputs from the first feature alone: a frame is
// voice when its log energy exceeds kApiVoiceLogEnergy, whatever its
// background, so that answers follow the audio's level.
inline GeneratedNnet EnergyVadNnet() {
  GeneratedLayer affine;
  affine.type = "AffineComponent";
  affine.input_dim = kApiFeatureDim;
  affine.output_dim = 2;
  affine.linear.assign(2 * kApiFeatureDim, 0.0f);
  affine.linear[0] = -1.0f;
  affine.bias = {kApiVoiceLogEnergy, 0.0f};
  GeneratedLayer softmax;
  softmax.type = "SoftmaxComponent";
  softmax.input_dim = 2;
  softmax.output_dim = 2;
  GeneratedNnet nnet;
  nnet.layers = {affine, softmax};
  return nnet;
}

// Writes the files as `prefix` + a suffix each. `extra_config` is appended
// to the resource's configuration (for example a sample rate). Dither is
// off so that answers do not depend on the process-wide generator.
inline ApiFiles WriteApiFiles(const std::string& prefix,
                              const std::string& extra_config = "") {
  const std::string vad_nnet = prefix + "-vad.nnet";
  const std::string feat_nnet = prefix + "-feat.nnet";
  EnergyVadNnet().WriteFile(vad_nnet, true);
  NnetGenerator feat(8, kApiFeatureDim);
  feat.Affine(kApiFeatureDim);
  feat.Result().WriteFile(feat_nnet, true);

  ApiFiles files;
  files.personal_model = prefix + "-personal.pmdl";
  TemplateContainer container(0.4f);
  Matrix feature(40, kApiFeatureDim);
  for (int32_t r = 0; r < feature.NumRows(); ++r) {
    for (int32_t c = 0; c < feature.NumCols(); ++c) {
      feature(r, c) = static_cast<float>((r * 7 + c * 3) % 11) - 5.0f;
    }
  }
  container.AddTemplate(feature);
  container.WriteHotwordModel(true, files.personal_model);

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
