// Universal model files: reading with the defaults of omitted fields, writing
// in both forms, the piece tables and every reader error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "detect/universal-detect-stream.h"
#include "detect/universal-test-util.h"

namespace korvale {
namespace {

using test::FirstErrorLine;
using test::IsDetectorError;
using test::KeywordDesc;
using test::ModelDesc;
using test::SearchKeyword;
using test::TempFiles;
using test::Words;
using PieceInfo = UniversalDetectStream::PieceInfo;

// Builds a detector from `model_str`, which replaces any model list the given options carry; the
// options are taken by value, so the caller's copy keeps its own `model_str`.
std::unique_ptr<UniversalDetectStream> Detector(
    const std::string& model_str,
    UniversalDetectStreamOptions options = UniversalDetectStreamOptions()) {
  options.model_str = model_str;
  return std::make_unique<UniversalDetectStream>(options);
}

// A model with every optional field in its first keyword and none in its
// second.
ModelDesc FullModel() {
  ModelDesc desc;
  desc.smooth_window = 3;
  desc.slide_window = 100;
  // Two labels but three floors: the written form keeps only the first two floors ("[ 0.1 0.2 ]"
  // in FullModelWords), so the reader cuts the floor vector to the label count.
  KeywordDesc first =
      SearchKeyword({1, 3}, 3, {0, 20, 50}, {0.1f, 0.2f, 0.3f}, 0.45f);
  first.neighbour = 2;
  first.has_search_max = true;
  first.search_max = true;
  first.has_num_pieces = true;
  first.num_pieces = 2;
  first.has_passes = true;
  first.duration_pass = 1;
  first.floor_pass = 2;
  // Only labels and sensitivity are set, so every search field of this keyword must come back from
  // the reader's defaults, as listed in the second half of FullModelWords.
  KeywordDesc second;
  second.labels = {0, 2, 1};
  second.sensitivity = 0.6f;
  desc.keywords = {first, second};
  return desc;
}

// The words of FullModel() as written back, up to "</KwInfo>": the floor
// vector cut to the labels, the second keyword with every default.
std::vector<std::string> FullModelWords(const std::string& smooth,
                                        const std::string& slide,
                                        const std::string& s0,
                                        const std::string& s1) {
  // The window sizes and both sensitivities are parameters so that WritesTheSettingsInForce can
  // check option overrides against the same word list. The second keyword's default mask 0 33 66
  // 100 equals k*100/3 truncated, for the file's slide window 100 and three labels.
  return Words(
      "<UniversalModel> <KwInfo> <SmoothWindow> " + smooth +
      " <SlideWindow> " + slide +
      " <NumKws> 2 "
      "<Kw> [ 1 3 ] <Sensitivity> " + s0 +
      " <SearchMethod> 3 <SearchNeighbour> 2 <SearchMask> [ 0 20 50 ] "
      "<SearchFloor> [ 0.1 0.2 ] <SearchMax> T <NumPieces> 2 "
      "<DurationPass> 1 <FloorPass> 2 "
      "<Kw> [ 0 2 1 ] <Sensitivity> " + s1 +
      " <SearchMethod> 1 <SearchNeighbour> 0 <SearchMask> [ 0 33 66 100 ] "
      "<SearchFloor> [ 0.05 0.05 0.05 ] <SearchMax> F <NumPieces> 1 "
      "<DurationPass> 0 <FloorPass> 0 </KwInfo>");
}

// The words of a text model file, split at "</KwInfo>" (kept in the head).
void SplitWords(const std::string& text, std::vector<std::string>* head,
                std::vector<std::string>* network) {
  // Comparing words rather than raw text makes the check independent of spacing and line breaks.
  const std::vector<std::string> words = Words(text);
  head->clear();
  network->clear();
  bool in_head = true;
  for (const std::string& w : words) {
    (in_head ? head : network)->push_back(w);
    // The flag flips only after the push, so "</KwInfo>" itself ends up as the last word of the
    // head.
    if (w == "</KwInfo>") in_head = false;
  }
}

// The parameter selects the file form: true writes and reads binary, false text.
class UniversalModelFormTest : public ::testing::TestWithParam<bool> {};

TEST_P(UniversalModelFormTest, RoundTripKeepsEveryFieldAndFillsDefaults) {
  const bool binary = GetParam();
  TempFiles files;
  const ModelDesc desc = FullModel();
  const std::string path = files.Model(desc, binary);
  auto detector = Detector(path);
  EXPECT_EQ(detector->NumHotwords(0), 2);
  // Sensitivities of all keywords are joined with ", ", first model first.
  EXPECT_EQ(detector->GetSensitivity(), "0.45, 0.6");

  // Written in text form: every field, in order.
  const std::string text_path = files.Name();
  detector->WriteHotwordModel(false, text_path);
  const std::string text = test::ReadFile(text_path);
  // A binary file starts with the two bytes NUL and 'B' (checked below); the text form must not.
  EXPECT_NE(text.compare(0, 2, std::string("\0B", 2)), 0);
  std::vector<std::string> head;
  std::vector<std::string> network;
  SplitWords(text, &head, &network);
  EXPECT_EQ(head, FullModelWords("3", "100", "0.45", "0.6"));
  std::ostringstream expected_network;
  // The network section is compared with the network's own text serialization, so the detector
  // must write it unchanged after the keyword head.
  desc.nnet.Write(false, &expected_network);
  EXPECT_EQ(network, Words(expected_network.str()));

  // Written in binary form and read again: the same model.
  const std::string binary_path = files.Name();
  detector->WriteHotwordModel(true, binary_path);
  EXPECT_EQ(test::ReadFile(binary_path).compare(0, 2, std::string("\0B", 2)),
            0);
  // Reading the binary file and writing it again as text must reproduce the first text byte for
  // byte, so no field is lost or altered by the binary form.
  auto again = Detector(binary_path);
  const std::string text_again = files.Name();
  again->WriteHotwordModel(false, text_again);
  EXPECT_EQ(test::ReadFile(text_again), text);
}

// Gives the two instances readable names, "Text" and "Binary", instead of numeric indices.
INSTANTIATE_TEST_SUITE_P(Forms, UniversalModelFormTest,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Binary" : "Text";
                         });

TEST(UniversalModelTest, WritesTheSettingsInForce) {
  TempFiles files;
  const std::string path = files.Model(FullModel());
  UniversalDetectStreamOptions options;
  options.smooth_window_str = "7";
  options.slide_window_str = "40";
  // The high sensitivity of 0.9 does not show in the written head: both keywords are written with
  // the plain sensitivity 0.3.
  options.sensitivity_str = "0.3";
  options.high_sensitivity_str = "0.9";
  auto detector = Detector(path, options);
  const std::string out = files.Name();
  detector->WriteHotwordModel(false, out);
  std::vector<std::string> head;
  std::vector<std::string> network;
  SplitWords(test::ReadFile(out), &head, &network);
  // The default mask stays the one computed from the file's window.
  EXPECT_EQ(head, FullModelWords("7", "40", "0.3", "0.3"));
}

TEST(UniversalModelTest, UpdateModelRewritesEveryFileInBinaryForm) {
  TempFiles files;
  ModelDesc second;
  second.keywords = {SearchKeyword({0}, 1, {0, 10}, {0.05f}, 0.25f)};
  const std::string path0 = files.Model(FullModel());
  const std::string path1 = files.Model(second);
  UniversalDetectStreamOptions options;
  // Empty list fields are dropped.
  auto detector = Detector("," + path0 + ",," + path1 + ",", options);
  EXPECT_EQ(detector->NumHotwords(1), 1);
  // One value per model: rereading shows 0.2 on both keywords of the first model and 0.7 on the
  // single keyword of the second.
  detector->SetSensitivity("0.2, 0.7");
  detector->UpdateModel();
  for (const std::string& path : {path0, path1}) {
    // UpdateModel rewrote each file in place, and each now starts with the binary marker even
    // though it was first written as text.
    EXPECT_EQ(test::ReadFile(path).compare(0, 2, std::string("\0B", 2)), 0);
  }
  EXPECT_EQ(Detector(path0 + "," + path1)->GetSensitivity(), "0.2, 0.2, 0.7");
}

TEST(UniversalModelTest, ReadsAModelEmbeddedAtAnOffset) {
  TempFiles files;
  const std::string model = test::BinaryModel(FullModel());
  const std::string path = files.Write("leading bytes" + model);
  // The offset 13 is the length of "leading bytes", so reading starts exactly where the binary
  // model begins.
  const std::string name =
      path + global_korvale_offset_delimiter + std::to_string(13);
  EXPECT_EQ(Detector(name)->NumHotwords(0), 2);
}

// With one model loaded, valid ids are [0, 1); ids outside that range only log a warning, so no
// error line is produced and the answer is 0.
TEST(UniversalModelTest, NumHotwordsWarnsOutsideTheModels) {
  TempFiles files;
  auto detector = Detector(files.Model(FullModel()));
  std::string log;
  int32_t answer = -1;
  EXPECT_EQ(
      FirstErrorLine([&] { answer = detector->NumHotwords(1); }, &log), "");
  EXPECT_EQ(answer, 0);
  EXPECT_THAT(log, ::testing::MatchesRegex(
                       "WARNING \\(NumHotwords\\(\\):/universal-detect-stream"
                       "\\.cc:[0-9]+\\) UniversalDetectStream: model id runs "
                       "out of range, expecting a value between \\[0, 1\\), "
                       "got 1 instead\\.\n"));
  EXPECT_EQ(
      FirstErrorLine([&] { answer = detector->NumHotwords(-1); }, &log), "");
  EXPECT_EQ(answer, 0);
  EXPECT_THAT(log, ::testing::HasSubstr("got -1 instead."));
}

// One model needs exactly one name; with two names the call fails and the first file stays empty,
// so the count is checked before anything is written.
TEST(UniversalModelTest, WriteNeedsOneFileNamePerModel) {
  TempFiles files;
  auto detector = Detector(files.Model(FullModel()));
  const std::string a = files.Name();
  const std::string b = files.Name();
  EXPECT_TRUE(IsDetectorError(
      FirstErrorLine([&] { detector->WriteHotwordModel(true, a + "," + b); }),
      "WriteHotwordModel",
      "UniversalDetectStream: expecting 1 model file names, one per model, "
      "got 2 in: " + a + "," + b));
  EXPECT_EQ(test::ReadFile(a), "");
}

// ---------------------------------------------------------------------------
// Piece tables

std::vector<std::vector<PieceInfo>> PiecesOf(int32_t num_labels,
                                             int32_t num_pieces) {
  // Each label gets a 10-frame share of the mask (entries 0, 10, 20, ...), so the span is ten
  // frames per label; the returned tables are those of model 0, keyword 0.
  TempFiles files;
  ModelDesc desc;
  desc.nnet = test::IdentityNnet(num_labels);
  std::vector<int32_t> labels;
  for (int32_t i = 0; i < num_labels; ++i) labels.push_back(i);
  std::vector<int32_t> mask;
  for (int32_t i = 0; i <= num_labels; ++i) mask.push_back(i * 10);
  KeywordDesc k =
      SearchKeyword(labels, 4, mask, std::vector<float>(num_labels, 0.05f));
  k.has_num_pieces = true;
  k.num_pieces = num_pieces;
  desc.keywords = {k};
  return Detector(files.Model(desc))->KeywordPieces(0, 0);
}

// Renders each piece as (num_frames,start_phone,end_phone) and ends each list with ";", so whole
// tables compare as one string.
std::string Text(const std::vector<std::vector<PieceInfo>>& lists) {
  std::ostringstream os;
  for (const std::vector<PieceInfo>& list : lists) {
    for (const PieceInfo& p : list) {
      os << "(" << p.num_frames << "," << p.start_phone << "," << p.end_phone
         << ")";
    }
    os << ";";
  }
  return os.str();
}

TEST(UniversalModelPiecesTest, ListsGrowStayEqualAndShrink) {
  struct Case {
    int32_t labels;
    int32_t pieces;
    std::string lists;
  } cases[] = {
      {10, 3,
       "(10,0,1)(20,1,3)(70,3,10);(40,0,4)(40,4,8)(40,8,10);"
       "(30,0,3)(20,3,5)(50,5,10);"},
      {4, 1, "(40,0,4);(40,0,4);(40,0,4);"},
      // Pieces that would pass the last label end at it; one that would
      // start there takes the last label alone.
      {5, 4,
       "(10,0,1)(20,1,3)(20,3,5)(10,4,5);(20,0,2)(20,2,4)(20,4,5)(20,4,5);"
       "(40,0,4)(10,4,5)(10,4,5)(10,4,5);"},
  };
  // The expected string names the failing case in the trace.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lists);
    EXPECT_EQ(Text(PiecesOf(c.labels, c.pieces)), c.lists);
  }
}

