#include "tools/feature-chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "computed-recording.h"
#include "pipeline/pipeline-lib.h"
#include "test-util.h"
#include "tools/example-nnets.h"
#include "tools/nnet-generator.h"

namespace korvale {
namespace {

std::string PackConfig(const std::string& name, const std::string& config) {
  const std::string path = test::UniqueTempPath("feature-chain", name);
  PackPipelineResource(path, config);
  return path;
}

TEST(FeatureChainToolTest, TakesItsStagesOptionsAndIgnoresTheRest) {
  // Items of other stages and of the voice-activity pipeline are none of
  // the chain's business.
  const std::string path = PackConfig(
      "options.res",
      "--detectp.sample-rate=8000 --detectp.gc.audio-gain=2.5 "
      "--detectp.apply-frontend=true --detectp.frontend.agc-level=3 "
      "--detectp.framer.frame-shift=20 --detectp.fft.num-fft-points=1024 "
      "--detectp.mfcc.num-cepstral-coeffs=10 --detectp.feat.pad-context=false "
      "--detectp.vadr1.bg-buffer-size=7 --detectp.pdetect.band-width=12 "
      "--vadp.framer.frame-length=99");
  FeatureChainOptions options;
  options.ReadResource(path);
  EXPECT_EQ(options.pipeline.sample_rate, 8000);
  EXPECT_EQ(options.framer.sample_rate, 8000);
  EXPECT_EQ(options.mfcc.mel_options.sample_rate, 8000);
  EXPECT_EQ(options.gc.audio_gain, 2.5f);
  EXPECT_TRUE(options.pipeline.apply_frontend);
  EXPECT_EQ(options.frontend.agc_level, "3");
  EXPECT_EQ(options.framer.frame_shift, 20);
  EXPECT_EQ(options.framer.frame_length, 25);
  EXPECT_EQ(options.fft.num_fft_points, 1024);
  EXPECT_EQ(options.mfcc.num_cepstral_coeffs, 10);
  EXPECT_FALSE(options.feat.pad_context);
  EXPECT_EQ(options.feat.model_filename, "");
  EXPECT_EQ(options.pdetect.dtw_options.band_width, 12);
}

TEST(FeatureChainToolTest, RefusesWhatTheDetectionPipelineRefuses) {
  // The sample rates and model lists that the pipeline sets itself, a
  // misspelt option of a stage the chain does not run, and a bad value.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"--detectp.framer.sample-rate=8000",
       "Undefined option: --detectp.framer.sample-rate=8000"},
      {"--detectp.mfcc.sample-rate=8000",
       "Undefined option: --detectp.mfcc.sample-rate=8000"},
      {"--detectp.pdetect.model-str=x",
       "Undefined option: --detectp.pdetect.model-str=x"},
      {"--detectp.pdetect.bandwidth=20",
       "Undefined option: --detectp.pdetect.bandwidth=20"},
      {"--detectp.verbose=3", "Undefined option: --detectp.verbose=3"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string path =
        PackConfig("refused-" + std::to_string(n++) + ".res", c.first);
    FeatureChainOptions options;
    const std::string line =
        test::FirstErrorLine([&] { options.ReadResource(path); });
    EXPECT_TRUE(test::IsErrorLine(line, "ReadConfigString",
                                  "korvale-options.cc", c.second))
        << line;
  }
  const std::string path =
      PackConfig("bad-value.res", "--detectp.vadr2.non-voice-threshold=abc");
  FeatureChainOptions options;
  const std::string line =
      test::FirstErrorLine([&] { options.ReadResource(path); });
  EXPECT_EQ(line.compare(0, 7, "ERROR ("), 0) << line;
}

// Every element of `a` equal to that of `b`, bit for bit.
void ExpectSameRows(const MatrixBase& a, const MatrixBase& b,
                    const std::string& what) {
  ASSERT_EQ(a.NumRows(), b.NumRows()) << what;
  ASSERT_EQ(a.NumCols(), b.NumCols()) << what;
  for (int32_t r = 0; r < a.NumRows(); ++r) {
    for (int32_t c = 0; c < a.NumCols(); ++c) {
      ASSERT_EQ(a(r, c), b(r, c)) << what << " at (" << r << ", " << c << ")";
    }
  }
}

// Takes fed one after another in pieces, as a host feeds a detector, give
// the rows that each gives fed whole to a new chain: the MFCC rows and the
// template, with the example's configuration, with the front end (which
// restarts after 3 s of audio, and these takes last 4.2 s in all), and
// through a network whose context reaches across many pieces and pads
// none. Pieces of 1 ms hold no whole frame. No dither, so that no run draws
// noise.
TEST(FeatureChainToolTest, PiecesGiveTheRowsOfTheWholeTake) {
  std::vector<Matrix> takes;
  for (const uint32_t seed : {7u, 8u, 9u}) {
    test::Recording recording(seed);
    recording.Hiss(0.4);
    recording.Word({0, 1, 2}, 1.0);
    recording.Hiss(0.4);
    takes.push_back(recording.Samples());
  }
  FeatureChain plain{FeatureChainOptions()};
  const std::string feat =
      test::UniqueTempPath("feature-chain", "pieces-feat.nnet");
  NormalisingNnet({plain.Mfcc(takes[0])}).WriteFile(feat, true);
  const std::string context =
      test::UniqueTempPath("feature-chain", "pieces-context.nnet");
  NnetGenerator(5, 13).Splice({-15, 0, 15}).Affine(13).Result().WriteFile(
      context, true);
  const std::string example =
      "--detectp.framer.dither-coeff=0 --detectp.feat.model-filename=" + feat +
      " --detectp.pdetect.distance-metric=cosine"
      " --detectp.pdetect.band-width=20 --detectp.pdetect.slide-step=1"
      " --detectp.vadr1.raw-buffer-extra=20";
  const std::vector<std::pair<std::string, std::string>> configs = {
      {"example", example},
      {"front end", example + " --detectp.apply-frontend=true"},
      {"context", example + " --detectp.feat.model-filename=" + context +
                      " --detectp.feat.pad-context=false"},
  };
  for (const auto& config : configs) {
    FeatureChainOptions options;
    options.ReadResource(PackConfig("pieces.res", config.second));
    for (const double seconds : {0.1, 0.0371, 0.001}) {
      FeatureChain pieces(options, seconds);
      for (size_t t = 0; t < takes.size(); ++t) {
        const std::string what = config.first + ", take " +
                                 std::to_string(t) + ", pieces of " +
                                 std::to_string(seconds) + " s";
        FeatureChain whole(options, 1e6);
        const Matrix spoken = whole.SpokenFeatures(takes[t]);
        ASSERT_GT(spoken.NumRows(), 30) << what;
        ExpectSameRows(pieces.Mfcc(takes[t]),
                       FeatureChain(options, 1e6).Mfcc(takes[t]), what);
        ExpectSameRows(pieces.SpokenFeatures(takes[t]), spoken, what);
      }
    }
  }
}

// The first and last spoken frame of MFCC rows, 10 ms apart, whose first
// coefficients are `c0`; the other coefficient is no level.
std::pair<int32_t, int32_t> SpokenFrames(const std::vector<float>& c0) {
  Matrix mfcc(static_cast<int32_t>(c0.size()), 2);
  for (size_t r = 0; r < c0.size(); ++r) {
    mfcc(static_cast<int32_t>(r), 0) = c0[r];
    mfcc(static_cast<int32_t>(r), 1) = 100.0f;
  }
  int32_t first = -1;
  int32_t last = -1;
  FindSpokenFrames(mfcc, 10, &first, &last);
  return {first, last};
}

TEST(FeatureChainToolTest, FindsTheSpokenFramesBetweenQuietOnes) {
  struct Case {
    std::vector<float> c0;
    int32_t first;
    int32_t last;
  };
  // The level lies 30% of the way from the quietest to the loudest frame.
  const std::vector<Case> cases = {
      {{0, 0, 10, 10, 0}, 2, 3},
      {{0, 2.9f, 3.1f, 10, 3.1f, 2.9f}, 2, 4},
      {{10, 0, 10}, 0, 2},
      {{-87, 5, -87}, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpokenFrames(c.c0), std::make_pair(c.first, c.last));
  }
  int32_t first = 0;
  int32_t last = 0;
  EXPECT_THROW(FindSpokenFrames(Matrix(4, 2), 10, &first, &last),
               std::runtime_error);
  EXPECT_THROW(FindSpokenFrames(Matrix(), 10, &first, &last),
               std::runtime_error);
}

// Energy-like first coefficients, 10 ms a frame: each piece is a number of
// frames at one value.
std::vector<float> Runs(const std::vector<std::pair<int, float>>& pieces) {
  std::vector<float> c0;
  for (const auto& piece : pieces) {
    c0.insert(c0.end(), piece.first, piece.second);
  }
  return c0;
}

TEST(FeatureChainToolTest, KeepsTheWordAndDropsAShortBurstApartFromIt) {
  struct Case {
    const char* name;
    std::vector<float> c0;
    int32_t first;
    int32_t last;
  };
  const std::vector<Case> cases = {
      // Pauses inside a word (a plosive, "abra-cada-bra") stay.
      {"short pauses", Runs({{5, 0}, {30, 10}, {4, 0}, {20, 10}, {8, 0},
                             {25, 10}, {10, 0}}), 5, 91},
      // A burst just after the word, as the release of a final stop.
      {"release", Runs({{5, 0}, {40, 10}, {10, 0}, {3, 10}, {10, 0}}), 5, 57},
      // A key press 0.3 s after the word or before it.
      {"click after", Runs({{5, 0}, {40, 10}, {30, 0}, {3, 10}, {10, 0}}),
       5, 44},
      {"click before", Runs({{10, 0}, {3, 10}, {30, 0}, {40, 10}, {5, 0}}),
       43, 82},
      // Louder than the word in each frame, but far less in all.
      {"loud click", Runs({{5, 0}, {40, 8}, {60, 0}, {3, 10}, {10, 0}}), 5, 44},
      // A quiet release after the closure of a final stop, below the core
      // of the word but above the background.
      {"weak release", Runs({{5, 0}, {40, 10}, {4, 0}, {4, 4}, {20, 0}}), 5,
       52},
      // A hiss beside the word, digital silence farther off.
      {"hiss beside", Runs({{20, 0}, {40, 10}, {30, 4}}), 20, 59},
      // A short lead-in of hiss, digital silence after the word.
      {"short hiss before", Runs({{10, 4}, {40, 10}, {30, 0}}), 10, 49},
      // A part long enough to be spoken stays however long the pause.
      {"two words", Runs({{5, 0}, {30, 10}, {40, 0}, {15, 10}, {5, 0}}), 5,
       89},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SpokenFrames(c.c0), std::make_pair(c.first, c.last)) << c.name;
  }
}

