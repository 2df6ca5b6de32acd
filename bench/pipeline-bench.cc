// Throughput of the detection pipeline on 60 s of speech-like audio in
// 100 ms chunks: a voice-activity network of 13 features spliced over 11
// frames with 64 + 64 hidden units, one universal model (13 x 11 -> 128 ->
// 128 -> 4) and one personal model (feature network 13 x 11 -> 64 -> 13),
// with the front end off (argument 0) and on (1). The counter
// audio_seconds_per_cpu_second is the figure to watch.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "detect/template-container.h"
#include "matrix/matrix-wrapper.h"
#include "pipeline/pipeline-detect.h"
#include "pipeline/pipeline-lib.h"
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
// and its harmonics up to 4 kHz, pauses between phrases and a noise floor.
std::vector<float> SpeechLikeAudio() {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 30.0);
  std::vector<float> samples(static_cast<size_t>(kRate) * kSeconds);
  double phase = 0.0;
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double phrase = std::fmod(t, 3.0) < 2.2 ? 1.0 : 0.0;
    const double syllable = std::pow(std::sin(M_PI * std::fmod(t * 4.0, 1.0)), 2);
    const double f0 = 130.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t);
    phase += 2 * M_PI * f0 / kRate;
    double voiced = 0.0;
    for (int h = 1; f0 * h < 4000.0; ++h) voiced += std::sin(h * phase) / h;
    samples[i] = static_cast<float>(3000.0 * phrase * syllable * voiced +
                                    noise(rng));
  }
  return samples;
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
                                       feat);
  }
  ~BenchFiles() {
    for (const std::string& f : {vad, feat, universal, personal, resource}) {
      std::remove(f.c_str());
    }
  }

  std::string vad, feat, universal, personal, resource;
};

void BM_PipelineDetect(benchmark::State& state) {
  const BenchFiles files;
  PipelineDetectOptions options;
  options.apply_frontend = state.range(0) != 0;
  PipelineDetect pipeline(options);
  pipeline.SetResource(files.resource);
  pipeline.SetModel(files.universal + "," + files.personal);
  pipeline.Init();

  const std::vector<float> audio = SpeechLikeAudio();
  std::vector<Matrix> chunks;
  for (size_t begin = 0; begin + kChunk <= audio.size(); begin += kChunk) {
    Matrix chunk(1, kChunk);
    for (int32_t i = 0; i < kChunk; ++i) chunk(0, i) = audio[begin + i];
    chunks.push_back(std::move(chunk));
  }
  int64_t detections = 0;
  for (auto _ : state) {
    for (const Matrix& chunk : chunks) {
      if (pipeline.RunDetection(chunk, false) > 0) ++detections;
    }
  }
  state.counters["audio_seconds_per_cpu_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kSeconds,
      benchmark::Counter::kIsRate);
  state.counters["detections_per_minute"] = benchmark::Counter(
      static_cast<double>(detections) / state.iterations());
}

BENCHMARK(BM_PipelineDetect)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace korvale
