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
#include "computed-recording.h"
#include "test-util.h"
#include "tools/enrolment.h"
#include "tools/example-nnets.h"
#include "tools/feature-chain.h"
#include "tools/nnet-generator.h"

namespace korvale {
namespace {

using test::kRate;
using test::Recording;

class PersonalDetectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string vad = Temp("vad.nnet");
    VoiceActivityNnet(13, 13.0f).WriteFile(vad, true);

    // Three renditions at different speeds.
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
    for (const Matrix& r : renditions) mfccs.push_back(mfcc_chain.Mfcc(r));
    const std::string feat = Temp("feat.nnet");
    NormalisingNnet(mfccs).WriteFile(feat, true);

    resource = Temp("resource.res");
    PackPipelineResource(resource, Config(feat));

    FeatureChainOptions options;
    options.ReadResource(resource);
    FeatureChain chain(options);
    TemplateContainer model(0.1f);
    std::vector<Matrix> templates;
    for (const Matrix& r : renditions) {
      templates.push_back(chain.SpokenFeatures(r));
      model.AddTemplate(templates.back());
    }
    model_file = Temp("word.pmdl");
    model.WriteHotwordModel(true, model_file);
    picked = PickSensitivity(options.pdetect.dtw_options, templates);
    model.sensitivity = picked.sensitivity;
    picked_model_file = Temp("picked.pmdl");
    model.WriteHotwordModel(true, picked_model_file);
  }

  std::string Temp(const std::string& name) {
    return test::UniqueTempPath("personal-detection", name);
  }

  // The resource's items, with the feature network `feat`.
  std::string Config(const std::string& feat) {
    return "--detectp.feat.model-filename=" + feat +
           " --detectp.vadr2.model-filename=" + Temp("vad.nnet") +
           " --detectp.pdetect.distance-metric=cosine"
           " --detectp.vadr1.raw-buffer-extra=20";
  }

  // The end time of every chunk that answered a detection.
  std::vector<double> Detections(const Matrix& samples, int chunk_ms,
                                 const std::string& model) {
    return Detections(samples, chunk_ms, model, resource);
  }

