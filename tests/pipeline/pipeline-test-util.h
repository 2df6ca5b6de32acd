// Helpers of the pipeline tests: networks and models made for a test,
// resource files packed at test time, computed audio and guard lines.
#ifndef KORVALE_TESTS_PIPELINE_PIPELINE_TEST_UTIL_H_
#define KORVALE_TESTS_PIPELINE_PIPELINE_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "detect/template-container.h"
#include "detect/universal-test-util.h"
#include "matrix/matrix-wrapper.h"
#include "pipeline/pipeline-lib.h"
#include "test-util.h"
#include "tools/nnet-generator.h"

namespace korvale {
namespace test {

constexpr int32_t kNumFeatures = 13;

// One affine layer with zero weights: every frame gives `outputs`, whatever
// the features.
inline GeneratedNnet ConstantNnet(int32_t input_dim,
                                  const std::vector<float>& outputs) {
  GeneratedLayer layer;
  layer.type = "AffineComponent";
  layer.input_dim = input_dim;
  layer.output_dim = static_cast<int32_t>(outputs.size());
  layer.linear.assign(static_cast<size_t>(input_dim) * outputs.size(), 0.0f);
  layer.bias = outputs;
  GeneratedNnet nnet;
  nnet.layers.push_back(layer);
  return nnet;
}

// A voice-activity network over `input_dim` features that reads the log
// energy in feature 0: output 0 (non-voice) is the logistic of
// (threshold - log energy), output 1 its complement. Spliced over
// -context..context frames, only the centre frame counts.
inline GeneratedNnet EnergyVadNnet(float threshold, int32_t context = 0,
                                   int32_t input_dim = kNumFeatures) {
  GeneratedNnet nnet;
  int32_t width = input_dim;
  int32_t centre = 0;
  if (context > 0) {
    GeneratedLayer splice;
    splice.type = "SpliceComponent";
    splice.input_dim = input_dim;
    for (int32_t c = -context; c <= context; ++c) splice.context.push_back(c);
    width = input_dim * (2 * context + 1);
    splice.output_dim = width;
    centre = context * input_dim;
    nnet.layers.push_back(splice);
  }
  GeneratedLayer affine;
  affine.type = "AffineComponent";
  affine.input_dim = width;
  affine.output_dim = 2;
  affine.linear.assign(2 * static_cast<size_t>(width), 0.0f);
  affine.linear[centre] = -1.0f;
  affine.linear[width + centre] = 1.0f;
  affine.bias = {threshold, -threshold};
  nnet.layers.push_back(affine);
  GeneratedLayer softmax;
  softmax.type = "SoftmaxComponent";
  softmax.input_dim = 2;
  softmax.output_dim = 2;
  nnet.layers.push_back(softmax);
  return nnet;
}

// A universal model whose network gives `posteriors` on every frame; keyword
// k listens to label k.
inline ModelDesc ConstantUniversalModel(const std::vector<float>& posteriors,
                                        int32_t num_keywords,
                                        int32_t input_dim = kNumFeatures) {
  ModelDesc desc;
  desc.smooth_window = 1;
  desc.slide_window = 20;
  for (int32_t k = 0; k < num_keywords; ++k) {
    KeywordDesc keyword;
    keyword.labels = {k};
    keyword.sensitivity = 0.5f;
    desc.keywords.push_back(keyword);
  }
  desc.nnet = ConstantNnet(input_dim, posteriors);
  return desc;
}

// A personal model of `num_templates` templates whose rows all equal `row`.
inline void WritePersonalModel(const std::string& path, float sensitivity,
                               const std::vector<float>& row,
                               int32_t num_templates, int32_t num_rows,
                               bool binary) {
  TemplateContainer container(sensitivity);
  Matrix feature(num_rows, static_cast<int32_t>(row.size()));
  for (int32_t r = 0; r < num_rows; ++r) {
    for (size_t c = 0; c < row.size(); ++c) {
      feature(r, static_cast<int32_t>(c)) = row[c];
    }
  }
  for (int32_t t = 0; t < num_templates; ++t) container.AddTemplate(feature);
  container.WriteHotwordModel(binary, path);
}

// The files of a detection pipeline made for one test: the voice-activity
// network, the feature network of the personal branch (constant output
// `kFeatureRow`), and the resource packed from them plus `extra` items.
constexpr float kVadThreshold = 13.0f;
inline const std::vector<float>& FeatureRow() {
  static const std::vector<float> row = {1.0f, 2.0f, 3.0f};
  return row;
}

class PipelineFiles : public TempFiles {
 public:
  PipelineFiles() {
    vad_nnet = Name("vad.nnet");
    EnergyVadNnet(kVadThreshold, 5).WriteFile(vad_nnet, false);
    feat_nnet = Name("feat.nnet");
    ConstantNnet(kNumFeatures, FeatureRow()).WriteFile(feat_nnet, true);
  }

