// End to end on computed audio: the tools make the networks, the resource
// and a personal model from three renditions of a "word" (three harmonic
// chords in a row), and the detection pipeline finds the word in a longer
// recording at each place it occurs, at no other place (the same chords in
// other orders), with the same result for chunks of 10, 100 and 1000 ms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "detect/template-container.h"
#include "pipeline/pipeline-detect.h"
#include "pipeline/pipeline-lib.h"
#include "test-util.h"
#include "tools/example-nnets.h"
#include "tools/feature-chain.h"

namespace korvale {
namespace {

constexpr int kRate = 16000;
constexpr double kPi = 3.141592653589793;

// The partials of the three chords; the word plays them in the order given.
const std::vector<std::vector<double>> kChords = {
    {300, 900, 1500}, {1800, 2600}, {500, 3400, 5000}};

class Recording {
 public:
  explicit Recording(uint32_t seed) : rng(seed) {}

  // Quiet hiss: the background that the voice-activity stages see.
  void Hiss(double seconds) {
    std::normal_distribution<double> noise(0.0, 10.0);
    for (int i = 0; i < static_cast<int>(seconds * kRate); ++i) {
      samples.push_back(noise(rng));
    }
  }

  // Chords in the order given, each 0.2 s times `stretch`; the hiss goes on
  // under them. Answers the start and the end in seconds.
  std::pair<double, double> Word(const std::vector<int>& order,
                                 double stretch) {
    const double start = Seconds();
    std::normal_distribution<double> noise(0.0, 10.0);
    const int length = static_cast<int>(0.2 * stretch * kRate);
    for (const int chord : order) {
      for (int i = 0; i < length; ++i) {
        // Soft edges, as a voice has.
        const double edge = std::min(1.0, std::min(i, length - i) / 160.0);
        double value = 0.0;
        for (const double f : kChords[chord]) {
          value += 3000.0 * std::sin(2.0 * kPi * f * i / kRate);
        }
        samples.push_back(edge * value + noise(rng));
      }
    }
    return {start, Seconds()};
  }

  double Seconds() const {
    return static_cast<double>(samples.size()) / kRate;
  }

  Matrix Samples() const {
    Matrix m(1, static_cast<int32_t>(samples.size()));
    for (size_t i = 0; i < samples.size(); ++i) {
      m(0, static_cast<int32_t>(i)) = static_cast<float>(
          std::max(-32768.0, std::min(32767.0, std::round(samples[i]))));
    }
    return m;
  }

 private:
  std::mt19937 rng;
  std::vector<double> samples;
};

class PersonalDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string vad = Temp("vad.nnet");
    VoiceActivityNnet(13, 13.0f).WriteFile(vad, true);

    // Three renditions at different speeds.
    std::vector<Matrix> renditions;
    uint32_t seed = 1;
    for (const double stretch : {0.9, 1.0, 1.1}) {
      Recording r(seed++);
      r.Hiss(0.3);
      r.Word({0, 1, 2}, stretch);
      r.Hiss(0.3);
      renditions.push_back(r.Samples());
    }

    // The feature network normalises by the renditions' statistics.
    FeatureChainOptions plain;
    FeatureChain mfcc_chain(plain);
    std::vector<Matrix> mfccs;
    for (const Matrix& r : renditions) mfccs.push_back(mfcc_chain.Mfcc(r));
    const std::string feat = Temp("feat.nnet");
    NormalisingNnet(mfccs).WriteFile(feat, true);

    resource = Temp("resource.res");
    PackPipelineResource(
        resource,
        "--detectp.feat.model-filename=" + feat +
            " --detectp.vadr2.model-filename=" + vad +
            " --detectp.pdetect.distance-metric=cosine"
            " --detectp.vadr1.raw-buffer-extra=20");

    FeatureChainOptions options;
    options.ReadResource(resource);
    FeatureChain chain(options);
    TemplateContainer model(0.1f);
    for (const Matrix& r : renditions) {
      model.AddTemplate(chain.SpokenFeatures(r));
    }
    model_file = Temp("word.pmdl");
    model.WriteHotwordModel(true, model_file);
  }

  std::string Temp(const std::string& name) {
    return test::UniqueTempPath("personal-detection", name);
  }

  // The end time of every chunk that answered a detection.
  std::vector<double> Detections(const Matrix& samples, int chunk_ms) {
    PipelineDetectOptions options;
    PipelineDetect pipeline(options);
    pipeline.SetResource(resource);
    pipeline.SetModel(model_file);
    pipeline.Init();
    pipeline.SetMaxAudioAmplitude(32768.0f);
    const int32_t chunk = kRate * chunk_ms / 1000;
    std::vector<double> found;
    for (int32_t start = 0; start < samples.NumCols(); start += chunk) {
      const int32_t length = std::min(chunk, samples.NumCols() - start);
      const bool last = start + length == samples.NumCols();
      const int32_t answer = pipeline.RunDetection(
          samples.Range(0, 1, start, length), last);
      EXPECT_TRUE(answer == 1 || answer == 0 || answer == -2) << answer;
      if (answer == 1) {
        found.push_back(static_cast<double>(start + length) / kRate);
      }
    }
    return found;
  }

  std::string resource;
  std::string model_file;
};

TEST_F(PersonalDetectionTest, FindsTheWordWhereItIsAndNowhereElse) {
  Recording r(99);
  std::vector<std::pair<double, double>> words;
  r.Hiss(1.5);
  words.push_back(r.Word({0, 1, 2}, 1.05));
  r.Hiss(2.0);
  r.Word({2, 1, 0}, 1.0);
  r.Hiss(2.0);
  words.push_back(r.Word({0, 1, 2}, 0.95));
  r.Hiss(2.0);
  r.Word({0, 2, 1}, 1.0);
  r.Hiss(2.0);
  r.Word({1, 0, 2}, 1.0);
  r.Hiss(2.0);
  words.push_back(r.Word({0, 1, 2}, 1.0));
  r.Hiss(2.0);
  const Matrix samples = r.Samples();

  for (const int chunk_ms : {10, 100, 1000}) {
    const std::vector<double> found = Detections(samples, chunk_ms);
    ASSERT_EQ(found.size(), words.size()) << chunk_ms << " ms";
    for (size_t i = 0; i < words.size(); ++i) {
      // The answering chunk overlaps the word, give or take half a second.
      EXPECT_GE(found[i], words[i].first - 0.5) << chunk_ms << " ms, " << i;
      EXPECT_LE(found[i] - chunk_ms / 1000.0, words[i].second + 0.5)
          << chunk_ms << " ms, " << i;
    }
  }
}

}  // namespace
}  // namespace korvale
