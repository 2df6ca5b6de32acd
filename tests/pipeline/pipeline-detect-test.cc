#include "pipeline/pipeline-detect.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "pipeline-test-util.h"
#include "utils/korvale-io.h"

namespace korvale {
namespace test {
namespace {

const char kFile[] = "pipeline-detect.cc";
const char kNotInitialized[] = "PipelineDetect: pipeline has not been "
                               "initialized yet.";

class PipelineDetectTest : public ::testing::Test {
 protected:
  // A pipeline configured from `resource` and `models`, initialised.
  std::unique_ptr<PipelineDetect> Build(const std::string& models,
                                        const std::string& extra = "") {
    auto pipeline = std::make_unique<PipelineDetect>(PipelineDetectOptions());
    pipeline->SetResource(files.Resource("detectp", extra));
    pipeline->SetModel(models);
    pipeline->Init();
    return pipeline;
  }

  PipelineFiles files;
};

// Noise of `seconds`, pushed as one chunk.
int32_t RunNoise(PipelineDetect* pipeline, double seconds) {
  Audio audio;
  audio.Noise(seconds);
  return pipeline->RunDetection(audio.Chunk(0, audio.Size()), false);
}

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
  for (const Case& c : cases) {
    const std::vector<std::string> lines = PrintedLines(c.call);
    ASSERT_EQ(lines.size(), 1u) << c.func;
    EXPECT_TRUE(IsWarningLine(lines[0], c.func, kFile, kNotInitialized))
        << lines[0];
  }
  // Both phases, no message.
  EXPECT_TRUE(PrintedLines([&] {
                EXPECT_TRUE(pipeline.Reset());
                pipeline.ApplyFrontend(true);
                EXPECT_EQ(pipeline.GetPipelineSampleRate(), 16000);
              }).empty());
}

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
  ParseOptions parser("");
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
  };
  for (const Case& c : cases) {
    const std::vector<std::string> lines = PrintedLines(c.call);
    ASSERT_EQ(lines.size(), 1u) << c.func;
    EXPECT_TRUE(IsWarningLine(lines[0], c.func, c.file, c.text)) << lines[0];
  }
  EXPECT_EQ(pipeline->NumHotwords(), 1);
  EXPECT_THROW(parser.ReadConfigString("--detectp.sample-rate=8000"),
               std::runtime_error)
      << "nothing was registered";
}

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
    EXPECT_EQ(PrintedLines([&] { pipeline.NumHotwords(); }).size(), 1u)
        << "still not initialised";
  }
}

TEST_F(PipelineDetectTest, ClassifyModelsSortsAMixedListByFirstToken) {
  PipelineDetect pipeline{PipelineDetectOptions()};
  const std::string a = files.Universal(2, true);
  const std::string p = files.Personal(0.5f, false);
  const std::string b = files.Universal(1, false);
  std::string personal = "stale", universal = "stale";
  pipeline.ClassifyModels(a + "," + p + ",," + b, &personal, &universal);
  EXPECT_EQ(personal, p);
  EXPECT_EQ(universal, a + "," + b);

  const std::string other = files.Write("<Nnet> <NumComponents> 0");
  EXPECT_TRUE(IsErrorLine(
      FirstErrorLine(
          [&] { pipeline.ClassifyModels(other, &personal, &universal); }),
      "ClassifyModels", kFile,
      "PipelineDetect: undefined model type detected. Most likely you "
      "provided the wrong model."));
}

// Universal model A (two keywords), personal model P, universal model B:
// A1 = 1, A2 = 2, P = 3, B1 = 4. Every model fires once its sensitivity is
// above 0, so the sensitivities choose which hotword is detected.
TEST_F(PipelineDetectTest, MixedListNumbersHotwordsGloballyPerBranch) {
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
  for (const Case& c : cases) {
    auto pipeline = Build(models);
    EXPECT_EQ(pipeline->NumHotwords(), 4);
    pipeline->SetSensitivity(c.sensitivities);
    EXPECT_EQ(RunNoise(pipeline.get(), 3.0), c.expected) << c.sensitivities;
  }
  auto pipeline = Build(models);
  pipeline->SetSensitivity("0,0,0,0");
  EXPECT_EQ(RunNoise(pipeline.get(), 3.0), -2);
}

