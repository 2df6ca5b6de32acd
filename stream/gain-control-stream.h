// Applies the host's input gain to raw sample matrices, with a cubic soft
// clipper that keeps every sample within the full scale.
#ifndef KORVALE_STREAM_GAIN_CONTROL_STREAM_H_
#define KORVALE_STREAM_GAIN_CONTROL_STREAM_H_

#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "stream/stream-itf.h"

namespace korvale {

// The pipelines register "audio-gain" themselves under their "gc" prefix.
struct GainControlStreamOptions {
  float audio_gain = 1.0f;
};

class GainControlStream : public StreamItf {
 public:
  explicit GainControlStream(const GainControlStreamOptions& options);

  // Reads upstream into `data` and applies the gain in place.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) override;

  bool Reset() override { return true; }

  std::string Name() const override { return "GainControlStream"; }

  void SetAudioGain(float audio_gain);

  void SetMaxAudioAmplitude(float max_audio_amplitude);

 private:
  float audio_gain;
  float max_audio_amplitude;
};

}  // namespace korvale

#endif  // KORVALE_STREAM_GAIN_CONTROL_STREAM_H_