// With two labels and mask shares of 5 frames, each of the three lists still gives one
// single-label piece of 1 frame per label, and the repeat count is 1.
TEST(UniversalModelPiecesTest, FewLabelsGiveOnePiecePerLabelAndOneRepeat) {
  TempFiles files;
  ModelDesc desc;
  KeywordDesc k = SearchKeyword({2, 0}, 4, {0, 5, 10}, {0.05f, 0.05f});
  k.has_num_pieces = true;
  k.num_pieces = 2;
  desc.keywords = {k};
  auto detector = Detector(files.Model(desc));
  EXPECT_EQ(Text(detector->KeywordPieces(0, 0)),
            "(1,0,1)(1,1,2);(1,0,1)(1,1,2);(1,0,1)(1,1,2);");
  EXPECT_EQ(detector->KeywordNumRepeats(0, 0), 1);
}

// Piece tables are built only when keyword 0 uses method 4. Otherwise a method-4 keyword gets no
// tables and a repeat count of 3, while with method 4 first even a method-1 keyword gets tables
// and 1 repeat.
TEST(UniversalModelPiecesTest, OnlyTheFirstKeywordsMethodDecides) {
  TempFiles files;
  ModelDesc first_naive;
  first_naive.keywords = {SearchKeyword({0}, 1, {0, 10}, {0.05f}),
                          SearchKeyword({1, 2}, 4, {0, 5, 10}, {0.05f, 0.05f})};
  auto detector = Detector(files.Model(first_naive));
  EXPECT_TRUE(detector->KeywordPieces(0, 1).empty());
  EXPECT_EQ(detector->KeywordNumRepeats(0, 1), 3);

  ModelDesc first_piecewise;
  first_piecewise.keywords = {
      SearchKeyword({1, 2}, 4, {0, 5, 10}, {0.05f, 0.05f}),
      SearchKeyword({0}, 1, {0, 10}, {0.05f})};
  detector = Detector(files.Model(first_piecewise));
  EXPECT_EQ(Text(detector->KeywordPieces(0, 1)), "(1,0,1);(1,0,1);(1,0,1);");
  EXPECT_EQ(detector->KeywordNumRepeats(0, 1), 1);
}

