// A detection pipeline built from a resource file and model files, all
// taken from the input, then run over a few chunks of audio with the front
// end off and on, reset, and its models rewritten.
//
// Input layout: the resource file, then each model file after
// kFileSeparator (at most two are used).
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fuzz-util.h"
#include "pipeline/pipeline-detect.h"

namespace korvale {
namespace fuzz {
namespace {

constexpr size_t kMaxModels = 2;

// Chunks of up to 0.1 s: noise with a tone in it, at 16-bit scale.
void RunAudio(PipelineDetect* pipeline, std::mt19937* rng, int chunks) {
  std::uniform_real_distribution<float> noise(-200.0f, 200.0f);
  const float frequency = 200.0f + static_cast<float>((*rng)() % 2000);
  int64_t t = 0;
  for (int c = 0; c < chunks; ++c) {
    const int32_t samples = static_cast<int32_t>((*rng)() % 1601);
    Matrix chunk;
    if (samples > 0) chunk.Resize(1, samples);
    for (int32_t i = 0; i < samples; ++i, ++t) {
      chunk(0, i) = std::round(
          noise(*rng) + 8000.0f * std::sin(6.2831853f * frequency *
                                           static_cast<float>(t) / 16000.0f));
    }
    const int32_t answer = pipeline->RunDetection(chunk, c + 1 == chunks);
    Require(answer >= -2 && answer <= pipeline->NumHotwords(),
            "a detection answer is a hotword number, 0, -1 or -2");
  }
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  static ScratchFile resource("detector-resource");
  static ScratchFile model_files[kMaxModels] = {
      ScratchFile("detector-model-0"), ScratchFile("detector-model-1")};

  const std::vector<std::string> files = SplitFiles(data, size);
  resource.Write(files[0]);
  std::string model_str;
  for (size_t i = 1; i < files.size() && i <= kMaxModels; ++i) {
    model_files[i - 1].Write(files[i]);
    model_str += (i > 1 ? "," : "") + model_files[i - 1].Path();
  }
  std::mt19937 rng(Fingerprint(data, size));

  auto pipeline = std::make_unique<PipelineDetect>(PipelineDetectOptions());
  if (!Accepts([&] {
        pipeline->SetResource(resource.Path());
        pipeline->SetModel(model_str);
        pipeline->Init();
      })) {
    return;
  }
  // Low thresholds, so that the searches and the detection path both run.
  std::string sensitivities;
  for (int32_t i = 0; i < pipeline->NumHotwords(); ++i) {
    sensitivities += (i > 0 ? "," : "") + std::string("0.9");
  }
  // Bad values met only while running (a search method that does not
  // exist) end in an ERROR.
  Accepts([&] {
    if (!sensitivities.empty()) pipeline->SetSensitivity(sensitivities);
    RunAudio(pipeline.get(), &rng, 3);
    pipeline->Reset();
    pipeline->ApplyFrontend(true);
    pipeline->SetAudioGain(2.0f);
    RunAudio(pipeline.get(), &rng, 2);
    pipeline->GetSensitivity();
    pipeline->UpdateModel();
  });
}

}  // namespace fuzz
}  // namespace korvale
