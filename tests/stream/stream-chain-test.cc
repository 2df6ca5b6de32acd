// The front of the chain end to end: intercept, gain control, framer, energy
// voice-activity stage and state stage, pulled the way a pipeline pulls them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>

#include "stream/eavesdrop-stream.h"
#include "stream/framer-stream.h"
#include "stream/gain-control-stream.h"
#include "stream/intercept-stream.h"
#include "stream/raw-energy-vad-stream.h"
#include "stream/stream-test-util.h"
#include "stream/vad-state-stream.h"

namespace korvale {
namespace {

using test::ReadOnce;
using test::ReadResult;

constexpr int kRate = 16000;
constexpr int kBurstStart = 2 * kRate;  // samples
constexpr int kBurstEnd = 3 * kRate;
constexpr int kTotal = 5 * kRate;

// Two seconds of low noise, one second of a loud 1 kHz tone, two seconds of
// noise again.
std::vector<float> SilenceBurstSilence() {
  std::mt19937 gen(99);
  std::uniform_real_distribution<float> noise(-10, 10);
  std::vector<float> s(kTotal);
  for (int i = 0; i < kTotal; ++i) {
    s[i] = std::round(noise(gen));
    if (i >= kBurstStart && i < kBurstEnd) {
      s[i] = std::round(10000 * std::sin(6.283185307179586 * 1000 * i / kRate));
    }
  }
  return s;
}

TEST(StreamChainTest, VoiceStartAndEndOnSilenceBurstSilence) {
  InterceptStream intercept;
  GainControlStreamOptions gain_options;
  gain_options.audio_gain = 0.5f;
  GainControlStream gain(gain_options);
  FramerStream framer{FramerStreamOptions()};
  RawEnergyVadStream energy{RawEnergyVadStreamOptions()};
  VadStateStream state{VadStateStreamOptions()};
  gain.Connect(&intercept);
  gain.SetMaxAudioAmplitude(32768);
  framer.Connect(&gain);
  energy.Connect(&framer);
  state.Connect(&energy);

  const std::vector<float> signal = SilenceBurstSilence();
  constexpr int kChunk = 1600;
  std::vector<ReadResult> reads;
  int chunk_ends = 0;
  for (int pos = 0; pos < kTotal; pos += kChunk) {
    const bool last = pos + kChunk >= kTotal;
    const std::vector<float> chunk(signal.begin() + pos,
                                   signal.begin() + pos + kChunk);
    intercept.SetData(test::MakeMatrix({chunk}), std::vector<FrameInfo>(1),
                      kSignalChunkEnd | (last ? kSignalStreamEnd : 0));
    for (int guard = 0; guard < 10; ++guard) {
      reads.push_back(ReadOnce(&state));
      const int32_t s = reads.back().signal;
      EXPECT_NE(s & kSignalNormal, 0);
      EXPECT_EQ(s & kSignalNoData, 0);
      if (s & kSignalChunkEnd) {
        ++chunk_ends;
        EXPECT_EQ((s & kSignalStreamEnd) != 0, last);
        break;
      }
    }
  }
  EXPECT_EQ(chunk_ends, kTotal / kChunk);

  // Frames f cover samples 160(f-1) .. 160(f-1)+399. Frames 199..300 touch
  // the burst; the state enters voice on the 11th voice frame (209) and
  // leaves it on the 101st non-voice frame (401).
  constexpr uint32_t kFirstVoice = 209;
  constexpr uint32_t kLastVoice = 400;
  std::vector<uint32_t> ids;
  int starts = 0;
  int ends = 0;
  for (const ReadResult& r : reads) {
    for (const FrameInfo& info : r.infos) {
      ids.push_back(info.frame_id);
      EXPECT_EQ((info.flags & 1) != 0,
                info.frame_id >= kFirstVoice && info.frame_id <= kLastVoice)
          << "frame " << info.frame_id;
    }
    if (r.signal & kSignalVoiceStart) {
      ++starts;
      ASSERT_FALSE(r.infos.empty());
      EXPECT_EQ(r.infos.front().frame_id, kFirstVoice);
    }
    if (r.signal & kSignalVoiceEnd) {
      ++ends;
      // Reported with the segment's last frames, or with an empty output
      // right after them.
      ASSERT_FALSE(ids.empty());
      EXPECT_EQ(ids.back(), kLastVoice);
    }
  }
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(ends, 1);
  // Every frame comes out once, in order: (80000 - 400) / 160 + 1 of them.
  ASSERT_EQ(ids.size(), 498u);
  for (size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(ids[i], i + 1);
  }
}

// An upstream stage that hands out the same output on every read and counts
// what is asked of it.
class CountingSource : public StreamItf {
 public:
  CountingSource(const Matrix& data, const std::vector<FrameInfo>& infos)
      : output(data), output_infos(infos) {}

  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) override {
    ++reads;
    *data = output;
    *infos = output_infos;
    return signal;
  }
  bool Reset() override {
    ++resets;
    return true;
  }
  std::string Name() const override { return "CountingSource"; }

