// Random neural networks for tests and benchmarks: builds the layers with
// their parameters, writes them in the network file form (binary or text)
// straight from the serialization primitives, and computes a whole-input
// forward pass in double precision to check the library's results against.
#ifndef KORVALE_TOOLS_NNET_GENERATOR_H_
#define KORVALE_TOOLS_NNET_GENERATOR_H_

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace korvale {

// One layer and its parameters. Which fields are used depends on `type`,
// one of the seven kind names ("AffineComponent", "SpliceComponent", ...).
struct GeneratedLayer {
  std::string type;
  int32_t input_dim = 0;
  int32_t output_dim = 0;
  std::vector<float> linear;  // affine: output_dim x input_dim, row-major
  std::vector<float> bias;    // affine
  std::vector<float> scales;  // cmvn
  std::vector<float> offsets;                 // cmvn
  std::vector<std::vector<int32_t>> indices;  // posterior map
  std::vector<int32_t> context;               // splice
  int32_t const_component_dim = 0;            // splice
};

// Rows of a matrix in double precision.
using DoubleRows = std::vector<std::vector<double>>;

struct GeneratedNnet {
  std::vector<GeneratedLayer> layers;

  int32_t InputDim() const;
  int32_t OutputDim() const;
  // Sums over the layers of minus the first and of the last context offset.
  int32_t LeftContext() const;
  int32_t RightContext() const;

  // The network file form. With `plain_tokens` the binary form carries its
  // tokens unscrambled, which binary readers accept as well. Text floats use
  // the stream's precision.
  void Write(bool binary, std::ostream* os, bool plain_tokens = false) const;
  // Adds the binary header in binary form. Written through Output, so a
  // failed write is an ERROR and leaves an old file as it was.
  void WriteFile(const std::string& filename, bool binary,
                 bool plain_tokens = false) const;

  // Runs the whole input (one row per frame) through every layer at once; a
  // splicing layer with offsets c_0 < ... < c_last turns n rows into
  // n - (c_last - c_0) rows, output row j joining input rows j + c_m - c_0
  // (and the constant tail of input row j).
  DoubleRows Forward(const DoubleRows& input) const;
};

// Appends layers with random parameters drawn from its own seeded generator
// (never the library's process-wide ones), each layer taking the previous
// layer's output dimension as its input.
class NnetGenerator {
 public:
  NnetGenerator(uint32_t seed, int32_t input_dim);

  NnetGenerator& Affine(int32_t output_dim);
  NnetGenerator& Cmvn();
  NnetGenerator& Normalize();
  NnetGenerator& PosteriorMap(int32_t output_dim);
  NnetGenerator& RectifiedLinear();
  NnetGenerator& Softmax();
  NnetGenerator& Splice(const std::vector<int32_t>& context,
                        int32_t const_component_dim = 0);
  // Appends a layer from a description: "affine:N", "cmvn", "normalize",
  // "postmap:N", "relu", "softmax", "splice:C1,C2,...[/K]" (K the const
  // component dimension). Throws std::invalid_argument on a bad one.
  NnetGenerator& Add(const std::string& description);

  // A random ascending context with first offset in [-max_left, 0], last in
  // [0, max_right] and at least two offsets.
  std::vector<int32_t> RandomContext(int32_t max_left, int32_t max_right);
  int32_t RandomInt(int32_t low, int32_t high);

  int32_t CurrentDim() const { return dim; }
  const GeneratedNnet& Result() const { return nnet; }

 private:
  float Gaussian(float stddev);
  float Uniform(float low, float high);

  std::mt19937 rng;
  int32_t dim;
  GeneratedNnet nnet;
};

// A random small network of all seven kinds with two splicing layers.
GeneratedNnet RandomNnetAllKinds(uint32_t seed, int32_t input_dim);

}  // namespace korvale

#endif  // KORVALE_TOOLS_NNET_GENERATOR_H_
