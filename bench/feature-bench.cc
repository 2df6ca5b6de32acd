// Frames per second of the feature chain framer, FFT and MFCC, fed one
// second of computed audio per iteration.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "stream/fft-stream.h"
#include "stream/framer-stream.h"
#include "stream/intercept-stream.h"
#include "stream/mfcc-stream.h"
#include "stream/stream-itf.h"

namespace korvale {
namespace {

Matrix OneSecondOfAudio() {
  std::mt19937 gen(3);
  std::normal_distribution<double> noise(0.0, 300.0);
  Matrix audio(1, 16000);
  for (int i = 0; i < 16000; ++i) {
    const double t = i / 16000.0;
    audio(0, i) = static_cast<float>(
        5000.0 * std::sin(2.0 * 3.141592653589793 * (250.0 * t + 400.0 * t * t)) +
        noise(gen));
  }
  return audio;
}

// Argument 0: FFT method (0 "srfft", 1 "fft"); argument 1: dither on or off.
void BM_FramerFftMfcc(benchmark::State& state) {
  FramerStreamOptions framer_options;
  framer_options.dither_coeff = state.range(1) ? 1.0f : 0.0f;
  FftStreamOptions fft_options;
  fft_options.method = state.range(0) == 0 ? "srfft" : "fft";

  InterceptStream intercept;
  FramerStream framer(framer_options);
  FftStream fft(fft_options);
  MfccStream mfcc{MfccStreamOptions()};
  framer.Connect(&intercept);
  fft.Connect(&framer);
  mfcc.Connect(&fft);

  const Matrix audio = OneSecondOfAudio();
  const std::vector<FrameInfo> infos(1);
  Matrix features;
  std::vector<FrameInfo> feature_infos;
  int64_t frames = 0;
  for (auto _ : state) {
    intercept.SetData(audio, infos, kSignalChunkEnd);
    mfcc.Read(&features, &feature_infos);
    frames += features.NumRows();
    benchmark::DoNotOptimize(features.Data());
  }
  state.SetItemsProcessed(frames);
  state.SetLabel(fft_options.method + (state.range(1) ? " dither" : " no dither"));
}
BENCHMARK(BM_FramerFftMfcc)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0});

}  // namespace
}  // namespace korvale
