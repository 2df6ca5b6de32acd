/*
 * Checks the wave PCM reader and writer, one property per test. It covers the header layout at
 * compile time, the decoding of 8, 16 and 32-bit samples into a channels-by-frames matrix, and
 * writing that truncates toward zero. It also covers byte round trips, the 32-bit size and column
 * limits, the maximum amplitudes and the exact ERROR lines of refused input. Every header comes
 * from MakeHeader, which fills a valid PCM header and lets a case change only the channels, the
 * bits and block_align. The parameterized suites name each case through PrintTo and a name
 * generator that returns the case's name field.
 */
#include "matrix/audio-lib.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "matrix-test-util.h"

namespace korvale {
namespace {

using test::ErrorLine;
using test::IsError;
using test::MakeMatrix;
using test::Rows;

using Grid = std::vector<std::vector<float>>;

// The source file name that IsError expects inside the "ERROR (func():/file:N)" prefix of every
// refused call here.
const char kFile[] = "audio-lib.cc";

// The canonical layout of the RIFF/WAVE PCM header.
static_assert(sizeof(WaveHeader) == 44, "size");
// Checking each offset separately means a padding byte inserted anywhere fails the build at the
// first field it shifts, not only through the total size.
static_assert(offsetof(WaveHeader, chunk_id) == 0, "chunk_id");
static_assert(offsetof(WaveHeader, chunk_size) == 4, "chunk_size");
static_assert(offsetof(WaveHeader, format) == 8, "format");
static_assert(offsetof(WaveHeader, subchunk1_id) == 12, "subchunk1_id");
static_assert(offsetof(WaveHeader, subchunk1_size) == 16, "subchunk1_size");
static_assert(offsetof(WaveHeader, audio_format) == 20, "audio_format");
static_assert(offsetof(WaveHeader, num_channels) == 22, "num_channels");
static_assert(offsetof(WaveHeader, sample_rate) == 24, "sample_rate");
static_assert(offsetof(WaveHeader, byte_rate) == 28, "byte_rate");
static_assert(offsetof(WaveHeader, block_align) == 32, "block_align");
static_assert(offsetof(WaveHeader, bits_per_sample) == 34, "bits_per_sample");
static_assert(offsetof(WaveHeader, subchunk2_id) == 36, "subchunk2_id");
static_assert(offsetof(WaveHeader, subchunk2_size) == 40, "subchunk2_size");

// A block_align of -1 means it is derived as channels * bits / 8; for example, 2 channels of 16
// bits give 4, and byte_rate becomes 16000 * 4 = 64000. Passing 0 or a too-small value builds the
// invalid headers that the error cases need.
WaveHeader MakeHeader(int channels, int bits, int block_align = -1) {
  WaveHeader h;
  // Zeroing first leaves the unassigned fields, chunk_size and subchunk2_size, at 0, and any
  // padding bytes at 0.
  std::memset(&h, 0, sizeof(h));
  std::memcpy(h.chunk_id, "RIFF", 4);
  std::memcpy(h.format, "WAVE", 4);
  std::memcpy(h.subchunk1_id, "fmt ", 4);
  std::memcpy(h.subchunk2_id, "data", 4);
  h.subchunk1_size = 16;
  h.audio_format = 1;
  h.num_channels = static_cast<uint16_t>(channels);
  h.sample_rate = 16000;
  h.bits_per_sample = static_cast<uint16_t>(bits);
  // Integer division: 1 channel of 24 bits gives 3, a block size the reader still accepts before
  // it meets the unsupported width.
  h.block_align = static_cast<uint16_t>(block_align >= 0 ? block_align : channels * bits / 8);
  h.byte_rate = h.sample_rate * h.block_align;
  return h;
}

// Built from unsigned values so that bytes from 0x80 to 0xFF can be listed as plain numbers and
// still end up as the exact char values in the string.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// want holds one row per channel and one column per whole frame.
struct DecodeCase {
  const char* name;
  int channels, bits;
  std::string bytes;
  Grid want;
};

// Lets gtest print the case name instead of raw bytes when an expectation fails.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class ReadRawWaveTest : public testing::TestWithParam<DecodeCase> {};

TEST_P(ReadRawWaveTest, Decodes) {
  const DecodeCase& c = GetParam();
  // The output starts as a 1 x 3 matrix of 9s, so the comparison proves the reader replaces both
  // shape and contents; an empty want means 0 rows.
  Matrix out = MakeMatrix({{9, 9, 9}});
  ReadRawWaveFromString(MakeHeader(c.channels, c.bits), c.bytes, &out);
  EXPECT_EQ(Rows(out), c.want);
}

// The bytes are little-endian. 0x00,0x80 is 0x8000, which is -32768 as signed 16 bits. Three bytes
// at block 2 make one frame, and the 0x05 is dropped. 8-bit samples stay unsigned: 0x80 gives 128.
// 0x7FFFFFFF rounds to 2^31 as a float. 0xFFFFFF00 gives -256. Interleaved frames (1,2),(3,4) give
// rows {1,3} and {2,4}. Eight bytes at block 3 give two frames, dropping 7 and 8. No bytes means
// no sample, so even 24 bits raises nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadRawWaveTest,
    testing::Values(
        DecodeCase{"Extremes16", 1, 16, Bytes({0x00, 0x80, 0xFF, 0x7F}), {{-32768, 32767}}},
        DecodeCase{"PartialBlockIgnored", 1, 16, Bytes({0x01, 0x00, 0x05}), {{1}}},
        DecodeCase{"EmptyEvenForUnsupportedWidth", 1, 24, "", {}},
        DecodeCase{"UnsignedBytes", 1, 8, Bytes({0x80, 0xFF, 0x00}), {{128, 255, 0}}},
        DecodeCase{"Largest32RoundsToNearestFloat", 1, 32, Bytes({0xFF, 0xFF, 0xFF, 0x7F}),
                   {{2147483648.0f}}},
        DecodeCase{"Negative32", 1, 32, Bytes({0x00, 0xFF, 0xFF, 0xFF}), {{-256}}},
        DecodeCase{"TwoChannelsInterleaved", 2, 16,
                   Bytes({0x01, 0x00, 0x02, 0x00, 0x03, 0x00, 0x04, 0x00}), {{1, 3}, {2, 4}}},
        DecodeCase{"ThreeChannels8BitPartial", 3, 8, Bytes({1, 2, 3, 4, 5, 6, 7, 8}),
                   {{1, 4}, {2, 5}, {3, 6}}}),
    [](const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

// At 16 bits, 1.9 becomes 1 and -1.9 becomes -1, which is 0xFFFF. At 8 bits, 256 keeps only its
// low byte 0x00 and -1 gives 0xFF. At 32 bits with two channels, the 2 x 1 matrix is written as
// one frame: -2, then 65536.
TEST(WriteRawWaveTest, TruncatesTowardZero) {
  // The output is pre-filled so that each comparison shows the writer replaces the string rather
  // than appending to it.
  std::string out = "old contents";
  WriteRawWaveToString(MakeHeader(1, 16), MakeMatrix({{1.9f, -1.9f}}), &out);
  EXPECT_EQ(out, Bytes({0x01, 0x00, 0xFF, 0xFF}));
  WriteRawWaveToString(MakeHeader(1, 8), MakeMatrix({{255, 256, -1}}), &out);
  EXPECT_EQ(out, Bytes({0xFF, 0x00, 0xFF}));  // low-order bytes, no clamping
  WriteRawWaveToString(MakeHeader(2, 32), MakeMatrix({{-2}, {65536}}), &out);
  EXPECT_EQ(out, Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x01, 0x00}));
  // An empty matrix with a 1-channel header yields an empty string with no error.
  WriteRawWaveToString(MakeHeader(1, 16), Matrix(), &out);
  EXPECT_EQ(out, "");
}

// Bytes -> matrix -> bytes for every width, with 1 to 3 interleaved channels
// and a partial block at the end that the reader drops.
struct RoundTripCase {
  int bits, channels;
};

void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.bits << " bits, " << c.channels << " channels";
}

