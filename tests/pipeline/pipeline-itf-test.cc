// Resource loading, shared by both pipelines.
#include "pipeline/pipeline-itf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "pipeline-test-util.h"
#include "pipeline/pipeline-detect.h"
#include "pipeline/pipeline-vad.h"
#include "pipeline/size-ceilings.h"

namespace korvale {
namespace test {
namespace {

const char kOptionsFile[] = "korvale-options.cc";

class PipelineItfTest : public ::testing::Test {
 protected:
  PipelineFiles files;
  PipelineDetect detect{PipelineDetectOptions()};
  PipelineVad vad{PipelineVadOptions()};
};

TEST_F(PipelineItfTest, EachPipelineKeepsOnlyItsOwnItems) {
  const std::string resource =
      files.Resource("detectp", "--detectp.sample-rate=8000 "
                                "--vadp.sample-rate=22050 --other.x=1 junk");
  detect.SetResource(resource);
  EXPECT_EQ(detect.GetPipelineSampleRate(), 8000);
  vad.SetResource(resource);
  EXPECT_EQ(vad.GetPipelineSampleRate(), 22050);
}

TEST_F(PipelineItfTest, FilteredItemsThatAreNoOptionsAreErrors) {
  struct Case {
    const char* item;
    const char* text;
  };
  const Case cases[] = {
      // The pattern after other text passes the filter.
      {"x--detectp.sample-rate=8000",
       "Invalid option: x--detectp.sample-rate=8000; supported format is "
       "--option=value, or --option for boolean types."},
      // Another option whose value carries the pattern.
      {"--other=--detectp", "Undefined option: --other=--detectp"},
      {"--detectp.framer.sample-rate=8000",
       "Undefined option: --detectp.framer.sample-rate=8000"},
      {"--detectp.mfcc.sample-rate=8000",
       "Undefined option: --detectp.mfcc.sample-rate=8000"},
      {"--detectp.pdetect.model-str=a",
       "Undefined option: --detectp.pdetect.model-str=a"},
      {"--detectp.pdetect.sensitivity-str=0.5",
       "Undefined option: --detectp.pdetect.sensitivity-str=0.5"},
      {"--detectp.udetect.model-str=a",
       "Undefined option: --detectp.udetect.model-str=a"},
      {"--detectp.udetect.sensitivity-str=0.5",
       "Undefined option: --detectp.udetect.sensitivity-str=0.5"},
  };
  for (const Case& c : cases) {
    PipelineDetect pipeline{PipelineDetectOptions()};
    const std::string resource = files.Resource("detectp", c.item);
    EXPECT_TRUE(IsErrorLine(
        FirstErrorLine([&] { pipeline.SetResource(resource); }),
        "ReadConfigString", kOptionsFile, c.text))
        << c.item;
  }
  for (const char* removed : {"framer.sample-rate", "mfcc.sample-rate"}) {
    const std::string item = std::string("--vadp.") + removed + "=8000";
    PipelineVad pipeline{PipelineVadOptions()};
    const std::string resource = files.Resource("vadp", item);
    EXPECT_TRUE(IsErrorLine(
        FirstErrorLine([&] { pipeline.SetResource(resource); }),
        "ReadConfigString", kOptionsFile, "Undefined option: " + item));
  }
}

TEST_F(PipelineItfTest, StageOptionsHaveThreePartNames) {
  // Every one of these is accepted; the gain and the universal detector's
  // high sensitivities stay configurable.
  detect.SetResource(files.Resource(
      "detectp",
      "--detectp.gc.audio-gain=2 --detectp.frontend.ns-power=2 "
      "--detectp.framer.frame-length=30 --detectp.vadr1.bg-buffer-size=50 "
      "--detectp.vads1.min-voice-frames=5 --detectp.fft.method=fft "
      "--detectp.mfcc.num-bins=20 --detectp.vadr2.non-voice-index=0 "
      "--detectp.vads2.min-voice-frames=5 --detectp.feat.pad-context=true "
      "--detectp.pdetect.slide-step=2 --detectp.udetect.slide-step=2 "
      "--detectp.udetect.high-sensitivity-str=0.5 "
      "--detectp.apply-frontend=true"));
  vad.SetResource(files.Resource(
      "vadp", "--vadp.gc.audio-gain=2 --vadp.vads2.min-voice-frames=5"));
}

TEST_F(PipelineItfTest, SetResourceCallsAddUpAndRollNothingBack) {
  // At 8000 samples per second the filter bank's default edge lies above
  // half the rate: Init only works with the items of both resources.
  const std::string first = files.Resource("vadp", "--vadp.sample-rate=8000");
  const std::string second = files.Name("second");
  PackPipelineResource(second, "--vadp.mfcc.high-frequency=3800");
  vad.SetResource(first);
  vad.SetResource(second);
  EXPECT_EQ(vad.GetPipelineSampleRate(), 8000);
  EXPECT_TRUE(vad.Init());

  const std::string failing = files.Name("failing");
  PackPipelineResource(failing,
                       "--detectp.sample-rate=11025 --detectp.bogus=1");
  EXPECT_FALSE(FirstErrorLine([&] { detect.SetResource(failing); }).empty());
  EXPECT_EQ(detect.GetPipelineSampleRate(), 11025);
}

// The embedded files are named by the resource path inside the
// configuration string, whose items are split at blanks and "=" and picked
// by "--" and the prefix.
TEST_F(PipelineItfTest, ResourcePathsWithBlanksEqualSignsOrDashes) {
  for (const std::string dir_name :
       {"with blank", "with=equals", "x--vadp", "x--detectp", "per%20cent",
        "tab\there"}) {
    const std::string dir = files.Name(dir_name);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    const std::string resource = dir + "/res";
    PackPipelineResource(resource,
                         "--detectp.vadr2.model-filename=" + files.vad_nnet +
                             " --detectp.feat.model-filename=" +
                             files.feat_nnet +
                             " --vadp.vadr2.model-filename=" + files.vad_nnet);
    PipelineDetect pipeline{PipelineDetectOptions()};
    pipeline.SetResource(resource);
    pipeline.SetModel(files.Personal());
    EXPECT_TRUE(pipeline.Init()) << dir_name;
    Audio audio;
    audio.Noise(3.0);
    EXPECT_EQ(pipeline.RunDetection(audio.Chunk(0, audio.Size()), false), 1)
        << dir_name;
    PipelineVad vad_pipeline{PipelineVadOptions()};
    vad_pipeline.SetResource(resource);
    EXPECT_TRUE(vad_pipeline.Init()) << dir_name;
    std::remove(resource.c_str());
    rmdir(dir.c_str());
  }
}

// Every size a resource sets stops at a ceiling. A resource written by the
// library alone (no packer to check it) at the ceiling sets up and runs;
// one step above it, or at a value that never works, Init fails with the
// stage's ERROR, and CheckSetUp with the same.
TEST_F(PipelineItfTest, SizesAboveTheirCeilingsFailTheSetUp) {
  const std::string models = files.Personal() + "," + files.Universal(1);
  Audio audio;
  audio.Noise(0.5);
  const Matrix chunk = audio.Chunk(0, audio.Size());
  for (const SizeCase& c : SizeCases()) {
    SCOPED_TRACE(c.refused);
    for (const std::string& item : {c.accepted, c.refused}) {
      const std::string resource = files.Resource(
          "detectp", "--vadp.vadr2.model-filename=" + files.vad_nnet + " " +
                         item);
      const bool detect_item = IsDetectItem(item);
      PipelineDetect detector{PipelineDetectOptions()};
      PipelineVad vad_pipeline{PipelineVadOptions()};
      PipelineItf& pipeline =
          detect_item ? static_cast<PipelineItf&>(detector) : vad_pipeline;
      pipeline.SetResource(resource);
      if (detect_item) detector.SetModel(models);
      PipelineDetect unset_detector{PipelineDetectOptions()};
      PipelineVad unset_vad{PipelineVadOptions()};
      PipelineItf& unset =
          detect_item ? static_cast<PipelineItf&>(unset_detector) : unset_vad;
      unset.SetResource(resource);
      const std::string checked = FirstErrorLine([&] { unset.CheckSetUp(); });
      const std::string line = FirstErrorLine([&] { pipeline.Init(); });
      EXPECT_EQ(checked, line) << item;
      if (item == c.accepted) {
        EXPECT_EQ(line, "") << item;
        EXPECT_EQ(FirstErrorLine([&] {
                    if (detect_item) {
                      detector.RunDetection(chunk, true);
                    } else {
                      vad_pipeline.RunVad(chunk, true);
                    }
                  }),
                  "")
            << item;
      } else {
        EXPECT_TRUE(IsErrorLine(line, c.func, c.file, c.text)) << line;
      }
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace korvale