// In the one read that brings the first frames to the branches both
// detectors fire; the universal one scores an earlier frame, yet the
// personal branch is read first and wins.
TEST_F(PipelineDetectTest, PersonalBranchWinsWhenBothFireInOnePass) {
  const std::string universal = files.Universal(1);
  const std::string personal = files.Personal();
  auto alone = Build(universal);
  ASSERT_EQ(RunNoise(alone.get(), 3.0), 1);
  const int32_t universal_frame = alone->GetDetectedFrameId();
  auto personal_alone = Build(personal);
  ASSERT_EQ(RunNoise(personal_alone.get(), 3.0), 1);
  const int32_t personal_frame = personal_alone->GetDetectedFrameId();
  ASSERT_LT(universal_frame, personal_frame);

  auto both = Build(universal + "," + personal);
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
  const int32_t frames_of_chunk = (48000 - 400) / 160 + 1;
  ASSERT_LT(first + 100, frames_of_chunk) << "the detection came early";
  // A short chunk: the reset chain holds its frames back.
  EXPECT_EQ(RunNoise(pipeline.get(), 0.1), -2);
  ASSERT_EQ(RunNoise(pipeline.get(), 3.0), 1);
  EXPECT_GT(pipeline->GetDetectedFrameId(), frames_of_chunk);
}

TEST_F(PipelineDetectTest, SensitivitiesAreDealtAndReadInGlobalOrder) {
  auto pipeline = Build(files.Universal(2) + "," + files.Personal() + "," +
                        files.Universal(1));
  pipeline->SetSensitivity("0.1,0.2,0.3,0.4");
  // Each detector answers its values joined by ", "; the pieces keep the
  // blank after each comma.
  EXPECT_EQ(pipeline->GetSensitivity(), "0.1,  0.2, 0.3,  0.4");
  pipeline->SetSensitivity("0.25,,0.5, 0.75,1");
  EXPECT_EQ(pipeline->GetSensitivity(), "0.25,  0.5, 0.75,  1");
  // High sensitivities need a value for the personal hotword too.
  pipeline->SetHighSensitivity("0.6,0.7,0.8,0.9");
  EXPECT_EQ(pipeline->GetSensitivity(), "0.25,  0.5, 0.75,  1");

  const std::string mismatch =
      "PipelineDetect: number of hotwords and number of sensitivities "
      "mismatch, expecting sensitivities for 1 personal hotwords, and 3 "
      "universal hotwords, got ";
  for (const std::string values : {"0.5", "0.1,0.2,0.3", "1,2,3,4,5"}) {
    for (const bool high : {false, true}) {
      const std::string line = FirstErrorLine([&] {
        if (high) {
          pipeline->SetHighSensitivity(values);
        } else {
          pipeline->SetSensitivity(values);
        }
      });
      const size_t count = std::count(values.begin(), values.end(), ',') + 1;
      EXPECT_TRUE(IsErrorLine(line, "ClassifySensitivities", kFile,
                              mismatch + std::to_string(count) +
                                  " sensitivities instead."))
          << line;
    }
  }
  EXPECT_EQ(pipeline->GetSensitivity(), "0.25,  0.5, 0.75,  1");
}

TEST_F(PipelineDetectTest, SensitivityStringsKeepThePersonalBlanks) {
  auto pipeline =
      Build(files.Personal(0.4f) + "," + files.Personal(0.45f) + "," +
            files.Universal(1));
  EXPECT_EQ(pipeline->GetSensitivity(), "0.4,  0.45, 0.5");
  const std::string line =
      FirstErrorLine([&] { pipeline->SetSensitivity("0.3"); });
  EXPECT_TRUE(IsErrorLine(
      line, "ClassifySensitivities", kFile,
      "PipelineDetect: number of hotwords and number of sensitivities "
      "mismatch, expecting sensitivities for 2 personal hotwords, and 1 "
      "universal hotwords, got 1 sensitivities instead."));
}

TEST_F(PipelineDetectTest, DetectedFrameIdOfAbsentAndIdleDetectors) {
  EXPECT_EQ(Build(files.Personal())->GetDetectedFrameId(), 0);
  EXPECT_EQ(Build(files.Universal(1))->GetDetectedFrameId(), 0);
  // The personal detector starts at -100, the universal one lower.
  EXPECT_EQ(
      Build(files.Personal() + "," + files.Universal(1))->GetDetectedFrameId(),
      -100);
}

TEST_F(PipelineDetectTest, UnlinkedFrontendStaysBuiltAndRelinks) {
  // Whatever the link, the pipeline keeps answering; switching back and
  // forth after Init never resets the chain, so the detection still comes.
  auto pipeline = Build(files.Personal(), "--detectp.apply-frontend=true");
  EXPECT_EQ(RunNoise(pipeline.get(), 0.5), -2);
  pipeline->ApplyFrontend(false);
  pipeline->ApplyFrontend(false);
  EXPECT_EQ(RunNoise(pipeline.get(), 0.5), 1);
}

}  // namespace
}  // namespace test
}  // namespace korvale
