// Matrix-vector and matrix-matrix products at the sizes of a small keyword
// network: an affine layer maps `in` inputs to `out` outputs, its weights are
// out x in, and a chunk holds 1 to 100 frames.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <utility>

#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"

namespace korvale {
namespace {

void Fill(MatrixBase* m, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int32_t i = 0; i < m->NumRows(); ++i)
    for (int32_t j = 0; j < m->NumCols(); ++j) (*m)(i, j) = dist(gen);
}

void Fill(VectorBase* v, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int32_t i = 0; i < v->Dim(); ++i) (*v)(i) = dist(gen);
}

// One frame: y := W x + b, as a layer computes it for a single frame.
void BM_MatVec(benchmark::State& state) {
  const int32_t in = static_cast<int32_t>(state.range(0));
  const int32_t out = static_cast<int32_t>(state.range(1));
  Matrix weights(out, in);
  Vector x(in), bias(out), y(out);
  Fill(&weights, 1);
  Fill(&x, 2);
  Fill(&bias, 3);
  for (auto _ : state) {
    y.CopyFromVec(bias);
    y.AddMatVec(1.0f, weights, kNoTranspose, x, 1.0f);
    benchmark::DoNotOptimize(y.Data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 2 * in * out);
}

// A chunk of frames: Y := X W^T + rows of b.
void BM_MatMat(benchmark::State& state) {
  const int32_t in = static_cast<int32_t>(state.range(0));
  const int32_t out = static_cast<int32_t>(state.range(1));
  const int32_t frames = static_cast<int32_t>(state.range(2));
  Matrix weights(out, in), input(frames, in), output(frames, out);
  Vector bias(out);
  Fill(&weights, 1);
  Fill(&input, 2);
  Fill(&bias, 3);
  for (auto _ : state) {
    output.AddMatMat(1.0f, input, kNoTranspose, weights, kTranspose, 0.0f);
    output.AddVecToRows(1.0f, bias);
    benchmark::DoNotOptimize(output.Data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 2 * int64_t{frames} * in * out);
}

// The same chunk frame by frame, to show what batching saves.
void BM_MatVecPerFrame(benchmark::State& state) {
  const int32_t in = static_cast<int32_t>(state.range(0));
  const int32_t out = static_cast<int32_t>(state.range(1));
  const int32_t frames = static_cast<int32_t>(state.range(2));
  Matrix weights(out, in), input(frames, in), output(frames, out);
  Vector bias(out);
  Fill(&weights, 1);
  Fill(&input, 2);
  Fill(&bias, 3);
  for (auto _ : state) {
    for (int32_t f = 0; f < frames; ++f) {
      SubVector y(output, f);
      y.CopyFromVec(bias);
      y.AddMatVec(1.0f, weights, kNoTranspose, SubVector(input, f), 1.0f);
    }
    benchmark::DoNotOptimize(output.Data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * 2 * int64_t{frames} * in * out);
}

void LayerShapes(benchmark::internal::Benchmark* b) {
  for (const auto& shape : {std::pair<int, int>{13, 143}, {143, 64}, {64, 128}}) {
    b->Args({shape.first, shape.second});
  }
}

void ChunkShapes(benchmark::internal::Benchmark* b) {
  for (const auto& shape : {std::pair<int, int>{13, 143}, {143, 64}, {64, 128}}) {
    for (const int frames : {1, 5, 10, 25, 50, 100}) {
      b->Args({shape.first, shape.second, frames});
    }
  }
}

BENCHMARK(BM_MatVec)->Apply(LayerShapes)->ArgNames({"in", "out"});
BENCHMARK(BM_MatMat)->Apply(ChunkShapes)->ArgNames({"in", "out", "frames"});
BENCHMARK(BM_MatVecPerFrame)->Apply(ChunkShapes)->ArgNames({"in", "out", "frames"});

}  // namespace
}  // namespace korvale
