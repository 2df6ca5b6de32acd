// Throughput of the pipelines on speech-like audio: a voice-activity network
// of 13 features spliced over 11 frames with 64 + 64 hidden units, one
// universal model (13 x 11 -> 128 -> 128 -> 4) and one personal model
// (feature network 13 x 11 -> 64 -> 13).
// - BM_PipelineDetect: 60 s in 100 ms chunks, front end off (argument 0) and
//   on (1).
// - BM_PipelineVad: the same 60 s in 100 ms chunks through the
//   voice-activity pipeline.
// - BM_PipelineDetectOneCall, BM_PipelineVadOneCall: 10, 60 and 600 s
//   handed over in one call (argument: seconds), front end off. With
//   sensitivities that never fire, so that every call runs to its end.
// The counter audio_seconds_per_cpu_second is the figure to watch; a
// one-call figure should stay close to the 100 ms-chunk one.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "detect/template-container.h"
#include "matrix/matrix-wrapper.h"
#include "pipeline/pipeline-detect.h"
#include "pipeline/pipeline-lib.h"
#include "pipeline/pipeline-vad.h"
#include "tools/nnet-generator.h"

namespace korvale {
namespace {

constexpr int32_t kRate = 16000;
constexpr int32_t kSeconds = 60;
constexpr int32_t kChunk = kRate / 10;

NnetGenerator& SplicedInput(NnetGenerator& generator) {
  return generator.Splice({-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5});
}

// Voiced syllables of about 200 ms at 4 per second, with a wandering pitch
// and its harmonics up to 4 kHz, pauses between phrases and a noise floor,
// made straight into chunks of `chunk_samples` so that the process holds
// one copy.
std::vector<Matrix> SpeechLikeChunks(int32_t seconds, int32_t chunk_samples) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 30.0);
  const int64_t total = static_cast<int64_t>(seconds) * kRate;
  std::vector<Matrix> chunks((total + chunk_samples - 1) / chunk_samples);
  double phase = 0.0;
  for (size_t c = 0; c < chunks.size(); ++c) {
    Matrix& chunk = chunks[c];
    const int32_t length = static_cast<int32_t>(
        std::min<int64_t>(chunk_samples, total - c * chunk_samples));
    chunk.Resize(1, length);
    for (int32_t k = 0; k < length; ++k) {
      const size_t i = c * static_cast<size_t>(chunk_samples) + k;
      const double t = static_cast<double>(i) / kRate;
      const double phrase = std::fmod(t, 4.0) < 2.5 ? 1.0 : 0.0;
      const double syllable = std::pow(std::sin(M_PI * std::fmod(t * 4.0, 1.0)), 2);
      const double f0 = 130.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t);
      phase += 2 * M_PI * f0 / kRate;
      double voiced = 0.0;
      for (int h = 1; f0 * h < 4000.0; ++h) voiced += std::sin(h * phase) / h;
      chunk(0, k) = static_cast<float>(3000.0 * phrase * syllable * voiced +
                                       noise(rng));
    }
  }
  return chunks;
}

class BenchFiles {
 public:
  BenchFiles() {
    const std::string base =
        "/tmp/korvale-pipeline-bench-" + std::to_string(getpid()) + "-";
    vad = base + "vad.nnet";
    feat = base + "feat.nnet";
    universal = base + "universal.umdl";
    personal = base + "personal.pmdl";
    resource = base + "resource";

    NnetGenerator vad_net(11, 13);
    SplicedInput(vad_net).Affine(64).RectifiedLinear().Affine(64)
        .RectifiedLinear().Affine(2).Softmax();
    vad_net.Result().WriteFile(vad, true);

    NnetGenerator feat_net(12, 13);
    SplicedInput(feat_net).Affine(64).RectifiedLinear().Affine(13);
    feat_net.Result().WriteFile(feat, true);

    NnetGenerator universal_net(13, 13);
    SplicedInput(universal_net).Affine(128).RectifiedLinear().Affine(128)
        .RectifiedLinear().Affine(4).Softmax();
    {
      std::ofstream os(universal, std::ios::binary);
      os << "<UniversalModel> <KwInfo> <SmoothWindow> 30 <SlideWindow> 100 "
            "<NumKws> 1 <Kw> [ 1 2 3 ] <Sensitivity> 0.5 </KwInfo> ";
      universal_net.Result().Write(false, &os);
    }

    std::mt19937 rng(5);
    std::normal_distribution<float> gauss(0.0f, 1.0f);
    TemplateContainer container(0.5f);
    for (int t = 0; t < 3; ++t) {
      Matrix feature(60, 13);
      for (int32_t r = 0; r < 60; ++r) {
        for (int32_t c = 0; c < 13; ++c) feature(r, c) = gauss(rng);
      }
      container.AddTemplate(feature);
    }
    container.WriteHotwordModel(true, personal);

    PackPipelineResource(resource, "--detectp.vadr2.model-filename=" + vad +
                                       " --detectp.feat.model-filename=" +
                                       feat + " --vadp.vadr2.model-filename=" +
                                       vad);
  }
  ~BenchFiles() {
    for (const std::string& f : {vad, feat, universal, personal, resource}) {
      std::remove(f.c_str());
    }
  }

