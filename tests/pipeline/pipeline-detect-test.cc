/*
 * Tests PipelineDetect across its two phases: configuration (SetResource, SetModel,
 * RegisterOptions, CheckSetUp) before Init, and running (RunDetection, sensitivities, frame ids,
 * UpdateModel) after it. Each phase's calls are expected to warn and do nothing when made in the
 * other phase. Model lists are split into personal and universal branches, and hotwords are
 * numbered globally in list order. Set-up errors are checked by exact message, function and source
 * file, both from Init and from CheckSetUp without a model. UpdateModel is checked to write back
 * to the files that were read, and to leave every file unchanged when a write fails.
 */
#include "pipeline/pipeline-detect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "pipeline-test-util.h"
#include "utils/korvale-io.h"

namespace korvale {
namespace test {
namespace {

// Source file that most PipelineDetect warnings and errors are expected to name; calls handled
// elsewhere pass their own file instead.
const char kFile[] = "pipeline-detect.cc";
// Warning text every running-phase call is expected to print when Init has not succeeded.
const char kNotInitialized[] = "PipelineDetect: pipeline has not been "
                               "initialized yet.";

// Gives each test its own PipelineFiles, so the model and resource files written by one test are
// not shared with another.
class PipelineDetectTest : public ::testing::Test {
 protected:
  // A pipeline configured from `resource` and `models`, initialised.
  std::unique_ptr<PipelineDetect> Build(const std::string& models,
                                        const std::string& extra = "") {
    // The order resource, then models, then Init follows the phase rule that configuration calls
    // are refused after Init. Init's result is ignored here, so tests that expect Init to fail
    // build their pipelines by hand.
    auto pipeline = std::make_unique<PipelineDetect>(PipelineDetectOptions());
    pipeline->SetResource(files.Resource("detectp", extra));
    pipeline->SetModel(models);
    pipeline->Init();
    return pipeline;
  }