// ---------------------------------------------------------------------------
// Reader errors

struct ReaderErrorCase {
  // Used both as the test-name stem and as the printed form of the case.
  const char* name;
  // Alters the model description and the options before the model file is written and the detector
  // is built.
  std::function<void(ModelDesc*, UniversalDetectStreamOptions*)> change;
  // The function name expected in the error line.
  std::string function;
  // The message text, given the model file's name.
  std::function<std::string(const std::string&)> text;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const ReaderErrorCase& c, std::ostream* os) { *os << c.name; }

// Error messages show model paths inside double quotes.
std::string Quoted(const std::string& path) { return "\"" + path + "\""; }

const std::string kPrefix = "UniversalDetectStream: ";

// Every change is applied to FullModel with a four-output identity network, so label values 0 to 3
// are valid and the ceilings tested are 1000 for both windows.
std::vector<ReaderErrorCase> ReaderErrorCases() {
  return {
      {"SmoothWindowZero",
       [](ModelDesc* s, UniversalDetectStreamOptions*) { s->smooth_window = 0; },
       "ReadHotwordModel",
       [](const std::string& p) {
         return kPrefix + "the smoothing window of model file " + Quoted(p) +
                " is 0, it must be at least 1.";
       }},
      {"SlideWindowNegative",
       [](ModelDesc* s, UniversalDetectStreamOptions*) { s->slide_window = -5; },
       "ReadHotwordModel",
       [](const std::string& p) {
         return kPrefix + "the sliding window of model file " + Quoted(p) +
                " is -5, it must be at least 1.";
       }},
      {"SmoothWindowAboveTheCeiling",
       [](ModelDesc* s, UniversalDetectStreamOptions*) {
         s->smooth_window = 1001;
       },
       "ReadHotwordModel",
       [](const std::string& p) {
         return kPrefix + "the smoothing window of model file " + Quoted(p) +
                " is 1001, it must be at most 1000.";
       }},
      {"SlideWindowAboveTheCeiling",
       [](ModelDesc* s, UniversalDetectStreamOptions*) {
         s->slide_window = 1001;
       },
       "ReadHotwordModel",
       [](const std::string& p) {
         return kPrefix + "the sliding window of model file " + Quoted(p) +
                " is 1001, it must be at most 1000.";
       }},
      {"NegativeKeywordCount",
       [](ModelDesc* s, UniversalDetectStreamOptions*) { s->num_keywords = -2; },
       "ReadHotwordModel",
       [](const std::string& p) {
         // The count -2 is written to the file on its own, independently of how many keyword
         // entries follow.
         return kPrefix + "the number of keywords of model file " + Quoted(p) +
                " is -2, it must not be negative.";
       }},
      {"KeywordWithoutLabels",
       [](ModelDesc* s, UniversalDetectStreamOptions*) {
         s->keywords[1].labels.clear();
       },
       "ReadHotwordModel",
       [](const std::string& p) {
         return kPrefix + "keyword 1 of model file " + Quoted(p) +
                " has no labels.";
       }},
      {"MaskShorterThanLabels",
       [](ModelDesc* s, UniversalDetectStreamOptions*) {
         // Keyword 0 has two labels, so its mask needs at least three entries.
         s->keywords[0].mask = {0, 50};
       },
       "ReadHotwordModel",
       [](const std::string& p) {
         return kPrefix + "the search mask of keyword 0 of model file " +
                Quoted(p) +
                " has 2 entries, expecting at least 3 (one more than its "
                "labels).";
       }},
      {"ZeroSpan",
       [](ModelDesc* s, UniversalDetectStreamOptions*) {
         // Three entries satisfy the length rule; the span, the last entry, is 0 and is refused
         // separately.
         s->keywords[0].mask = {0, 0, 0};
       },
       "ReadHotwordModel",
       [](const std::string& p) {
         return kPrefix + "the search span of keyword 0 of model file " +
                Quoted(p) + " is 0, it must be at least 1.";
       }},
      {"FloorsShorterThanLabels",
       [](ModelDesc* s, UniversalDetectStreamOptions*) {
         s->keywords[0].floors = {0.1f};
       },
       "ReadHotwordModel",
       [](const std::string& p) {
         return kPrefix + "the search floor of keyword 0 of model file " +
                Quoted(p) +
                " has 1 values, expecting at least 2 (one per label).";
       }},
      {"LabelPastTheOutputs",
       [](ModelDesc* s, UniversalDetectStreamOptions*) {
         // The network has four outputs (set in DamagedFileIsRefused), so label 4 is one past the
         // last valid output.
         s->keywords[1].labels = {0, 4};
       },
       "ReadHotwordModel",
       [](const std::string& p) {
         return kPrefix + "label 4 of keyword 1 of model file " + Quoted(p) +
                " is outside the network's output dimension 4.";
       }},
      {"NegativeLabel",
       [](ModelDesc* s, UniversalDetectStreamOptions*) {
         s->keywords[0].labels = {-1, 2};
       },
       "ReadHotwordModel",
       [](const std::string& p) {
         return kPrefix + "label -1 of keyword 0 of model file " + Quoted(p) +
                " is outside the network's output dimension 4.";
       }},
      {"NoPieces",
       [](ModelDesc* s, UniversalDetectStreamOptions*) {
         // Keyword 0 must use method 4 for the piece count to be checked; FullModel already writes
         // `<NumPieces>`.
         s->keywords[0].method = 4;
         s->keywords[0].num_pieces = 0;
       },
       "ReadHotwordModel",
       [](const std::string& p) {
         return kPrefix + "the number of pieces of keyword 0 of model file " +
                Quoted(p) + " is 0, it must be at least 1.";
       }},
      {"NegativeRepeats",
       [](ModelDesc* s, UniversalDetectStreamOptions* o) {
         // The negative repeat count is refused only because the first keyword uses the piecewise
         // method; the error blames the option, not the file.
         s->keywords[0].method = 4;
         o->num_repeats = -1;
       },
       "ReadHotwordModel",
       [](const std::string& p) {
         return kPrefix +
                "num-repeats is -1, it must not be negative for the piecewise "
                "search of model file " + Quoted(p) + ".";
       }},
      {"Method8WithoutFrames",
       [](ModelDesc* s, UniversalDetectStreamOptions* o) {
         // Method 8 expands each label into min-num-frames-per-phone states, so a value of 0 is
         // refused while the model is read.
         s->keywords[0].method = 8;
         o->min_num_frames_per_phone = 0;
       },
       "ReadHotwordModel",
       [](const std::string& p) {
         return kPrefix + "keyword 0 of model file " + Quoted(p) +
                " uses search method 8, which needs min-num-frames-per-phone "
                "to be at least 1, got 0.";
       }},
  };
}

