/*
 * Converts interleaved little-endian PCM bytes into a matrix with one row per channel and one
 * column per sample time, and writes such a matrix back as bytes. The header's bits_per_sample
 * sets the width of each sample through BytesPerSample, which reports any width but 8, 16 or 32.
 * block_align sets how many whole sample times the bytes hold. Reading decodes each sample to a
 * float at integer scale. Writing truncates each float to 32 bits, saturating at the range ends,
 * before storing its low bytes.
 */
#include "matrix/audio-lib.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>

#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// Bytes of one sample of the given width; other widths are an error that
// names the calling function.
int BytesPerSample(int bits_per_sample, const char* func) {
  // Widths are counted in bits, so 16 gives 2 bytes; the 0 for other widths is returned only if
  // the error log returns.
  switch (bits_per_sample) {
    case 8: return 1;
    case 16: return 2;
    case 32: return 4;
    default:
      KorvaleLogMsg(__LINE__, __FILE__, func, kLogError, 0).Stream()
          << "Undefined bits_per_sample: " << bits_per_sample
          << ". Expecting 8, 16 or 32.";
      return 0;
  }
}

float DecodeSample(const unsigned char* p, int bytes) {
  switch (bytes) {
    case 1: return static_cast<float>(p[0]);
    // Two bytes are joined little-endian and read as signed: bytes 0xFF 0x7F give 32767, and 0x00
    // 0x80 give -32768.
    case 2: return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))));
    // Any other count is read as four bytes, little-endian and signed.
    default: {
      const uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
      return static_cast<float>(static_cast<int32_t>(u));
    }
  }
}

// Truncation toward zero; values beyond the 32-bit range saturate, NaN gives 0.
int32_t ToInt32(float value) {
  if (std::isnan(value)) return 0;
  // 2147483648.0f is exactly 2^31, the first value past the int32 range; -2^31 itself is still in
  // range and is converted directly.
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

int32_t NumWaveSampleTimes(const WaveHeader& header, uint64_t num_bytes) {
  if (header.block_align == 0)
    KORVALE_ERR << "Invalid wave header: block_align is 0.";
  // Only whole blocks count: 10 bytes with block_align 4 give 2 sample times, and the last 2 bytes
  // are dropped.
  const uint64_t count = num_bytes / header.block_align;
  if (count > static_cast<uint64_t>(std::numeric_limits<int32_t>::max()))
    KORVALE_ERR << "Wave data of " << num_bytes << " bytes holds " << count
                << " sample times, more than the "
                << std::numeric_limits<int32_t>::max()
                << " that one chunk can hold.";
  return static_cast<int32_t>(count);
}

void ReadRawWaveFromString(const WaveHeader& header, const std::string& data, Matrix* out) {
  if (header.block_align == 0)
    KORVALE_ERR << "Invalid wave header: block_align is 0.";
  const int32_t num_channels = header.num_channels;
  const int32_t num_cols = NumWaveSampleTimes(header, data.size());
  // Resize turns a zero in either dimension into 0 x 0, so the check below returns early on zero
  // channels as well as on zero sample times.
  out->Resize(num_channels, num_cols, kResizeZero);
  if (out->NumRows() == 0) return;  // no sample to read
  // Checked at the first sample, before anything is read: a block narrower
  // than its samples would read past the end of the bytes.
  const int first = BytesPerSample(header.bits_per_sample, __func__);
  // This bound keeps the reads inside the bytes: num_cols * num_channels * bytes is at most
  // num_cols * block_align, which is at most data.size().
  if (header.block_align < num_channels * first)
    KORVALE_ERR << "Invalid wave header: block_align " << header.block_align
                << " is smaller than num_channels * bits_per_sample / 8 = "
                << num_channels * first;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  for (int32_t j = 0; j < num_cols; ++j) {
    for (int32_t c = 0; c < num_channels; ++c) {
      const int bytes = BytesPerSample(header.bits_per_sample, __func__);
      (*out)(c, j) = DecodeSample(p, bytes);
      p += bytes;
    }
  }
}

void WriteRawWaveToString(const WaveHeader& header, const MatrixBase& samples,
                          std::string* out) {
  const int32_t num_channels = header.num_channels;
  const int32_t num_cols = samples.NumCols();
  try {
    // A size beyond 32 bits would wrap and leave too small a buffer for the
    // samples; it fails like any other resize.
    const int64_t size =
        static_cast<int64_t>(num_channels) * num_cols * header.bits_per_sample / 8;
    if (size > std::numeric_limits<int32_t>::max())
      throw std::length_error("output of " + std::to_string(size) +
                              " bytes exceeds the 32-bit size limit");
    out->assign(static_cast<size_t>(size), '\0');
  } catch (const std::exception& e) {
    KORVALE_ERR << e.what();
  }
  if (samples.NumRows() == 0 || num_cols == 0) return;  // no sample to write
  // Reports an unsupported width before any sample is written.
  BytesPerSample(header.bits_per_sample, __func__);
  if (samples.NumRows() != num_channels)
    KORVALE_ERR << "Sample matrix has " << samples.NumRows()
                << " rows, but the wave header has " << num_channels << " channels.";
  unsigned char* p = reinterpret_cast<unsigned char*>(&(*out)[0]);
  for (int32_t j = 0; j < num_cols; ++j) {
    for (int32_t c = 0; c < num_channels; ++c) {
      const int bytes = BytesPerSample(header.bits_per_sample, __func__);
      // Storing the low bytes of the 32-bit pattern gives two's complement: -1 written at 16 bits
      // becomes 0xFF 0xFF, and 200 at 8 bits becomes the byte 200.
      const uint32_t u = static_cast<uint32_t>(ToInt32(samples(c, j)));
      for (int b = 0; b < bytes; ++b) p[b] = static_cast<unsigned char>(u >> (8 * b));
      p += bytes;
    }
  }
}

float GetMaxWaveAmplitude(const WaveHeader& header) {
  return GetMaxWaveAmplitude(header.bits_per_sample);
}

float GetMaxWaveAmplitude(int bits_per_sample) {
  // The default branch also takes the 0 that an unsupported width yields, so such a width gives
  // 2^31 if the error log returns.
  switch (BytesPerSample(bits_per_sample, __func__)) {
    case 1: return 255.0f;
    case 2: return 32768.0f;
    default: return 2147483648.0f;
  }
}

}  // namespace korvale
