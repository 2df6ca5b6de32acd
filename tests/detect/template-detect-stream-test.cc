#include "detect/template-detect-stream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detect/template-test-util.h"
#include "stream/intercept-stream.h"
#include "utils/korvale-options.h"

namespace korvale {
namespace {

using test::ErrorLine;
using test::IsError;
using test::IsWarning;
using test::MakeMatrix;
using test::Printed;
using test::TempPath;

using Rows = std::vector<std::vector<float>>;

// Feature rows of two columns. Rows of one pattern lie 10 apart and the
// patterns 50 apart, so every window that is not a whole pattern is far
// (well above 1) from every template, while the pattern itself gives 0.
const Rows kP = {{0, 0}, {10, 0}, {20, 0}};
const Rows kQ = {{0, 50}, {10, 50}, {20, 50}};
const Rows kLong = {{0, -50}, {10, -50}, {20, -50}, {30, -50}, {40, -50}};
const std::vector<float> kX = {100, 100};
const std::vector<float> kY = {-100, 100};

Rows Concat(std::initializer_list<Rows> parts) {
  Rows all;
  for (const Rows& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Rows Shifted(const Rows& rows, float by) {
  Rows shifted = rows;
  for (std::vector<float>& row : shifted) row[1] += by;
  return shifted;
}

struct ReadResult {
  Matrix data;
  std::vector<FrameInfo> infos;
  int32_t signal = 0;
};

class TemplateDetectStreamTest : public ::testing::Test {
 protected:
  // One model file per entry, each holding its templates with `sensitivity`.
  std::string Models(const std::vector<std::vector<Rows>>& models,
                     float sensitivity = 0.4f, bool binary = true) {
    std::string model_str;
    for (const std::vector<Rows>& templates : models) {
      files.push_back(std::make_unique<TempPath>("model.pmdl"));
      std::vector<Matrix> matrices;
      for (const Rows& rows : templates) matrices.push_back(MakeMatrix(rows));
      test::WriteModel(files.back()->path, sensitivity, matrices, binary);
      model_str += (model_str.empty() ? "" : ",") + files.back()->path;
    }
    return model_str;
  }

  void Build(const std::vector<std::vector<Rows>>& models, int32_t slide_step = 1,
             float sensitivity = 0.4f) {
    options.model_str = Models(models, sensitivity);
    options.slide_step = slide_step;
    Connect();
  }

  void Connect() {
    stage = std::make_unique<TemplateDetectStream>(options);
    stage->Connect(&head);
  }

  // Pushes `rows` as frames first_id, first_id + 1, ... and reads the stage.
  ReadResult Push(const Rows& rows, int32_t signal = kSignalNormal) {
    std::vector<FrameInfo> infos;
    for (size_t i = 0; i < rows.size(); ++i) infos.push_back({next_id++, 0x1});
    head.SetData(MakeMatrix(rows), infos, signal);
    ReadResult r;
    r.signal = stage->Read(&r.data, &r.infos);
    return r;
  }

  // The model number and frame id of a detection, or nothing.
  static std::optional<std::pair<int, uint32_t>> Detection(const ReadResult& r) {
    if (r.data.NumRows() == 0) {
      EXPECT_TRUE(r.infos.empty());
      return std::nullopt;
    }
    EXPECT_EQ(r.data.NumRows(), 1);
    EXPECT_EQ(r.data.NumCols(), 1);
    EXPECT_EQ(r.infos.size(), 1u);
    return std::make_pair(static_cast<int>(r.data(0, 0)), r.infos[0].frame_id);
  }

  std::vector<std::unique_ptr<TempPath>> files;
  TemplateDetectStreamOptions options;
  InterceptStream head;
  std::unique_ptr<TemplateDetectStream> stage;
  uint32_t next_id = 101;
};

using Hit = std::optional<std::pair<int, uint32_t>>;
Hit HitOf(int model, uint32_t frame) { return std::make_pair(model, frame); }

// Records every registration as "prefix name (type default) doc".
class RecordingOptions : public OptionsItf {
 public:
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, bool*) override {
    Add(prefix, name, "bool", "", doc);
  }
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, int32_t* ptr) override {
    Add(prefix, name, "int", std::to_string(*ptr), doc);
  }
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, uint32_t*) override {
    Add(prefix, name, "uint", "", doc);
  }
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, float*) override {
    Add(prefix, name, "float", "", doc);
  }
  void Register(const std::string& prefix, const std::string& name,
                const std::string& doc, std::string* ptr) override {
    Add(prefix, name, "string", *ptr, doc);
  }
  void Remove(const std::string&, const std::string&) override {}

