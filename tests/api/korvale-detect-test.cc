/*
 * Tests the public detector and voice-activity classes against resource and personal-model files
 * that the fixture writes afresh for each test. A fixed-seed burst signal is cut into chunks by
 * RunChunks and fed in one of four input forms, and the per-chunk return values are compared
 * across forms, runs and loudness levels. Other tests check the reported format, construction
 * failures, refused input (unaligned bytes, null arrays, negative lengths, bad gains) and empty
 * chunks. Refused input must answer -1 and leave the stream state as if it had never been passed.
 */
#include "api/korvale-detect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/api-test-util.h"
#include "test-util.h"

namespace korvale {
namespace {

using test::ApiFiles;
using test::FirstErrorLine;
using test::IsErrorLine;
using test::PrintsOneWarning;
using test::UniqueTempPath;
using test::WriteApiFiles;

// About 3 s at 16 kHz: quiet noise with three loud, amplitude-modulated
// tone bursts, so that the chain passes through voice and silence.
std::vector<int16_t> BurstSignal() {
  // The fixed seed makes every call return identical samples, which the tests comparing separate
  // runs depend on.
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 30.0);
  // 48000 samples at 16000 per second give 3 s.
  std::vector<int16_t> samples(48000);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    double value = noise(rng);
    // Each burst lasts 0.45 s; the first covers samples 11200 to 18400 (0.7 and 1.15 times 16000).
    for (const double start : {0.7, 1.5, 2.3}) {
      if (t >= start && t < start + 0.45) {
        // The 4 Hz envelope runs 1.8 cycles per burst, and the two carriers sum to at most 1.5 in
        // magnitude. A peak of about 13500 therefore stays inside the int16 range.
        value += 9000.0 * std::sin(2.0 * M_PI * 4.0 * (t - start)) *
                 (std::sin(2.0 * M_PI * 220.0 * t) +
                  0.5 * std::sin(2.0 * M_PI * 660.0 * t));
      }
    }
    // The cast does no clamping; it relies on the amplitude bound above.
    samples[i] = static_cast<int16_t>(std::lround(value));
  }
  return samples;
}

// Packs samples little-endian, low byte first; for example -8192 is 0xE000 and becomes bytes 0x00,
// 0xE0.
std::string ToBytes(const std::vector<int16_t>& samples) {
  std::string bytes;
  for (const int16_t s : samples) {
    // Going through unsigned makes the shift yield the two's-complement high byte with no sign
    // extension.
    const uint16_t u = static_cast<uint16_t>(s);
    bytes.push_back(static_cast<char>(u & 0xff));
    bytes.push_back(static_cast<char>(u >> 8));
  }
  return bytes;
}

// The four input forms of the same 16-bit samples.
enum class Form { kBytes, kFloat, kInt16, kInt32 };

// Feeds `samples` in chunks of `chunk` samples through `run` in one form,
// and answers one value per chunk.
template <typename Run>
std::vector<int> RunChunks(const std::vector<int16_t>& samples, size_t chunk,
                           Form form, const Run& run) {
  std::vector<int> answers;
  // The final chunk may be shorter; 48000 splits into exactly 30 chunks of 1600.
  for (size_t start = 0; start < samples.size(); start += chunk) {
    const size_t end = std::min(samples.size(), start + chunk);
    const std::vector<int16_t> part(samples.begin() + start,
                                    samples.begin() + end);
    // n counts samples, not bytes, for every pointer form.
    const int n = static_cast<int>(part.size());
    switch (form) {
      case Form::kBytes:
        answers.push_back(run(ToBytes(part)));
        break;
      case Form::kFloat: {
        std::vector<float> f(part.begin(), part.end());
        // Dividing by 32768 maps 16384 to 0.5 and -8192 to -0.25, the pair the form-equivalence
        // test uses.
        for (float& x : f) x /= 32768.0f;
        answers.push_back(run(f.data(), n));
        break;
      }
      case Form::kInt16:
        answers.push_back(run(part.data(), n));
        break;
      case Form::kInt32: {
        // The int32 form carries the same integer values widened, not rescaled.
        const std::vector<int32_t> w(part.begin(), part.end());
        answers.push_back(run(w.data(), n));
        break;
      }
    }
  }
  return answers;
}

