// Hysteresis over per-frame voice decisions: the state switches only after
// enough consecutive frames of the other kind.
#ifndef KORVALE_STREAM_VAD_STATE_H_
#define KORVALE_STREAM_VAD_STATE_H_

#include <cstdint>
#include <vector>

namespace korvale {

enum VoiceType : int32_t {
  kVoiceFrame = 1,
  kNonVoiceFrame = 2,
};

enum VoiceStateType : int32_t {
  kVoiceState = 1,
  kNonVoiceState = 2,
};

struct VadStateOptions {
  int32_t min_non_voice_frames = 100;
  int32_t min_voice_frames = 10;
};

class VadState {
 public:
  explicit VadState(VadStateOptions options);
  virtual ~VadState() = default;

  void Reset();

  // One smoothed state per raw decision; the state carries over between
  // calls.
  void GetVoiceStates(const std::vector<VoiceType>& types,
                      std::vector<VoiceStateType>* states);

 private:
  VadStateOptions options;
  bool in_voice = false;
  int32_t frame_count = 0;  // consecutive frames counted toward a switch
};

}  // namespace korvale

#endif  // KORVALE_STREAM_VAD_STATE_H_