  std::vector<std::string> lines;

 private:
  void Add(const std::string& prefix, const std::string& name, const std::string& type,
           const std::string& value, const std::string& doc) {
    lines.push_back(prefix + " " + name + " (" + type + " " + value + ") " + doc);
  }
};

TEST(TemplateDetectStreamOptionsTest, RegistersDtwOptionsFirst) {
  TemplateDetectStreamOptions options;
  RecordingOptions recorder;
  options.Register("detectp.pdetect", &recorder);
  EXPECT_EQ(recorder.lines,
            (std::vector<std::string>{
                "detectp.pdetect band-width (int 20) Band width for segmental DTW.",
                "detectp.pdetect distance-metric (string euclidean) Distance metric for "
                "DTW, candidates are: cosine|euclidean.",
                "detectp.pdetect slide-step (int 1) Step size for sliding window in frames.",
                "detectp.pdetect sensitivity-str (string ) String that contains the "
                "sensitivity for each hotword, separated by comma.",
                "detectp.pdetect model-str (string ) String that contains hotword "
                "models, separated by comma."}));
}

struct VoteCase {
  const char* name;
  std::vector<Rows> templates;
  bool fires;
};

void PrintTo(const VoteCase& c, std::ostream* os) { *os << c.name; }

class VoteTest : public TemplateDetectStreamTest,
                 public ::testing::WithParamInterface<VoteCase> {};

// The live rows match the templates equal to P: a strict majority fires.
TEST_P(VoteTest, StrictMajorityFires) {
  Build({GetParam().templates});
  const ReadResult r = Push(Concat({{kX}, kP, {kY}}));
  EXPECT_EQ(Detection(r), GetParam().fires ? HitOf(1, 104) : Hit());
  EXPECT_EQ(stage->DetectedFrameId(), GetParam().fires ? 104 : -100);
}

INSTANTIATE_TEST_SUITE_P(
    Templates, VoteTest,
    ::testing::Values(VoteCase{"TwoOfThree", {kP, kQ, kP}, true},
                      VoteCase{"OneOfThree", {kQ, kP, kQ}, false},
                      VoteCase{"OneOfTwo", {kP, kQ}, false},
                      VoteCase{"TwoOfTwo", {kP, kP}, true},
                      VoteCase{"OneOfOne", {kP}, true},
                      VoteCase{"NoTemplates", {}, false}),
    [](const ::testing::TestParamInfo<VoteCase>& info) { return info.param.name; });

// Each window row is 0.5 from its template row, so the distance is 0.5
// exactly: it votes only below the sensitivity.
TEST_F(TemplateDetectStreamTest, DistanceEqualToSensitivityDoesNotVote) {
  Build({{kP}}, 1, 0.5f);
  EXPECT_EQ(Detection(Push(Shifted(kP, 0.5f))), Hit());
  stage->SetSensitivity("0.5001");
  EXPECT_EQ(Detection(Push(Shifted(kP, 0.5f))), HitOf(1, 106));
}

// The early-stop bound follows the sensitivity: with the file's tiny value
// the search would give up on the first row.
TEST_F(TemplateDetectStreamTest, SetSensitivityReachesTheMatchers) {
  Build({{kP, kP}}, 1, 0.01f);
  stage->SetSensitivity("0.6");
  EXPECT_EQ(Detection(Push(Shifted(kP, 0.5f))), HitOf(1, 103));
}

TEST_F(TemplateDetectStreamTest, FirstModelInListWins) {
  Build({{kQ}, {kP, kP}, {kP}});
  EXPECT_EQ(Detection(Push(kP)), HitOf(2, 103));
  EXPECT_EQ(Detection(Push(kQ)), HitOf(1, 106));
}

