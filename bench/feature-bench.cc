// Frames per second of the feature chain framer, FFT and MFCC, fed one
// second of computed audio per iteration, and of each of its stages alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"
#include "signal/fft.h"
#include "signal/srfft.h"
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

// Pushes one second of audio into `head` in chunks of `chunk` samples and
// reads `tail` after each; the rows read.
int64_t ReadOneSecond(const Matrix& audio, int32_t chunk,
                      InterceptStream* head, StreamItf* tail, Matrix* out) {
  const std::vector<FrameInfo> infos(1);
  std::vector<FrameInfo> out_infos;
  int64_t rows = 0;
  for (int32_t start = 0; start < audio.NumCols(); start += chunk) {
    head->SetData(audio.Range(0, 1, start, chunk), infos, kSignalChunkEnd);
    tail->Read(out, &out_infos);
    rows += out->NumRows();
  }
  return rows;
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
  Matrix features;
  int64_t frames = 0;
  for (auto _ : state) {
    frames += ReadOneSecond(audio, audio.NumCols(), &intercept, &mfcc, &features);
    benchmark::DoNotOptimize(features.Data());
  }
  state.SetItemsProcessed(frames);
  state.SetLabel(fft_options.method + (state.range(1) ? " dither" : " no dither"));
}
BENCHMARK(BM_FramerFftMfcc)->Args({0, 1})->Args({1, 1})->Args({0, 0})->Args({1, 0});

// The dither's draws alone: one second of samples.
void BM_DitherDraws(benchmark::State& state) {
  Vector noise(16000);
  for (auto _ : state) {
    noise.SetRandomGaussian();
    benchmark::DoNotOptimize(noise.Data());
  }
  state.SetItemsProcessed(state.iterations() * noise.Dim());
}
BENCHMARK(BM_DitherDraws);

// The same draws from a fresh generator by each refill: argument 0 the
// baseline one, 1 the AVX2 one (where the CPU has it).
void BM_DitherDrawsByRefill(benchmark::State& state) {
  std::vector<float> noise(16000);
  bool used_avx2 = false;
  for (auto _ : state) {
    used_avx2 = internal::DrawFreshGaussianSequence(state.range(0) != 0, noise.data(),
                                                    static_cast<int64_t>(noise.size()));
    benchmark::DoNotOptimize(noise.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(noise.size()));
  state.SetLabel(used_avx2 ? "avx2" : "baseline");
}
BENCHMARK(BM_DitherDrawsByRefill)->Arg(0)->Arg(1);

// The framer alone on one second of audio in 100 ms chunks; argument: dither
// on or off.
void BM_Framer(benchmark::State& state) {
  FramerStreamOptions options;
  options.dither_coeff = state.range(0) ? 1.0f : 0.0f;
  InterceptStream intercept;
  FramerStream framer(options);
  framer.Connect(&intercept);
  const Matrix audio = OneSecondOfAudio();
  Matrix frames;
  int64_t count = 0;
  for (auto _ : state) {
    count += ReadOneSecond(audio, 1600, &intercept, &framer, &frames);
    benchmark::DoNotOptimize(frames.Data());
  }
  state.SetItemsProcessed(count);
  state.SetLabel(state.range(0) ? "dither" : "no dither");
}
BENCHMARK(BM_Framer)->Arg(1)->Arg(0);

// One real transform of 512 points; argument 0: "srfft", 1: "fft".
void BM_RealFft512(benchmark::State& state) {
  FftOptions options;
  options.real_fft = true;
  options.num_fft_points = 512;
  std::unique_ptr<FftItf> fft;
  if (state.range(0) == 0) {
    fft = std::make_unique<SplitRadixFft>(options);
  } else {
    fft = std::make_unique<Fft>(options);
  }
  const Matrix audio = OneSecondOfAudio();
  Vector frame(512);
  for (auto _ : state) {
    frame.CopyFromVec(SubVector(audio, 0).Range(0, 512));
    fft->DoFft(&frame);
    benchmark::DoNotOptimize(frame.Data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(state.range(0) == 0 ? "srfft" : "fft");
}
BENCHMARK(BM_RealFft512)->Arg(0)->Arg(1);

// The MFCC stage alone on the spectra of one second of audio (98 frames of
// 512 points) handed over in 100 ms chunks.
void BM_Mfcc(benchmark::State& state) {
  InterceptStream intercept;
  FramerStream framer{FramerStreamOptions()};
  FftStream fft{FftStreamOptions()};
  framer.Connect(&intercept);
  fft.Connect(&framer);
  intercept.SetData(OneSecondOfAudio(), std::vector<FrameInfo>(1),
                    kSignalChunkEnd);
  Matrix spectra;
  std::vector<FrameInfo> spectrum_infos;
  fft.Read(&spectra, &spectrum_infos);

  InterceptStream source;
  MfccStream mfcc{MfccStreamOptions()};
  mfcc.Connect(&source);
  Matrix features;
  std::vector<FrameInfo> feature_infos;
  int64_t frames = 0;
  for (auto _ : state) {
    for (int32_t start = 0; start < spectra.NumRows(); start += 10) {
      const int32_t rows = std::min(10, spectra.NumRows() - start);
      const std::vector<FrameInfo> infos(rows);
      source.SetData(spectra.RowRange(start, rows), infos, kSignalChunkEnd);
      mfcc.Read(&features, &feature_infos);
      frames += features.NumRows();
    }
    benchmark::DoNotOptimize(features.Data());
  }
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_Mfcc);

}  // namespace
}  // namespace korvale
