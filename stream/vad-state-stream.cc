/*
 * Turns raw per-frame voice flags into smoothed segments. Read pulls one upstream chunk, rewrites
 * each frame's voice bit with the state VadState gives it, and queues the frames in pending.
 * ProcessDataAndInfo then hands out the frames up to the first change of state and keeps the rest.
 * An upstream signal is held in deferred_signal until every frame queued before it has gone out,
 * and reads in the meantime are served from pending alone. With remove-non-voice, non-voice frames
 * are withheld and only the latest left_context_size of them are kept, to be output in front of
 * the next voice segment.
 */
#include "stream/vad-state-stream.h"

#include <algorithm>
#include <cstddef>

#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// dst := rows [begin, begin + count) of src; an empty range gives 0 x 0.
void CopyRowRange(const MatrixBase& src, int32_t begin, int32_t count,
                  Matrix* dst) {
  if (count == 0) {
    dst->Resize(0, 0);
    return;
  }
  dst->Resize(count, src.NumCols(), kResizeUndefined);
  dst->CopyFromMat(src.RowRange(begin, count));
}

// dst := rows of a followed by rows of b (both of the same width, either may
// be empty).
void ConcatRows(const MatrixBase& a, const MatrixBase& b, Matrix* dst) {
  const int32_t rows = a.NumRows() + b.NumRows();
  if (rows == 0) {
    dst->Resize(0, 0);
    return;
  }
  const int32_t cols = a.NumRows() > 0 ? a.NumCols() : b.NumCols();
  dst->Resize(rows, cols, kResizeUndefined);
  if (a.NumRows() > 0) {
    dst->RowRange(0, a.NumRows()).CopyFromMat(a);
  }
  if (b.NumRows() > 0) {
    dst->RowRange(a.NumRows(), b.NumRows()).CopyFromMat(b);
  }
}

bool IsVoiceInfo(const FrameInfo& info) {
  return (info.flags & kFrameVoiceFlag) != 0;
}

}  // namespace

void VadStateStreamOptions::Register(const std::string& prefix,
                                     OptionsItf* opts) {
  opts->Register(prefix, "min-non-voice-frames",
                 "Minimal number of non-voice frames to be accumulated before "
                 "jumping into a non-voice state.",
                 &min_non_voice_frames);
  opts->Register(prefix, "min-voice-frames",
                 "Minimal number of voice frames to be accumulated before "
                 "jumping into a voice state.",
                 &min_voice_frames);
  opts->Register(prefix, "remove-non-voice",
                 "If true, remove non-voice frames.", &remove_non_voice);
  opts->Register(prefix, "extra-frame-adjust",
                 "Adjustment to the number of extra frames to the left of a "
                 "voiced segment.",
                 &extra_frame_adjust);
}

VadStateStream::VadStateStream(const VadStateStreamOptions& options)
    : options(options) {
  CheckCeiling(__LINE__, __FILE__, __func__, Name(), "min-voice-frames",
               options.min_voice_frames, kMaxVadStateFrames);
  CheckCeiling(__LINE__, __FILE__, __func__, Name(), "extra-frame-adjust",
               options.extra_frame_adjust, kMaxVadStateFrames);
  // Summed wide: two negative counts may pass the ceilings.
  left_context_size = static_cast<int32_t>(std::max<int64_t>(
      0, int64_t{options.extra_frame_adjust} + options.min_voice_frames));
  VadStateOptions state_options;
  state_options.min_non_voice_frames = options.min_non_voice_frames;
  state_options.min_voice_frames = options.min_voice_frames;
  vad_state = std::make_unique<VadState>(state_options);
}

// Returns to non-voice with nothing pending or held back, and discards any deferred signal.
bool VadStateStream::Reset() {
  vad_state->Reset();
  voice_state = kNonVoiceState;
  in_voice_segment = false;
  deferred_signal = kSignalNormal;
  pending.Clear();
  ClearLeftContext();
  return true;
}

int32_t VadStateStream::Read(Matrix* data, std::vector<FrameInfo>* infos) {
  if (deferred_signal != kSignalNormal) {
    return ProcessCachedSignal(data, infos);
  }

  // A state stage makes its own segment starts.
  const int32_t signal =
      connected_stream->Read(&input, &input_infos) & ~kSignalVoiceStart;

  if (!input_infos.empty()) {
    voice_types.resize(input_infos.size());
    for (std::size_t i = 0; i < input_infos.size(); ++i) {
      voice_types[i] =
          IsVoiceInfo(input_infos[i]) ? kVoiceFrame : kNonVoiceFrame;
    }
    vad_state->GetVoiceStates(voice_types, &voice_states);
    for (std::size_t i = 0; i < input_infos.size(); ++i) {
      if (voice_states[i] == kVoiceState) {
        input_infos[i].flags |= kFrameVoiceFlag;
      } else {
        input_infos[i].flags &= ~kFrameVoiceFlag;
      }
    }
  }
  // The hysteresis restarts with each segment, after this chunk has been smoothed.
  if (signal & kSignalFlushMask) {
    vad_state->Reset();
  }

  const int32_t own = ProcessDataAndInfo(&input, input_infos, data, infos);
  if (signal == kSignalNormal) {
    return own;
  }
  // The upstream signal belongs to the last of the frames that came with
  // it, so it waits until the pending ones are out.
  if (!pending.Empty()) {
    deferred_signal = signal;
    return own;
  }
  return own | ReleaseUpstreamSignal(signal);
}

