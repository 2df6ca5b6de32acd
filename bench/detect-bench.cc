// Per-frame cost of the universal detector's searches over a full sliding
// window, and of the personal detector's sliding time warping.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "detect/dtw-lib.h"
#include "detect/universal-detect-stream.h"
#include "matrix/matrix-wrapper.h"
#include "tools/nnet-generator.h"

namespace korvale {
namespace {

// Posteriors of a filler label and three keyword labels, from a fixed
// generator, rows summing to one.
Matrix RandomPosteriors(int32_t rows, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
  Matrix posteriors(rows, 4);
  for (int32_t r = 0; r < rows; ++r) {
    float sum = 0.0f;
    for (int32_t c = 0; c < 4; ++c) sum += posteriors(r, c) = uniform(gen);
    for (int32_t c = 0; c < 4; ++c) posteriors(r, c) /= sum;
  }
  return posteriors;
}

// A model of one three-label keyword searched by `method` over a window of
// `window` frames, with a four-output pass-through network.
std::string WriteModel(int32_t method, int32_t window) {
  GeneratedLayer layer;
  layer.type = "AffineComponent";
  layer.input_dim = layer.output_dim = 4;
  layer.linear = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  layer.bias.assign(4, 0.0f);
  GeneratedNnet nnet;
  nnet.layers.push_back(layer);

  std::ostringstream os;
  os << "<UniversalModel> <KwInfo> <SmoothWindow> 1 <SlideWindow> " << window
     << " <NumKws> 1\n<Kw> [ 1 2 3 ] <Sensitivity> 0.5 <SearchMethod> "
     << method << " <SearchNeighbour> 5 <SearchMask> [ 0 30 60 90 ] "
     << "<SearchFloor> [ 0.1 0.1 0.1 ] <NumPieces> 3 <DurationPass> 1 "
     << "<FloorPass> 1\n</KwInfo> ";
  nnet.Write(false, &os);
  const std::string path =
      "/tmp/korvale-detect-bench-" + std::to_string(getpid()) + ".model";
  std::ofstream(path) << os.str();
  return path;
}

// Argument 0: search method; argument 1: sliding window in frames. Each
// iteration pushes one frame into the full window and scores the keyword.
void BM_UniversalSearch(benchmark::State& state) {
  const int32_t method = static_cast<int32_t>(state.range(0));
  const int32_t window = static_cast<int32_t>(state.range(1));
  UniversalDetectStreamOptions options;
  options.model_str = WriteModel(method, window);
  UniversalDetectStream detector(options);
  std::remove(options.model_str.c_str());

  const Matrix posteriors = RandomPosteriors(window + 1000, 11);
  detector.PushSlideWindow(0, posteriors.RowRange(0, window));
  int32_t frame = window;
  for (auto _ : state) {
    const int32_t row = window + frame % 1000;
    detector.PushSlideWindow(0, posteriors.RowRange(row, 1));
    benchmark::DoNotOptimize(detector.GetHotwordPosterior(0, 0, frame));
    ++frame;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_UniversalSearch)
    ->ArgsProduct({{1, 2, 3, 4, 6, 7, 8}, {150}})
    ->Args({3, 400})
    ->Args({8, 400});

// Argument 0: template length in frames; argument 1: 0 for a threshold no
// window reaches, so that every alignment runs in full, 1 for the model's
// usual sensitivity 0.5, with which a window unlike the template ends its
// search after a few rows. Each iteration slides a window of 13-dimensional
// features by a 100 ms chunk (10 frames) and aligns it.
void BM_SlidingDtw(benchmark::State& state) {
  const int32_t length = static_cast<int32_t>(state.range(0));
  std::mt19937 gen(5);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  Matrix reference(length, 13);
  Matrix features(length + 1000, 13);
  for (int32_t r = 0; r < length; ++r) {
    for (int32_t c = 0; c < 13; ++c) reference(r, c) = gauss(gen);
  }
  for (int32_t r = 0; r < features.NumRows(); ++r) {
    for (int32_t c = 0; c < 13; ++c) features(r, c) = gauss(gen);
  }
  SlidingDtw dtw{SlidingDtwOptions()};
  dtw.SetReference(&reference);
  dtw.SetEarlyStopThreshold(state.range(1) == 0 ? 1e30f : 0.5f);
  dtw.ComputeDtwDistance(length, features.RowRange(0, length));
  int32_t start = 0;
  for (auto _ : state) {
    start = (start + 10) % 1000;
    benchmark::DoNotOptimize(
        dtw.ComputeDtwDistance(10, features.RowRange(start, length)));
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_SlidingDtw)->ArgsProduct({{50, 100, 200}, {0, 1}});

}  // namespace
}  // namespace korvale
