/*
 * Smooths raw voice decisions with a counter of consecutive frames of the other kind; a frame of
 * the current kind resets the counter.
 */
#include "stream/vad-state.h"

#include <cstddef>

namespace korvale {

VadState::VadState(VadStateOptions options) : options(options) { Reset(); }

void VadState::Reset() {
  in_voice = false;
  frame_count = 0;
}

// The switch happens on the frame after the count reaches its minimum: with min_voice_frames 10,
// the 11th consecutive voice frame is the first in voice state.
void VadState::GetVoiceStates(const std::vector<VoiceType>& types,
                              std::vector<VoiceStateType>* states) {
  states->resize(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) {
    if (in_voice) {
      if (types[i] == kVoiceFrame) {
        frame_count = 0;
      } else if (frame_count < options.min_non_voice_frames) {
        ++frame_count;
      } else {
        frame_count = 0;
        in_voice = false;
      }
    } else {
      if (types[i] == kNonVoiceFrame) {
        frame_count = 0;
      } else if (frame_count < options.min_voice_frames) {
        ++frame_count;
      } else {
        frame_count = 0;
        in_voice = true;
      }
    }
    (*states)[i] = in_voice ? kVoiceState : kNonVoiceState;
  }
}

}  // namespace korvale
