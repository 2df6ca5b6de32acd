/*
 * Flags each frame as voice when its log energy exceeds a background log-energy estimate by more
 * than a threshold, and leaves the frame data unchanged. With init-bg-energy set, Read holds
 * frames back until bg_buffer_size have arrived, sets the background from them and releases them
 * flagged; after that, frames are flagged as they pass. Their energies stay in raw_energies keyed
 * by frame id. UpdateBackgroundEnergy, given records that a later stage judged, moves the
 * background with a sliding window of non-voice energies.
 */
#include "stream/raw-energy-vad-stream.h"

#include <algorithm>
#include <cmath>

#include "matrix/vector-wrapper.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// Smallest positive normal float: keeps the logarithm of a silent frame finite.
constexpr float kMinEnergy = 1.1754944e-38f;

// Takes the sum of squares of the row's values and clamps it from below before the logarithm, so
// an all-zero row gives log(kMinEnergy) instead of minus infinity.
float FrameLogEnergy(const MatrixBase& frames, int32_t row) {
  const SubVector frame(frames, row);
  return std::log(std::max(frame.DotVec(frame), kMinEnergy));
}

void SetVoiceFlag(bool voice, FrameInfo* info) {
  if (voice) {
    info->flags |= kFrameVoiceFlag;
  } else {
    info->flags &= ~kFrameVoiceFlag;
  }
}

}  // namespace

void RawEnergyVadStreamOptions::Register(const std::string& prefix,
                                         OptionsItf* opts) {
  opts->Register(prefix, "init-bg-energy",
                 "If true, initializes the background log energy from the "
                 "first --bg-buffer-size frames, otherwise sets it to 0.",
                 &init_bg_energy);
  opts->Register(prefix, "bg-energy-threshold", "Threshold for energy VAD.",
                 &bg_energy_threshold);
  opts->Register(prefix, "bg-buffer-size",
                 "Number of buffered frames for computing background log "
                 "energy.",
                 &bg_buffer_size);
  opts->Register(prefix, "raw-buffer-extra",
                 "Number of extra frames to be buffered in the raw energy "
                 "buffer. This takes care of the frame delays when calling "
                 "UpdateBackgroundEnergy().",
                 &raw_buffer_extra);
  opts->Register(prefix, "bg-energy-cap",
                 "Cap of background energy, so that the energy VAD will not "
                 "block the detection.",
                 &bg_energy_cap);
}

RawEnergyVadStream::RawEnergyVadStream(const RawEnergyVadStreamOptions& options)
    : init_bg_energy(options.init_bg_energy),
      bg_energy_threshold(options.bg_energy_threshold),
      bg_energy_cap(options.bg_energy_cap),
      bg_buffer_size(options.bg_buffer_size),
      raw_buffer_extra(options.raw_buffer_extra) {
  // The background is a mean over this many frames.
  if (bg_buffer_size < 1) {
    KORVALE_ERR << Name() << ": bg-buffer-size must be positive, got "
                << bg_buffer_size;
  }
  CheckCeiling(__LINE__, __FILE__, __func__, Name(), "bg-buffer-size",
               bg_buffer_size, kMaxBgBufferSize);
  CheckCeiling(__LINE__, __FILE__, __func__, Name(), "raw-buffer-extra",
               raw_buffer_extra, kMaxRawBufferExtra);
  Reset();
}

// Without init-bg-energy the stage starts initialized with a background of 0, so a frame is voice
// as soon as its log energy exceeds the threshold.
bool RawEnergyVadStream::Reset() {
  initialized = !init_bg_energy;
  background_energy = 0.0f;
  background_sum = 0.0f;
  raw_energies.clear();
  background_window.clear();
  startup_frames.Resize(0, 0);
  startup_infos.clear();
  return true;
}

// The comparison is strict: with a background of 10 and a threshold of 2, a log energy of 12.5 is
// voice and 12 is not.
bool RawEnergyVadStream::IsVoice(float log_energy) const {
  return log_energy - background_energy > bg_energy_threshold;
}

