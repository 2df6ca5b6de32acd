/*
 * Reads a whole WAV file into memory, checks its RIFF/WAVE header, then walks its chunks in order.
 * The "fmt " chunk is checked against 16-bit PCM, one channel, at the requested rate, and the
 * first "data" chunk after it becomes one row of samples. Each refusal is a ToolError whose text
 * starts with what was expected and then says what was found. A data chunk that comes before any
 * format chunk is refused.
 */
#include "tools/wave-file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "tools/tool-support.h"

namespace korvale {

namespace {

// Builds the value from the bytes in little-endian order whatever the host's order is. The top
// byte is widened to uint32_t before its shift, so that shift cannot run into the sign bit of int.
uint32_t Le32(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

uint16_t Le16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

}  // namespace

Matrix ReadWaveFile(const std::string& filename, int sample_rate) {
  std::ifstream is(filename, std::ios::binary);
  if (!is) throw ToolError("cannot open " + filename);
  const std::string bytes((std::istreambuf_iterator<char>(is)),
                          std::istreambuf_iterator<char>());
  std::ostringstream expected;
  expected << filename << ": expected a WAV file of 16-bit PCM, mono, at "
           << sample_rate << " samples per second";
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 ||
      bytes.compare(8, 4, "WAVE") != 0) {
    throw ToolError(expected.str() + "; this is not a WAV file");
  }
  bool have_format = false;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::string id = bytes.substr(pos, 4);
    const size_t size = Le32(&bytes[pos + 4]);
    const size_t body = pos + 8;
    // A streamed file may carry a data size past its end; take what is there.
    const size_t available = std::min(size, bytes.size() - body);
    if (id == "fmt " && available >= 16) {
      const uint16_t format = Le16(&bytes[body]);
      const uint16_t channels = Le16(&bytes[body + 2]);
      const uint32_t rate = Le32(&bytes[body + 4]);
      const uint16_t bits = Le16(&bytes[body + 14]);
      // 0xFFFE is the extensible form, which plain PCM files also use.
      if ((format != 1 && format != 0xFFFE) || channels != 1 ||
          static_cast<int>(rate) != sample_rate || bits != 16) {
        std::ostringstream got;
        got << "; got format " << format << ", " << channels
            << " channel(s), " << rate << " samples per second, " << bits
            << " bits per sample";
        throw ToolError(expected.str() + got.str());
      }
      have_format = true;
    } else if (id == "data") {
      if (!have_format) {
        throw ToolError(expected.str() +
                                 "; its data comes before its format");
      }
      // Each sample takes two bytes and an odd last byte is dropped: a data body of 32001 bytes
      // gives 16000 samples.
      const int32_t count = static_cast<int32_t>(available / 2);
      Matrix samples(1, count);
      for (int32_t i = 0; i < count; ++i) {
        // The 16-bit pattern is read back as signed, so 0xFFFF becomes -1 and the samples keep
        // their 16-bit integer scale.
        samples(0, i) = static_cast<int16_t>(Le16(&bytes[body + 2 * i]));
      }
      return samples;
    }
    // Chunks are padded to an even size: a 7-byte chunk at 12 moves the walk to 12 + 8 + 7 + 1 =
    // 28. A size that runs past the end ends the loop, because the next header no longer fits, and
    // the file is then reported as having no audio data.
    pos = body + size + (size & 1);
  }
  throw ToolError(expected.str() + "; no audio data found");
}

}  // namespace korvale
