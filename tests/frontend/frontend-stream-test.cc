/*
 * Tests a front-end stage that reads float samples from an intercept stream, turns the first
 * channel into whole 160-sample frames, and returns whole 16-bit-range samples with the upstream
 * frame records and signal unchanged. The fixture connects each stage to its intercept. Push sets
 * one upstream read and reads the stage once, and Processed replays a signal through a new stage
 * so tests can compare against it. The tests cover framing across ragged chunks, Reset, handles
 * rebuilt after 48000 samples, refused options and their error lines, the AGC globals after a
 * refusal, and speech at four sample rates.
 */
#include "frontend/frontend-stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "frontend/agc-handle.h"
#include "stream/intercept-stream.h"
#include "stream/stream-test-util.h"

namespace korvale {
namespace {

// A 300 Hz tone in noise at 16-bit integer scale, the same on every call.
std::vector<float> TestSignal(int32_t n, int32_t offset = 0) {
  std::vector<float> s(n);
  for (int32_t i = 0; i < n; ++i) {
    // k is the absolute sample index, so TestSignal(1600, 1600) continues TestSignal(1600, 0)
    // sample for sample.
    const uint32_t k = static_cast<uint32_t>(i + offset);
    const uint32_t hash = (k * 2654435761u) >> 16;  // noise, 0..65535
    // The noise term (hash - 32768) / 64 lies between -512 and about 512, so the sum stays well
    // inside 16-bit range for any offset, and rounding keeps every value whole.
    s[i] = std::round(3000.0f * std::sin(2.0f * 3.14159265f * 300.0f * k /
                                         16000.0f) +
                      (static_cast<float>(hash) - 32768.0f) / 64.0f);
  }
  return s;
}

// The stage behind an intercept, as a pipeline links it.
class FrontendStreamTest : public ::testing::Test {
 protected:
  // Sets the AGC globals agc_targetlevel and agc_targetpower to 4 and 5 after every test, so each
  // test starts from the same values whatever its stages left there.
  void TearDown() override {
    agc_targetlevel = 4;
    agc_targetpower = 5;
  }

  std::unique_ptr<FrontendStream> MakeStage(
      const FrontendStreamOptions& options = FrontendStreamOptions()) {
    // Every read of the stage draws on whatever the fixture's intercept was last given by SetData.
    auto stage = std::make_unique<FrontendStream>(options);
    stage->Connect(&intercept);
    return stage;
  }

  test::ReadResult Push(FrontendStream* stage, const std::vector<float>& row,
                        int32_t signal = kSignalChunkEnd) {
    // One upstream read: a single channel holding `row`, one default frame record and the given
    // signal. ReadOnce then pulls it through the stage.
    intercept.SetData(test::MakeMatrix({row}), {FrameInfo{}}, signal);
    return test::ReadOnce(stage);
  }

  // Output of a fresh stage for `samples`, pushed in the given chunk sizes.
  std::vector<float> Processed(const std::vector<float>& samples,
                               const std::vector<int32_t>& chunks) {
    auto stage = MakeStage();
    std::vector<float> out;
    size_t pos = 0;
    // Chunks are consecutive slices of `samples`, and their sizes must not sum past
    // samples.size(). A read that completes no frame returns no row and adds nothing.
    for (int32_t n : chunks) {
      const std::vector<float> chunk(samples.begin() + pos,
                                     samples.begin() + pos + n);
      pos += n;
      const test::ReadResult r = Push(stage.get(), chunk);
      if (r.data.NumRows() > 0) {
        const std::vector<float> row = test::RowOf(r.data, 0);
        out.insert(out.end(), row.begin(), row.end());
      }
    }
    return out;
  }

