#include "stream/framer-stream.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utils/korvale-utils.h"

namespace korvale {

void FramerStreamOptions::Register(const std::string& prefix,
                                   OptionsItf* opts) {
  opts->Register(prefix, "sample-rate", "Sampling rate.", &sample_rate);
  opts->Register(prefix, "frame-length", "Frame length in milliseconds.",
                 &frame_length);
  opts->Register(prefix, "frame-shift", "Frame shift in milliseconds.",
                 &frame_shift);
  opts->Register(prefix, "dither-coeff",
                 "Dithering coefficient, 0 means no dithering at all.",
                 &dither_coeff);
  opts->Register(prefix, "preemphasis-coeff", "Pre-emphasis coefficient.",
                 &preemphasis_coeff);
  opts->Register(prefix, "subtract-mean",
                 "If true, subtract mean from each frame.", &subtract_mean);
  opts->Register(prefix, "window-type",
                 "Type of window to use, candidates are: "
                 "hamming|hanning|rectangular|povey.",
                 &window_type);
}

FramerStream::FramerStream(const FramerStreamOptions& options)
    : sample_rate(options.sample_rate),
      frame_length(options.frame_length),
      frame_shift(options.frame_shift),
      dither_coeff(options.dither_coeff),
      preemphasis_coeff(options.preemphasis_coeff),
      subtract_mean(options.subtract_mean),
      window_type(options.window_type) {
  const double samples_per_ms = sample_rate * 0.001;
  const double shift = frame_shift * samples_per_ms;
  const double length = samples_per_ms * frame_length;
  // Frame counting divides by the shift and the window formula by the
  // length minus one, so both need a sane minimum; both must also fit the
  // 32-bit sample counts before they are truncated to them.
  constexpr double kCountLimit = 2147483648.0;
  if (!(shift >= 1 && shift < kCountLimit && length >= 2 &&
        length < kCountLimit)) {
    KORVALE_ERR << Name() << ": frame shift of " << shift
                << " samples and frame length of " << length
                << " samples are out of range; at least 1 and 2 are needed.";
  }
  CheckCeiling(__LINE__, __FILE__, __func__, Name(), "sample-rate",
               sample_rate, kMaxSampleRate);
  CheckCeiling(__LINE__, __FILE__, __func__, Name(), "frame-length",
               frame_length, kMaxFrameMs, " ms");
  CheckCeiling(__LINE__, __FILE__, __func__, Name(), "frame-shift",
               frame_shift, kMaxFrameMs, " ms");
  frame_shift_samples = static_cast<int32_t>(shift);
  frame_length_samples = static_cast<int32_t>(length);
  CreateWindow();
}

void FramerStream::CreateWindow() {
  const int32_t n = frame_length_samples;
  window.Resize(n);
  for (int32_t i = 0; i < n; ++i) {
    const double a = 6.283185307179586 *
                     static_cast<double>(static_cast<float>(i)) / (n - 1);
    double w;
    if (window_type == "hamming") {
      w = 0.54 - 0.46 * std::cos(a);
    } else if (window_type == "hanning") {
      w = 0.5 * (1.0 - std::cos(a));
    } else if (window_type == "rectangular") {
      w = 1.0;
    } else if (window_type == "povey") {
      w = std::pow(0.5 * (1.0 - std::cos(a)), 0.85);
    } else {
      KORVALE_ERR << "Window type " << window_type << " is not defined.";
      return;
    }
    window(i) = static_cast<float>(w);
  }
}

int32_t FramerStream::NumFrames(int32_t num_samples) const {
  if (num_samples < frame_length_samples) {
    return 0;
  }
  return (num_samples - frame_length_samples) / frame_shift_samples + 1;
}

namespace {

// Frames are centred in groups of this many: their sums run side by side.
constexpr int32_t kGroup = 4;

// The sum of each of kGroup rows of n values, each added up in index order
// one value at a time, as a plain loop does; the rows' chains of additions
// overlap instead of each waiting on its own previous sum.
void SumRows(const float* const* rows, int32_t n, float* sums) {
  static_assert(kGroup == 4, "one accumulator per row");
  float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
  for (int32_t j = 0; j < n; ++j) {
    s0 += rows[0][j];
    s1 += rows[1][j];
    s2 += rows[2][j];
    s3 += rows[3][j];
  }
  sums[0] = s0;
  sums[1] = s1;
  sums[2] = s2;
  sums[3] = s3;
}

}  // namespace

void FramerStream::ProcessFrames(float* first, int64_t stride, int32_t count) {
  const int32_t n = frame_length_samples;
  if (dither_coeff != 0.0f) {
    if (dither.Dim() != n) dither.Resize(n, kResizeUndefined);
    for (int32_t f = 0; f < count; ++f) {
      dither.SetRandomGaussian();
      float* frame = first + f * stride;
      const float* noise = dither.Data();
      for (int32_t j = 0; j < n; ++j) {
        frame[j] += dither_coeff * noise[j];
      }
    }
  }
  if (subtract_mean) {
    // A short group repeats its last frame in the unused slots.
    const float* rows[kGroup];
    for (int32_t f = 0; f < kGroup; ++f) {
      rows[f] = first + std::min(f, count - 1) * stride;
    }
    float sums[kGroup];
    SumRows(rows, n, sums);
    for (int32_t f = 0; f < count; ++f) {
      float* frame = first + f * stride;
      const float mean = sums[f] / n;
      for (int32_t j = 0; j < n; ++j) {
        frame[j] -= mean;
      }
    }
  }
  for (int32_t f = 0; f < count; ++f) {
    float* frame = first + f * stride;
    if (preemphasis_coeff != 0.0f) {
      for (int32_t j = n - 1; j > 0; --j) {
        frame[j] -= preemphasis_coeff * frame[j - 1];
      }
      frame[0] -= preemphasis_coeff * frame[0];
    }
    for (int32_t j = 0; j < n; ++j) {
      frame[j] *= window(j);
    }
  }
}

void FramerStream::SampleSpan::CopyTo(int64_t begin, int64_t count,
                                      float* out) const {
  const int64_t end = begin + count;
  if (begin < num_kept) {
    const int64_t stop = std::min<int64_t>(end, num_kept);
    out = std::copy(kept + begin, kept + stop, out);
    begin = stop;
  }
  if (begin < end) {
    std::copy(fresh + (begin - num_kept), fresh + (end - num_kept), out);
  }
}

void FramerStream::CreateFrames(const SampleSpan& samples, Matrix* frames) {
  const int64_t num_samples = samples.Size();
  // The kept samples number less than a frame plus one new chunk, so the
  // count fits; frames are counted in 32 bits like the chunk's columns.
  const int32_t num_frames = NumFrames(static_cast<int32_t>(
      std::min<int64_t>(num_samples, std::numeric_limits<int32_t>::max())));
  // Every element is written below.
  frames->Resize(num_frames, frame_length_samples, kResizeUndefined);
  const int64_t stride = frames->Stride();
  for (int32_t f = 0; f < num_frames; ++f) {
    samples.CopyTo(static_cast<int64_t>(f) * frame_shift_samples,
                   frame_length_samples, frames->Data() + f * stride);
  }
  for (int32_t f = 0; f < num_frames; f += kGroup) {
    ProcessFrames(frames->Data() + f * stride, stride,
                  std::min(kGroup, num_frames - f));
  }
  const int64_t consumed =
      static_cast<int64_t>(num_frames) * frame_shift_samples;
  // The tail may start inside the kept samples, so it is built aside.
  Vector tail;
  if (consumed < num_samples) {
    tail.Resize(static_cast<int32_t>(num_samples - consumed),
                kResizeUndefined);
    samples.CopyTo(consumed, num_samples - consumed, tail.Data());
  }
  leftover.Swap(&tail);
}

int32_t FramerStream::Read(Matrix* data, std::vector<FrameInfo>* infos) {
  const int32_t signal = connected_stream->Read(&input, &input_infos);
  if (input.NumCols() == 0) {
    data->Resize(0, 0);
    infos->clear();
    if (signal & kSignalStreamEnd) {
      next_frame_id = 1;
    }
    return signal;
  }
  if (input.NumRows() > 1) {
    KORVALE_WARN << Name()
                 << ": multiple channels detected for wave file ; reading "
                    "only the first channel.";
  }

  // Frames are cut straight from the kept samples and the first channel of
  // the chunk, without joining a copy of a long chunk first.
  const SampleSpan samples{leftover.Data(), leftover.Dim(), input.Data(),
                           input.NumCols()};
  CreateFrames(samples, data);

  const int32_t num_frames = data->NumRows();
  infos->resize(num_frames);
  for (int32_t f = 0; f < num_frames; ++f) {
    (*infos)[f].frame_id = next_frame_id++;
  }

  if (signal & kSignalFlushMask) {
    leftover.Resize(0);
  }
  if (signal & kSignalStreamEnd) {
    next_frame_id = 1;
  }
  return signal;
}

bool FramerStream::Reset() {
  leftover.Resize(0);
  return true;
}

}  // namespace korvale
