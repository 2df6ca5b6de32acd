// Raw interleaved PCM bytes to sample matrices and back.
#ifndef KORVALE_MATRIX_AUDIO_LIB_H_
#define KORVALE_MATRIX_AUDIO_LIB_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "matrix/matrix-wrapper.h"

namespace korvale {

// The canonical 44-byte RIFF/WAVE PCM header, little-endian fields.
struct WaveHeader {
  char chunk_id[4];          // "RIFF"
  uint32_t chunk_size;       // length of what follows this field
  char format[4];            // "WAVE"
  char subchunk1_id[4];      // "fmt "
  uint32_t subchunk1_size;   // 16 for PCM
  uint16_t audio_format;     // 1 for PCM
  uint16_t num_channels;
  uint32_t sample_rate;
  uint32_t byte_rate;        // sample_rate * block_align
  uint16_t block_align;      // num_channels * bits_per_sample / 8
  uint16_t bits_per_sample;  // 8, 16 or 32
  char subchunk2_id[4];      // "data"
  uint32_t subchunk2_size;   // length of the sample data
};

static_assert(sizeof(WaveHeader) == 44, "WaveHeader must match the file layout");
static_assert(offsetof(WaveHeader, chunk_id) == 0, "WaveHeader layout");
static_assert(offsetof(WaveHeader, chunk_size) == 4, "WaveHeader layout");
static_assert(offsetof(WaveHeader, format) == 8, "WaveHeader layout");
static_assert(offsetof(WaveHeader, subchunk1_id) == 12, "WaveHeader layout");
static_assert(offsetof(WaveHeader, subchunk1_size) == 16, "WaveHeader layout");
static_assert(offsetof(WaveHeader, audio_format) == 20, "WaveHeader layout");
static_assert(offsetof(WaveHeader, num_channels) == 22, "WaveHeader layout");
static_assert(offsetof(WaveHeader, sample_rate) == 24, "WaveHeader layout");
static_assert(offsetof(WaveHeader, byte_rate) == 28, "WaveHeader layout");
static_assert(offsetof(WaveHeader, block_align) == 32, "WaveHeader layout");
static_assert(offsetof(WaveHeader, bits_per_sample) == 34, "WaveHeader layout");
static_assert(offsetof(WaveHeader, subchunk2_id) == 36, "WaveHeader layout");
static_assert(offsetof(WaveHeader, subchunk2_size) == 40, "WaveHeader layout");

// The sample times that `num_bytes` of data hold: whole blocks of
// block_align bytes, a trailing partial block ignored. More than a matrix
// has columns for is an ERROR naming the count, as is a block_align of 0.
int32_t NumWaveSampleTimes(const WaveHeader& header, uint64_t num_bytes);

// One row per channel, one column per sample time, at integer scale (8-bit
// samples keep their unsigned value). A trailing partial block is ignored.
void ReadRawWaveFromString(const WaveHeader& header, const std::string& data, Matrix* out);

// Values are truncated toward zero; their low-order bytes are stored.
void WriteRawWaveToString(const WaveHeader& header, const MatrixBase& samples,
                          std::string* out);

float GetMaxWaveAmplitude(const WaveHeader& header);
float GetMaxWaveAmplitude(int bits_per_sample);

}  // namespace korvale

#endif  // KORVALE_MATRIX_AUDIO_LIB_H_