int32_t VadStateStream::ProcessCachedSignal(Matrix* out,
                                            std::vector<FrameInfo>* out_infos) {
  int32_t own = kSignalNormal;
  if (!pending.Empty()) {
    input.Resize(0, 0);
    input_infos.clear();
    own = ProcessDataAndInfo(&input, input_infos, out, out_infos);
  } else {
    out->Resize(0, 0);
    out_infos->clear();
  }
  // The deferred signal is released only by the read that empties pending.
  if (!pending.Empty()) {
    return own;
  }
  const int32_t released = ReleaseUpstreamSignal(deferred_signal);
  deferred_signal = kSignalNormal;
  return own | released;
}

int32_t VadStateStream::ReleaseUpstreamSignal(int32_t signal) {
  // An upstream voice end closes the stage's open segment. When no segment is open, the bit is
  // cleared so downstream never sees an end without a start. In either case the left context is
  // dropped.
  if (!(signal & kSignalVoiceEnd)) {
    return signal;
  }
  if (in_voice_segment) {
    in_voice_segment = false;
    voice_state = kNonVoiceState;
  } else {
    signal &= ~kSignalVoiceEnd;
  }
  ClearLeftContext();
  return signal;
}

int32_t VadStateStream::ProcessDataAndInfo(Matrix* data,
                                           const std::vector<FrameInfo>& infos,
                                           Matrix* out,
                                           std::vector<FrameInfo>* out_infos) {
  // The pending frames stay where they are; only the new rows are queued,
  // so handing a long chunk out segment by segment costs linear time.
  pending.Append(data, infos);
  if (pending.Empty()) {
    out->Resize(0, 0);
    out_infos->clear();
    return kSignalNormal;
  }

  const int32_t n = pending.NumRows();
  int32_t own = kSignalNormal;
  int32_t cut = n;
  // A read cuts at most once: non-voice frames stop before the first voice frame, and a segment
  // begun at row 0 runs to its first non-voice frame. With pending flags N N V V N from non-voice,
  // the first call hands out 2 frames. The next call starts a segment and cuts after the two V
  // frames, returning both the start and end bits.
  for (int32_t i = 0; i < n; ++i) {
    const bool voice = IsVoiceInfo(pending.Info(i));
    if (voice_state == kNonVoiceState && voice) {
      if (i > 0) {
        cut = i;
        break;
      }
      in_voice_segment = true;
      voice_state = kVoiceState;
      own = kSignalNormal | kSignalVoiceStart;
    } else if (voice_state == kVoiceState && !voice) {
      in_voice_segment = false;
      voice_state = kNonVoiceState;
      own |= kSignalVoiceEnd;
      cut = i;
      break;
    }
  }

  const bool last_is_voice = cut > 0 && IsVoiceInfo(pending.Info(cut - 1));
  if (!options.remove_non_voice) {
    pending.PopFront(cut, out, out_infos);
    return own;
  }
  // A batch with no state change that ends non-voice is all non-voice here, so it feeds the left
  // context and nothing is output.
  if (!(own & (kSignalVoiceStart | kSignalVoiceEnd)) && cut > 0 &&
      !last_is_voice) {
    HeadInfos(cut);
    UpdateLeftContext(pending.Rows(0, cut), head_infos);
    out->Resize(0, 0);
    out_infos->clear();
  } else if (cut == 0 || !last_is_voice) {
    out->Resize(0, 0);
    out_infos->clear();
  } else if (own & kSignalVoiceStart) {
    HeadInfos(cut);
    ConcatRows(left_context_frames, pending.Rows(0, cut), out);
    *out_infos = left_context_infos;
    out_infos->insert(out_infos->end(), head_infos.begin(), head_infos.end());
    ClearLeftContext();
  } else {
    pending.PopFront(cut, out, out_infos);
    return own;
  }
  pending.DropFront(cut);
  return own;
}

void VadStateStream::HeadInfos(int32_t count) {
  head_infos.resize(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) head_infos[i] = pending.Info(i);
}

void VadStateStream::UpdateLeftContext(
    const MatrixBase& frames, const std::vector<FrameInfo>& frame_infos) {
  const int32_t c = frames.NumRows();
  const int32_t kept = left_context_frames.NumRows();
  const int32_t size = left_context_size;
  // A batch at least as long as the context replaces it with its last left_context_size frames; a
  // size of 0 always leaves it empty.
  if (c >= size) {
    CopyRowRange(frames, c - size, size, &left_context_frames);
    left_context_infos.assign(frame_infos.end() - size, frame_infos.end());
    return;
  }
  // Keep the newest kept frames that still fit in front of the batch.
  const int32_t drop = std::max(0, kept + c - size);
  Matrix joined;
  if (kept > 0) {
    ConcatRows(left_context_frames.RowRange(drop, kept - drop), frames,
               &joined);
  } else {
    joined = frames;
  }
  left_context_frames.Swap(&joined);
  left_context_infos.erase(left_context_infos.begin(),
                           left_context_infos.begin() + drop);
  left_context_infos.insert(left_context_infos.end(), frame_infos.begin(),
                            frame_infos.end());
}

void VadStateStream::ClearLeftContext() {
  left_context_frames.Resize(0, 0);
  left_context_infos.clear();
}

}  // namespace korvale