class UniversalModelReaderErrorTest
    : public ::testing::TestWithParam<std::tuple<ReaderErrorCase, bool>> {};

TEST_P(UniversalModelReaderErrorTest, DamagedFileIsRefused) {
  const ReaderErrorCase& c = std::get<0>(GetParam());
  const bool binary = std::get<1>(GetParam());
  ModelDesc desc = FullModel();
  desc.nnet = test::IdentityNnet(4);
  UniversalDetectStreamOptions options;
  // The change is applied before the file is written, so each damaged field is really present in
  // the file of the chosen form.
  c.change(&desc, &options);
  TempFiles files;
  const std::string path = files.Model(desc, binary);
  options.model_str = path;
  EXPECT_TRUE(IsDetectorError(
      FirstErrorLine([&] { UniversalDetectStream detector(options); }),
      c.function, c.text(path)));
}

// Every case runs in both forms: 14 cases make 28 tests, named for example "SmoothWindowZeroText".
INSTANTIATE_TEST_SUITE_P(
    Cases, UniversalModelReaderErrorTest,
    ::testing::Combine(::testing::ValuesIn(ReaderErrorCases()),
                       ::testing::Values(false, true)),
    [](const ::testing::TestParamInfo<std::tuple<ReaderErrorCase, bool>>& i) {
      return std::string(std::get<0>(i.param).name) +
             (std::get<1>(i.param) ? "Binary" : "Text");
    });

