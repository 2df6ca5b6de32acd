#include "matrix/audio-lib.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <string>

#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// Bytes of one sample of the given width; other widths are an error that
// names the calling function.
int BytesPerSample(int bits_per_sample, const char* func) {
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
    case 2: return static_cast<float>(static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8))));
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
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value < -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

}  // namespace

void ReadRawWaveFromString(const WaveHeader& header, const std::string& data, Matrix* out) {
  if (header.block_align == 0)
    KORVALE_ERR << "Invalid wave header: block_align is 0.";
  const int32_t num_channels = header.num_channels;
  const int32_t num_cols = static_cast<int32_t>(data.size() / header.block_align);
  if (num_channels > 0 && num_cols > 0) {
    // Checked before anything is read: a block narrower than its samples
    // would read past the end of the bytes.
    const int bytes = BytesPerSample(header.bits_per_sample, __func__);
    if (header.block_align < num_channels * bytes)
      KORVALE_ERR << "Invalid wave header: block_align " << header.block_align
                  << " is smaller than num_channels * bits_per_sample / 8 = "
                  << num_channels * bytes;
  }
  out->Resize(num_channels, num_cols, kResizeZero);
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
  // Sized in 32-bit signed arithmetic; a size that wraps negative fails below.
  const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(
      static_cast<int64_t>(num_channels) * num_cols * header.bits_per_sample));
  const int32_t size = product / 8;
  if (samples.NumRows() > 0 && num_cols > 0) {
    BytesPerSample(header.bits_per_sample, __func__);
    if (samples.NumRows() != num_channels)
      KORVALE_ERR << "Sample matrix has " << samples.NumRows()
                  << " rows, but the wave header has " << num_channels << " channels.";
  }
  try {
    out->assign(static_cast<size_t>(size), '\0');
  } catch (const std::exception& e) {
    KORVALE_ERR << e.what();
  }
  unsigned char* p = reinterpret_cast<unsigned char*>(&(*out)[0]);
  for (int32_t j = 0; j < num_cols; ++j) {
    for (int32_t c = 0; c < samples.NumRows(); ++c) {
      const int bytes = BytesPerSample(header.bits_per_sample, __func__);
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
  switch (BytesPerSample(bits_per_sample, __func__)) {
    case 1: return 255.0f;
    case 2: return 32768.0f;
    default: return 2147483648.0f;
  }
}

}  // namespace korvale