class KorvaleDetectTest : public ::testing::Test {
 protected:
  // A unique temporary prefix per test keeps tests from sharing or overwriting files.
  void SetUp() override { files = WriteApiFiles(UniqueTempPath("api", "f")); }

  std::vector<int> DetectAnswers(const std::vector<int16_t>& samples,
                                 size_t chunk, Form form) const {
    // A new detector for every run starts each run in the same state, so two runs differ only in
    // the input form.
    KorvaleDetect detector(files.resource, files.personal_model);
    // The generic lambda forwards either one byte string or a pointer and count to the matching
    // overload.
    return RunChunks(samples, chunk, form, [&detector](auto&&... args) {
      return detector.RunDetection(args...);
    });
  }

  std::vector<int> VadAnswers(const std::vector<int16_t>& samples,
                              size_t chunk, Form form) const {
    KorvaleVad vad(files.resource);
    return RunChunks(samples, chunk, form,
                     [&vad](auto&&... args) { return vad.RunVad(args...); });
  }

  ApiFiles files;
};

TEST_F(KorvaleDetectTest, HeaderDescribesMono16BitAtPipelineRate) {
  KorvaleDetect detector(files.resource, files.personal_model);
  KorvaleVad vad(files.resource);
  EXPECT_EQ(detector.SampleRate(), 16000);
  EXPECT_EQ(vad.SampleRate(), 16000);

  // Extra configuration items build an 8 kHz variant, with the MFCC high frequency lowered to its
  // Nyquist limit of 4000.
  const ApiFiles slow = WriteApiFiles(
      UniqueTempPath("api", "8k"),
      "--detectp.sample-rate=8000 --vadp.sample-rate=8000 "
      "--detectp.mfcc.high-frequency=4000 --vadp.mfcc.high-frequency=4000");
  KorvaleDetect slow_detector(slow.resource, slow.personal_model);
  KorvaleVad slow_vad(slow.resource);
  for (const int rate : {slow_detector.SampleRate(), slow_vad.SampleRate()}) {
    EXPECT_EQ(rate, 8000);
  }
  for (const int channels :
       {detector.NumChannels(), vad.NumChannels(), slow_detector.NumChannels(),
        slow_vad.NumChannels()}) {
    EXPECT_EQ(channels, 1);
  }
  for (const int bits :
       {detector.BitsPerSample(), vad.BitsPerSample(),
        slow_detector.BitsPerSample(), slow_vad.BitsPerSample()}) {
    EXPECT_EQ(bits, 16);
  }
  EXPECT_TRUE(detector.Reset());
  EXPECT_TRUE(vad.Reset());
  EXPECT_EQ(detector.NumHotwords(), 1);
}

// Every failure while building passes to the caller; the sanitizer build
// reports anything that a failed construction left allocated.
TEST_F(KorvaleDetectTest, ConstructionFailuresRaiseAndLeaveNothingBehind) {
  const std::string missing = UniqueTempPath("api", "missing");
  const ApiFiles bad_option =
      WriteApiFiles(UniqueTempPath("api", "bad"),
                    "--detectp.framer.sample-rate=8000 "
                    "--vadp.mfcc.sample-rate=8000");
  // The resource file passed as a personal model must be refused.
  const std::string not_a_model = files.resource;
  struct Case {
    const char* name;
    std::function<void()> build;
  };
  const std::vector<Case> cases = {
      {"missing resource",
       [&] { KorvaleDetect d(missing, files.personal_model); }},
      {"undefined option",
       [&] { KorvaleDetect d(bad_option.resource, files.personal_model); }},
      {"missing model", [&] { KorvaleDetect d(files.resource, missing); }},
      {"not a model", [&] { KorvaleDetect d(files.resource, not_a_model); }},
      {"no model", [&] { KorvaleDetect d(files.resource, ","); }},
      {"second model missing",
       [&] {
         // The first model is valid and the second missing, so a failure later in the list must
         // still reach the caller.
         KorvaleDetect d(files.resource,
                         files.personal_model + "," + missing);
       }},
      {"vad missing resource", [&] { KorvaleVad v(missing); }},
      {"vad undefined option", [&] { KorvaleVad v(bad_option.resource); }},
  };
  for (const Case& c : cases) {
    // FirstErrorLine yields an empty string when nothing was reported, so a non-empty line means
    // construction failed visibly.
    EXPECT_NE(FirstErrorLine(c.build), "") << c.name;
  }
}

