// Cuts the sample stream into overlapping, windowed analysis frames and
// numbers them; frame numbers are the system's time base.
#ifndef KORVALE_STREAM_FRAMER_STREAM_H_
#define KORVALE_STREAM_FRAMER_STREAM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"
#include "stream/stream-itf.h"
#include "utils/korvale-options.h"

namespace korvale {

// Ceilings of what a configuration may ask of the framer, far above speech
// analysis (25 ms frames at 8000 to 48000 samples a second) and low enough
// that the frames the voice-activity stages hold stay small: a frame is at
// most 19200 samples.
constexpr int32_t kMaxSampleRate = 192000;
// Frame length and frame shift; a longer shift would skip audio between the
// longest frames.
constexpr int32_t kMaxFrameMs = 100;

struct FramerStreamOptions {
  int32_t sample_rate = 16000;
  int32_t frame_length = 25;  // milliseconds
  int32_t frame_shift = 10;   // milliseconds
  float dither_coeff = 1.0f;
  float preemphasis_coeff = 0.97f;
  bool subtract_mean = true;
  std::string window_type = "povey";

  void Register(const std::string& prefix, OptionsItf* opts);
};

class FramerStream : public StreamItf {
 public:
  explicit FramerStream(const FramerStreamOptions& options);

  // One row of frame-length samples per whole frame that the kept samples
  // and the new chunk make; the rest is kept for the next read.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) override;

  // Drops the kept samples; the frame numbering runs on.
  bool Reset() override;

  std::string Name() const override { return "FramerStream"; }

  int32_t NumFrames(int32_t num_samples) const;

 private:
  // The kept samples followed by the new ones, read as one sequence.
  struct SampleSpan {
    const float* kept;
    int64_t num_kept;
    const float* fresh;
    int64_t num_fresh;

    int64_t Size() const { return num_kept + num_fresh; }
    // Copies samples [begin, begin + count) of the sequence to `out`.
    void CopyTo(int64_t begin, int64_t count, float* out) const;
  };

  void CreateWindow();
  // Fills `frames` from `samples` and keeps the unused tail in `leftover`.
  void CreateFrames(const SampleSpan& samples, Matrix* frames);
  // Dithers, centres, pre-emphasises and windows in place `count` frames
  // (at most a group) that start at `first`, `stride` apart.
  void ProcessFrames(float* first, int64_t stride, int32_t count);

  int32_t sample_rate;
  int32_t frame_length;
  int32_t frame_shift;
  float dither_coeff;
  float preemphasis_coeff;
  bool subtract_mean;
  std::string window_type;

  uint32_t next_frame_id = 1;
  Vector leftover;
  int32_t frame_shift_samples = 0;
  int32_t frame_length_samples = 0;
  Vector window;

  // Reused across reads to avoid reallocating per chunk.
  Matrix input;
  std::vector<FrameInfo> input_infos;
  // One frame of dither, drawn in one call.
  Vector dither;
};

}  // namespace korvale

#endif  // KORVALE_STREAM_FRAMER_STREAM_H_
