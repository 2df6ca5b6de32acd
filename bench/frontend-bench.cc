// Seconds of audio per CPU second of the voice-quality front end, fed one
// second of computed speech-like audio in 100 ms chunks per iteration.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "frontend/frontend-stream.h"
#include "matrix/matrix-wrapper.h"
#include "stream/intercept-stream.h"

namespace korvale {
namespace {

void BM_FrontendStream(benchmark::State& state) {
  std::mt19937 gen(9);
  std::normal_distribution<double> noise(0.0, 200.0);
  Matrix audio(1, 16000);
  for (int32_t i = 0; i < 16000; ++i) {
    const double t = i / 16000.0;
    const double envelope = 0.5 + 0.5 * std::sin(2.0 * 3.141592653589793 * 3.0 * t);
    audio(0, i) = static_cast<float>(
        envelope * 6000.0 * std::sin(2.0 * 3.141592653589793 * 220.0 * t) +
        noise(gen));
  }
  InterceptStream intercept;
  FrontendStream frontend{FrontendStreamOptions()};
  frontend.Connect(&intercept);
  const std::vector<FrameInfo> infos(1);
  Matrix output;
  std::vector<FrameInfo> output_infos;
  for (auto _ : state) {
    for (int32_t c = 0; c < 10; ++c) {
      intercept.SetData(audio.Range(0, 1, c * 1600, 1600), infos,
                        kSignalChunkEnd);
      frontend.Read(&output, &output_infos);
    }
    benchmark::DoNotOptimize(output.Data());
  }
  state.counters["audio_seconds_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrontendStream);

}  // namespace
}  // namespace korvale
