/*
 * Runs PipelineVad on synthetic audio, and on espeak-ng speech when the tools exist, and checks
 * the answer RunVad gives for each chunk. Each test writes a resource through PipelineFiles, calls
 * Init, then pushes chunks. RunChunks records every answer against the number of samples pushed so
 * far, so runs with different chunk sizes can be compared at the same point in the audio. The
 * order of calls matters: the run-time calls warn before Init and the set-up calls warn after it.
 * The voice span is found from raw frame energies, apart from the pipeline, so the expected
 * answers come from the audio itself.
 */
#include "pipeline/pipeline-vad.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "pipeline-test-util.h"

namespace korvale {
namespace test {
namespace {

// Source name that the pipeline's own warnings and errors must carry; refusals raised by other
// components name their own files instead.
const char kFile[] = "pipeline-vad.cc";
// Samples per second of every test signal, used to turn durations into sample counts: kRate / 2 is
// half a second, 8000 samples.
constexpr int64_t kRate = 16000;

// Holds the PipelineFiles that make resource and scratch file names; Build turns a resource into
// an initialized pipeline.
class PipelineVadTest : public ::testing::Test {
 protected:
  // Dither off: the runs of one test share the process-wide generator.
  std::unique_ptr<PipelineVad> Build(const std::string& extra = "") {
    // The options object stays default; what a test varies comes through the resource text, with
    // `extra` appended after the dither switch.
    auto pipeline = std::make_unique<PipelineVad>(PipelineVadOptions());
    pipeline->SetResource(
        files.Resource("vadp", "--vadp.framer.dither-coeff=0 " + extra));
    pipeline->Init();
    return pipeline;
  }

