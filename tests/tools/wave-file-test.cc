/*
 * Tests ReadWaveFile by writing WAV files byte by byte to unique temp paths and reading them back.
 * Small helpers build little-endian fields into fmt, data and RIFF chunks. One test checks that a
 * valid file yields a single-row matrix of float samples, even with an unknown chunk before the
 * data. The other checks the exact error text for each refused layout and for a file that cannot
 * be opened.
 */
#include "tools/wave-file.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "test-util.h"

namespace korvale {
namespace {

// Emits the low `bytes` bytes of value, least significant first; e.g. Le(16000, 2) gives 0x80 then
// 0x3E.
std::string Le(uint32_t value, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
  return out;
}

// The defaults describe the only format the reader accepts at rate 16000: tag 1 (PCM), mono, 16
// bits.
struct Format {
  uint16_t tag = 1;
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
};

std::string FmtChunk(const Format& f) {
  // Bytes per sample frame; for the defaults 1 * 16 / 8 = 2, so the byte-rate field becomes 16000
  // * 2 = 32000.
  const uint16_t block = static_cast<uint16_t>(f.channels * f.bits / 8);
  return "fmt " + Le(16, 4) + Le(f.tag, 2) + Le(f.channels, 2) +
         Le(f.rate, 4) + Le(f.rate * block, 4) + Le(block, 2) + Le(f.bits, 2);
}

// The RIFF size counts the "WAVE" tag plus all chunks, hence 4 + chunks.size().
std::string Riff(const std::string& chunks) {
  return "RIFF" + Le(static_cast<uint32_t>(4 + chunks.size()), 4) + "WAVE" +
         chunks;
}

std::string DataChunk(const std::vector<int16_t>& samples) {
  std::string body;
  // Casting to uint16_t keeps the two's-complement bits, so -1 is written as 0xFF 0xFF.
  for (const int16_t s : samples) body += Le(static_cast<uint16_t>(s), 2);
  return "data" + Le(static_cast<uint32_t>(body.size()), 4) + body;
}

std::string WriteFile(const std::string& name, const std::string& bytes) {
  const std::string path = test::UniqueTempPath("wave-file", name);
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

// Returns the runtime_error message, or an empty string if the read succeeds; other exception
// types propagate.
std::string FailureText(const std::string& path, int rate) {
  try {
    ReadWaveFile(path, rate);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

TEST(WaveFileTest, ReadsSamplesPastOtherChunks) {
  // A chunk of odd size is padded to an even one before the next chunk.
  const std::string path = WriteFile(
      "good.wav", Riff(FmtChunk({}) + "LIST" + Le(3, 4) + "abc" + '\0' +
                       DataChunk({0, 1, -1, 32767, -32768})));
  const Matrix samples = ReadWaveFile(path, 16000);
  // Mono audio comes back as a single row with one column per sample.
  ASSERT_EQ(samples.NumRows(), 1);
  ASSERT_EQ(samples.NumCols(), 5);
  const std::vector<float> expected = {0, 1, -1, 32767, -32768};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(samples(0, i), expected[i]);
}

TEST(WaveFileTest, RefusesOtherFormatsSayingWhatItExpects) {
  const std::string expected =
      ": expected a WAV file of 16-bit PCM, mono, at 16000 samples per "
      "second";
  const std::vector<int16_t> audio = {1, 2, 3, 4};
  struct Case {
    std::string name;
    std::string bytes;
    std::string tail;
  };
  // Each variant changes the default only in the fields that the expected "got" tail then reports.
  Format stereo;
  stereo.channels = 2;
  Format narrow;
  narrow.rate = 8000;
  Format bytes8;
  bytes8.bits = 8;
  Format floats;
  floats.tag = 3;
  floats.bits = 32;
  const std::vector<Case> cases = {
      {"stereo.wav", Riff(FmtChunk(stereo) + DataChunk(audio)),
       "; got format 1, 2 channel(s), 16000 samples per second, 16 bits per "
       "sample"},
      {"8k.wav", Riff(FmtChunk(narrow) + DataChunk(audio)),
       "; got format 1, 1 channel(s), 8000 samples per second, 16 bits per "
       "sample"},
      {"8bit.wav", Riff(FmtChunk(bytes8) + DataChunk(audio)),
       "; got format 1, 1 channel(s), 16000 samples per second, 8 bits per "
       "sample"},
      {"float.wav", Riff(FmtChunk(floats) + DataChunk(audio)),
       "; got format 3, 1 channel(s), 16000 samples per second, 32 bits per "
       "sample"},
      {"raw.pcm", std::string(64, '\1'), "; this is not a WAV file"},
      {"nodata.wav", Riff(FmtChunk({})), "; no audio data found"},
      {"datafirst.wav", Riff(DataChunk(audio) + FmtChunk({})),
       "; its data comes before its format"},
  };
  // Every refusal starts with the path and the expected-format sentence, then a case-specific
  // tail; the unopenable file gets a shorter message with neither.
  for (const Case& c : cases) {
    const std::string path = WriteFile(c.name, c.bytes);
    EXPECT_EQ(FailureText(path, 16000), path + expected + c.tail) << c.name;
  }
  EXPECT_EQ(FailureText("/nonexistent/a.wav", 16000),
            "cannot open /nonexistent/a.wav");
}

}  // namespace
}  // namespace korvale