class PcmRoundTripTest : public testing::TestWithParam<RoundTripCase> {};

// The seed bits * 10 + channels gives each case its own deterministic stream; 37 frames are
// generated before the partial block is appended.
TEST_P(PcmRoundTripTest, BytesComeBack) {
  const RoundTripCase& c = GetParam();
  const int width = c.bits / 8, block = width * c.channels, frames = 37;
  std::mt19937 gen(static_cast<uint32_t>(c.bits * 10 + c.channels));
  std::string bytes;
  for (int k = 0; k < frames * c.channels; ++k) {
    uint32_t u = gen();
    // Without the mask, a 32-bit value would round to a float, as in the Largest32 case, and write
    // back as different bytes.
    if (width == 4) u &= 0xFFFFFF00u;  // exactly representable as a float
    // Little-endian: byte b of a sample holds bits 8b to 8b+7.
    for (int b = 0; b < width; ++b) bytes.push_back(static_cast<char>(u >> (8 * b)));
  }
  const std::string whole = bytes;
  // block - 1 filler bytes are one short of a frame, so the reader must drop them; comparing the
  // written bytes with `whole` proves they were dropped.
  bytes.append(static_cast<size_t>(block - 1), '\x5A');

  const WaveHeader header = MakeHeader(c.channels, c.bits);
  Matrix samples;
  ReadRawWaveFromString(header, bytes, &samples);
  ASSERT_EQ(samples.NumRows(), c.channels);
  ASSERT_EQ(samples.NumCols(), frames);
  // Channel c of frame j is sample j * channels + c of the byte stream.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(whole.data()) +
                           (5 * c.channels + (c.channels - 1)) * width;
  int64_t value = 0;
  // Rebuilds the sample from its highest byte down to its lowest.
  for (int b = width - 1; b >= 0; --b) value = value * 256 + p[b];
  // Sign-extends every width but 8, whose samples stay unsigned as in the UnsignedBytes case; for
  // example, 16-bit 65534 becomes 65534 - 65536 = -2.
  if (width > 1 && value >= (int64_t{1} << (8 * width - 1))) value -= int64_t{1} << (8 * width);
  // The element is indexed as (channel, frame).
  EXPECT_EQ(samples(c.channels - 1, 5), static_cast<float>(value));

  std::string back;
  WriteRawWaveToString(header, samples, &back);
  EXPECT_EQ(back, whole);
}