// The chain with and without the front end, which restarts after every 3 s
// of audio and whose gain control then lifts the hiss to the level of
// speech. No dither, so that the rows of a take are the same on every pass.
class FrontEndSpanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::Recording recording(1);
    recording.Hiss(0.5);
    recording.Word({0, 1, 2}, 1.0);
    recording.Hiss(0.5);
    feat = NormalisingNnet({FeatureChain(FeatureChainOptions())
                                .Mfcc(recording.Samples())});
    const std::string feat_file =
        test::UniqueTempPath("feature-chain", "span-feat.nnet");
    feat.WriteFile(feat_file, true);
    example = "--detectp.framer.dither-coeff=0"
              " --detectp.feat.model-filename=" + feat_file +
              " --detectp.pdetect.distance-metric=cosine"
              " --detectp.pdetect.band-width=20"
              " --detectp.pdetect.slide-step=1"
              " --detectp.vadr1.raw-buffer-extra=20";
  }

  FeatureChainOptions Options(const std::string& name,
                              const std::string& config) const {
    FeatureChainOptions options;
    options.ReadResource(PackConfig(name, config));
    return options;
  }

  // The three chords, 0.6 s, between `lead` and `tail` seconds of hiss, and
  // a hiss at 0.003 of full scale (rms) under all, which the front end
  // lifts to nearly the level of the word.
  static Matrix Take(uint32_t seed, double lead, double tail) {
    test::Recording recording(seed);
    recording.Hiss(lead);
    recording.Word({0, 1, 2}, 1.0);
    recording.Hiss(tail);
    recording.AddHiss(0.003 * 32768.0);
    return recording.Samples();
  }

  // The part's rows are the network's, in double precision, for its frames
  // of `mfcc`.
  void ExpectNetworkRows(const SpokenPart& part, const Matrix& mfcc) const {
    ASSERT_LT(part.last, mfcc.NumRows());
    DoubleRows input;
    for (int32_t r = part.first; r <= part.last; ++r) {
      input.emplace_back(mfcc.Data() + r * mfcc.Stride(),
                         mfcc.Data() + r * mfcc.Stride() + mfcc.NumCols());
    }
    const DoubleRows expected = feat.Forward(input);
    for (int32_t r = 0; r < part.features.NumRows(); ++r) {
      for (int32_t c = 0; c < part.features.NumCols(); ++c) {
        ASSERT_NEAR(part.features(r, c), expected[r][c], 1e-3)
            << "row " << r << ", column " << c;
      }
    }
  }

  GeneratedNnet feat;
  std::string example;
};