  std::vector<double> Detections(const Matrix& samples, int chunk_ms,
                                 const std::string& model,
                                 const std::string& resource_file) {
    PipelineDetectOptions options;
    PipelineDetect pipeline(options);
    pipeline.SetResource(resource_file);
    pipeline.SetModel(model);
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

  // The word three times among the same chords in other orders; `words`
  // receives where the word is.
  static Matrix WordsAmongOthers(std::vector<std::pair<double, double>>* words) {
    Recording r(99);
    r.Hiss(1.5);
    words->push_back(r.Word({0, 1, 2}, 1.05));
    r.Hiss(2.0);
    r.Word({2, 1, 0}, 1.0);
    r.Hiss(2.0);
    words->push_back(r.Word({0, 1, 2}, 0.95));
    r.Hiss(2.0);
    r.Word({0, 2, 1}, 1.0);
    r.Hiss(2.0);
    r.Word({1, 0, 2}, 1.0);
    r.Hiss(2.0);
    words->push_back(r.Word({0, 1, 2}, 1.0));
    r.Hiss(2.0);
    return r.Samples();
  }

  static void ExpectFoundAt(
      const std::vector<double>& found,
      const std::vector<std::pair<double, double>>& words, int chunk_ms) {
    ASSERT_EQ(found.size(), words.size()) << chunk_ms << " ms";
    for (size_t i = 0; i < words.size(); ++i) {
      // The answering chunk overlaps the word, give or take half a second.
      EXPECT_GE(found[i], words[i].first - 0.5) << chunk_ms << " ms, " << i;
      EXPECT_LE(found[i] - chunk_ms / 1000.0, words[i].second + 0.5)
          << chunk_ms << " ms, " << i;
    }
  }

  std::vector<Matrix> renditions;
  std::vector<Matrix> mfccs;  // of the renditions
  std::string resource;
  std::string model_file;
  SensitivityChoice picked;
  std::string picked_model_file;
};

TEST_F(PersonalDetectionTest, FindsTheWordWhereItIsAndNowhereElse) {
  std::vector<std::pair<double, double>> words;
  const Matrix samples = WordsAmongOthers(&words);
  for (const int chunk_ms : {10, 100, 1000}) {
    ExpectFoundAt(Detections(samples, chunk_ms, model_file), words,
                  chunk_ms);
  }
}

// The sensitivity picked from the renditions themselves finds the word
// where it is and not in the same chords in other orders.
TEST_F(PersonalDetectionTest, PickedSensitivityFindsTheWordAndNothingElse) {
  EXPECT_GT(picked.nearest_reversed, picked.farthest_rendition);
  EXPECT_NEAR(picked.sensitivity,
              picked.farthest_rendition +
                  0.35 * (picked.nearest_reversed - picked.farthest_rendition),
              1e-6);
  std::vector<std::pair<double, double>> words;
  const Matrix samples = WordsAmongOthers(&words);
  ExpectFoundAt(Detections(samples, 100, picked_model_file), words, 100);
}

// A feature network with context that pads none gives no rows for the
// first and last frames of a recording. A template is its rows for the
// spoken frames, as detection computes them: row j of a double-precision
// pass over the whole recording belongs to frame j + the left context.
// The model of such templates finds its own renditions among the others.
TEST_F(PersonalDetectionTest, ContextWithoutPaddingTemplatesTheSpokenFrames) {
  constexpr int32_t kContext = 8;
  // The normalised mean of each frame and the frames kContext before and
  // after it.
  GeneratedNnet ctx =
      NnetGenerator(1, 13).Splice({-kContext, 0, kContext}).Result();
  const GeneratedLayer norm = NormalisingNnet(mfccs).layers[0];
  GeneratedLayer mean = norm;
  mean.input_dim = 3 * 13;
  mean.linear.assign(static_cast<size_t>(13) * 3 * 13, 0.0f);
  for (int32_t c = 0; c < 13; ++c) {
    for (int32_t k = 0; k < 3; ++k) {
      mean.linear[c * 3 * 13 + k * 13 + c] = norm.linear[c * 13 + c] / 3.0f;
    }
  }
  ctx.layers.push_back(mean);
  const std::string feat = Temp("ctx.nnet");
  ctx.WriteFile(feat, true);
  const std::string ctx_resource = Temp("ctx.res");
  // Without dither the chain gives the same MFCC rows on every pass.
  PackPipelineResource(ctx_resource,
                       Config(feat) +
                           " --detectp.feat.pad-context=false"
                           " --detectp.framer.dither-coeff=0");

  FeatureChainOptions options;
  options.ReadResource(ctx_resource);
  FeatureChain chain(options);
  std::vector<Matrix> templates;
  for (size_t i = 0; i < renditions.size(); ++i) {
    const Matrix mfcc = chain.Mfcc(renditions[i]);
    int32_t first = 0;
    int32_t last = 0;
    FindSpokenFrames(mfcc, 10, &first, &last);
    // The hiss around the word holds the context.
    ASSERT_GE(first, kContext) << i;
    ASSERT_LT(last + kContext, mfcc.NumRows()) << i;
    DoubleRows input(mfcc.NumRows());
    for (int32_t r = 0; r < mfcc.NumRows(); ++r) {
      input[r].assign(mfcc.Data() + r * mfcc.Stride(),
                      mfcc.Data() + r * mfcc.Stride() + mfcc.NumCols());
    }
    const DoubleRows expected = ctx.Forward(input);
    templates.push_back(chain.SpokenFeatures(renditions[i]));
    const Matrix& t = templates.back();
    ASSERT_EQ(t.NumRows(), last - first + 1) << i;
    for (int32_t r = 0; r < t.NumRows(); ++r) {
      for (int32_t c = 0; c < t.NumCols(); ++c) {
        EXPECT_NEAR(t(r, c), expected[first - kContext + r][c], 1e-3)
            << i << ": row " << r << ", column " << c;
      }
    }
  }

  TemplateContainer model(
      PickSensitivity(options.pdetect.dtw_options, templates).sensitivity);
  for (const Matrix& t : templates) model.AddTemplate(t);
  const std::string ctx_model = Temp("ctx.pmdl");
  model.WriteHotwordModel(true, ctx_model);
  Recording own(7);
  std::vector<std::pair<double, double>> words;
  for (const Matrix& r : renditions) {
    own.Hiss(2.0);
    words.push_back(own.Append(r));
  }
  own.Hiss(2.0);
  ExpectFoundAt(Detections(own.Samples(), 100, ctx_model, ctx_resource),
                words, 100);
}

// Takes as a microphone gives them must give the templates and the pick of
// the same takes without what surrounds the word.
struct Surroundings {
  const char* name;
  double lead_in;      // seconds of silence before the word
  bool click;          // a key press 0.3 s after the word
  double tail;         // seconds of silence at the end
  double hiss;         // rms of a hiss under all, in full scale
};

// Three renditions, the word first as a synthesiser gives it, at speeds
// farther apart than the band of the warping reaches.
std::vector<Matrix> Takes(const Surroundings& s) {
  std::vector<Matrix> takes;
  uint32_t seed = 11;
  for (const double stretch : {0.8, 1.0, 1.2}) {
    Recording r(seed++);
    r.Silence(s.lead_in);
    r.Word({0, 1, 2}, stretch);
    r.Hiss(0.3);
    if (s.click) r.Click();
    r.Silence(s.tail);
    if (s.hiss > 0.0) r.AddHiss(s.hiss * 32768.0);
    takes.push_back(r.Samples());
  }
  return takes;
}

TEST_F(PersonalDetectionTest, SurroundingsMoveNeitherTemplatesNorPick) {
  FeatureChainOptions options;
  options.ReadResource(resource);
  FeatureChain chain(options);
  auto make = [&](const Surroundings& s, std::vector<int32_t>* rows) {
    std::vector<Matrix> templates;
    for (const Matrix& take : Takes(s)) {
      templates.push_back(chain.SpokenFeatures(take));
      rows->push_back(templates.back().NumRows());
    }
    return PickSensitivity(options.pdetect.dtw_options, templates).sensitivity;
  };
  std::vector<int32_t> clean_rows;
  const float clean = make({"clean", 0.0, false, 0.0, 0.0}, &clean_rows);
  const std::vector<Surroundings> cases = {
      {"lead-in", 0.6, false, 0.0, 0.0},
      {"tail", 0.0, false, 0.4, 0.0},
      {"hiss", 0.0, false, 0.0, 0.002},
      {"click", 0.0, true, 0.1, 0.0},
      {"all", 0.6, true, 0.1, 0.002},
  };
  for (const Surroundings& s : cases) {
    std::vector<int32_t> rows;
    const float picked = make(s, &rows);
    EXPECT_LE(std::fabs(picked - clean), 0.1f * clean)
        << s.name << ": " << picked << " against " << clean;
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_LE(std::abs(rows[i] - clean_rows[i]), 2)
          << s.name << ", take " << i << ": " << rows[i] << " frames against "
          << clean_rows[i];
    }
  }
}

}  // namespace
}  // namespace korvale