  // A resource for `prefix` ("detectp" or "vadp") naming both networks.
  std::string Resource(const std::string& prefix,
                       const std::string& extra = "", bool binary = true) {
    const std::string path = Name("resource");
    std::string config = "--" + prefix + ".vadr2.model-filename=" + vad_nnet;
    if (prefix == "detectp") {
      config += " --detectp.feat.model-filename=" + feat_nnet;
    }
    PackPipelineResource(binary, path, config + " " + extra);
    return path;
  }

  // A personal model whose templates match the feature network's output,
  // so that it fires whenever its sensitivity is above 0.
  std::string Personal(float sensitivity = 0.5f, bool binary = true) {
    const std::string path = Name("personal");
    WritePersonalModel(path, sensitivity, FeatureRow(), 3, 20, binary);
    return path;
  }

  // A universal model of `num_keywords` keywords whose posteriors are all
  // 0.9, so that keyword k fires whenever its sensitivity is above 0.1.
  std::string Universal(int32_t num_keywords, bool binary = false) {
    return Model(ConstantUniversalModel(
                     std::vector<float>(num_keywords, 0.9f), num_keywords),
                 binary);
  }

  std::string vad_nnet;
  std::string feat_nnet;
};

// Audio at 16000 samples per second, built up piece by piece.
class Audio {
 public:
  // Low noise from a fixed linear congruential sequence (never the
  // library's generators), `seconds` long.
  Audio& Noise(double seconds, double amplitude = 20.0) {
    const int64_t n = Samples(seconds);
    for (int64_t i = 0; i < n; ++i) {
      state = state * 1664525u + 1013904223u;
      const double u = static_cast<double>(state >> 8) / 16777216.0;
      samples.push_back(static_cast<float>(std::round(amplitude * (2 * u - 1))));
    }
    return *this;
  }
  Audio& Tone(double seconds, double frequency = 440.0,
              double amplitude = 6000.0) {
    const int64_t n = Samples(seconds);
    const int64_t start = static_cast<int64_t>(samples.size());
    for (int64_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(start + i) / 16000.0;
      samples.push_back(static_cast<float>(
          std::round(amplitude * std::sin(2 * M_PI * frequency * t))));
    }
    return *this;
  }
  Audio& Append(const std::vector<float>& more) {
    samples.insert(samples.end(), more.begin(), more.end());
    return *this;
  }
  // Samples [begin, begin + count) as one channel row.
  Matrix Chunk(int64_t begin, int64_t count) const {
    Matrix m;
    if (count <= 0) return m;
    m.Resize(1, static_cast<int32_t>(count));
    for (int64_t i = 0; i < count; ++i) {
      m(0, static_cast<int32_t>(i)) = samples[begin + i];
    }
    return m;
  }
  int64_t Size() const { return static_cast<int64_t>(samples.size()); }

  std::vector<float> samples;

 private:
  static int64_t Samples(double seconds) {
    return static_cast<int64_t>(std::llround(seconds * 16000.0));
  }
  uint32_t state = 12345u;
};

// The stderr lines that `f` printed.
inline std::vector<std::string> PrintedLines(const std::function<void()>& f) {
  ::testing::internal::CaptureStderr();
  f();
  const std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// True when `line` is the WARNING line of `func` in source `file` with
// `text`, at any line number.
inline bool IsWarningLine(const std::string& line, const std::string& func,
                          const std::string& file, const std::string& text) {
  const std::string warning = "WARNING (";
  if (line.compare(0, warning.size(), warning) != 0) return false;
  return IsErrorLine("ERROR (" + line.substr(warning.size()), func, file,
                     text);
}

// Whether `call` printed exactly one line, the WARNING of `func` in `file`
// with `text`.
inline ::testing::AssertionResult PrintsOneWarning(
    const std::function<void()>& call, const std::string& func,
    const std::string& file, const std::string& text) {
  const std::vector<std::string> lines = PrintedLines(call);
  if (lines.size() == 1 && IsWarningLine(lines[0], func, file, text)) {
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << func << " printed " << lines.size() << " lines:";
  for (const std::string& line : lines) failure << "\n" << line;
  return failure;
}

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_PIPELINE_PIPELINE_TEST_UTIL_H_