int32_t RawEnergyVadStream::Read(Matrix* data, std::vector<FrameInfo>* infos) {
  const int32_t signal = connected_stream->Read(data, infos);
  if (initialized) {
    const int32_t num_rows = data->NumRows();
    for (int32_t i = 0; i < num_rows; ++i) {
      const float e = FrameLogEnergy(*data, i);
      SetVoiceFlag(IsVoice(e), &(*infos)[i]);
      raw_energies.emplace_back((*infos)[i].frame_id, e);
    }
    // Keeps this read's energies plus raw_buffer_extra older ones, so records that reach
    // UpdateBackgroundEnergy up to that many frames late can still be matched.
    const int64_t keep =
        std::max<int64_t>(0, static_cast<int64_t>(num_rows) + raw_buffer_extra);
    while (static_cast<int64_t>(raw_energies.size()) > keep) {
      raw_energies.pop_front();
    }
  } else {
    InitRawEnergyVad(data, infos);
  }

  // A segment end releases the held frames without a background to judge
  // them by; start-up goes on with the frames that follow.
  if ((signal & kSignalFlushMask) && startup_frames.NumRows() > 0) {
    // The stage stays uninitialized here, so the next segment measures its background afresh from
    // the frames that follow.
    data->Swap(&startup_frames);
    infos->swap(startup_infos);
    startup_frames.Resize(0, 0);
    startup_infos.clear();
    for (FrameInfo& info : *infos) {
      info.flags &= ~kFrameVoiceFlag;
    }
  }
  return signal;
}

void RawEnergyVadStream::InitRawEnergyVad(Matrix* data,
                                          std::vector<FrameInfo>* infos) {
  // Each read is appended to the held frames, and the output is emptied until at least
  // bg_buffer_size frames are held.
  const int32_t num_new = data->NumRows();
  if (num_new == 0) {
    return;
  }
  const int32_t num_held = startup_frames.NumRows();
  if (num_held == 0) {
    // The output is emptied below anyway, so its rows move instead of
    // being copied.
    startup_frames.Swap(data);
  } else {
    startup_frames.Resize(num_held + num_new, startup_frames.NumCols(),
                          kResizeKeepData);
    startup_frames.RowRange(num_held, num_new).CopyFromMat(*data);
  }
  startup_infos.insert(startup_infos.end(), infos->begin(), infos->end());
  data->Resize(0, 0);
  infos->clear();

  const int32_t d = startup_frames.NumRows();
  if (d < bg_buffer_size) {
    return;
  }

  raw_energies.clear();
  std::vector<float> energies(d);
  for (int32_t i = 0; i < d; ++i) {
    energies[i] = FrameLogEnergy(startup_frames, i);
    raw_energies.emplace_back(startup_infos[i].frame_id, energies[i]);
  }
  // The background is the mean over the rows from bg_buffer_size / 2 to the last held row, capped
  // at bg_energy_cap: with bg_buffer_size 60 and reads of 25 and 40 frames, d is 65 and the mean
  // covers rows 30 to 64, which is 35 frames.
  const int32_t first = bg_buffer_size / 2;
  float sum = 0.0f;
  for (int32_t i = first; i < d; ++i) {
    sum += energies[i];
  }
  background_energy = std::min(sum / (d - first), bg_energy_cap);

  for (int32_t i = 0; i < d; ++i) {
    SetVoiceFlag(IsVoice(energies[i]), &startup_infos[i]);
  }
  data->Swap(&startup_frames);
  infos->swap(startup_infos);
  startup_frames.Resize(0, 0);
  startup_infos.clear();
  initialized = true;
}

void RawEnergyVadStream::UpdateBackgroundEnergy(
    const std::vector<FrameInfo>& infos) {
  if (infos.empty()) {
    return;
  }
  // Entries older than the first record's frame id are dropped. The rest are matched in order,
  // each record taking the front entry only when the frame ids are equal, so records with no
  // stored energy are skipped.
  while (!raw_energies.empty() &&
         raw_energies.front().first < infos[0].frame_id) {
    raw_energies.pop_front();
  }
  for (size_t i = 0; i < infos.size() && !raw_energies.empty(); ++i) {
    if (raw_energies.front().first != infos[i].frame_id) {
      continue;
    }
    const float e = raw_energies.front().second;
    raw_energies.pop_front();
    if (!(infos[i].flags & kFrameVoiceFlag)) {
      background_sum += e;
      background_window.push_back(e);
    }
  }
  // The window keeps the newest bg_buffer_size non-voice energies, and background_sum stays equal
  // to their total.
  const size_t window_size = static_cast<size_t>(bg_buffer_size);
  while (background_window.size() > window_size) {
    background_sum -= background_window.front();
    background_window.pop_front();
  }
  // The background changes only once the window is full: with bg_buffer_size 60, the first 59
  // non-voice energies leave it as it was.
  if (background_window.size() == window_size) {
    background_energy =
        std::min(background_sum / bg_buffer_size, bg_energy_cap);
  }
}

}  // namespace korvale