TEST(UniversalModelReaderTest, ModelListWithoutNamesIsRefused) {
  UniversalDetectStreamOptions options;
  // The string holds only empty fields, so no model name is left after splitting.
  options.model_str = ",,";
  EXPECT_TRUE(IsDetectorError(
      FirstErrorLine([&] { UniversalDetectStream detector(options); }),
      "ReadHotwordModel",
      "UniversalDetectStream: no model can be extracted from --model-str: ,,"));
}

TEST(UniversalModelReaderTest, ConstructorNeedsModelsAndAPositiveStep) {
  UniversalDetectStreamOptions options;
  EXPECT_TRUE(IsDetectorError(
      FirstErrorLine([&] { UniversalDetectStream detector(options); }),
      "UniversalDetectStream",
      "UniversalDetectStream: please specify models through --model-str."));
  // "unused" names no file, yet the reported error is the step, so the step is checked before any
  // model is read.
  options.model_str = "unused";
  options.slide_step = 0;
  EXPECT_TRUE(IsDetectorError(
      FirstErrorLine([&] { UniversalDetectStream detector(options); }),
      "UniversalDetectStream",
      "UniversalDetectStream: slide step size should be positive."));
  // The step alone, as a set-up check without a model.
  options.model_str = "";
  // CheckOptions with an empty model list reports only the step, so it can check options before
  // any model exists.
  EXPECT_TRUE(IsDetectorError(
      FirstErrorLine([&] { UniversalDetectStream::CheckOptions(options); }),
      "UniversalDetectStream",
      "UniversalDetectStream: slide step size should be positive."));
  options.slide_step = 1;
  EXPECT_EQ(FirstErrorLine([&] { UniversalDetectStream::CheckOptions(options); }),
            "");
}

