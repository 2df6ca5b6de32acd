/*
 * Scales each sample by the gain relative to a full scale of 32767 unless changed, then passes it
 * through a cubic curve that is clamped to ±1 beyond that range, so output stays within ±full
 * scale. The constructor and setters check the values; Read works in place on the upstream matrix
 * and returns its signal unchanged.
 */
#include "stream/gain-control-stream.h"

#include <cmath>

#include "utils/korvale-utils.h"

namespace korvale {

GainControlStream::GainControlStream(const GainControlStreamOptions& options)
    : audio_gain(options.audio_gain), max_audio_amplitude(32767.0f) {
  // A non-finite gain would turn every sample into NaN or infinity and
  // silently stop all detection.
  if (!std::isfinite(audio_gain)) {
    KORVALE_ERR << Name() << ": audio gain must be finite";
  }
  if (audio_gain < 0) {
    KORVALE_ERR << Name() << ": audio gain must be non-negative";
  }
}

int32_t GainControlStream::Read(Matrix* data, std::vector<FrameInfo>* infos) {
  const int32_t signal = connected_stream->Read(data, infos);
  // Unity gain must leave the samples bit for bit, out-of-range ones included.
  if (audio_gain == 1.0f) {
    return signal;
  }
  for (int32_t r = 0; r < data->NumRows(); ++r) {
    float* row = data->Data() + static_cast<size_t>(r) * data->Stride();
    for (int32_t c = 0; c < data->NumCols(); ++c) {
      // Example at full scale 32767 and gain 2: a sample of 8192 gives y of about 0.5, s = 0.75 −
      // 0.0625 = 0.6875, and about 22527 out; at |y| = 1 the cubic reaches exactly ±1, meeting the
      // clamp.
      const float y = (row[c] / max_audio_amplitude) * audio_gain;
      float s;
      if (y > 1.0f) {
        s = 1.0f;
      } else if (y < -1.0f) {
        s = -1.0f;
      } else {
        const double yd = y;
        s = static_cast<float>(static_cast<double>(1.5f * y) -
                               0.5 * yd * yd * yd);
      }
      row[c] = s * max_audio_amplitude;
    }
  }
  return signal;
}

void GainControlStream::SetAudioGain(float audio_gain) {
  if (!std::isfinite(audio_gain)) {
    KORVALE_ERR << Name() << ": audio gain must be finite.";
  }
  if (audio_gain < 0) {
    KORVALE_ERR << Name() << ": audio gain must be non-negative.";
  }
  this->audio_gain = audio_gain;
}

void GainControlStream::SetMaxAudioAmplitude(float max_audio_amplitude) {
  if (max_audio_amplitude <= 0) {
    KORVALE_ERR << Name() << ": max audio amplitude must be non-negative.";
  }
  this->max_audio_amplitude = max_audio_amplitude;
}

}  // namespace korvale
