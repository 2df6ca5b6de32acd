/*
 * Builds random networks layer by layer and either writes them in the network file form or runs
 * them in double precision. NnetGenerator keeps the current dimension, so each appended layer
 * takes the previous layer's output dimension as its input. Every random value comes from the
 * generator's own engine, so the seed and the order of calls and draws fix every parameter.
 * GeneratedNnet::Write passes each layer's fields to RecordWriter in the file's token order.
 * Forward sends splicing layers to SpliceForward, because they need neighbouring rows, and every
 * other kind to RowForward one row at a time.
 */
#include "tools/nnet-generator.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <sstream>
#include <stdexcept>

#include "utils/korvale-io.h"

namespace korvale {

namespace {

// Writes the primitives, optionally with unscrambled tokens in binary form.
class RecordWriter {
 public:
  // plain_tokens matters only in binary form; text tokens always go through WriteToken.
  RecordWriter(bool binary, bool plain_tokens, std::ostream* os)
      : binary(binary), plain_tokens(plain_tokens), os(os) {}

  void Token(const std::string& token) {
    if (binary && plain_tokens) {
      *os << token << ' ';
    } else {
      WriteToken(binary, token, os);
    }
  }
  void Int(int32_t value) { WriteBasicType(binary, value, os); }
  void Ints(const std::vector<int32_t>& values) {
    WriteIntegerVector(binary, values, os);
  }
  // Binary form is the token "FV", the count, then the floats' raw bytes in host layout; text form
  // puts the values in brackets on one line, each printed as a double, so the stream's precision
  // decides the digits.
  void Floats(const std::vector<float>& values) {
    if (binary) {
      Token("FV");
      Int(static_cast<int32_t>(values.size()));
      RawFloats(values.data(), values.size());
    } else {
      *os << " [ ";
      for (const float v : values) *os << static_cast<double>(v) << ' ';
      *os << "]\n";
    }
  }
  // values must hold rows * cols floats in row-major order; in text form each row goes on its own
  // indented line, and zero columns give empty brackets whatever rows is.
  void Matrix(const std::vector<float>& values, int32_t rows, int32_t cols) {
    if (binary) {
      Token("FM");
      Int(rows);
      Int(cols);
      RawFloats(values.data(), values.size());
    } else if (cols == 0) {
      *os << " [ ]\n";
    } else {
      *os << " [";
      for (int32_t r = 0; r < rows; ++r) {
        *os << "\n  ";
        for (int32_t c = 0; c < cols; ++c) {
          *os << static_cast<double>(values[r * cols + c]) << ' ';
        }
      }
      *os << "]\n";
    }
  }

 private:
  void RawFloats(const float* data, size_t count) {
    os->write(reinterpret_cast<const char*>(data),
              static_cast<std::streamsize>(count * sizeof(float)));
  }

