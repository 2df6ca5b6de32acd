// Marks each frame voice or non-voice by comparing its log energy with an
// estimate of the background log energy.
#ifndef KORVALE_STREAM_RAW_ENERGY_VAD_STREAM_H_
#define KORVALE_STREAM_RAW_ENERGY_VAD_STREAM_H_

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "stream/stream-itf.h"
#include "utils/korvale-options.h"

namespace korvale {

// The most frames held back while the background is first measured (at
// most 19200 samples each: 38 MB at the ceiling); 60 by default.
constexpr int32_t kMaxBgBufferSize = 500;
// The most energies kept beyond one read: 8 bytes each, and more than the
// longest lag a network's right context can make (4096 frames).
constexpr int32_t kMaxRawBufferExtra = 10000;

struct RawEnergyVadStreamOptions {
  bool init_bg_energy = true;
  float bg_energy_threshold = 2.0f;
  float bg_energy_cap = 12.0f;
  int32_t bg_buffer_size = 60;
  int32_t raw_buffer_extra = 0;

  void Register(const std::string& prefix, OptionsItf* opts);
};

class RawEnergyVadStream : public StreamItf {
 public:
  explicit RawEnergyVadStream(const RawEnergyVadStreamOptions& options);

  // Passes the frames on unchanged with bit 0 of their records set or
  // cleared; during start-up frames are held back until the background is
  // known.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) override;

  bool Reset() override;

  std::string Name() const override { return "RawEnergyVadStream"; }

  // Feeds the energies of recent frames that a later stage judged non-voice
  // into the background estimate.
  void UpdateBackgroundEnergy(const std::vector<FrameInfo>& infos);

 private:
  void InitRawEnergyVad(Matrix* data, std::vector<FrameInfo>* infos);
  bool IsVoice(float log_energy) const;

  bool init_bg_energy;
  float bg_energy_threshold;
  float bg_energy_cap;
  int32_t bg_buffer_size;
  int32_t raw_buffer_extra;

  bool initialized = false;
  float background_energy = 0.0f;
  float background_sum = 0.0f;
  std::deque<std::pair<uint32_t, float>> raw_energies;
  std::deque<float> background_window;
  Matrix startup_frames;
  std::vector<FrameInfo> startup_infos;
};

}  // namespace korvale

#endif  // KORVALE_STREAM_RAW_ENERGY_VAD_STREAM_H_