  InterceptStream intercept;
};

TEST_F(FrontendStreamTest, OutputIsWholeFramesOfAllSamplesSoFar) {
  auto stage = MakeStage();
  const int32_t chunks[] = {100, 100, 1600, 1, 159, 479, 0, 3201, 7};
  int32_t total = 0;
  int32_t emitted = 0;
  for (int32_t n : chunks) {
    total += n;
    const test::ReadResult r = Push(stage.get(), TestSignal(n));
    // The output is every whole frame of all samples so far, less what was already emitted. With
    // the chunks above, the totals 100, 200, 1800, 1801, 1960, 2439, 2439, 5640 and 5647 give 0,
    // 160, 1600, 0, 160, 480, 0, 3200 and 0.
    const int32_t expected = (total / 160) * 160 - emitted;
    // A read with nothing to emit gives a 0x0 matrix, not one row of zero columns.
    if (expected == 0) {
      EXPECT_EQ(0, r.data.NumRows()) << n;
      EXPECT_EQ(0, r.data.NumCols()) << n;
    } else {
      EXPECT_EQ(1, r.data.NumRows()) << n;
      EXPECT_EQ(expected, r.data.NumCols()) << n;
    }
    emitted += expected;
  }
}

TEST_F(FrontendStreamTest, ChunkingDoesNotMoveTheFrames) {
  const std::vector<float> samples = TestSignal(16000);
  const std::vector<float> aligned =
      Processed(samples, std::vector<int32_t>(100, 160));
  const std::vector<float> ragged =
      Processed(samples, {1, 99, 333, 1000, 7, 5000, 4321, 5239});
  ASSERT_EQ(16000u, aligned.size());
  EXPECT_EQ(aligned, ragged);
  // The front end changed the samples and kept them whole and in range.
  EXPECT_NE(samples, aligned);
  for (float v : aligned) {
    ASSERT_EQ(std::trunc(v), v);
    ASSERT_GE(v, -32768.0f);
    ASSERT_LE(v, 32767.0f);
  }
}

TEST_F(FrontendStreamTest, ResetKeepsTheIncompleteFrame) {
  const std::vector<float> samples = TestSignal(200);
  const std::vector<float> first(samples.begin(), samples.begin() + 100);
  const std::vector<float> second(samples.begin() + 100, samples.end());

  auto stage = MakeStage();
  // 100 samples make no frame, so they are still pending when Reset is called.
  EXPECT_EQ(0, Push(stage.get(), first).data.NumCols());
  EXPECT_TRUE(stage->Reset());
  const test::ReadResult r = Push(stage.get(), second);
  // The 100 kept samples plus 100 new ones make 200: one frame of 160, with 40 left pending.
  ASSERT_EQ(160, r.data.NumCols());
  // New handles take the kept samples: as a fresh stage would.
  EXPECT_EQ(Processed(samples, {200}), test::RowOf(r.data, 0));
}

TEST_F(FrontendStreamTest, HandlesAreRecreatedAfter48000Samples) {
  const int32_t kChunk = 1600;
  const int32_t kReads = 62;
  auto stage = MakeStage();
  std::vector<std::vector<float>> outputs;
  for (int32_t k = 0; k < kReads; ++k) {
    const test::ReadResult r =
        Push(stage.get(), TestSignal(kChunk, k * kChunk));
    // Each 1600-sample read completes exactly 10 frames, so row 0 is always present.
    outputs.push_back(test::RowOf(r.data, 0));
  }
  auto fresh = [&](int32_t k) {
    return Processed(TestSignal(kChunk, k * kChunk), {kChunk});
  };
  // Read 30 brings the count to exactly 48000: the handles carry on.
  EXPECT_NE(fresh(29), outputs[29]);
  // Read 31 (49600) starts afresh, and so does read 62, 31 reads later.
  EXPECT_EQ(fresh(30), outputs[30]);
  // outputs[k] is read k+1, with k*1600 samples before it. Read 30 (index 29) ends exactly at
  // 48000 and keeps its handles. Read 31 (index 30) matches a new stage, and read 32 (index 31)
  // carries on. The next match comes 31 reads later at read 62 (index 61), while read 61 (index
  // 60) still differs.
  EXPECT_NE(fresh(31), outputs[31]);
  EXPECT_NE(fresh(60), outputs[60]);
  EXPECT_EQ(fresh(61), outputs[61]);
}

TEST_F(FrontendStreamTest, RecordsAndSignalsPassThrough) {
  auto stage = MakeStage();
  const std::vector<float> row0 = TestSignal(320);
  std::vector<float> row1(320, 12345.0f);
  const std::vector<FrameInfo> infos = {FrameInfo{7, 1}, FrameInfo{9, 0}};
  const int32_t signal = kSignalChunkEnd | kSignalStreamEnd | kSignalVoiceEnd;
  // Two channels of 320 samples, two frame records and three signal bits combined. Only row 0 is
  // processed into the single output row, and the records and the signal come back as given.
  intercept.SetData(test::MakeMatrix({row0, row1}), infos, signal);
  const test::ReadResult r = test::ReadOnce(stage.get());
  EXPECT_EQ(signal, r.signal);
  ASSERT_EQ(2u, r.infos.size());
  EXPECT_EQ(7u, r.infos[0].frame_id);
  EXPECT_EQ(1u, r.infos[0].flags);
  EXPECT_EQ(9u, r.infos[1].frame_id);
  ASSERT_EQ(1, r.data.NumRows());
  // Only the first channel is processed.
  EXPECT_EQ(Processed(row0, {320}), test::RowOf(r.data, 0));

  // A short input keeps its records as well, with an empty output.
  intercept.SetData(test::MakeMatrix({TestSignal(10)}), {FrameInfo{3, 0}},
                    kSignalNormal);
  // The 320 samples before framed exactly, so these 10 are all pending and no column is emitted.
  const test::ReadResult short_read = test::ReadOnce(stage.get());
  EXPECT_EQ(kSignalNormal, short_read.signal);
  EXPECT_EQ(0, short_read.data.NumCols());
  ASSERT_EQ(1u, short_read.infos.size());
  EXPECT_EQ(3u, short_read.infos[0].frame_id);

  // An empty upstream read empties the records and keeps the signal.
  const test::ReadResult empty = test::ReadOnce(stage.get());
  // The intercept was given nothing new after the last read.
  EXPECT_EQ(kSignalNoData, empty.signal);
  EXPECT_EQ(0, empty.data.NumRows());
  EXPECT_TRUE(empty.infos.empty());
}

TEST_F(FrontendStreamTest, FullScaleWrapsToTheNegativeLimit) {
  const std::vector<float> positive(160, 32768.0f);
  const std::vector<float> negative(160, -32768.0f);
  // 32768 is one past the largest 16-bit value. As the test name says, it wraps to -32768, so both
  // constant frames must give the same output.
  EXPECT_EQ(Processed(positive, {160}), Processed(negative, {160}));
}

TEST_F(FrontendStreamTest, DereverberationOptionTakesEffect) {
  const std::vector<float> samples = TestSignal(4800);
  FrontendStreamOptions off;
  // The dr_power default is "1" (see the registration test), so "0" must give output that differs
  // from a default stage.
  off.dr_power = "0";
  auto stage = MakeStage(off);
  const test::ReadResult r = Push(stage.get(), samples);
  EXPECT_NE(Processed(samples, {4800}), test::RowOf(r.data, 0));
}

TEST_F(FrontendStreamTest, RefusedOptionsFailConstruction) {
  const struct {
    const char* field;
    const char* value;
    const char* message;
  } cases[] = {
      {"ns-power", "4", "Failed to set NS_Power."},
      {"dr-power", "2", "Failed to set DR_Power."},
      {"agc-level", "32", "Failed to set AGC_Level."},
      {"agc-power", "187", "Failed to set AGC_Power."},
  };
  for (const auto& c : cases) {
    FrontendStreamOptions options;
    const std::string field = c.field;
    // Maps each case's field name to the option string it sets. Every other field keeps its
    // default.
    std::string* target = field == "ns-power"    ? &options.ns_power
                          : field == "dr-power"  ? &options.dr_power
                          : field == "agc-level" ? &options.agc_level
                                                 : &options.agc_power;
    *target = c.value;
    const std::string line =
        test::ErrorLine([&] { FrontendStream stage(options); });
    // Expects the whole line "ERROR (Reset():/frontend-stream.cc:<line>) <message>". The dots in
    // each message are escaped, so they match only a literal dot.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(std::string("ERROR \\(Reset\\(\\):/frontend-stream"
                                     "\\.cc:[0-9]+\\) ") +
                         std::regex_replace(c.message, std::regex("\\."),
                                            "\\."))))
        << line;
    // Restores the globals as TearDown does, so each case starts from the same AGC values.
    agc_targetlevel = 4;
    agc_targetpower = 5;
  }
}