// Frame k covers [k, k + 2.5) hundredths of a second; the span found lies on
// the word, in and out by a few frames, and so lasts what it lasts without
// the front end. The template is the front-end chain's rows over it, as the
// detector computes them, and the same after any other take as from a new
// chain.
TEST_F(FrontEndSpanTest, SpokenPartLiesOnTheWordWhereverTheFrontEndRestarts) {
  constexpr double kWord = 0.6;
  constexpr double kFrame = 0.01;
  constexpr double kFrameLength = 0.025;
  constexpr double kSlack = 0.05;
  struct Case {
    double lead;
    double tail;
  };
  // Takes of 2 to 10 s, the word at the start, in the middle and near the
  // end, the restarts at 3, 6 and 9 s before, inside and after it. A take
  // 96 samples past a whole frame gives the front end's chain one frame
  // less than the plain one.
  const std::vector<Case> cases = {
      {0.3, 1.1}, {0.7, 0.7}, {1.4, 0.006},
      {0.5, 2.9}, {2.7, 0.7}, {3.3, 0.1},
      {0.5, 5.9}, {3.5, 2.9}, {5.7, 0.7}, {6.2, 0.2},
      {0.5, 8.9}, {4.7, 4.7}, {8.7, 0.7}, {9.2, 0.2},
  };
  FeatureChain off(Options("span-off.res", example));
  const FeatureChainOptions on_options =
      Options("span-on.res", example + " --detectp.apply-frontend=true");
  FeatureChain on(on_options);
  uint32_t seed = 20;
  for (const Case& c : cases) {
    const Matrix take = Take(seed++, c.lead, c.tail);
    const double end = c.lead + kWord;
    const std::string what = std::to_string(c.lead) + " s of hiss, word, " +
                             std::to_string(c.tail) + " s of hiss";
    double seconds[2] = {0.0, 0.0};
    for (const bool frontend : {false, true}) {
      SCOPED_TRACE(what + (frontend ? ", front end on" : ", front end off"));
      FeatureChain& chain = frontend ? on : off;
      const SpokenPart part = chain.FindSpokenPart(take);
      EXPECT_NEAR(part.first * kFrame, c.lead, kSlack);
      EXPECT_NEAR(part.last * kFrame + kFrameLength, end, kSlack);
      seconds[frontend] = (part.last - part.first + 1) * kFrame;
      ASSERT_EQ(part.features.NumRows(), part.last - part.first + 1);
      // The take's own rows, whatever takes came before it.
      if (frontend) {
        ExpectNetworkRows(part, FeatureChain(on_options).Mfcc(take));
      }
    }
    EXPECT_NEAR(seconds[1], seconds[0], 0.25) << what;
  }
}

// A network with 0.15 s of context on each side that pads none needs the
// hiss before and after the word, which the front end makes as loud as the
// word right after it starts.
TEST_F(FrontEndSpanTest, ContextWithoutPaddingFitsTheHissAroundTheWord) {
  const std::string context =
      test::UniqueTempPath("feature-chain", "span-context.nnet");
  NnetGenerator(5, 13).Splice({-15, 0, 15}).Affine(13).Result().WriteFile(
      context, true);
  FeatureChain chain(Options(
      "span-context.res", example + " --detectp.apply-frontend=true"
                                    " --detectp.feat.model-filename=" +
                                    context +
                                    " --detectp.feat.pad-context=false"));
  for (const uint32_t seed : {30u, 31u, 32u}) {
    SCOPED_TRACE(seed);
    const SpokenPart part = chain.FindSpokenPart(Take(seed, 0.5, 0.5));
    EXPECT_NEAR(part.first * 0.01, 0.5, 0.05);
    EXPECT_NEAR(part.last * 0.01 + 0.025, 1.1, 0.05);
    EXPECT_EQ(part.features.NumRows(), part.last - part.first + 1);
  }
}

}  // namespace
}  // namespace korvale