// Three channels give blocks of 3 and 12 bytes, so frame sizes that are not powers of two are
// covered too.
INSTANTIATE_TEST_SUITE_P(Widths, PcmRoundTripTest,
                         testing::Values(RoundTripCase{8, 1}, RoundTripCase{8, 3},
                                         RoundTripCase{16, 1}, RoundTripCase{16, 2},
                                         RoundTripCase{32, 1}, RoundTripCase{32, 3}));

// The output is resized before the first sample meets an unsupported width.
TEST(AudioLibTest, UnsupportedWidthFailsAfterTheResize) {
  const std::string undefined = "Undefined bits_per_sample: 24. Expecting 8, 16 or 32.";
  // m starts as 1 x 1 holding 7; the later check of two zero rows shows it was resized and zeroed
  // before the width was refused.
  Matrix m = MakeMatrix({{7}});
  EXPECT_TRUE(
      IsError(ErrorLine([&] { ReadRawWaveFromString(MakeHeader(2, 24), "abcdefg", &m); }),
              "ReadRawWaveFromString", kFile, undefined));
  EXPECT_EQ(Rows(m), (Grid{{0}, {0}}));
  std::string out = "old";
  EXPECT_TRUE(
      IsError(ErrorLine([&] { WriteRawWaveToString(MakeHeader(1, 24), Matrix(1, 2), &out); }),
              "WriteRawWaveToString", kFile, undefined));
  EXPECT_EQ(out, std::string(6, '\0'));
}

// A matrix that claims a shape its storage does not have; views refuse
// such a range, so the shape is set directly. Only the shape may be read.
class ClaimedShape : public MatrixBase {
 public:
  // The stride equals the column count, so the claimed rows are packed; only NumRows and NumCols
  // of such an object are used below.
  ClaimedShape(float* data, int32_t rows, int32_t cols)
      : MatrixBase(data, rows, cols, cols) {}
};

// A matrix that claims 2^29 columns (its storage has 4), so nothing is read
// unless the size check fails: 2^31 bytes of output do not fit 32 bits, and
// in 32-bit arithmetic 2^29 + 1 columns would wrap to a 4-byte buffer.
TEST(AudioLibTest, OutputBeyond32BitsIsRefusedBeforeWriting) {
  Matrix parent(1, 4);
  // 1 channel times 2^29 columns times 4 bytes is 2147483648 bytes, the number the expected
  // message prints.
  const ClaimedShape huge(parent.Data(), 1, 1 << 29);
  std::string out;
  EXPECT_TRUE(IsError(ErrorLine([&] { WriteRawWaveToString(MakeHeader(1, 32), huge, &out); }),
                      "WriteRawWaveToString", kFile,
                      "output of 2147483648 bytes exceeds the 32-bit size limit"));
}

// 8-bit samples peak at 255 because they are unsigned; 16 and 32 bits give 2^15 and 2^31. The
// header overload depends only on bits_per_sample, so 2 channels change nothing.
TEST(AudioLibTest, MaxAmplitudes) {
  EXPECT_EQ(GetMaxWaveAmplitude(8), 255.0f);
  EXPECT_EQ(GetMaxWaveAmplitude(16), 32768.0f);
  EXPECT_EQ(GetMaxWaveAmplitude(32), 2147483648.0f);
  EXPECT_EQ(GetMaxWaveAmplitude(MakeHeader(2, 16)), 32768.0f);
}

