// Streaming cost of a network of realistic size: 13 features spliced over 11
// frames, two hidden layers of 128 rectified units, a softmax over 3 outputs.
#include <benchmark/benchmark.h>

#include <random>
#include <sstream>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "nnet/nnet.h"
#include "tools/nnet-generator.h"

namespace korvale {
namespace {

void BM_NnetCompute(benchmark::State& state) {
  NnetGenerator generator(7, 13);
  generator.Splice({-5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5})
      .Affine(128)
      .RectifiedLinear()
      .Affine(128)
      .RectifiedLinear()
      .Affine(3)
      .Softmax();
  std::stringstream file;
  generator.Result().Write(true, &file);
  Nnet nnet(true);
  nnet.Read(true, &file);

  const int32_t chunk_frames = static_cast<int32_t>(state.range(0));
  Matrix chunk(chunk_frames, 13);
  std::mt19937 rng(1);
  std::normal_distribution<float> gauss(0.0f, 1.0f);
  for (int32_t r = 0; r < chunk_frames; ++r) {
    for (int32_t c = 0; c < 13; ++c) chunk(r, c) = gauss(rng);
  }
  const std::vector<FrameInfo> infos(chunk_frames);
  Matrix output;
  std::vector<FrameInfo> output_infos;
  for (auto _ : state) {
    nnet.Compute(chunk, infos, &output, &output_infos);
    benchmark::DoNotOptimize(output.Data());
  }
  state.counters["frames_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * chunk_frames,
      benchmark::Counter::kIsRate);
}

// One frame per call (the worst case), a 100 ms chunk, a one-second chunk.
BENCHMARK(BM_NnetCompute)->Arg(1)->Arg(10)->Arg(100);

}  // namespace
}  // namespace korvale