  int32_t signal = kSignalChunkEnd;
  int reads = 0;
  int resets = 0;

 private:
  Matrix output;
  std::vector<FrameInfo> output_infos;
};

struct ContractCase {
  const char* name;
  bool reads_samples;  // one row of samples, else six non-voice frames
  int32_t own_bits;    // bits the stage adds to every signal
  int32_t dropped_bits;  // upstream bits it removes (outside a segment)
  std::function<std::unique_ptr<StreamItf>(std::vector<FrameInfo>*)> make;
};

void PrintTo(const ContractCase& c, std::ostream* os) { *os << c.name; }

class PullContractTest : public ::testing::TestWithParam<ContractCase> {};

// Each read pulls upstream exactly once and gives one record per row; the
// signal passes through (flush bits included); Reset leaves upstream alone.
TEST_P(PullContractTest, OneUpstreamReadPerReadAndResetStaysLocal) {
  const ContractCase& c = GetParam();
  Matrix data;
  std::vector<FrameInfo> infos;
  if (c.reads_samples) {
    data.Resize(1, 1600);
    for (int32_t i = 0; i < 1600; ++i) data(0, i) = (i % 37) * 10.0f;
    infos.resize(1);
  } else {
    data.Resize(6, 400);
    for (int32_t f = 0; f < 6; ++f) {
      for (int32_t i = 0; i < 400; ++i) data(f, i) = (f + 1) * ((i % 5) - 2.0f);
      infos.push_back({static_cast<uint32_t>(f + 1), 0});
    }
  }
  CountingSource source(data, infos);
  std::vector<FrameInfo> tapped;
  std::unique_ptr<StreamItf> stage = c.make(&tapped);
  stage->Connect(&source);

  const int32_t signals[] = {kSignalChunkEnd, kSignalChunkEnd,
                             kSignalChunkEnd | kSignalVoiceEnd,
                             kSignalChunkEnd | kSignalStreamEnd};
  int expected_reads = 0;
  for (const int32_t signal : signals) {
    SCOPED_TRACE(signal);
    source.signal = signal;
    const ReadResult r = ReadOnce(stage.get());
    EXPECT_EQ(source.reads, ++expected_reads);
    EXPECT_EQ(r.signal, (signal & ~c.dropped_bits) | c.own_bits);
    EXPECT_EQ(static_cast<int32_t>(r.infos.size()), r.data.NumRows());
  }
  EXPECT_TRUE(stage->Reset());
  EXPECT_EQ(source.resets, 0);
  EXPECT_EQ(source.reads, expected_reads);
}

INSTANTIATE_TEST_SUITE_P(
    Stages, PullContractTest,
    ::testing::Values(
        ContractCase{"GainControl", true, 0, 0,
                     [](std::vector<FrameInfo>*) {
                       GainControlStreamOptions options;
                       options.audio_gain = 0.5f;
                       return std::unique_ptr<StreamItf>(
                           new GainControlStream(options));
                     }},
        ContractCase{"Framer", true, 0, 0,
                     [](std::vector<FrameInfo>*) {
                       return std::unique_ptr<StreamItf>(
                           new FramerStream(FramerStreamOptions()));
                     }},
        ContractCase{"RawEnergyVad", false, 0, 0,
                     [](std::vector<FrameInfo>*) {
                       return std::unique_ptr<StreamItf>(
                           new RawEnergyVadStream(RawEnergyVadStreamOptions()));
                     }},
        ContractCase{"VadState", false, kSignalNormal, kSignalVoiceEnd,
                     [](std::vector<FrameInfo>*) {
                       return std::unique_ptr<StreamItf>(
                           new VadStateStream(VadStateStreamOptions()));
                     }},
        ContractCase{"Eavesdrop", false, 0, 0,
                     [](std::vector<FrameInfo>* tapped) {
                       return std::unique_ptr<StreamItf>(
                           new EavesdropStream(nullptr, tapped));
                     }}),
    [](const ::testing::TestParamInfo<ContractCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace korvale