  bool binary;
  bool plain_tokens;
  std::ostream* os;
};

// Output row j joins, for each offset c, the first input_dim - const_component_dim columns of
// input row j + c - c_0, then the constant tail of row j itself. With context {-1, 0, 2} and 10
// input rows the span is 3, so 7 rows come out and row 0 joins rows 0, 1 and 3; with 3 or fewer
// input rows the result is empty.
DoubleRows SpliceForward(const GeneratedLayer& layer, const DoubleRows& in) {
  const std::vector<int32_t>& context = layer.context;
  const int32_t span = context.back() - context.front();
  const int32_t part = layer.input_dim - layer.const_component_dim;
  const int32_t out_rows =
      std::max<int32_t>(0, static_cast<int32_t>(in.size()) - span);
  DoubleRows out(out_rows);
  for (int32_t j = 0; j < out_rows; ++j) {
    std::vector<double>& row = out[j];
    for (const int32_t c : context) {
      const std::vector<double>& source = in[j + c - context.front()];
      row.insert(row.end(), source.begin(), source.begin() + part);
    }
    row.insert(row.end(), in[j].begin() + part, in[j].end());
  }
  return out;
}

// The affine product reads linear as output_dim rows of input_dim weights and accumulates in
// double.
std::vector<double> RowForward(const GeneratedLayer& layer,
                               const std::vector<double>& x) {
  const std::string& type = layer.type;
  std::vector<double> y;
  if (type == "AffineComponent") {
    y.resize(layer.output_dim);
    for (int32_t o = 0; o < layer.output_dim; ++o) {
      double sum = layer.bias[o];
      for (int32_t i = 0; i < layer.input_dim; ++i) {
        sum += static_cast<double>(layer.linear[o * layer.input_dim + i]) *
               x[i];
      }
      y[o] = sum;
    }
  } else if (type == "CmvnComponent") {
    y.resize(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      y[i] = x[i] * layer.scales[i] + layer.offsets[i];
    }
  } else if (type == "NormalizeComponent") {
    // Scales the row to unit root mean square, with the mean square floored at 2^-66 so an
    // all-zero row stays zero; (3, 4) has mean square 12.5 and becomes about (0.849, 1.131).
    double mean_square = 0.0;
    for (const double v : x) mean_square += v * v;
    mean_square /= static_cast<double>(x.size());
    const double scale =
        1.0 / std::sqrt(std::max(mean_square, std::ldexp(1.0, -66)));
    for (const double v : x) y.push_back(v * scale);
  } else if (type == "PosteriorMapComponent") {
    y.assign(layer.output_dim, 0.0);
    if (layer.output_dim < 2) {
      y[0] = 1.0;
    } else {
      double total = 0.0;
      for (int32_t k = 1; k < layer.output_dim; ++k) {
        for (const int32_t j : layer.indices[k - 1]) y[k] += x[j];
        total += y[k];
      }
      y[0] = 1.0 - total > 0.0 ? 1.0 - total : FLT_MIN;
    }
  } else if (type == "RectifiedLinearComponent") {
    for (const double v : x) y.push_back(v < 0.0 ? 0.0 : v);
  } else if (type == "SoftmaxComponent") {
    // Subtracting the row maximum keeps exp from overflowing without changing the ratios; each
    // output is then floored at 1e-20.
    const double max = *std::max_element(x.begin(), x.end());
    double sum = 0.0;
    for (const double v : x) sum += std::exp(v - max);
    for (const double v : x) y.push_back(std::max(std::exp(v - max) / sum,
                                                  1e-20));
  } else {
    throw std::invalid_argument("no row form for " + type);
  }
  return y;
}

}  // namespace

// ---------------------------------------------------------------------------
// GeneratedNnet

int32_t GeneratedNnet::InputDim() const { return layers.front().input_dim; }

int32_t GeneratedNnet::OutputDim() const { return layers.back().output_dim; }

// Only splicing layers have a context, and each adds its own reach: splices {-2, 0, 1} and {-1, 1}
// give a left context of 3 and a right context of 2.
int32_t GeneratedNnet::LeftContext() const {
  int32_t left = 0;
  for (const GeneratedLayer& layer : layers) {
    if (!layer.context.empty()) left -= layer.context.front();
  }
  return left;
}

int32_t GeneratedNnet::RightContext() const {
  int32_t right = 0;
  for (const GeneratedLayer& layer : layers) {
    if (!layer.context.empty()) right += layer.context.back();
  }
  return right;
}

void GeneratedNnet::Write(bool binary, std::ostream* os,
                          bool plain_tokens) const {
  RecordWriter w(binary, plain_tokens, os);
  w.Token("<Nnet>");
  w.Token("<NumComponents>");
  w.Int(static_cast<int32_t>(layers.size()));
  w.Token("<Components>");
  for (const GeneratedLayer& layer : layers) {
    const std::string& type = layer.type;
    w.Token("<" + type + ">");
    if (type == "AffineComponent") {
      w.Token("<LinearParams>");
      w.Matrix(layer.linear, layer.output_dim, layer.input_dim);
      w.Token("<BiasParams>");
      w.Floats(layer.bias);
    } else if (type == "CmvnComponent") {
      w.Token("<Scales>");
      w.Floats(layer.scales);
      w.Token("<Offsets>");
      w.Floats(layer.offsets);
    } else if (type == "PosteriorMapComponent") {
      w.Token("<InputDim>");
      w.Int(layer.input_dim);
      w.Token("<OutputDim>");
      w.Int(layer.output_dim);
      w.Token("<Indices>");
      // The output_dim - 1 groups follow one another with no count of their own, and group k - 1
      // feeds output k.
      for (const std::vector<int32_t>& group : layer.indices) w.Ints(group);
    } else if (type == "SpliceComponent") {
      w.Token("<InputDim>");
      w.Int(layer.input_dim);
      w.Token("<Context>");
      w.Ints(layer.context);
      w.Token("<ConstComponentDim>");
      w.Int(layer.const_component_dim);
    } else {
      w.Token("<Dim>");
      w.Int(layer.input_dim);
    }
    w.Token("</" + type + ">");
  }
  w.Token("</Components>");
  w.Token("</Nnet>");
}

void GeneratedNnet::WriteFile(const std::string& filename, bool binary,
                              bool plain_tokens) const {
  Output output(filename, binary);
  // Enough digits that text files keep every float exactly.
  output.Stream()->precision(9);
  Write(binary, output.Stream(), plain_tokens);
  output.Close();
}

// Layers apply in stored order, and each splice shortens the row list by its span.
DoubleRows GeneratedNnet::Forward(const DoubleRows& input) const {
  DoubleRows rows = input;
  for (const GeneratedLayer& layer : layers) {
    if (layer.type == "SpliceComponent") {
      rows = SpliceForward(layer, rows);
    } else {
      for (std::vector<double>& row : rows) row = RowForward(layer, row);
    }
  }
  return rows;
}

// ---------------------------------------------------------------------------
// NnetGenerator

NnetGenerator::NnetGenerator(uint32_t seed, int32_t input_dim)
    : rng(seed), dim(input_dim) {}

// Each draw builds a fresh distribution, so its value depends only on the engine's state;
// reordering draws changes every later value for the same seed.
float NnetGenerator::Gaussian(float stddev) {
  return std::normal_distribution<float>(0.0f, stddev)(rng);
}

float NnetGenerator::Uniform(float low, float high) {
  return std::uniform_real_distribution<float>(low, high)(rng);
}

int32_t NnetGenerator::RandomInt(int32_t low, int32_t high) {
  return std::uniform_int_distribution<int32_t>(low, high)(rng);
}

// All weights are drawn first, row by row in the layout of linear, with standard deviation
// 1/sqrt(dim) (0.25 for a 16-wide input); one bias per output follows, with standard deviation
// 0.2.
NnetGenerator& NnetGenerator::Affine(int32_t output_dim) {
  GeneratedLayer layer;
  layer.type = "AffineComponent";
  layer.input_dim = dim;
  layer.output_dim = output_dim;
  const float stddev = 1.0f / std::sqrt(static_cast<float>(dim));
  for (int32_t i = 0; i < output_dim * dim; ++i) {
    layer.linear.push_back(Gaussian(stddev));
  }
  for (int32_t o = 0; o < output_dim; ++o) layer.bias.push_back(Gaussian(0.2f));
  nnet.layers.push_back(layer);
  dim = output_dim;
  return *this;
}

// The scale and offset draws alternate column by column, and the dimension is unchanged.
NnetGenerator& NnetGenerator::Cmvn() {
  GeneratedLayer layer;
  layer.type = "CmvnComponent";
  layer.input_dim = layer.output_dim = dim;
  for (int32_t i = 0; i < dim; ++i) {
    layer.scales.push_back(Uniform(0.5f, 1.5f));
    layer.offsets.push_back(Gaussian(0.5f));
  }
  nnet.layers.push_back(layer);
  return *this;
}

namespace {

GeneratedLayer DimLayer(const std::string& type, int32_t dim) {
  GeneratedLayer layer;
  layer.type = type;
  layer.input_dim = layer.output_dim = dim;
  return layer;
}

}  // namespace

NnetGenerator& NnetGenerator::Normalize() {
  nnet.layers.push_back(DimLayer("NormalizeComponent", dim));
  return *this;
}

NnetGenerator& NnetGenerator::RectifiedLinear() {
  nnet.layers.push_back(DimLayer("RectifiedLinearComponent", dim));
  return *this;
}

NnetGenerator& NnetGenerator::Softmax() {
  nnet.layers.push_back(DimLayer("SoftmaxComponent", dim));
  return *this;
}

// Columns are visited in shuffled order, and each draws a group from -1 to num_groups - 1, where
// -1 leaves the column out; a group's indices therefore come unsorted, and a group may end up
// empty.
NnetGenerator& NnetGenerator::PosteriorMap(int32_t output_dim) {
  GeneratedLayer layer;
  layer.type = "PosteriorMapComponent";
  layer.input_dim = dim;
  layer.output_dim = output_dim;
  layer.indices.resize(output_dim > 0 ? output_dim - 1 : 0);
  if (!layer.indices.empty()) {
    // Each input column joins one random group or, now and then, none.
    std::vector<int32_t> columns(dim);
    for (int32_t i = 0; i < dim; ++i) columns[i] = i;
    std::shuffle(columns.begin(), columns.end(), rng);
    const int32_t num_groups = static_cast<int32_t>(layer.indices.size());
    for (const int32_t column : columns) {
      const int32_t group = RandomInt(-1, num_groups - 1);
      if (group >= 0) layer.indices[group].push_back(column);
    }
  }
  nnet.layers.push_back(layer);
  dim = output_dim;
  return *this;
}

NnetGenerator& NnetGenerator::Splice(const std::vector<int32_t>& context,
                                     int32_t const_component_dim) {
  GeneratedLayer layer;
  layer.type = "SpliceComponent";
  layer.input_dim = dim;
  layer.context = context;
  layer.const_component_dim = const_component_dim;
  // The constant tail is carried once and the rest once per offset: dim 10, context {-1, 0, 1} and
  // K = 2 give 2 + 3 * 8 = 26.
  layer.output_dim =
      const_component_dim +
      static_cast<int32_t>(context.size()) * (dim - const_component_dim);
  nnet.layers.push_back(layer);
  dim = layer.output_dim;
  return *this;
}

// first is never positive and last never negative, so they can coincide only at 0; then last moves
// up, or first moves down when last is already max_right. Each offset strictly between them is
// kept with probability 2/3.
std::vector<int32_t> NnetGenerator::RandomContext(int32_t max_left,
                                                  int32_t max_right) {
  int32_t first = -RandomInt(0, max_left);
  int32_t last = RandomInt(0, max_right);
  if (first == last) {
    if (last < max_right) {
      ++last;
    } else {
      --first;
    }
  }
  std::vector<int32_t> context = {first};
  for (int32_t c = first + 1; c < last; ++c) {
    if (RandomInt(0, 2) > 0) context.push_back(c);
  }
  context.push_back(last);
  return context;
}

// The kind is the text before the first colon and the argument is what follows it; affine and
// postmap need an integer, the other plain kinds an empty argument, so "relu:1" is refused.
NnetGenerator& NnetGenerator::Add(const std::string& description) {
  const size_t colon = description.find(':');
  const std::string kind = description.substr(0, colon);
  const std::string argument =
      colon == std::string::npos ? "" : description.substr(colon + 1);
  // Only text that std::stoi consumes whole is accepted: "12x" stops after two characters, while
  // an empty or out-of-range text makes stoi throw, and each of these becomes
  // std::invalid_argument naming the description.
  auto to_int = [&description](const std::string& text) {
    size_t used = 0;
    int value = 0;
    try {
      value = std::stoi(text, &used);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == 0 || used != text.size()) {
      throw std::invalid_argument("bad layer description: " + description);
    }
    return static_cast<int32_t>(value);
  };
  if (kind == "affine") return Affine(to_int(argument));
  if (kind == "postmap") return PosteriorMap(to_int(argument));
  if (kind == "cmvn" && argument.empty()) return Cmvn();
  if (kind == "normalize" && argument.empty()) return Normalize();
  if (kind == "relu" && argument.empty()) return RectifiedLinear();
  if (kind == "softmax" && argument.empty()) return Softmax();
  if (kind == "splice") {
    // "splice:-2,0,2/3" gives context {-2, 0, 2} and a constant dimension of 3; an empty field, as
    // in "1,,2", fails to_int.
    const size_t slash = argument.find('/');
    const int32_t const_dim =
        slash == std::string::npos ? 0 : to_int(argument.substr(slash + 1));
    std::vector<int32_t> context;
    std::stringstream offsets(argument.substr(0, slash));
    std::string offset;
    while (std::getline(offsets, offset, ',')) context.push_back(to_int(offset));
    if (context.empty()) {
      throw std::invalid_argument("bad layer description: " + description);
    }
    return Splice(context, const_dim);
  }
  throw std::invalid_argument("bad layer description: " + description);
}

// The layers come in one fixed sequence, and the seed decides every size and parameter. The first
// splice leaves at least one column to splice, the affine widths are 3 to 12 and then 3 to 8, and
// the posterior map has 2 to 4 outputs.
GeneratedNnet RandomNnetAllKinds(uint32_t seed, int32_t input_dim) {
  NnetGenerator g(seed, input_dim);
  g.Cmvn();
  g.Splice(g.RandomContext(3, 3), g.RandomInt(0, input_dim - 1));
  g.Affine(g.RandomInt(3, 12));
  g.RectifiedLinear();
  g.Normalize();
  g.Splice(g.RandomContext(2, 2), g.RandomInt(0, 1));
  g.Affine(g.RandomInt(3, 8));
  g.Softmax();
  g.PosteriorMap(g.RandomInt(2, 4));
  return g.Result();
}

}  // namespace korvale
