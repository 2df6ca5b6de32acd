// Seconds of audio per CPU second of the voice-quality front end, fed one
// second of computed speech-like audio in 100 ms chunks per iteration; and
// of its two handles alone (noise suppression with dereverberation, and the
// adaptive digital gain control) in 10 ms frames, so that a regression shows
// in which of them it is.
#include <benchmark/benchmark.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "frontend/agc-handle.h"
#include "frontend/frontend-stream.h"
#include "frontend/ns3-handle.h"
#include "matrix/matrix-wrapper.h"
#include "stream/intercept-stream.h"

namespace korvale {
namespace {

// One second at 16 kHz: a 220 Hz tone with a 3 Hz envelope in noise.
Matrix SpeechLikeSecond() {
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
  return audio;
}

void BM_FrontendStream(benchmark::State& state) {
  const Matrix audio = SpeechLikeSecond();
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

// Feeds the second of SpeechLikeSecond() to `process` in 10 ms frames.
void TimeTenMsFrames(
    benchmark::State& state,
    const std::function<void(const int16_t* in, int16_t* out)>& process) {
  const Matrix audio = SpeechLikeSecond();
  std::vector<int16_t> samples(16000);
  for (int32_t i = 0; i < 16000; ++i) {
    samples[i] = static_cast<int16_t>(audio(0, i));
  }
  int16_t frame[160];
  for (auto _ : state) {
    for (size_t start = 0; start < samples.size(); start += 160) {
      process(samples.data() + start, frame);
    }
    benchmark::DoNotOptimize(frame);
  }
  state.counters["audio_seconds_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Both with the frontend stream's default settings.
void BM_NoiseSuppressor(benchmark::State& state) {
  int32_t status = 0;
  NS3_Handle* handle = NS3_Init(16000, 160, &status);
  NS3_SetPara(handle, "NS_Power", "1");
  NS3_SetPara(handle, "DR_Power", "1");
  TimeTenMsFrames(state, [handle](const int16_t* in, int16_t* out) {
    NS3_Process(handle, in, nullptr, out, nullptr, 1);
  });
  NS3_Exit(handle);
}
BENCHMARK(BM_NoiseSuppressor);

void BM_GainControl(benchmark::State& state) {
  int32_t status = 0;
  AGC_Handle* handle = AGC_Init(16000, 160, 1, &status);
  AGC_SetPara(handle, "AGC_Level", "2");
  AGC_SetPara(handle, "AGC_Power", "12");
  TimeTenMsFrames(state, [handle](const int16_t* in, int16_t* out) {
    AGC_Process(handle, in, nullptr, out, nullptr, 1);
  });
  AGC_Exit(handle);
}
BENCHMARK(BM_GainControl);

}  // namespace
}  // namespace korvale