TEST_F(KorvaleDetectTest, UnalignedBytesAreRefusedWithTheWarningLine) {
  KorvaleDetect detector(files.resource, files.personal_model);
  KorvaleVad vad(files.resource);
  struct Case {
    const char* func;
    const char* text;
    std::function<int()> run;
  };
  const std::vector<Case> cases = {
      {"RunDetection", "KorvaleDetect: input audio data is not block aligned.",
       [&] { return detector.RunDetection(std::string("\x01\x02\x03", 3)); }},
      {"RunVad", "KorvaleVad: input audio data is not block aligned.",
       [&] { return vad.RunVad(std::string(1, '\0'), true); }},
  };
  for (const Case& c : cases) {
    int answer = 0;
    EXPECT_TRUE(PrintsOneWarning([&] { answer = c.run(); }, c.func,
                                 "korvale-detect.cc", c.text));
    // -1 is the answer every refused chunk must give.
    EXPECT_EQ(answer, -1) << c.func;
  }
}

// A refused chunk touches nothing: the next chunks answer as if it had
// never been passed.
TEST_F(KorvaleDetectTest, RefusedChunkLeavesStateUnchanged) {
  const std::vector<int16_t> samples = BurstSignal();
  const std::vector<int> plain = DetectAnswers(samples, 1600, Form::kBytes);
  KorvaleDetect detector(files.resource, files.personal_model);
  std::vector<int> with_odd;
  ::testing::internal::CaptureStderr();
  for (size_t start = 0; start < samples.size(); start += 1600) {
    // The odd byte goes in before the chunk at sample 16000, which lies inside the first burst
    // (11200 to 18400), so it arrives mid-voice.
    if (start == 16000) {
      EXPECT_EQ(detector.RunDetection(std::string("x")), -1);
    }
    const std::vector<int16_t> part(samples.begin() + start,
                                    samples.begin() + start + 1600);
    with_odd.push_back(detector.RunDetection(ToBytes(part)));
  }
  ::testing::internal::GetCapturedStderr();
  // Equal answers show that the refused byte was neither buffered nor allowed to change any state.
  EXPECT_EQ(with_odd, plain);
}

TEST_F(KorvaleDetectTest, NullArrayAndNegativeLengthAreErrors) {
  KorvaleDetect detector(files.resource, files.personal_model);
  KorvaleVad vad(files.resource);
  const float* no_floats = nullptr;
  const int16_t* no_int16 = nullptr;
  const int32_t* no_int32 = nullptr;
  // One-element arrays give non-null pointers, so only the negative length can trigger the error.
  const float one_float[1] = {0.5f};
  const int16_t one_int16[1] = {1};
  const int32_t one_int32[1] = {1};
  struct Case {
    const char* func;
    const char* text;
    std::function<void()> run;
  };
  const char* kDetectNull = "KorvaleDetect: data is NULL.";
  const char* kVadNull = "KorvaleVad: data is NULL.";
  const char* kDetectNegative =
      "KorvaleDetect: array length must be non-negative.";
  const char* kVadNegative = "KorvaleVad: array length must be non-negative.";
  const std::vector<Case> cases = {
      {"RunDetection", kDetectNull, [&] { detector.RunDetection(no_floats, 0); }},
      {"RunDetection", kDetectNull,
       [&] { detector.RunDetection(no_int16, 4, true); }},
      {"RunDetection", kDetectNull, [&] { detector.RunDetection(no_int32, 2); }},
      {"RunVad", kVadNull, [&] { vad.RunVad(no_floats, 3); }},
      {"RunVad", kVadNull, [&] { vad.RunVad(no_int16, 0); }},
      {"RunVad", kVadNull, [&] { vad.RunVad(no_int32, 0, true); }},
      {"RunDetection", kDetectNegative,
       [&] { detector.RunDetection(one_float, -1); }},
      {"RunDetection", kDetectNegative,
       [&] { detector.RunDetection(one_int16, -2); }},
      {"RunVad", kVadNegative, [&] { vad.RunVad(one_int32, -1); }},
  };
  for (const Case& c : cases) {
    const std::string line = FirstErrorLine(c.run);
    EXPECT_TRUE(IsErrorLine(line, c.func, "korvale-detect.cc", c.text))
        << line;
  }
}