TEST_F(FrontendStreamTest, RefusedSettingDoesNotPoisonLaterStages) {
  const std::vector<float> samples = TestSignal(4800);
  // Worked out before anything was refused in this process.
  const std::vector<float> fresh = Processed(samples, {4800});
  auto working = MakeStage();
  // A stage with its own history that stays alive through the refusals. Its output here is not
  // checked.
  Push(working.get(), TestSignal(1600, 9999));

  const struct {
    const char* level;
    const char* power;
    const char* message;
  } refused[] = {{"2", "-5", "Failed to set AGC_Power."},
                 {"2", "187", "Failed to set AGC_Power."},
                 {"32", "12", "Failed to set AGC_Level."}};
  for (const auto& r : refused) {
    FrontendStreamOptions bad;
    bad.agc_level = r.level;
    bad.agc_power = r.power;
    EXPECT_TRUE(test::IsErrorLine(
        test::ErrorLine([&] { FrontendStream stage(bad); }), "Reset",
        "frontend-stream.cc", r.message))
        << r.level << " " << r.power;
    // The globals hold 2 and 12, the agc-level and agc-power defaults, whichever of the pair was
    // refused.
    EXPECT_EQ(2, agc_targetlevel);
    EXPECT_EQ(12, agc_targetpower);
  }

  // A new stage and the reset of the working one start as in a fresh
  // process.
  EXPECT_EQ(fresh, Processed(samples, {4800}));
  // After Reset the working stage must reproduce the baseline, whatever its earlier 1600 samples
  // were.
  EXPECT_TRUE(working->Reset());
  EXPECT_EQ(fresh, test::RowOf(Push(working.get(), samples).data, 0));
}

// Speech synthesised for this test at `rate`, 20 dB below its natural level,
// at 16-bit integer scale.
std::vector<float> Speech(int32_t rate) {
  // Runs espeak-ng and then sox through the shell. Both temporary files are removed once the raw
  // file has been read.
  const std::string wav = test::UniqueTempPath("frontend", "speech.wav");
  const std::string raw = test::UniqueTempPath("frontend", "speech.raw");
  const std::string synth =
      "espeak-ng -w '" + wav +
      "' 'Korvale listens for the wake word while the kettle hums in the "
      "kitchen, and the radio plays quietly in the next room.'";
  // Converts to raw mono signed 16-bit little-endian at `rate`. vol 0.1 scales the amplitude by a
  // tenth, which is 20 dB.
  const std::string convert = "sox '" + wav + "' -r " + std::to_string(rate) +
                              " -c 1 -b 16 -e signed-integer -L -t raw '" +
                              raw + "' vol 0.1";
  EXPECT_EQ(0, std::system(synth.c_str())) << synth;
  EXPECT_EQ(0, std::system(convert.c_str())) << convert;
  std::ifstream in(raw, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)),
                          std::istreambuf_iterator<char>());
  std::remove(wav.c_str());
  std::remove(raw.c_str());
  // Two bytes per sample, so a trailing odd byte is dropped.
  std::vector<float> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // Low byte first: bytes 1 and 2 give 1 + 2*256 = 513. The cast to int16_t turns 65535 into -1.
    const uint16_t v = static_cast<uint8_t>(bytes[2 * i]) |
                       static_cast<uint16_t>(static_cast<uint8_t>(bytes[2 * i + 1])
                                             << 8);
    samples[i] = static_cast<int16_t>(v);
  }
  return samples;
}

// The stage over speech in a quiet hum at each rate a pipeline may run at:
// it always works in 160-sample frames, whatever the rate of the samples.
class FrontendStreamSpeechTest : public FrontendStreamTest,
                                 public ::testing::WithParamInterface<int32_t> {
};

TEST_P(FrontendStreamSpeechTest, ProcessesSpeechAtEveryRate) {
  const int32_t rate = GetParam();
  std::vector<float> input = Speech(rate);
  // More than three seconds of speech at the requested rate.
  ASSERT_GT(input.size(), static_cast<size_t>(3 * rate));
  for (size_t i = 0; i < input.size(); ++i) {
    // Adds a 50 Hz hum of amplitude 60, rounded so the input stays whole.
    input[i] += std::round(
        60.0f * std::sin(2.0f * 3.14159265f * 50.0f * i / rate));
  }

  // 100 ms chunks, as a host would hand them over.
  auto stage = MakeStage();
  std::vector<float> output;
  // One tenth of a second: 800 samples at 8000, 4800 at 48000.
  const size_t chunk = rate / 10;
  for (size_t pos = 0; pos < input.size(); pos += chunk) {
    const size_t end = std::min(input.size(), pos + chunk);
    const std::vector<float> piece(input.begin() + pos, input.begin() + end);
    const test::ReadResult r = Push(stage.get(), piece);
    // Every full chunk is a multiple of 160 at all four rates (800, 1600, 3200 and 4800). So after
    // each full chunk the output must equal all input so far, and only the last, shorter chunk can
    // leave samples pending.
    ASSERT_EQ(static_cast<int32_t>((end / 160) * 160 - output.size()),
              r.data.NumCols());
    if (r.data.NumCols() > 0) {
      const std::vector<float> row = test::RowOf(r.data, 0);
      output.insert(output.end(), row.begin(), row.end());
    }
  }
  double in_energy = 0;
  double out_energy = 0;
  for (size_t i = 0; i < output.size(); ++i) {
    ASSERT_EQ(std::trunc(output[i]), output[i]) << i;
    ASSERT_GE(output[i], -32768.0f) << i;
    ASSERT_LE(output[i], 32767.0f) << i;
    // Input energy is summed only over the length of the output, since the trailing partial frame
    // was never emitted.
    in_energy += static_cast<double>(input[i]) * input[i];
    out_energy += static_cast<double>(output[i]) * output[i];
  }

  // The output lags the input by the suppressor's overlap of 96 samples.
  int32_t best_lag = -1;
  double best = 0;
  for (int32_t lag = 0; lag <= 200; ++lag) {
    double c = 0;
    // Correlates the output shifted by `lag` against the input. The lag with the largest positive
    // sum is taken as the delay.
    for (size_t t = 0; t + lag < output.size(); ++t) {
      c += static_cast<double>(output[t + lag]) * input[t];
    }
    if (c > best) {
      best = c;
      best_lag = lag;
    }
  }
  EXPECT_EQ(96, best_lag);
  // Speech 20 dB below its natural level (peaks near -22 dBFS) is raised
  // toward the target 2 dB below full scale, by no more than the largest
  // gain of 32 dB.
  const double gain_db = 10 * std::log10(out_energy / in_energy);
  EXPECT_GT(gain_db, 10.0);
  EXPECT_LT(gain_db, 32.0);
}

// Each rate is still framed in 160-sample frames.
INSTANTIATE_TEST_SUITE_P(Rates, FrontendStreamSpeechTest,
                         ::testing::Values(8000, 16000, 32000, 48000));

TEST(FrontendStreamOptionsTest, RegistersNamesDefaultsAndHelp) {
  FrontendStreamOptions o;
  test::RecordingOptions opts;
  // Each registration records the prefix, name, help text, type, default and the address of the
  // field it fills.
  o.Register("detectp.frontend", &opts);
  const std::string p = "detectp.frontend";
  const std::vector<test::Registration> expected = {
      {p, "ns-power", "NS power.", "string", "1", &o.ns_power},
      {p, "dr-power", "DR power.", "string", "1", &o.dr_power},
      {p, "agc-level", "AGC level.", "string", "2", &o.agc_level},
      {p, "agc-power", "AGC power.", "string", "12", &o.agc_power}};
  EXPECT_EQ(opts.registrations, expected);
}

}  // namespace
}  // namespace korvale