struct StepCase {
  const char* name;
  int32_t slide_step;
  Rows rows;
  Hit hit;  // frames are numbered from 101
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class StepTest : public TemplateDetectStreamTest,
                 public ::testing::WithParamInterface<StepCase> {};

// A detection reports the record of the first row of its step.
TEST_P(StepTest, ReportsFirstRowOfStep) {
  const StepCase& c = GetParam();
  Build({{kP}}, c.slide_step);
  const ReadResult r = Push(c.rows, kSignalChunkEnd);
  EXPECT_EQ(r.signal, kSignalChunkEnd);
  EXPECT_EQ(Detection(r), c.hit);
  if (c.hit) {
    EXPECT_EQ(r.infos[0].flags, 0x1u);
    EXPECT_EQ(stage->DetectedFrameId(), static_cast<int32_t>(c.hit->second));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepTest,
    ::testing::Values(
        StepCase{"ThirdOfFive", 1, Concat({kP, {kX, kY}}), HitOf(1, 103)},
        StepCase{"StepOne", 1, Concat({{kX}, kP, {kY}}), HitOf(1, 104)},
        StepCase{"StepTwo", 2, Concat({{kX}, kP, {kY}}), HitOf(1, 103)},
        StepCase{"StepFour", 4, Concat({{kX}, kP, {kY}}), HitOf(1, 101)},
        // The step ends on Y: its window is P1, P2, Y.
        StepCase{"StepFive", 5, Concat({{kX}, kP, {kY}}), Hit()},
        // Longer than the template: only the window's rows count as new.
        StepCase{"StepBeyondTemplate", 7, Concat({{kX, kY}, kP}), HitOf(1, 101)}),
    [](const ::testing::TestParamInfo<StepCase>& info) { return info.param.name; });

// After a read without detection the buffer keeps the longest template's
// rows, and the next read's windows reach back into them.
TEST_F(TemplateDetectStreamTest, WindowsReachBackAcrossReads) {
  for (const int32_t step : {1, 3, 6}) {
    SCOPED_TRACE("slide step " + std::to_string(step));
    Build({{kP}, {kLong}}, step);
    next_id = 101;
    const Rows first = {kX, kY, kLong[0], kLong[1], kLong[2], kLong[3]};
    EXPECT_EQ(Detection(Push(first)), Hit());
    EXPECT_EQ(Detection(Push({kLong[4], kX})), step == 1 ? HitOf(2, 107) : Hit());
  }
  Build({{kP}}, 4);
  next_id = 101;
  EXPECT_EQ(Detection(Push({kY, kX, kY, kP[0]})), Hit());
  EXPECT_EQ(Detection(Push({kP[1], kP[2]})), HitOf(1, 105));
}

// A detection, a flush and Reset all start the matching over; a read
// without rows leaves everything as it was.
TEST_F(TemplateDetectStreamTest, ResetsDropTheBuffer) {
  Build({{kP}});
  EXPECT_EQ(Detection(Push({kP[0], kP[1]})), Hit());
  EXPECT_TRUE(stage->Reset());
  EXPECT_EQ(Detection(Push({kP[2]})), Hit());

  EXPECT_EQ(Detection(Push({kP[0], kP[1]}, kSignalVoiceEnd)), Hit());
  EXPECT_EQ(Detection(Push({kP[2]})), Hit());

  EXPECT_EQ(Detection(Push({kP[0], kP[1]})), Hit());
  ReadResult empty = Push({}, kSignalStreamEnd | kSignalChunkEnd);
  EXPECT_EQ(empty.signal, kSignalStreamEnd | kSignalChunkEnd);
  EXPECT_EQ(Detection(empty), Hit());
  ReadResult no_data;
  EXPECT_EQ(stage->Read(&no_data.data, nullptr), kSignalNoData);
  EXPECT_EQ(Detection(Push({kP[2]})), HitOf(1, 109));

  // The detection reset the buffer: P1, P2 alone do not complete P.
  EXPECT_EQ(Detection(Push({kP[0], kP[1], kP[2], kP[1]})), HitOf(1, 112));
  EXPECT_EQ(Detection(Push({kP[2]})), Hit());

  // A detection is reported before the flush of the same read.
  const ReadResult flushed = Push(kP, kSignalVoiceEnd | kSignalStreamEnd);
  EXPECT_EQ(flushed.signal, kSignalVoiceEnd | kSignalStreamEnd);
  EXPECT_EQ(Detection(flushed), HitOf(1, 117));

  EXPECT_TRUE(stage->Reset());
  EXPECT_EQ(stage->DetectedFrameId(), 117);
}

TEST_F(TemplateDetectStreamTest, DetectionWithoutRecordVector) {
  Build({{kP}});
  head.SetData(MakeMatrix(kP), {{7, 0}, {8, 0}, {9, 0}}, kSignalNormal);
  Matrix data;
  stage->Read(&data, nullptr);
  ASSERT_EQ(data.NumRows(), 1);
  EXPECT_EQ(data(0, 0), 1.0f);
  EXPECT_EQ(stage->DetectedFrameId(), 9);
}

TEST_F(TemplateDetectStreamTest, Sensitivities) {
  for (const float sensitivity : {0.4f, 0.5f, 0.6f}) {
    options.model_str += (options.model_str.empty() ? "" : ",") + Models({{kP}}, sensitivity);
  }
  Connect();
  EXPECT_EQ(stage->Name(), "TemplateDetectStream");
  EXPECT_EQ(stage->NumModels(), 3);
  EXPECT_EQ(stage->GetSensitivity(), "0.4, 0.5, 0.6");
  stage->SetSensitivity("0.3");
  EXPECT_EQ(stage->GetSensitivity(), "0.3, 0.3, 0.3");
  stage->SetSensitivity("0.1,0.25,1e-07");
  EXPECT_EQ(stage->GetSensitivity(), "0.1, 0.25, 1e-07");
  EXPECT_TRUE(IsError(ErrorLine([&] { stage->SetSensitivity("0.1,0.2"); }), "SetSensitivity",
                      "template-detect-stream.cc",
                      "Number of sensitivities does not match number of models (2 v.s. 3)."));
  EXPECT_EQ(stage->GetSensitivity(), "0.1, 0.25, 1e-07");

  options.sensitivity_str = "0.75";
  Connect();
  EXPECT_EQ(stage->GetSensitivity(), "0.75, 0.75, 0.75");
}

TEST_F(TemplateDetectStreamTest, NumHotwords) {
  Build({{kP}, {kQ}});
  EXPECT_EQ(stage->NumHotwords(0), 1);
  EXPECT_EQ(stage->NumHotwords(1), 1);
  for (const int id : {2, -1}) {
    int32_t answer = -5;
    const std::string line = Printed([&] { answer = stage->NumHotwords(id); });
    EXPECT_EQ(answer, 0);
    ASSERT_FALSE(line.empty());
    EXPECT_TRUE(IsWarning(line.substr(0, line.size() - 1), "NumHotwords",
                          "template-detect-stream.cc",
                          "TemplateDetectStream: model id runs out of range, expecting a value "
                          "between [0, 2), got " + std::to_string(id) + " instead."));
  }
}

TEST_F(TemplateDetectStreamTest, ConstructionErrors) {
  const std::string model = Models({{kP}});
  // A template without rows is refused with its file, not matched at an
  // infinite distance.
  const std::string empty_template = Models({{kP, {}, kP}});
  // A metric or band that no search can use is refused here too, not at the
  // first read or never. The checks of the options alone (`options_only`)
  // are also made without reading a model.
  const struct {
    std::string model_str;
    int32_t slide_step;
    std::string metric;
    int32_t band_width;
    bool options_only;
    const char* func;
    const char* file;
    std::string text;
  } cases[] = {
      {"", 1, "euclidean", 20, false, "TemplateDetectStream",
       "template-detect-stream.cc",
       "TemplateDetectStream: please specify models through --model-str."},
      {model, 0, "euclidean", 20, true, "TemplateDetectStream",
       "template-detect-stream.cc",
       "TemplateDetectStream: slide step size should be positive."},
      {model, 1, "manhattan", 20, true, "Check", "dtw-lib.cc",
       "Unknown distance type: manhattan"},
      {model, 1, "", 20, true, "Check", "dtw-lib.cc", "Unknown distance type: "},
      {model, 1, "cosine", -3, true, "Check", "dtw-lib.cc",
       "Band width should not be negative, got -3."},
      {",,", 1, "euclidean", 20, false, "TemplateDetectStream",
       "template-detect-stream.cc",
       "TemplateDetectStream: no model can be extracted from --model-str: ,,"},
      {model + ",/nonexistent-korvale/p.pmdl", 1, "euclidean", 20, false, "Input",
       "korvale-io.cc", "Fail to open input file \"/nonexistent-korvale/p.pmdl\""},
      {empty_template, 1, "euclidean", 20, false, "ReadHotwordModel",
       "template-container.cc",
       "Fail to read personal model \"" + empty_template + "\": template 1 has no rows."},
  };
  for (const auto& c : cases) {
    options.model_str = c.model_str;
    options.slide_step = c.slide_step;
    options.dtw_options.distance_metric = c.metric;
    options.dtw_options.band_width = c.band_width;
    EXPECT_TRUE(IsError(ErrorLine([&] { Connect(); }), c.func, c.file, c.text));
    if (c.options_only) {
      options.model_str = "";
      EXPECT_TRUE(IsError(ErrorLine([&] { TemplateDetectStream::CheckOptions(options); }),
                          c.func, c.file, c.text));
    }
  }
  options.dtw_options = SlidingDtwOptions();
  options.model_str = model;
  options.slide_step = 1;
  options.sensitivity_str = "0.5,0.5";
  EXPECT_TRUE(IsError(ErrorLine([&] { Connect(); }), "SetSensitivity",
                      "template-detect-stream.cc",
                      "Number of sensitivities does not match number of models (2 v.s. 1)."));
}

// Rows that the templates cannot be compared with end the read.
TEST_F(TemplateDetectStreamTest, ReadErrors) {
  Build({{kP}, {}});
  head.SetData(MakeMatrix({{1, 2, 3}}), {{1, 0}}, kSignalNormal);
  Matrix data;
  std::vector<FrameInfo> infos;
  EXPECT_TRUE(IsError(ErrorLine([&] { stage->Read(&data, &infos); }), "CheckFeatures",
                      "template-detect-stream.cc",
                      "TemplateDetectStream: feature dimension 3 does not match the "
                      "dimension 2 of template 0 of model 0."));
  head.SetData(MakeMatrix(kP), {{1, 0}, {2, 0}}, kSignalNormal);
  EXPECT_TRUE(IsError(ErrorLine([&] { stage->Read(&data, &infos); }), "CheckFeatures",
                      "template-detect-stream.cc",
                      "TemplateDetectStream: expected one record per feature row, got 2 "
                      "records for 3 rows."));
}

TEST_F(TemplateDetectStreamTest, CosineMetricDetects) {
  options.dtw_options.distance_metric = "cosine";
  const Rows directions = {{1, 0}, {0, 1}, {-1, 0}};
  Build({{directions}}, 1, 0.1f);
  EXPECT_EQ(Detection(Push(Concat({{{0, -1}}, directions}))), HitOf(1, 104));
}

// A window equal to its template is a perfect match, yet nothing is closer
// than 0: at sensitivity 0 rounding in the cosine distance must not let it
// vote, while any positive sensitivity does.
TEST_F(TemplateDetectStreamTest, CosinePerfectMatchDoesNotBeatSensitivityZero) {
  options.dtw_options.distance_metric = "cosine";
  for (uint32_t seed = 0; seed < 10; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Matrix feature(30, 13);
    test::FillPseudoRandom(&feature, 500 + seed);
    const Rows rows = test::Rows(feature);
    Build({{rows, rows, rows}}, 1, 0.0f);
    EXPECT_EQ(Detection(Push(rows)), Hit());
    stage->SetSensitivity("0.001");
    const ReadResult r = Push(rows);
    EXPECT_EQ(Detection(r), HitOf(1, next_id - 1));
  }
}

// The update rewrites every model in binary form with its sensitivity.
TEST_F(TemplateDetectStreamTest, UpdateModelRewritesFiles) {
  const std::string text_model = Models({{kP, kQ}}, 0.4f, false);
  options.model_str = text_model + "," + Models({{kLong}}, 0.5f, true);
  Connect();
  stage->SetSensitivity("0.25,0.75");
  stage->UpdateModel();
  const std::vector<std::vector<Rows>> expected = {{kP, kQ}, {kLong}};
  const float sensitivities[] = {0.25f, 0.75f};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(files[i]->Read().substr(0, 2), std::string("\0B", 2));
    TemplateContainer read;
    read.ReadHotwordModel(files[i]->path);
    EXPECT_EQ(read.sensitivity, sensitivities[i]);
    ASSERT_EQ(read.NumTemplates(), static_cast<int>(expected[i].size()));
    for (int j = 0; j < read.NumTemplates(); ++j) {
      EXPECT_EQ(test::Rows(*read.GetTemplate(j)), expected[i][j]);
    }
  }
}

}  // namespace
}  // namespace korvale