// The four forms of the same audio reach the pipeline as the same samples:
// {0.5, -0.25} as floats, {16384, -8192} as integers and as bytes.
TEST_F(KorvaleDetectTest, EveryFormOfTheSameAudioAnswersAlike) {
  const std::vector<int16_t> pair = {16384, -8192};
  const std::vector<int16_t> samples = BurstSignal();
  // With a chunk of 2, the pair goes in one call; with 1600, the burst signal goes in 30 calls.
  for (const size_t chunk : {size_t{2}, size_t{1600}}) {
    const std::vector<int16_t>& audio = chunk == 2 ? pair : samples;
    const std::vector<int> detect_bytes =
        DetectAnswers(audio, chunk, Form::kBytes);
    const std::vector<int> vad_bytes = VadAnswers(audio, chunk, Form::kBytes);
    for (const Form form : {Form::kFloat, Form::kInt16, Form::kInt32}) {
      EXPECT_EQ(DetectAnswers(audio, chunk, form), detect_bytes)
          << static_cast<int>(form);
      EXPECT_EQ(VadAnswers(audio, chunk, form), vad_bytes)
          << static_cast<int>(form);
    }
  }
  // The comparison sees the samples' scale: the audio passes through voice
  // and silence, and at 1/64 of its amplitude it stays silent.
  const std::vector<int> loud = VadAnswers(samples, 1600, Form::kBytes);
  // The loud signal must produce at least one 0 answer and at least one -2 answer.
  EXPECT_NE(std::count(loud.begin(), loud.end(), 0), 0);
  EXPECT_NE(std::count(loud.begin(), loud.end(), -2), 0);
  std::vector<int16_t> quieter = samples;
  // Integer division truncates toward zero, so a peak near 13500 drops to about 210.
  for (int16_t& s : quieter) s = static_cast<int16_t>(s / 64);
  const std::vector<int> quiet = VadAnswers(quieter, 1600, Form::kBytes);
  // No chunk may answer 0 at this level, so scaling differences between forms would change
  // results.
  EXPECT_EQ(std::count(quiet.begin(), quiet.end(), 0), 0);
}

TEST_F(KorvaleDetectTest, EmptyChunksReachThePipeline) {
  KorvaleDetect detector(files.resource, files.personal_model);
  KorvaleVad vad(files.resource);
  const int16_t none[1] = {0};
  // An empty chunk answers -2 rather than -1, so it is passed on, not refused.
  EXPECT_EQ(detector.RunDetection(std::string()), -2);
  EXPECT_EQ(detector.RunDetection(none, 0), -2);
  EXPECT_EQ(vad.RunVad(std::string(), true), -2);
  EXPECT_EQ(vad.RunVad(none, 0), -2);
}

TEST_F(KorvaleDetectTest, NonFiniteOrNegativeGainIsAnError) {
  KorvaleDetect detector(files.resource, files.personal_model);
  KorvaleVad vad(files.resource);
  const float kInf = std::numeric_limits<float>::infinity();
  // NaN, both infinities and a negative value must each produce an error line.
  for (const float bad :
       {std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, -1.0f}) {
    EXPECT_NE(FirstErrorLine([&] { detector.SetAudioGain(bad); }), "") << bad;
    EXPECT_NE(FirstErrorLine([&] { vad.SetAudioGain(bad); }), "") << bad;
  }
  // Finite positive gains above and below 1 must be accepted without throwing.
  detector.SetAudioGain(2.0f);
  vad.SetAudioGain(0.5f);
}

}  // namespace
}  // namespace korvale
