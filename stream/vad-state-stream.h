// Smooths per-frame voice decisions into voice and non-voice segments, hands
// frames on in batches of one state and signals where segments start and end.
#ifndef KORVALE_STREAM_VAD_STATE_STREAM_H_
#define KORVALE_STREAM_VAD_STATE_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "stream/frame-queue.h"
#include "stream/stream-itf.h"
#include "stream/vad-state.h"
#include "utils/korvale-options.h"

namespace korvale {

// The most frames of min-voice-frames and of extra-frame-adjust. With
// "remove-non-voice" the stage holds their sum in frames of left context (at
// most 19200 samples each: 77 MB at the ceilings); the defaults are 10 and
// 20. min-non-voice-frames only counts, and has no ceiling.
constexpr int32_t kMaxVadStateFrames = 500;

struct VadStateStreamOptions {
  int32_t min_non_voice_frames = 100;
  int32_t min_voice_frames = 10;
  bool remove_non_voice = false;
  int32_t extra_frame_adjust = 20;

  void Register(const std::string& prefix, OptionsItf* opts);
};

class VadStateStream : public StreamItf {
 public:
  explicit VadStateStream(const VadStateStreamOptions& options);

  // Outputs frames of one smoothed state; a read cuts at most once, and the
  // frames after the cut are handed out by the following reads without
  // reading upstream.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) override;

  bool Reset() override;

  std::string Name() const override { return "VadStateStream"; }

 private:
  // Queues the new rows (taking `data`'s storage when nothing is pending)
  // behind the pending frames, hands out the frames before the first state
  // change and keeps the rest pending. Returns the stage's own signal bits.
  int32_t ProcessDataAndInfo(Matrix* data, const std::vector<FrameInfo>& infos,
                             Matrix* out, std::vector<FrameInfo>* out_infos);
  // Answers a read from the pending frames while an upstream signal is held
  // back, and releases that signal with the last of them.
  int32_t ProcessCachedSignal(Matrix* out, std::vector<FrameInfo>* out_infos);
  // Applies an upstream voice end to the stage's own segment as the signal
  // is released.
  int32_t ReleaseUpstreamSignal(int32_t signal);
  // Copies the records of the `count` oldest pending frames to head_infos.
  void HeadInfos(int32_t count);
  // Keeps the latest non-voice frames to put in front of the next segment.
  void UpdateLeftContext(const MatrixBase& frames,
                         const std::vector<FrameInfo>& frame_infos);
  void ClearLeftContext();

  VadStateStreamOptions options;
  int32_t left_context_size;
  bool in_voice_segment = false;
  VoiceStateType voice_state = kNonVoiceState;
  FrameQueue pending;
  Matrix left_context_frames;
  std::vector<FrameInfo> left_context_infos;
  std::unique_ptr<VadState> vad_state;
  int32_t deferred_signal = kSignalNormal;

  // Reused across reads.
  Matrix input;
  std::vector<FrameInfo> input_infos;
  std::vector<FrameInfo> head_infos;
  std::vector<VoiceType> voice_types;
  std::vector<VoiceStateType> voice_states;
};

}  // namespace korvale

#endif  // KORVALE_STREAM_VAD_STATE_STREAM_H_