  // Writes and names the resource and model files the tests load.
  PipelineFiles files;
};

// Noise of `seconds`, pushed as one chunk.
int32_t RunNoise(PipelineDetect* pipeline, double seconds) {
  // The whole clip goes in as one chunk with end-of-input false, so framer state and frame
  // numbering carry over to the next call. The return value, as the tests use it, is -1 before
  // Init, -2 for no detection, and otherwise the global hotword number counted from 1.
  Audio audio;
  audio.Noise(seconds);
  return pipeline->RunDetection(audio.Chunk(0, audio.Size()), false);
}

// Before Init, each running call prints exactly one warning and returns a neutral value: -1, an
// empty string or 0.
TEST_F(PipelineDetectTest, RunningCallsBeforeInitWarnAndAnswerNeutrally) {
  PipelineDetect pipeline{PipelineDetectOptions()};
  const Matrix chunk(1, 160);
  struct Case {
    const char* func;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"RunDetection",
       [&] { EXPECT_EQ(pipeline.RunDetection(chunk, false), -1); }},
      {"SetSensitivity", [&] { pipeline.SetSensitivity("0.5"); }},
      {"SetHighSensitivity", [&] { pipeline.SetHighSensitivity("0.5"); }},
      {"GetSensitivity", [&] { EXPECT_EQ(pipeline.GetSensitivity(), ""); }},
      {"SetAudioGain", [&] { pipeline.SetAudioGain(2.0f); }},
      {"SetMaxAudioAmplitude", [&] { pipeline.SetMaxAudioAmplitude(1.0f); }},
      {"UpdateModel", [&] { pipeline.UpdateModel(); }},
      {"NumHotwords", [&] { EXPECT_EQ(pipeline.NumHotwords(), 0); }},
      {"GetDetectedFrameId",
       [&] { EXPECT_EQ(pipeline.GetDetectedFrameId(), 0); }},
  };
  // Each call is checked on its own, so a missing or doubled warning is attributed to the function
  // named in its case.
  for (const Case& c : cases) {
    EXPECT_TRUE(PrintsOneWarning(c.call, c.func, kFile, kNotInitialized));
  }
  // Both phases, no message.
  EXPECT_TRUE(PrintedLines([&] {
                // These three calls belong to neither phase: Reset succeeds, the frontend switch
                // is accepted and the sample rate of 16000 is answered, all without printing.
                EXPECT_TRUE(pipeline.Reset());
                pipeline.ApplyFrontend(true);
                EXPECT_EQ(pipeline.GetPipelineSampleRate(), 16000);
              }).empty());
}

// After Init, the configuration calls warn and change nothing; the checks after the loop prove
// that no model and no option got through.
TEST_F(PipelineDetectTest, ConfigurationCallsAfterInitWarnAndChangeNothing) {
  const std::string personal = files.Personal();
  auto pipeline = Build(personal);
  const std::string configured =
      "PipelineDetect: class has already been initialized, you have to call ";
  struct Case {
    const char* func;
    const char* file;
    std::string text;
    std::function<void()> call;
  };
  // Empty prefix parser; it later shows that RegisterOptions registered no options after Init.
  ParseOptions parser("");
  // SetResource's warning is expected from pipeline-itf.h, the others from kFile. A second Init
  // still returns true even though it warns.
  const Case cases[] = {
      {"RegisterOptions", kFile,
       configured + "RegisterOptions() before calling Init().",
       [&] { pipeline->RegisterOptions("detectp", &parser); }},
      // The file is not even opened.
      {"SetResource", "pipeline-itf.h",
       configured + "SetResource() before calling Init().",
       [&] { pipeline->SetResource(files.Name("missing")); }},
      {"SetModel", kFile, configured + "SetModel() before calling Init().",
       [&] { pipeline->SetModel(files.Universal(1)); }},
      {"Init", kFile, "PipelineDetect: class has already been initialized.",
       [&] { EXPECT_TRUE(pipeline->Init()); }},
      {"CheckSetUp", kFile, configured + "CheckSetUp() before calling Init().",
       [&] { pipeline->CheckSetUp(); }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(PrintsOneWarning(c.call, c.func, c.file, c.text));
  }
  // Still the one personal hotword, so the universal model passed to SetModel after Init was
  // ignored.
  EXPECT_EQ(pipeline->NumHotwords(), 1);
  // The option is unknown to the parser because RegisterOptions was refused.
  EXPECT_THROW(parser.ReadConfigString("--detectp.sample-rate=8000"),
               std::runtime_error)
      << "nothing was registered";
}

// Empty fields are dropped, so each of these lists names no model and Init fails.
TEST_F(PipelineDetectTest, InitWithoutModelsIsAnError) {
  for (const std::string models : {"", ",,", ","}) {
    PipelineDetect pipeline{PipelineDetectOptions()};
    pipeline.SetResource(files.Resource("detectp"));
    pipeline.SetModel(models);
    EXPECT_TRUE(IsErrorLine(
        FirstErrorLine([&] { pipeline.Init(); }), "Init", kFile,
        "PipelineDetect: no model detected! You have to provide at least one "
        "personal or one universal model by calling SetModel()."))
        << "\"" << models << "\"";
    // After the failed Init the pipeline counts as uninitialised, so a running call still prints
    // its one warning.
    EXPECT_EQ(PrintedLines([&] { pipeline.NumHotwords(); }).size(), 1u)
        << "still not initialised";
  }
}

// Models are sorted by file content, not by their position in the list.
TEST_F(PipelineDetectTest, ClassifyModelsSortsAMixedListByFirstToken) {
  PipelineDetect pipeline{PipelineDetectOptions()};
  const std::string a = files.Universal(2, true);
  const std::string p = files.Personal(0.5f, false);
  const std::string b = files.Universal(1, false);
  // Both outputs start as "stale" to show that ClassifyModels overwrites its outputs rather than
  // appending to them.
  std::string personal = "stale", universal = "stale";
  // The empty field between the two commas is dropped. The universal list keeps the input order, a
  // then b, joined by commas.
  pipeline.ClassifyModels(a + "," + p + ",," + b, &personal, &universal);
  EXPECT_EQ(personal, p);
  EXPECT_EQ(universal, a + "," + b);

  // A file that is neither kind of model is reported by ClassifyModels itself.
  const std::string other = files.Write("<Nnet> <NumComponents> 0");
  EXPECT_TRUE(IsErrorLine(
      FirstErrorLine(
          [&] { pipeline.ClassifyModels(other, &personal, &universal); }),
      "ClassifyModels", kFile,
      "PipelineDetect: undefined model type detected. Most likely you "
      "provided the wrong model."));
}

// A list with a file of another kind is refused as a whole: the pipeline
// keeps the lists of the last accepted call (none, or one universal model),
// and builds and detects with them.
TEST_F(PipelineDetectTest, RefusedModelListLeavesTheListsAsTheyWere) {
  // When a list is refused, none of its models are kept, not even the valid personal one placed
  // before the bad file.
  const std::string personal = files.Personal();
  const std::string universal = files.Universal(1);
  const std::string other = files.Write("<Nnet> <NumComponents> 0");
  const char kNoModel[] =
      "PipelineDetect: no model detected! You have to provide at least one "
      "personal or one universal model by calling SetModel().";

  PipelineDetect fresh{PipelineDetectOptions()};
  fresh.SetResource(files.Resource("detectp"));
  // SetModel throws at once on the mixed list, before Init.
  EXPECT_THROW(fresh.SetModel(personal + "," + other), std::runtime_error);
  // Nothing was kept from the refused call, so Init finds no model.
  EXPECT_TRUE(IsErrorLine(FirstErrorLine([&] { fresh.Init(); }), "Init",
                          kFile, kNoModel));
  // Universal comes first in this list, so it is hotword 1 and the personal model is hotword 2.
  fresh.SetModel(universal + "," + personal);
  fresh.Init();
  EXPECT_EQ(fresh.NumHotwords(), 2);
  // Only the personal hotword is enabled, so a detection must return 2.
  fresh.SetSensitivity("0,0.5");
  EXPECT_EQ(RunNoise(&fresh, 3.0), 2);

  PipelineDetect kept{PipelineDetectOptions()};
  kept.SetResource(files.Resource("detectp"));
  // This accepted list is what the later refused call must leave in place.
  kept.SetModel(universal);
  EXPECT_THROW(kept.SetModel(personal + "," + other), std::runtime_error);
  kept.Init();
  EXPECT_EQ(kept.NumHotwords(), 1);
  // The sensitivity reported is the universal model's own, since the personal model from the
  // refused call never arrived.
  EXPECT_EQ(kept.GetSensitivity(), "0.5");
  EXPECT_EQ(RunNoise(&kept, 3.0), 1);
}

// Classifying a list is a query: after Init it changes neither the
// numbering nor the sensitivities of the running pipeline.
TEST_F(PipelineDetectTest, ClassifyModelsLeavesARunningPipelineAlone) {
  // Build(personal) loads a model that carries its own sensitivity of 0.25, which GetSensitivity
  // reports until it is changed.
  const std::string personal = files.Personal(0.25f);
  const std::string universal = files.Universal(2);
  auto pipeline = Build(personal);
  std::string personal_list, universal_list;
  pipeline->ClassifyModels(universal + "," + universal, &personal_list,
                           &universal_list);
  // A list with no personal model yields an empty personal output.
  EXPECT_EQ(personal_list, "");
  EXPECT_EQ(universal_list, universal + "," + universal);
  // The classified list is not loaded: the running pipeline keeps its one hotword, its sensitivity
  // and its ability to detect.
  EXPECT_EQ(pipeline->NumHotwords(), 1);
  EXPECT_EQ(pipeline->GetSensitivity(), "0.25");
  pipeline->SetSensitivity("0.5");
  EXPECT_EQ(pipeline->GetSensitivity(), "0.5");
  EXPECT_EQ(RunNoise(pipeline.get(), 3.0), 1);
}

// Universal model A (two keywords), personal model P, universal model B:
// A1 = 1, A2 = 2, P = 3, B1 = 4. Every model fires once its sensitivity is
// above 0, so the sensitivities choose which hotword is detected.
TEST_F(PipelineDetectTest, MixedListNumbersHotwordsGloballyPerBranch) {
  // Four hotwords in global order: two from the first universal model, one personal, one from the
  // second universal model.
  const std::string models =
      files.Universal(2) + "," + files.Personal() + "," + files.Universal(1);
  struct Case {
    const char* sensitivities;
    int32_t expected;
  };
  const Case cases[] = {
      {"0.5,0,0,0", 1},
      {"0,0.5,0,0", 2},
      {"0,0,0.5,0", 3},
      {"0,0,0,0.5", 4},
  };
  // A fresh pipeline for each case, so no case depends on the framer or detector state left by the
  // one before it.
  for (const Case& c : cases) {
    auto pipeline = Build(models);
    EXPECT_EQ(pipeline->NumHotwords(), 4);
    pipeline->SetSensitivity(c.sensitivities);
    EXPECT_EQ(RunNoise(pipeline.get(), 3.0), c.expected) << c.sensitivities;
  }
  auto pipeline = Build(models);
  pipeline->SetSensitivity("0,0,0,0");
  // With every sensitivity at 0, nothing fires and the call returns -2.
  EXPECT_EQ(RunNoise(pipeline.get(), 3.0), -2);
}

// In the one read that brings the first frames to the branches both
// detectors fire; the universal one scores an earlier frame, yet the
// personal branch is read first and wins.
TEST_F(PipelineDetectTest, PersonalBranchWinsWhenBothFireInOnePass) {
  // The frame of each model on its own is measured first, to compare against the frame reported
  // when both run together.
  const std::string universal = files.Universal(1);
  const std::string personal = files.Personal();
  auto alone = Build(universal);
  ASSERT_EQ(RunNoise(alone.get(), 3.0), 1);
  const int32_t universal_frame = alone->GetDetectedFrameId();
  auto personal_alone = Build(personal);
  ASSERT_EQ(RunNoise(personal_alone.get(), 3.0), 1);
  const int32_t personal_frame = personal_alone->GetDetectedFrameId();
  // The premise of the test: alone, the universal detector reports the earlier frame.
  ASSERT_LT(universal_frame, personal_frame);

  auto both = Build(universal + "," + personal);
  // The personal model is second in the list, so its hotword number is 2. The reported frame is
  // the personal detector's, not the earlier universal one.
  EXPECT_EQ(RunNoise(both.get(), 3.0), 2);
  EXPECT_EQ(both->GetDetectedFrameId(), personal_frame);
}

// The framer numbers every frame of a chunk in its first read; the frames
// still buffered when the detection resets the chain never reach a
// detector, so the next detection scores a frame of the next chunk.
TEST_F(PipelineDetectTest, DetectionDiscardsTheRestOfTheChunk) {
  auto pipeline = Build(files.Personal());
  ASSERT_EQ(RunNoise(pipeline.get(), 3.0), 1);
  const int32_t first = pipeline->GetDetectedFrameId();
  // This counts the window positions of width 400, stepped by 160, that fit in 48000 samples:
  // 47600 / 160 = 297 in integer division, plus 1, gives 298.
  const int32_t frames_of_chunk = (48000 - 400) / 160 + 1;
  // The detection must leave at least 100 frames of the chunk unscored, or the later comparison
  // proves nothing.
  ASSERT_LT(first + 100, frames_of_chunk) << "the detection came early";
  // A short chunk: the reset chain holds its frames back.
  EXPECT_EQ(RunNoise(pipeline.get(), 0.1), -2);
  ASSERT_EQ(RunNoise(pipeline.get(), 3.0), 1);
  // A frame id above 298 means that numbering went on past the first chunk's frames, even though
  // the frames after the detection were never scored.
  EXPECT_GT(pipeline->GetDetectedFrameId(), frames_of_chunk);
}

// The end of input makes the framer number the next stream's frames from 1
// again.
TEST_F(PipelineDetectTest, EndOfInputRestartsTheFrameNumbers) {
  auto pipeline = Build(files.Personal());
  // Sensitivity 0 stops this pass from detecting, so the whole clip is framed and then closed by
  // end-of-input.
  pipeline->SetSensitivity("0");
  Audio audio;
  audio.Noise(3.0);
  // End-of-input is true here, unlike in RunNoise.
  EXPECT_EQ(pipeline->RunDetection(audio.Chunk(0, audio.Size()), true), -2);
  pipeline->SetSensitivity("0.5");
  ASSERT_EQ(RunNoise(pipeline.get(), 3.0), 1);
  // A detection frame within the first chunk's range, and above 0, shows that numbering restarted
  // instead of continuing from the earlier 298 frames.
  EXPECT_LT(pipeline->GetDetectedFrameId(), (48000 - 400) / 160 + 1);
  EXPECT_GT(pipeline->GetDetectedFrameId(), 0);
}

TEST_F(PipelineDetectTest, SensitivitiesAreDealtAndReadInGlobalOrder) {
  auto pipeline = Build(files.Universal(2) + "," + files.Personal() + "," +
                        files.Universal(1));
  // Values go out in global order: the first two to the first universal model, the third to the
  // personal model, the fourth to the second universal model.
  pipeline->SetSensitivity("0.1,0.2,0.3,0.4");
  // Each detector answers its values joined by ", "; the pieces keep the
  // blank after each comma.
  EXPECT_EQ(pipeline->GetSensitivity(), "0.1,  0.2, 0.3,  0.4");
  // The empty field is dropped, leaving exactly four values for four hotwords.
  pipeline->SetSensitivity("0.25,,0.5, 0.75,1");
  EXPECT_EQ(pipeline->GetSensitivity(), "0.25,  0.5, 0.75,  1");
  // High sensitivities need a value for the personal hotword too.
  pipeline->SetHighSensitivity("0.6,0.7,0.8,0.9");
  // High sensitivities are not part of what GetSensitivity reports.
  EXPECT_EQ(pipeline->GetSensitivity(), "0.25,  0.5, 0.75,  1");

  const std::string mismatch =
      "PipelineDetect: number of hotwords and number of sensitivities "
      "mismatch, expecting sensitivities for 1 personal hotwords, and 3 "
      "universal hotwords, got ";
  // Too few and too many values, for both setters, hit the same count check.
  for (const std::string values : {"0.5", "0.1,0.2,0.3", "1,2,3,4,5"}) {
    for (const bool high : {false, true}) {
      const std::string line = FirstErrorLine([&] {
        if (high) {
          pipeline->SetHighSensitivity(values);
        } else {
          pipeline->SetSensitivity(values);
        }
      });
      // The count in the message is the number of comma-separated fields: "1,2,3,4,5" gives 5, and
      // "0.5" gives 1.
      const size_t count = std::count(values.begin(), values.end(), ',') + 1;
      EXPECT_TRUE(IsErrorLine(line, "ClassifySensitivities", kFile,
                              mismatch + std::to_string(count) +
                                  " sensitivities instead."))
          << line;
    }
  }
  // Every refused call left the last accepted sensitivities in place.
  EXPECT_EQ(pipeline->GetSensitivity(), "0.25,  0.5, 0.75,  1");
}

TEST_F(PipelineDetectTest, SensitivityStringsKeepThePersonalBlanks) {
  // Two personal models and one universal; the reported sensitivities are the defaults written
  // into each file.
  auto pipeline =
      Build(files.Personal(0.4f) + "," + files.Personal(0.45f) + "," +
            files.Universal(1));
  // The two personal values keep the same double-blank join seen with universal hotwords above.
  EXPECT_EQ(pipeline->GetSensitivity(), "0.4,  0.45, 0.5");
  const std::string line =
      FirstErrorLine([&] { pipeline->SetSensitivity("0.3"); });
  EXPECT_TRUE(IsErrorLine(
      line, "ClassifySensitivities", kFile,
      "PipelineDetect: number of hotwords and number of sensitivities "
      "mismatch, expecting sensitivities for 2 personal hotwords, and 1 "
      "universal hotwords, got 1 sensitivities instead."));
}

// No audio has run yet, so these are the detectors' starting frame ids.
TEST_F(PipelineDetectTest, DetectedFrameIdOfAbsentAndIdleDetectors) {
  EXPECT_EQ(Build(files.Personal())->GetDetectedFrameId(), 0);
  EXPECT_EQ(Build(files.Universal(1))->GetDetectedFrameId(), 0);
  // The personal detector starts at -100, the universal one lower.
  EXPECT_EQ(
      Build(files.Personal() + "," + files.Universal(1))->GetDetectedFrameId(),
      -100);
}

// The resource enables the frontend, and Build applies that at Init.
TEST_F(PipelineDetectTest, UnlinkedFrontendStaysBuiltAndRelinks) {
  // Whatever the link, the pipeline keeps answering; switching back and
  // forth after Init never resets the chain, so the detection still comes.
  auto pipeline = Build(files.Personal(), "--detectp.apply-frontend=true");
  // Half a second alone does not lead to a detection.
  EXPECT_EQ(RunNoise(pipeline.get(), 0.5), -2);
  pipeline->ApplyFrontend(false);
  pipeline->ApplyFrontend(false);
  // The first half second is still buffered after the frontend is unlinked twice, so the total now
  // reaches a detection.
  EXPECT_EQ(RunNoise(pipeline.get(), 0.5), 1);
}

// Where the chain meets its files the widths must agree; each mismatch
// names the file and both numbers.
TEST_F(PipelineDetectTest, ShapeMismatchesAtInitAreErrors) {
  const std::string narrow_vad = files.Name("narrow-vad");
  // A voice-activity network built to take 12 features per frame, one fewer than the MFCC stage
  // gives by default.
  EnergyVadNnet(kVadThreshold, 0, 12).WriteFile(narrow_vad, false);
  const std::string narrow_feat = files.Name("narrow-feat");
  // A feature network with 12 inputs, built the same way.
  ConstantNnet(12, FeatureRow()).WriteFile(narrow_feat, false);
  const std::string wide_template = files.Name("wide-template");
  // A personal template with 4 features per frame, against the 3 that the default feature network
  // gives.
  WritePersonalModel(wide_template, 0.5f, {1, 2, 3, 4}, 2, 10, true);
  // A universal model whose network takes 12 inputs.
  ModelDesc narrow_universal = ConstantUniversalModel({0.9f, 0.9f}, 1, 12);
  const std::string narrow_model = files.Model(narrow_universal);
  ModelDesc bad_label = ConstantUniversalModel({0.9f, 0.9f}, 1);
  // Label 2 lies outside a network with 2 outputs, whose valid labels are 0 and 1.
  bad_label.keywords[0].labels = {2};
  const std::string bad_label_model = files.Model(bad_label);
  const std::string personal = files.Personal();

  // Embedded file k of a resource packed from `embedded`, named as the
  // messages print it: path, " at offset ", the data start plus the sizes
  // of the files before it.
  const auto embedded_name = [](const std::string& resource,
                                const std::vector<std::string>& embedded,
                                size_t k) {
    // Worked case: a 1000-byte resource packing files of 300 and 200 bytes has data_start 500. For
    // k = 1 the offset is 500 + 300 = 800.
    int64_t data_start = static_cast<int64_t>(ReadFile(resource).size());
    for (const std::string& f : embedded) data_start -= ReadFile(f).size();
    int64_t offset = data_start;
    for (size_t i = 0; i < k; ++i) offset += ReadFile(embedded[i]).size();
    return resource + " at offset " + std::to_string(offset);
  };
  // The files each resource packs, in packing order; an option that swaps in another file appends
  // it as a third entry.
  const std::vector<std::string> plain = {files.vad_nnet, files.feat_nnet};
  const std::vector<std::string> with_vad = {files.vad_nnet, files.feat_nnet,
                                             narrow_vad};
  const std::vector<std::string> with_feat = {files.vad_nnet, files.feat_nnet,
                                              narrow_feat};
  struct Case {
    const char* name;
    std::string extra;
    std::string models;
    const char* func;
    const char* file;
    std::function<std::string(const std::string&)> text;
  };
  // Each case changes one width or index, and expects the function and source file that report it.
  const Case cases[] = {
      {"voice-activity network input",
       "--detectp.vadr2.model-filename=" + narrow_vad, personal,
       "CheckVadNetwork", "pipeline-itf.cc",
       [&](const std::string& res) {
         return "PipelineDetect: the voice-activity network \"" +
                embedded_name(res, with_vad, 2) +
                "\" takes 12 features per frame, the MFCC stage gives 13.";
       }},
      {"coefficient count", "--detectp.mfcc.num-cepstral-coeffs=12",
       personal, "CheckVadNetwork", "pipeline-itf.cc",
       [&](const std::string& res) {
         return "PipelineDetect: the voice-activity network \"" +
                embedded_name(res, plain, 0) +
                "\" takes 13 features per frame, the MFCC stage gives 12.";
       }},
      {"non-voice index", "--detectp.vadr2.non-voice-index=2", personal,
       "RawNnetVadStream", "raw-nnet-vad-stream.cc",
       [&](const std::string& res) {
         return "RawNnetVadStream: index for non-voice label runs out of "
                "range, wrong index? The network \"" +
                embedded_name(res, plain, 0) +
                "\" has 2 outputs, the non-voice index is 2.";
       }},
      {"feature network input",
       "--detectp.feat.model-filename=" + narrow_feat, personal,
       "CheckFeatureNetwork", kFile,
       [&](const std::string& res) {
         return "PipelineDetect: the feature network \"" +
                embedded_name(res, with_feat, 2) +
                "\" takes 12 features per frame, the MFCC stage gives 13.";
       }},
      {"template width", "", wide_template, "CheckBranchShapes", kFile,
       [&](const std::string& res) {
         return "PipelineDetect: template 0 of the personal model \"" +
                wide_template +
                "\" has 4 features per frame, the feature network \"" +
                embedded_name(res, plain, 1) + "\" gives 3.";
       }},
      {"universal network input", "", personal + "," + narrow_model,
       "CheckBranchShapes", kFile,
       [&](const std::string&) {
         return "PipelineDetect: the network of the universal model \"" +
                narrow_model +
                "\" takes 12 features per frame, the MFCC stage gives 13.";
       }},
  };
  for (const Case& c : cases) {
    PipelineDetect pipeline{PipelineDetectOptions()};
    const std::string resource = files.Resource("detectp", c.extra);
    pipeline.SetResource(resource);
    pipeline.SetModel(c.models);
    const std::string line = FirstErrorLine([&] { pipeline.Init(); });
    EXPECT_TRUE(IsErrorLine(line, c.func, c.file, c.text(resource)))
        << c.name << ": " << line;
    // What needs no model is met by the check without one, as Init meets it.
    if (c.models == personal) {
      PipelineDetect unset{PipelineDetectOptions()};
      unset.SetResource(resource);
      EXPECT_EQ(FirstErrorLine([&] { unset.CheckSetUp(); }), line) << c.name;
    }
  }
  // The universal detector checks its labels as it reads the model.
  PipelineDetect pipeline{PipelineDetectOptions()};
  pipeline.SetResource(files.Resource("detectp"));
  pipeline.SetModel(bad_label_model);
  const std::string line = FirstErrorLine([&] { pipeline.Init(); });
  EXPECT_NE(line.find("label 2 of keyword 0 of model file \"" +
                      bad_label_model + "\" is outside the network's output "
                      "dimension 2."),
            std::string::npos)
      << line;
}

// Feature options that leave the filter bank outside the spectrum.
TEST_F(PipelineDetectTest, FeatureOptionsOutsideTheSpectrumAreErrors) {
  // Each option moves the filter bank outside the spectrum, or asks for more coefficients than it
  // has bins.
  struct Case {
    const char* extra;
    const char* text;
  };
  const Case cases[] = {
      {"--detectp.sample-rate=8000",
       "PipelineDetect: the mel filter bank's high-frequency 8000 lies above "
       "half the sample-rate 8000."},
      {"--detectp.sample-rate=8000 --detectp.mfcc.high-frequency=4000.5",
       "PipelineDetect: the mel filter bank's high-frequency 4000.5 lies "
       "above half the sample-rate 8000."},
      {"--detectp.mfcc.num-cepstral-coeffs=24",
       "PipelineDetect: num-cepstral-coeffs 24 is more than the mel filter "
       "bank's num-bins 23."},
      {"--detectp.mfcc.num-bins=0",
       "PipelineDetect: the mel filter bank needs at least one bin, num-bins "
       "is 0."},
      {"--detectp.mfcc.low-frequency=8000",
       "PipelineDetect: the mel filter bank's low-frequency 8000 must lie "
       "between 0 and its high-frequency 8000."},
      {"--detectp.mfcc.low-frequency=-1",
       "PipelineDetect: the mel filter bank's low-frequency -1 must lie "
       "between 0 and its high-frequency 8000."},
  };
  for (const Case& c : cases) {
    PipelineDetect pipeline{PipelineDetectOptions()};
    pipeline.SetResource(files.Resource("detectp", c.extra));
    pipeline.SetModel(files.Personal());
    const std::string line = FirstErrorLine([&] { pipeline.Init(); });
    EXPECT_TRUE(IsErrorLine(line, "CheckFeatureOptions", "pipeline-itf.cc",
                            c.text))
        << c.extra << ": " << line;
    // Without any model, CheckSetUp must print the same first error line that Init printed.
    PipelineDetect unset{PipelineDetectOptions()};
    unset.SetResource(files.Resource("detectp", c.extra));
    EXPECT_EQ(FirstErrorLine([&] { unset.CheckSetUp(); }), line) << c.extra;
  }
  // The edge exactly at half the rate is fine.
  PipelineDetect pipeline{PipelineDetectOptions()};
  // A high frequency of 4000 is exactly half of 8000 and is accepted, while 4000.5 in the table is
  // refused.
  pipeline.SetResource(files.Resource(
      "detectp", "--detectp.sample-rate=8000 --detectp.mfcc.high-frequency=4000"));
  pipeline.SetModel(files.Personal());
  EXPECT_TRUE(pipeline.Init());
}

// Detector options that no search can use fail the set-up, with or
// without a model, never the first chunk.
TEST_F(PipelineDetectTest, DetectorOptionsNoSearchCanUseFailTheSetUp) {
  // Each option is refused by the search it configures, whether personal or universal, and is
  // expected to name that search's source file.
  struct Case {
    const char* extra;
    bool universal;
    const char* func;
    const char* file;
    const char* text;
  };
  const Case cases[] = {
      {"--detectp.pdetect.distance-metric=manhattan", false, "Check",
       "dtw-lib.cc", "Unknown distance type: manhattan"},
      {"--detectp.pdetect.distance-metric=Cosine", false, "Check",
       "dtw-lib.cc", "Unknown distance type: Cosine"},
      {"--detectp.pdetect.band-width=-3", false, "Check", "dtw-lib.cc",
       "Band width should not be negative, got -3."},
      {"--detectp.pdetect.band-width=-1", false, "Check", "dtw-lib.cc",
       "Band width should not be negative, got -1."},
      {"--detectp.pdetect.slide-step=0", false, "TemplateDetectStream",
       "template-detect-stream.cc",
       "TemplateDetectStream: slide step size should be positive."},
      {"--detectp.udetect.slide-step=-2", true, "UniversalDetectStream",
       "universal-detect-stream.cc",
       "UniversalDetectStream: slide step size should be positive."},
  };
  for (const Case& c : cases) {
    const std::string resource = files.Resource("detectp", c.extra);
    PipelineDetect pipeline{PipelineDetectOptions()};
    pipeline.SetResource(resource);
    // The model kind matches the search being configured, so that the failing option is actually
    // used by Init.
    pipeline.SetModel(c.universal ? files.Universal(1) : files.Personal());
    const std::string line = FirstErrorLine([&] { pipeline.Init(); });
    EXPECT_TRUE(IsErrorLine(line, c.func, c.file, c.text))
        << c.extra << ": " << line;
    PipelineDetect unset{PipelineDetectOptions()};
    unset.SetResource(resource);
    EXPECT_EQ(FirstErrorLine([&] { unset.CheckSetUp(); }), line) << c.extra;
  }
  // The narrowest band, and a slide step longer than every template, are
  // searches that work.
  for (const char* extra :
       {"--detectp.pdetect.band-width=0", "--detectp.pdetect.slide-step=50"}) {
    PipelineDetect pipeline{PipelineDetectOptions()};
    pipeline.SetResource(files.Resource("detectp", extra));
    std::string log;
    // Passing a buffer for the log means that any warning, not just an error, would show up in the
    // empty-log check.
    EXPECT_EQ(FirstErrorLine([&] { pipeline.CheckSetUp(); }, &log), "")
        << extra;
    EXPECT_EQ(log, "") << extra;
    pipeline.SetModel(files.Personal());
    EXPECT_TRUE(pipeline.Init()) << extra;
    EXPECT_EQ(RunNoise(&pipeline, 1.0), 1) << extra;
  }
}

// The check builds nothing that stays: Init builds the chain afresh.
TEST_F(PipelineDetectTest, CheckSetUpLeavesTheConfigurationPhase) {
  // CheckSetUp leaves the pipeline in the configuration phase, so SetModel and Init still work
  // afterwards.
  PipelineDetect pipeline{PipelineDetectOptions()};
  pipeline.SetResource(files.Resource("detectp"));
  pipeline.CheckSetUp();
  EXPECT_TRUE(pipeline.Reset());
  pipeline.SetModel(files.Personal());
  EXPECT_TRUE(pipeline.Init());
  EXPECT_EQ(RunNoise(&pipeline, 1.0), 1);
}

// Both models are written from the loaded state, with the new sensitivities.
TEST_F(PipelineDetectTest, UpdateModelRewritesBothKinds) {
  const std::string personal = files.Personal(0.5f, false);
  const std::string universal = files.Universal(1, false);
  {
    // The scope destroys the pipeline before the files are read again.
    auto pipeline = Build(personal + "," + universal);
    pipeline->SetSensitivity("0.25,0.75");
    pipeline->UpdateModel();
  }
  auto reread = Build(personal + "," + universal);
  // The rewritten files carry the sensitivities set before UpdateModel.
  EXPECT_EQ(reread->GetSensitivity(), "0.25, 0.75");
  // Models first written with false now begin with this fixed two-byte prefix, so UpdateModel
  // chose its own output form.
  EXPECT_EQ(ReadFile(personal).substr(0, 2), std::string("\0B", 2));
  EXPECT_EQ(ReadFile(universal).substr(0, 2), std::string("\0B", 2));
}

// A model named through a link whose file has gone since it was read is
// written where the link points, and the link stays.
TEST_F(PipelineDetectTest, UpdateModelThroughADanglingLinkRecreatesItsFile) {
  // The link resolves to the personal model when Init reads it.
  const std::string personal = files.Personal(0.5f, true);
  const std::string link = files.Name("link.pmdl");
  ASSERT_EQ(symlink(personal.c_str(), link.c_str()), 0);
  {
    auto pipeline = Build(link);
    pipeline->SetSensitivity("0.25");
    // The target is deleted after Init, so UpdateModel finds a dangling link.
    ASSERT_EQ(std::remove(personal.c_str()), 0);
    pipeline->UpdateModel();
  }
  struct stat st;
  // lstat checks the link itself, which must still be a link and not a regular file.
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The target path was recreated holding the new sensitivity.
  EXPECT_EQ(Build(personal)->GetSensitivity(), "0.25");
}

// Runs in `dir` until it goes away, then returns to where it started.
class InDirectory {
 public:
  // Moves into `dir`, changing the process's working directory until the destructor runs.
  explicit InDirectory(const std::string& dir) {
    char* cwd = getcwd(nullptr, 0);
    // If getcwd fails, the destructor returns to "/".
    start = cwd != nullptr ? cwd : "/";
    free(cwd);
    EXPECT_EQ(chdir(dir.c_str()), 0) << dir;
  }
  // Returns to the saved directory, so later tests see the original working directory.
  ~InDirectory() { EXPECT_EQ(chdir(start.c_str()), 0); }
  void MoveTo(const std::string& dir) { EXPECT_EQ(chdir(dir.c_str()), 0); }

 private:
  std::string start;
};

// Models named relative to the directory they were read in are rewritten
// there, not in the directory the host has moved to since.
TEST_F(PipelineDetectTest, UpdateModelRewritesTheFilesThatWereRead) {
  // Made absolute so that the paths stay valid after the working directory changes.
  std::string root = files.Name("dirs");
  if (root[0] != '/') {
    char* cwd = getcwd(nullptr, 0);
    root = std::string(cwd) + "/" + root;
    free(cwd);
  }
  const std::string a = root + "/a", b = root + "/b";
  for (const std::string& dir : {root, a, a + "/w", b, b + "/w"}) {
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
  }
  const std::string universal_text =
      TextModel(ConstantUniversalModel({0.9f}, 1));
  for (const std::string& dir : {a, b}) {
    // Both directories hold identical model files under the same relative names.
    WritePersonalModel(dir + "/w/m.pmdl", 0.5f, FeatureRow(), 3, 20, false);
    std::ofstream(dir + "/w/u.umdl", std::ios::binary) << universal_text;
  }
  // Snapshot of b's personal file, to show later that it was not touched.
  const std::string personal_bytes = ReadFile(b + "/w/m.pmdl");
  const std::string resource = files.Resource("detectp");
  {
    InDirectory in(a);
    PipelineDetect pipeline{PipelineDetectOptions()};
    pipeline.SetResource(resource);
    // The relative names resolve against a, where Init reads them.
    pipeline.SetModel("w/m.pmdl,w/u.umdl");
    pipeline.Init();
    // The move happens after Init and before UpdateModel, so a naive rewrite would land in b.
    in.MoveTo(b);
    pipeline.SetSensitivity("0.25,0.75");
    pipeline.UpdateModel();
    EXPECT_EQ(pipeline.GetSensitivity(), "0.25, 0.75");
  }
  // b's files are byte for byte what was written there before.
  EXPECT_EQ(ReadFile(b + "/w/m.pmdl"), personal_bytes);
  EXPECT_EQ(ReadFile(b + "/w/u.umdl"), universal_text);
  // a's files carry the new sensitivities.
  auto reread = Build(a + "/w/m.pmdl," + a + "/w/u.umdl");
  EXPECT_EQ(reread->GetSensitivity(), "0.25, 0.75");

  // Cleanup, children first, because rmdir only removes empty directories.
  for (const std::string& dir : {a, b}) {
    std::remove((dir + "/w/m.pmdl").c_str());
    std::remove((dir + "/w/u.umdl").c_str());
    rmdir((dir + "/w").c_str());
    rmdir(dir.c_str());
  }
  rmdir(root.c_str());
}

// A rewrite that fails part way (here the file-size limit stops the large
// universal model) leaves every old model file as it was.
TEST_F(PipelineDetectTest, FailedUpdateModelLeavesEveryModelFileIntact) {
  const std::string personal = files.Personal(0.5f, true);
  // 400 keyword values make this universal file larger than the size limit used below.
  ModelDesc large = ConstantUniversalModel(std::vector<float>(400, 0.9f), 1);
  const std::string universal = files.Model(large, true);
  const std::string personal_bytes = ReadFile(personal);
  const std::string universal_bytes = ReadFile(universal);
  // The personal file fits under the 4096-byte limit and the universal one does not, so the write
  // only fails on the universal model.
  ASSERT_LT(personal_bytes.size(), 4096u);
  ASSERT_GT(universal_bytes.size(), 8192u);
  auto pipeline = Build(personal + "," + universal);

  std::string line;
  WithFileSizeLimit(4096, [&] {
    line = FirstErrorLine([&] { pipeline->UpdateModel(); });
  });

  // The failed write is reported.
  EXPECT_FALSE(line.empty());
  // The personal file is unchanged too, even though its own write would have fit.
  EXPECT_EQ(ReadFile(personal), personal_bytes);
  EXPECT_EQ(ReadFile(universal), universal_bytes);
}

// The same with the directory made read-only, where permissions apply.
TEST_F(PipelineDetectTest, UpdateModelIntoReadOnlyDirectoryKeepsTheModels) {
  // Root ignores directory permissions, so the write would succeed and the test could not run.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  const std::string dir = files.Name("models");
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  const std::string personal = dir + "/personal";
  WritePersonalModel(personal, 0.5f, FeatureRow(), 3, 20, false);
  const std::string bytes = ReadFile(personal);
  auto pipeline = Build(personal);
  pipeline->SetSensitivity("0.3");
  // With the directory read-only, no file can be created or replaced inside it.
  chmod(dir.c_str(), 0555);
  const std::string line = FirstErrorLine([&] { pipeline->UpdateModel(); });
  // Write access is restored before the checks, so the cleanup can remove the file and directory.
  chmod(dir.c_str(), 0755);
  EXPECT_NE(line.find("Fail to open output file"), std::string::npos)
      << line;
  // The model file keeps its old bytes.
  EXPECT_EQ(ReadFile(personal), bytes);
  std::remove(personal.c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace test
}  // namespace korvale