// call is run under ErrorLine; func is the function name expected in the printed prefix.
struct ErrorCase {
  const char* name;
  std::function<void()> call;
  std::string func, text;
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class AudioErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(AudioErrorTest, Refused) {
  EXPECT_TRUE(IsError(ErrorLine(GetParam().call), GetParam().func, kFile, GetParam().text));
}

// Counts of sample times at the edge of the 32-bit column range, computed
// from the byte counts of chunks that a test cannot hold in memory.
TEST(AudioSampleTimesTest, CountsUpToTheColumnRangeAndRefusesBeyond) {
  // bytes is a chunk byte count that is never allocated; only NumWaveSampleTimes's arithmetic sees
  // it.
  struct Case {
    int channels;
    int bits;
    uint64_t bytes;
    int64_t expected;  // -1: refused
  };
  // Counts are bytes / block_align, rounded down: 3 / 2 = 1, and 4294967295 / 2 = 2147483647 is
  // still accepted, while 4294967296 / 2 = 2^31 is refused. With 2 channels, 8589934591 / 4 =
  // 2147483647. 17179869184 / 4 = 2^32 is refused.
  const Case cases[] = {
      {1, 16, 0, 0},
      {1, 16, 3, 1},
      {2, 16, 4, 1},
      {1, 8, 2147483647ull, 2147483647},
      {1, 8, 2147483648ull, -1},
      {1, 16, 4294967294ull, 2147483647},
      {1, 16, 4294967295ull, 2147483647},
      {1, 16, 4294967296ull, -1},
      {2, 16, 8589934591ull, 2147483647},
      {1, 32, 17179869184ull, -1},
  };
  for (const Case& c : cases) {
    const WaveHeader header = MakeHeader(c.channels, c.bits);
    if (c.expected >= 0) {
      EXPECT_EQ(NumWaveSampleTimes(header, c.bytes), c.expected) << c.bytes;
      continue;
    }
    // The refused count is computed the same way so that the expected message matches it exactly.
    const uint64_t count = c.bytes / header.block_align;
    EXPECT_TRUE(IsError(ErrorLine([&] { NumWaveSampleTimes(header, c.bytes); }),
                        "NumWaveSampleTimes", kFile,
                        "Wave data of " + std::to_string(c.bytes) + " bytes holds " +
                            std::to_string(count) +
                            " sample times, more than the 2147483647 that one chunk "
                            "can hold."))
        << c.bytes;
  }
}

// The same message as in the refused-width test, shared by the four width cases below.
const char kUndefined24[] = "Undefined bits_per_sample: 24. Expecting 8, 16 or 32.";

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioErrorTest,
    testing::Values(
        ErrorCase{"MaxOfBareWidth", [] { GetMaxWaveAmplitude(24); }, "GetMaxWaveAmplitude",
                  kUndefined24},
        ErrorCase{"MaxOfHeader", [] { GetMaxWaveAmplitude(MakeHeader(1, 24)); },
                  "GetMaxWaveAmplitude", kUndefined24},
        ErrorCase{"ReadWidth",
                  [] {
                    Matrix m;
                    // "abc" is one whole 3-byte frame, so the reader gets as far as decoding a
                    // sample.
                    ReadRawWaveFromString(MakeHeader(1, 24), "abc", &m);
                  },
                  "ReadRawWaveFromString", kUndefined24},
        ErrorCase{"WriteWidth",
                  [] {
                    std::string out;
                    WriteRawWaveToString(MakeHeader(1, 24), Matrix(1, 1), &out);
                  },
                  "WriteRawWaveToString", kUndefined24},
        ErrorCase{"BlockAlignZero",
                  [] {
                    Matrix m;
                    // The third argument forces block_align to 0, which is refused before any
                    // frame count is computed.
                    ReadRawWaveFromString(MakeHeader(1, 16, 0), "ab", &m);
                  },
                  "ReadRawWaveFromString", "Invalid wave header: block_align is 0."},
        ErrorCase{"BlockAlignTooSmall",
                  [] {
                    Matrix m;
                    // block_align 2 is below 2 channels * 16 bits / 8 = 4, as the message spells
                    // out.
                    ReadRawWaveFromString(MakeHeader(2, 16, 2), "abcd", &m);
                  },
                  "ReadRawWaveFromString",
                  "Invalid wave header: block_align 2 is smaller than num_channels * "
                  "bits_per_sample / 8 = 4"},
        ErrorCase{"RowsDifferFromChannels",
                  [] {
                    std::string out;
                    // The writer compares the matrix rows with num_channels: here 2 rows against 1
                    // channel.
                    WriteRawWaveToString(MakeHeader(1, 16), Matrix(2, 3), &out);
                  },
                  "WriteRawWaveToString",
                  "Sample matrix has 2 rows, but the wave header has 1 channels."}),
    [](const testing::TestParamInfo<ErrorCase>& info) { return info.param.name; });

}  // namespace
}  // namespace korvale