  std::string vad, feat, universal, personal, resource;
};

void SetRates(benchmark::State& state, int32_t seconds, int64_t detections) {
  state.counters["audio_seconds_per_cpu_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * seconds,
      benchmark::Counter::kIsRate);
  state.counters["detections_per_minute"] = benchmark::Counter(
      static_cast<double>(detections) * 60.0 / seconds / state.iterations());
}

std::unique_ptr<PipelineDetect> MakeDetect(const BenchFiles& files,
                                           bool apply_frontend) {
  PipelineDetectOptions options;
  options.apply_frontend = apply_frontend;
  auto pipeline = std::make_unique<PipelineDetect>(options);
  pipeline->SetResource(files.resource);
  pipeline->SetModel(files.universal + "," + files.personal);
  pipeline->Init();
  return pipeline;
}

std::unique_ptr<PipelineVad> MakeVad(const BenchFiles& files) {
  auto pipeline = std::make_unique<PipelineVad>(PipelineVadOptions());
  pipeline->SetResource(files.resource);
  pipeline->Init();
  return pipeline;
}

void BM_PipelineDetect(benchmark::State& state) {
  const BenchFiles files;
  const auto pipeline = MakeDetect(files, state.range(0) != 0);
  const std::vector<Matrix> chunks = SpeechLikeChunks(kSeconds, kChunk);
  int64_t detections = 0;
  for (auto _ : state) {
    for (const Matrix& chunk : chunks) {
      if (pipeline->RunDetection(chunk, false) > 0) ++detections;
    }
  }
  SetRates(state, kSeconds, detections);
}

BENCHMARK(BM_PipelineDetect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_PipelineVad(benchmark::State& state) {
  const BenchFiles files;
  const auto pipeline = MakeVad(files);
  const std::vector<Matrix> chunks = SpeechLikeChunks(kSeconds, kChunk);
  for (auto _ : state) {
    for (const Matrix& chunk : chunks) pipeline->RunVad(chunk, false);
  }
  SetRates(state, kSeconds, 0);
}

BENCHMARK(BM_PipelineVad)->Unit(benchmark::kMillisecond);

// A detection would end the call early and drop the rest of the audio, so
// both detectors get thresholds that nothing reaches.
void BM_PipelineDetectOneCall(benchmark::State& state) {
  const BenchFiles files;
  const auto pipeline = MakeDetect(files, false);
  pipeline->SetSensitivity("0,0");
  const int32_t seconds = static_cast<int32_t>(state.range(0));
  const Matrix audio = std::move(SpeechLikeChunks(seconds, seconds * kRate)[0]);
  int64_t detections = 0;
  for (auto _ : state) {
    if (pipeline->RunDetection(audio, false) > 0) ++detections;
  }
  SetRates(state, seconds, detections);
}

BENCHMARK(BM_PipelineDetectOneCall)->Arg(10)->Arg(60)->Arg(600)
    ->Unit(benchmark::kMillisecond);

void BM_PipelineVadOneCall(benchmark::State& state) {
  const BenchFiles files;
  const auto pipeline = MakeVad(files);
  const int32_t seconds = static_cast<int32_t>(state.range(0));
  const Matrix audio = std::move(SpeechLikeChunks(seconds, seconds * kRate)[0]);
  for (auto _ : state) pipeline->RunVad(audio, false);
  SetRates(state, seconds, 0);
}

BENCHMARK(BM_PipelineVadOneCall)->Arg(10)->Arg(60)->Arg(600)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvale
