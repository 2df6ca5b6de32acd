#include "stream/raw-energy-vad-stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <regex>

#include "stream/intercept-stream.h"
#include "stream/stream-test-util.h"

namespace korvale {
namespace {

using test::ReadResult;

constexpr float kFloatMin = 1.1754944e-38f;

// Frames are {a, 0, 0, 0}: their energy is a * a.
float LogEnergy(float a) { return std::log(std::max(a * a, kFloatMin)); }

// The amplitude whose frame has log energy e (to within rounding).
float AmplitudeFor(double e) { return static_cast<float>(std::exp(e / 2)); }

class EnergyVadTest : public ::testing::Test {
 protected:
  void Make(const RawEnergyVadStreamOptions& options) {
    vad = std::make_unique<RawEnergyVadStream>(options);
    vad->Connect(&intercept);
  }

  // Pushes one frame per amplitude, numbered on from the last push, with
  // bit 0 of every record set so that clearing it shows.
  ReadResult Push(const std::vector<float>& amplitudes,
                  int32_t signal = kSignalChunkEnd) {
    Matrix frames;
    std::vector<FrameInfo> infos;
    if (!amplitudes.empty()) {
      frames.Resize(static_cast<int32_t>(amplitudes.size()), 4);
    }
    for (size_t i = 0; i < amplitudes.size(); ++i) {
      frames(static_cast<int32_t>(i), 0) = amplitudes[i];
      infos.push_back({next_id++, kFrameVoiceFlag});
    }
    intercept.SetData(frames, infos, signal);
    ReadResult r = test::ReadOnce(vad.get());
    EXPECT_EQ(r.signal, signal);
    EXPECT_EQ(r.data.NumRows(), static_cast<int32_t>(r.infos.size()));
    return r;
  }

  // Records of frames first..last as a later stage judged them.
  static std::vector<FrameInfo> Judged(uint32_t first, uint32_t last,
                                       uint32_t flags = 0) {
    std::vector<FrameInfo> infos;
    for (uint32_t id = first; id <= last; ++id) infos.push_back({id, flags});
    return infos;
  }

  static std::vector<bool> Voice(const ReadResult& r) {
    std::vector<bool> v;
    for (const FrameInfo& info : r.infos) v.push_back(info.flags & 1);
    return v;
  }

  // Whether one frame of amplitude a, read now, is judged voice.
  bool JudgeOne(float a) {
    const ReadResult r = Push({a});
    EXPECT_EQ(r.infos.size(), 1u);
    return !r.infos.empty() && (r.infos[0].flags & 1);
  }

  InterceptStream intercept;
  std::unique_ptr<RawEnergyVadStream> vad;
  uint32_t next_id = 1;
};

RawEnergyVadStreamOptions NoStartup() {
  RawEnergyVadStreamOptions options;
  options.init_bg_energy = false;
  return options;
}

// Amplitude of frame i (from 0) of the start-up signal: the log energy rises
// by 0.1 per frame, so the frames the background mean covers decide which
// frames come out as voice.
float StartupAmplitude(int i) { return AmplitudeFor(0.1 * i); }

struct StartupCase {
  const char* name;
  std::vector<int> reads;    // frames per read
  std::vector<int> outputs;  // frames output by each read
  int held;                  // frames released together
};

void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }

class EnergyVadStartupTest : public EnergyVadTest,
                             public ::testing::WithParamInterface<StartupCase> {
};

TEST_P(EnergyVadStartupTest, HoldsFramesUntilBackgroundIsKnown) {
  const StartupCase& c = GetParam();
  Make(RawEnergyVadStreamOptions());
  // The background is the mean over held frames 30 .. held-1, in float.
  float sum = 0;
  for (int i = 30; i < c.held; ++i) sum += LogEnergy(StartupAmplitude(i));
  const float background = sum / (c.held - 30);

  int frame = 0;
  int out_frame = 0;
  for (size_t k = 0; k < c.reads.size(); ++k) {
    std::vector<float> amplitudes;
    for (int i = 0; i < c.reads[k]; ++i) {
      amplitudes.push_back(StartupAmplitude(frame++));
    }
    const ReadResult r = Push(amplitudes);
    ASSERT_EQ(r.data.NumRows(), c.outputs[k]) << "read " << k;
    for (int32_t i = 0; i < r.data.NumRows(); ++i, ++out_frame) {
      const float a = StartupAmplitude(out_frame);
      EXPECT_EQ(r.infos[i].frame_id, static_cast<uint32_t>(out_frame + 1));
      EXPECT_EQ(r.data(i, 0), a);
      EXPECT_EQ(r.infos[i].flags & 1,
                LogEnergy(a) - background > 2.0f ? 1u : 0u)
          << "frame " << out_frame;
    }
  }
  EXPECT_EQ(out_frame, frame);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EnergyVadStartupTest,
    ::testing::Values(
        StartupCase{"SmallReads", {20, 20, 20, 5}, {0, 0, 60, 5}, 60},
        StartupCase{"OneLargeRead", {100, 5}, {100, 5}, 100},
        StartupCase{"UnevenReads", {50, 20, 5}, {0, 70, 5}, 70}),
    [](const ::testing::TestParamInfo<StartupCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(EnergyVadTest, ThresholdIsStrict) {
  // Amplitudes whose log energy is exactly 2 and just above it.
  float exact = 0;
  float above = 0;
  for (float a = std::nextafter(AmplitudeFor(2.0), 0.0f) * 0.9999f;
       a < AmplitudeFor(2.0) * 1.0001f; a = std::nextafter(a, 10.0f)) {
    if (exact == 0 && LogEnergy(a) == 2.0f) exact = a;
    if (above == 0 && LogEnergy(a) > 2.0f) above = a;
  }
  ASSERT_NE(exact, 0.0f);
  ASSERT_NE(above, 0.0f);
  Make(NoStartup());
  EXPECT_FALSE(JudgeOne(exact));
  EXPECT_TRUE(JudgeOne(above));
}

TEST_F(EnergyVadTest, StartupBackgroundIsCapped) {
  for (const float cap : {12.0f, 20.0f}) {
    SCOPED_TRACE(cap);
    RawEnergyVadStreamOptions options;
    options.bg_energy_cap = cap;
    Make(options);
    // Background frames at log energy 13.8: capped to 12 only by the default.
    EXPECT_EQ(Push(std::vector<float>(60, 1000.0f)).infos.size(), 60u);
    EXPECT_EQ(JudgeOne(AmplitudeFor(14.1)), cap == 12.0f);
    EXPECT_FALSE(JudgeOne(AmplitudeFor(13.9)));
  }
}

TEST_F(EnergyVadTest, FlushDuringStartupReleasesHeldFramesAsNonVoice) {
  for (const int32_t flush : {kSignalStreamEnd, kSignalVoiceEnd}) {
    SCOPED_TRACE(flush);
    Make(RawEnergyVadStreamOptions());
    next_id = 1;
    EXPECT_EQ(Push(std::vector<float>(20, 50.0f)).infos.size(), 0u);
    const ReadResult r =
        Push(std::vector<float>(20, 50.0f), kSignalChunkEnd | flush);
    ASSERT_EQ(r.infos.size(), 40u);
    EXPECT_EQ(r.infos.front().frame_id, 1u);
    EXPECT_EQ(r.infos.back().frame_id, 40u);
    EXPECT_EQ(Voice(r), std::vector<bool>(40, false));
    // Still in start-up: the next frames are held again.
    EXPECT_EQ(Push(std::vector<float>(59, 1.0f)).infos.size(), 0u);
    EXPECT_EQ(Push({1.0f}).infos.size(), 60u);
  }
}

TEST_F(EnergyVadTest, WithoutStartupBackgroundStartsAtZero) {
  Make(NoStartup());
  EXPECT_TRUE(JudgeOne(AmplitudeFor(2.1)));
  EXPECT_FALSE(JudgeOne(AmplitudeFor(1.9)));
  const ReadResult r = Push({});
  EXPECT_EQ(r.data.NumRows(), 0);
}

TEST_F(EnergyVadTest, UpdateSetsBackgroundFromNonVoiceFrames) {
  Make(NoStartup());
  EXPECT_EQ(Push(std::vector<float>(60, 10.0f)).infos.size(), 60u);
  float sum = 0;
  for (int i = 0; i < 60; ++i) sum += LogEnergy(10.0f);
  const float background = sum / 60;

  // Too few non-voice records: the window is not full, nothing changes.
  std::vector<FrameInfo> judged = Judged(1, 60);
  judged[10].flags = kFrameVoiceFlag;
  vad->UpdateBackgroundEnergy(judged);
  EXPECT_TRUE(JudgeOne(AmplitudeFor(2.5)));

  Make(NoStartup());
  next_id = 1;
  Push(std::vector<float>(60, 10.0f));
  vad->UpdateBackgroundEnergy({});
  vad->UpdateBackgroundEnergy(Judged(1, 60));
  EXPECT_FALSE(JudgeOne(AmplitudeFor(background + 1.9)));
  EXPECT_TRUE(JudgeOne(AmplitudeFor(background + 2.1)));
}

struct UpdateWindowCase {
  int32_t raw_buffer_extra;
  bool reaches_back;
};

void PrintTo(const UpdateWindowCase& c, std::ostream* os) {
  *os << c.raw_buffer_extra;
}

class EnergyVadUpdateWindowTest
    : public EnergyVadTest,
      public ::testing::WithParamInterface<UpdateWindowCase> {};

// Energies are kept for the frames of the last read plus raw-buffer-extra;
// records of older frames find nothing to update.
TEST_P(EnergyVadUpdateWindowTest, RecordsOfDroppedFramesChangeNothing) {
  RawEnergyVadStreamOptions options = NoStartup();
  options.raw_buffer_extra = GetParam().raw_buffer_extra;
  Make(options);
  Push(std::vector<float>(60, 10.0f));  // frames 1..60, log energy 4.6
  Push(std::vector<float>(10, 1.0f));   // frames 61..70
  vad->UpdateBackgroundEnergy(Judged(1, 60));
  EXPECT_EQ(JudgeOne(AmplitudeFor(3.0)), !GetParam().reaches_back);
}

INSTANTIATE_TEST_SUITE_P(
    Extras, EnergyVadUpdateWindowTest,
    ::testing::Values(UpdateWindowCase{0, false}, UpdateWindowCase{59, false},
                      UpdateWindowCase{60, true}, UpdateWindowCase{80, true}),
    [](const ::testing::TestParamInfo<UpdateWindowCase>& i) {
      return "Extra" + std::to_string(i.param.raw_buffer_extra);
    });

TEST_F(EnergyVadTest, UpdateWindowSlides) {
  Make(NoStartup());
  Push(std::vector<float>(60, 10.0f));
  vad->UpdateBackgroundEnergy(Judged(1, 60));
  // Sixty newer non-voice frames at log energy 9 push the old ones out.
  Push(std::vector<float>(60, AmplitudeFor(9.0)));
  vad->UpdateBackgroundEnergy(Judged(61, 120));
  EXPECT_TRUE(JudgeOne(AmplitudeFor(11.1)));
  EXPECT_FALSE(JudgeOne(AmplitudeFor(10.9)));
}

TEST_F(EnergyVadTest, UpdatedBackgroundIsCapped) {
  Make(NoStartup());
  Push(std::vector<float>(60, AmplitudeFor(18.4)));
  vad->UpdateBackgroundEnergy(Judged(1, 60));
  EXPECT_TRUE(JudgeOne(AmplitudeFor(14.1)));
  EXPECT_FALSE(JudgeOne(AmplitudeFor(13.9)));
}

TEST_F(EnergyVadTest, UpdateSkipsOlderRecordsAndVoiceFrames) {
  Make(NoStartup());
  // Frames 1..40 loud, 41..100 at log energy 1.
  std::vector<float> amplitudes(40, 1000.0f);
  amplitudes.resize(100, AmplitudeFor(1.0));
  Push(amplitudes);
  // Records from frame 31 on, the loud ones judged voice: the energies of
  // frames 1..30 are passed over and only the 60 quiet frames enter the
  // window.
  std::vector<FrameInfo> judged = Judged(31, 100);
  for (int i = 0; i < 10; ++i) judged[i].flags = kFrameVoiceFlag;
  vad->UpdateBackgroundEnergy(judged);
  EXPECT_TRUE(JudgeOne(AmplitudeFor(3.1)));
  EXPECT_FALSE(JudgeOne(AmplitudeFor(2.9)));
}

TEST_F(EnergyVadTest, SilentFramesHaveFiniteLogEnergy) {
  EXPECT_NEAR(LogEnergy(0.0f), -87.34f, 0.01f);
  Make(NoStartup());
  Push(std::vector<float>(60, 0.0f));
  vad->UpdateBackgroundEnergy(Judged(1, 60));
  EXPECT_FALSE(JudgeOne(0.0f));
  EXPECT_TRUE(JudgeOne(AmplitudeFor(-85.0)));
  EXPECT_FALSE(JudgeOne(AmplitudeFor(-86.0)));
}

TEST_F(EnergyVadTest, ResetReturnsToStartup) {
  Make(RawEnergyVadStreamOptions());
  EXPECT_EQ(Push(std::vector<float>(60, 1.0f)).infos.size(), 60u);
  EXPECT_EQ(Push(std::vector<float>(5, 1.0f)).infos.size(), 5u);
  EXPECT_TRUE(vad->Reset());
  EXPECT_EQ(Push(std::vector<float>(59, 1.0f)).infos.size(), 0u);
  EXPECT_EQ(Push({1.0f}).infos.size(), 60u);

  // Without start-up a reset forgets the background learned by updates.
  Make(NoStartup());
  Push(std::vector<float>(60, 10.0f));
  vad->UpdateBackgroundEnergy(Judged(next_id - 60, next_id - 1));
  EXPECT_FALSE(JudgeOne(AmplitudeFor(3.0)));
  EXPECT_TRUE(vad->Reset());
  EXPECT_TRUE(JudgeOne(AmplitudeFor(3.0)));
}

// The background is a mean over the window, so an empty window is refused
// when the stage is built rather than dividing by zero later.
TEST(RawEnergyVadStreamTest, NonPositiveBufferSizeIsRefused) {
  for (const int32_t size : {0, -3}) {
    RawEnergyVadStreamOptions options;
    options.bg_buffer_size = size;
    const std::string line =
        test::ErrorLine([&options] { RawEnergyVadStream vad(options); });
    EXPECT_TRUE(std::regex_match(
        line, std::regex(R"(ERROR \(RawEnergyVadStream\(\):/raw-energy-vad-)"
                         R"(stream\.cc:\d+\) RawEnergyVadStream: bg-buffer-)"
                         R"(size must be positive, got )" +
                         std::to_string(size))))
        << line;
  }
}

TEST(RawEnergyVadStreamOptionsTest, RegistersNamesDefaultsAndHelp) {
  RawEnergyVadStreamOptions o;
  test::RecordingOptions opts;
  o.Register("vadp.vadr1", &opts);
  const std::string p = "vadp.vadr1";
  const std::vector<test::Registration> expected = {
      {p, "init-bg-energy",
       "If true, initializes the background log energy from the first "
       "--bg-buffer-size frames, otherwise sets it to 0.",
       "bool", "true", &o.init_bg_energy},
      {p, "bg-energy-threshold", "Threshold for energy VAD.", "float", "2",
       &o.bg_energy_threshold},
      {p, "bg-buffer-size",
       "Number of buffered frames for computing background log energy.", "int",
       "60", &o.bg_buffer_size},
      {p, "raw-buffer-extra",
       "Number of extra frames to be buffered in the raw energy buffer. This "
       "takes care of the frame delays when calling UpdateBackgroundEnergy().",
       "int", "0", &o.raw_buffer_extra},
      {p, "bg-energy-cap",
       "Cap of background energy, so that the energy VAD will not block the "
       "detection.",
       "float", "12", &o.bg_energy_cap}};
  EXPECT_EQ(opts.registrations, expected);
}

}  // namespace
}  // namespace korvale