TEST(UniversalModelReaderTest, SearchMaxCannotOpenTheOptionalFields) {
  TempFiles files;
  ModelDesc desc;
  KeywordDesc k;
  k.labels = {0};
  // `<SearchMax>` alone cannot start the optional fields: the reader expects `<SearchMethod>`
  // first and fails on the token.
  k.has_search_max = true;
  desc.keywords = {k};
  const std::string path = files.Model(desc);
  EXPECT_THAT(FirstErrorLine([&] { Detector(path); }),
              ::testing::EndsWith(
                  "Expected token \"<SearchMethod>\", got instead "
                  "\"<SearchMax>\"."));
}

TEST(UniversalModelReaderTest, KeywordCountTheFileCannotBackFailsInTheReader) {
  TempFiles files;
  ModelDesc desc = FullModel();
  // The file declares far more keywords than the two it contains; the reader fails where a third
  // "<Kw>" is expected, in both forms.
  desc.num_keywords = 2000000000;
  for (bool binary : {false, true}) {
    const std::string path = files.Model(desc, binary);
    EXPECT_THAT(FirstErrorLine([&] { Detector(path); }),
                ::testing::EndsWith(
                    "Expected token \"<Kw>\", got instead \"</KwInfo>\"."));
  }
}

TEST(UniversalModelReaderTest, HugeOutputWidthIsRefusedBeforeAnyQueue) {
  // A single softmax layer that declares a width no parameters back would
  // ask for one smoothing and one sliding queue per output.
  TempFiles files;
  // The int32 maximum and 2^27 are both far above the 65536 limit; each must be refused while the
  // softmax layer is read, for both file forms.
  for (const int32_t width : {2147483647, 134217728}) {
    ModelDesc desc;
    KeywordDesc k;
    k.labels = {0};
    desc.keywords = {k};
    desc.nnet = NnetGenerator(1, width).Softmax().Result();
    for (const bool binary : {false, true}) {
      const std::string path = files.Model(desc, binary);
      EXPECT_TRUE(test::IsErrorLine(
          FirstErrorLine([&] { Detector(path); }), "Read", "nnet-component.cc",
          "SoftmaxComponent: the dimension is " + std::to_string(width) +
              ", more than the limit of 65536."))
          << width << (binary ? " binary" : " text");
    }
  }
}

}  // namespace
}  // namespace korvale