  PipelineFiles files;
};

// One RunVad result keyed by how much audio had been pushed when it came back, so runs with
// different chunk sizes line up: with chunks of 160, the answer ending at sample `end` sits at
// index end / 160 - 1.
struct ChunkAnswer {
  int64_t end;  // samples pushed so far
  int32_t answer;
};

// Pushes `audio` in chunks of `size` samples (the last may be shorter),
// flagging the last one as the end of input when `end_last`.
std::vector<ChunkAnswer> RunChunks(PipelineVad* pipeline, const Audio& audio,
                             int64_t size, bool end_last = false) {
  std::vector<ChunkAnswer> answers;
  for (int64_t begin = 0; begin < audio.Size(); begin += size) {
    // The final chunk takes whatever remains, e.g. 4000 samples in chunks of 1600 give 1600, 1600
    // and 800.
    const int64_t count = std::min(size, audio.Size() - begin);
    // Only the chunk that reaches the end of the audio can carry the end-of-input flag.
    const bool last = begin + count == audio.Size();
    answers.push_back({begin + count,
                       pipeline->RunVad(audio.Chunk(begin, count),
                                        end_last && last)});
  }
  return answers;
}

// Before Init, the three run-time calls each print exactly one warning and RunVad returns -1,
// while Reset, ApplyFrontend and the sample-rate query stay silent. After Init the set-up calls
// each warn once, a second Init still returns true, and the run-time calls no longer warn.
TEST_F(PipelineVadTest, GuardsInBothPhases) {
  PipelineVad pipeline{PipelineVadOptions()};
  // One row of 160 samples, 10 ms at 16000 per second; its values are never examined.
  const Matrix chunk(1, 160);
  const std::string not_initialized =
      "PipelineVad: pipeline has not been initialized yet.";
  struct Case {
    const char* func;
    const char* file;
    std::string text;
    std::function<void()> call;
  };
  const Case before[] = {
      {"RunVad", kFile, not_initialized,
       [&] { EXPECT_EQ(pipeline.RunVad(chunk, false), -1); }},
      {"SetAudioGain", kFile, not_initialized,
       [&] { pipeline.SetAudioGain(2.0f); }},
      {"SetMaxAudioAmplitude", kFile, not_initialized,
       [&] { pipeline.SetMaxAudioAmplitude(1.0f); }},
  };
  for (const Case& c : before) {
    EXPECT_TRUE(PrintsOneWarning(c.call, c.func, c.file, c.text));
  }
  // PrintedLines collects everything the lambda prints, so an empty result means none of these
  // calls warns before Init.
  EXPECT_TRUE(PrintedLines([&] {
                EXPECT_TRUE(pipeline.Reset());
                pipeline.ApplyFrontend(false);
                EXPECT_EQ(pipeline.GetPipelineSampleRate(), 16000);
              }).empty());

  // No model is needed.
  pipeline.SetResource(files.Resource("vadp"));
  // ASSERT, because every later case needs an initialized pipeline.
  ASSERT_TRUE(pipeline.Init());
  const std::string configured =
      "PipelineVad: class has already been initialized, you have to call ";
  // An empty parser, only so that RegisterOptions has somewhere to register.
  ParseOptions parser("");
  // SetResource's warning names pipeline-itf.h rather than kFile, since that function comes
  // through the interface header.
  const Case after[] = {
      {"RegisterOptions", kFile,
       configured + "RegisterOptions() before calling Init().",
       [&] { pipeline.RegisterOptions("vadp", &parser); }},
      {"SetResource", "pipeline-itf.h",
       configured + "SetResource() before calling Init().",
       [&] { pipeline.SetResource(files.Name("missing")); }},
      {"Init", kFile, "PipelineVad: class has already been initialized.",
       [&] { EXPECT_TRUE(pipeline.Init()); }},
      {"CheckSetUp", kFile, configured + "CheckSetUp() before calling Init().",
       [&] { pipeline.CheckSetUp(); }},
  };
  for (const Case& c : after) {
    EXPECT_TRUE(PrintsOneWarning(c.call, c.func, c.file, c.text));
  }
  EXPECT_TRUE(PrintedLines([&] {
                // After Init a chunk answers -2, the non-voice answer, and the two setters no
                // longer warn.
                EXPECT_EQ(pipeline.RunVad(chunk, false), -2);
                pipeline.SetAudioGain(2.0f);
                pipeline.SetMaxAudioAmplitude(32768.0f);
              }).empty());
}

// The check of Init's refusals: the same ERROR as Init, and a checked
// pipeline still sets up and runs.
TEST_F(PipelineVadTest, CheckSetUpMeetsWhatInitRefuses) {
  // Each case pairs a resource item that Init refuses with the first ERROR line it prints:
  // function, source file and text.
  const struct {
    const char* extra;
    const char* func;
    const char* file;
    std::string text;
  } cases[] = {
      {"--vadp.sample-rate=8000", "CheckFeatureOptions", "pipeline-itf.cc",
       "PipelineVad: the mel filter bank's high-frequency 8000 lies above "
       "half the sample-rate 8000."},
      {"--vadp.mfcc.num-bins=0", "CheckFeatureOptions", "pipeline-itf.cc",
       "PipelineVad: the mel filter bank needs at least one bin, num-bins is "
       "0."},
      {"--vadp.framer.frame-shift=0", "FramerStream", "framer-stream.cc",
       "FramerStream: frame shift of 0 samples and frame length of 400 "
       "samples are out of range; at least 1 and 2 are needed."},
  };
  for (const auto& c : cases) {
    const std::string resource = files.Resource("vadp", c.extra);
    PipelineVad pipeline{PipelineVadOptions()};
    pipeline.SetResource(resource);
    // Init runs on one pipeline and CheckSetUp on a fresh one that was never initialized, so the
    // check cannot lean on state Init left behind.
    const std::string line = FirstErrorLine([&] { pipeline.Init(); });
    EXPECT_TRUE(IsErrorLine(line, c.func, c.file, c.text)) << line;
    PipelineVad unset{PipelineVadOptions()};
    unset.SetResource(resource);
    // CheckSetUp must print the very same first ERROR line as Init, function and file included.
    EXPECT_EQ(FirstErrorLine([&] { unset.CheckSetUp(); }), line) << c.extra;
  }
  PipelineVad pipeline{PipelineVadOptions()};
  pipeline.SetResource(files.Resource("vadp"));
  // With an acceptable resource CheckSetUp prints no ERROR, and the same object still initializes
  // afterwards.
  EXPECT_EQ(FirstErrorLine([&] { pipeline.CheckSetUp(); }), "");
  ASSERT_TRUE(pipeline.Init());
  // A 1600-sample chunk then answers -2, so the checked pipeline runs normally.
  EXPECT_EQ(pipeline.RunVad(Matrix(1, 1600), false), -2);
}

// Log energy of each 25 ms frame (10 ms apart) of the raw audio.
std::vector<double> FrameLogEnergies(const Audio& audio) {
  std::vector<double> energies;
  for (int64_t start = 0; start + 400 <= audio.Size(); start += 160) {
    double sum = 0;
    for (int64_t i = start; i < start + 400; ++i) {
      sum += static_cast<double>(audio.samples[i]) * audio.samples[i];
    }
    energies.push_back(std::log(sum + 1.0));
  }
  return energies;
}

// Speech synthesised by espeak-ng, resampled to 16000 samples per second;
// empty when the tools are missing.
std::vector<float> Espeak(const std::string& text, const std::string& dir) {
  // Scratch files are named after `dir`, so each caller's files stay apart.
  const std::string wav = dir + "-espeak.wav";
  const std::string raw = dir + "-espeak.raw";
  // espeak-ng writes a WAV and sox turns it into raw signed 16-bit mono at 16000 per second. The
  // && chain means any failure of either tool gives a nonzero status.
  const std::string command = "espeak-ng -w '" + wav + "' '" + text +
                              "' 2>/dev/null && sox '" + wav +
                              "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" +
                              raw + "' 2>/dev/null";
  std::vector<float> samples;
  // Samples are read back on their 16-bit integer scale as floats; a file that cannot be opened
  // yields no samples.
  if (std::system(command.c_str()) == 0) {
    FILE* f = std::fopen(raw.c_str(), "rb");
    int16_t s;
    while (f != nullptr && std::fread(&s, 2, 1, f) == 1) samples.push_back(s);
    if (f != nullptr) std::fclose(f);
  }
  // Both scratch files are removed whether or not the commands succeeded.
  std::remove(wav.c_str());
  std::remove(raw.c_str());
  return samples;
}

// Voice between silences: -2 before it, 0 while it lasts, 0 through the
// hangover (100 non-voice frames) and -2 after it; a chunk's answer depends
// only on how much audio has been pushed, whatever the chunk size.
TEST_F(PipelineVadTest, AnswersFollowTheVoiceForEveryChunkSize) {
  struct Source {
    const char* name;
    std::vector<float> voice;
  };
  Audio tone;
  tone.Tone(1.5);
  // The tone always runs. The synthesised phrase joins only when the tools produced speech, so the
  // test passes without them.
  std::vector<Source> sources = {{"tone", tone.samples}};
  const std::vector<float> speech =
      Espeak("the quick brown fox jumps", files.Name("speech"));
  if (!speech.empty()) sources.push_back({"espeak-ng phrase", speech});

  for (const Source& source : sources) {
    Audio audio;
    // Voice sits between 1.5 s of leading and 2.5 s of trailing noise; the trailing stretch
    // reaches past the hangover into the final non-voice check.
    audio.Noise(1.5).Append(source.voice).Noise(2.5);
    // Voice span from the raw frame energies, where the network's
    // threshold lies.
    const std::vector<double> energies = FrameLogEnergies(audio);
    int64_t first = -1, last = -1;
    for (size_t f = 0; f < energies.size(); ++f) {
      // The features see pre-emphasised, windowed frames; a margin of 4
      // keeps clear of frames near the threshold.
      if (energies[f] > kVadThreshold + 4) {
        if (first < 0) first = static_cast<int64_t>(f);
        last = static_cast<int64_t>(f);
      }
    }
    // Fails when no frame clears the margin, because every expectation below needs a voice span.
    ASSERT_GE(first, 0) << source.name;
    // Frame f covers samples f*160 to f*160+400, so the span runs from the first loud frame's
    // start to the last loud frame's end; e.g. frames 150 to 300 give 24000 to 48400.
    const int64_t onset = first * 160;
    const int64_t offset = last * 160 + 400;

    // The reference pushes 10 ms chunks, one answer per frame shift, so any other chunk size can
    // be looked up at index end / 160 - 1.
    const auto reference = RunChunks(Build().get(), audio, 160);
    for (const ChunkAnswer& a : reference) {
      // Three windows are checked and the gaps between them are left free: non-voice up to the
      // onset, voice from half a second after the onset to 0.9 s past the offset, and non-voice
      // from 1.5 s past the offset. E.g. an offset of 48400 expects voice up to 62800 and
      // non-voice from 72400.
      if (a.end <= onset) {
        EXPECT_EQ(a.answer, -2) << source.name << " at " << a.end;
      } else if (a.end >= onset + kRate / 2 && a.end <= offset + kRate * 9 / 10) {
        EXPECT_EQ(a.answer, 0) << source.name << " at " << a.end;
      } else if (a.end >= offset + kRate * 3 / 2) {
        EXPECT_EQ(a.answer, -2) << source.name << " at " << a.end;
      }
    }
    // Every size is a multiple of 160, so each chunk ends on a reference boundary: a 1600-sample
    // chunk ending at 3200 is compared with reference[19].
    for (const int64_t size : {480, 1600, 4000, 16000}) {
      const auto answers = RunChunks(Build().get(), audio, size);
      for (const ChunkAnswer& a : answers) {
        EXPECT_EQ(a.answer, reference[a.end / 160 - 1].answer)
            << source.name << ", chunks of " << size << ", at " << a.end;
      }
    }
  }
}

// The end of input flushes the chain without closing the open segment; the
// first frames of the next stream, which the fresh hysteresis marks
// non-voice, close it.
TEST_F(PipelineVadTest, EndOfInputLeavesTheSegmentToTheNextStream) {
  Audio audio;
  audio.Noise(1.0).Tone(1.0);
  // One second of noise, then one of tone; without the end flag the run stops inside the tone and
  // answers 0.
  const auto answers = RunChunks(Build().get(), audio, 1600);
  ASSERT_EQ(answers.back().answer, 0);
  auto pipeline = Build();
  // The same audio with its last chunk flagged as end of input must give identical answers, so
  // flushing changes nothing the caller sees.
  const auto ended = RunChunks(pipeline.get(), audio, 1600, true);
  for (size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(ended[i].answer, answers[i].answer) << i;
  }
  Audio next;
  next.Tone(1.0);
  // The same pipeline goes on with a new tone. Its first chunk answers -2 because the new stream's
  // first frames close the old segment, and by the end of a second of tone it answers 0 again.
  const auto resumed = RunChunks(pipeline.get(), next, 1600);
  EXPECT_EQ(resumed.front().answer, -2);
  EXPECT_EQ(resumed.back().answer, 0);
}

TEST_F(PipelineVadTest, ResetReturnsToSilence) {
  Audio audio;
  audio.Noise(1.0).Tone(1.0);
  auto pipeline = Build();
  ASSERT_EQ(RunChunks(pipeline.get(), audio, 1600).back().answer, 0);
  // Reset must drop the open segment: the next chunk of tone answers -2 instead of continuing the
  // earlier 0.
  EXPECT_TRUE(pipeline->Reset());
  Audio more;
  more.Tone(0.1);
  EXPECT_EQ(pipeline->RunVad(more.Chunk(0, more.Size()), false), -2);
}

// The front end's gain control raises the quiet noise above the network's
// threshold, which tells whether it is linked.
TEST_F(PipelineVadTest, ApplyFrontendLinksInBothPhases) {
  Audio audio;
  audio.Noise(3.0);
  // On 3 s of quiet noise every answer is -2 without the front end, while the last answer is 0
  // with it. These two runs are the references that each case below must match chunk for chunk.
  const auto off = RunChunks(Build().get(), audio, 1600);
  for (const ChunkAnswer& a : off) ASSERT_EQ(a.answer, -2);
  const auto on = RunChunks(Build("--vadp.apply-frontend=true").get(), audio, 1600);
  ASSERT_EQ(on.back().answer, 0);

  struct Case {
    const char* name;
    std::string extra;
    std::function<void(PipelineVad*)> before_init;
    std::function<void(PipelineVad*)> after_init;
    bool linked;
  };
  const auto none = [](PipelineVad*) {};
  // Each case calls ApplyFrontend before or after Init against a resource that sets the opposite.
  // The call must win in either phase, and two calls in a row act as one.
  const Case cases[] = {
      {"on before Init", "", [](PipelineVad* p) { p->ApplyFrontend(true); },
       none, true},
      {"on after Init", "", none,
       [](PipelineVad* p) {
         p->ApplyFrontend(true);
         p->ApplyFrontend(true);
       },
       true},
      {"off before Init", "--vadp.apply-frontend=true",
       [](PipelineVad* p) { p->ApplyFrontend(false); }, none, false},
      {"off after Init", "--vadp.apply-frontend=true", none,
       [](PipelineVad* p) { p->ApplyFrontend(false); }, false},
  };
  for (const Case& c : cases) {
    PipelineVad pipeline{PipelineVadOptions()};
    // Built as in Build, with dither off, so the answers can be compared exactly with the
    // references.
    pipeline.SetResource(
        files.Resource("vadp", "--vadp.framer.dither-coeff=0 " + c.extra));
    c.before_init(&pipeline);
    pipeline.Init();
    c.after_init(&pipeline);
    const auto answers = RunChunks(&pipeline, audio, 1600);
    const auto& expected = c.linked ? on : off;
    for (size_t i = 0; i < answers.size(); ++i) {
      EXPECT_EQ(answers[i].answer, expected[i].answer) << c.name << " " << i;
    }
  }
}

}  // namespace
}  // namespace test
}  // namespace korvale
