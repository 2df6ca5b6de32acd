#include "stream/fft-stream.h"

#include <algorithm>

#include "signal/fft.h"
#include "signal/srfft.h"
#include "stream/framer-stream.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// The longest frame the framer makes, in samples.
constexpr int64_t kLongestFrame = int64_t{kMaxSampleRate} * kMaxFrameMs / 1000;
static_assert(kMaxFftPoints >= kLongestFrame &&
                  kMaxFftPoints / 2 < kLongestFrame,
              "the largest transform just holds the longest frame");

bool IsKnownMethod(const std::string& method) {
  return method == "fft" || method == "srfft";
}

}  // namespace

void FftStreamOptions::Register(const std::string& prefix, OptionsItf* opts) {
  opts->Register(prefix, "num-fft-points", "Number of FFT points.",
                 &num_fft_points);
  opts->Register(prefix, "method",
                 "Specify what FFT method to be used. Possible implementations "
                 "are \"fft\" and \"srfft\".",
                 &method);
}

int32_t NearestPowerOfTwoCeil(int32_t n) {
  uint32_t v = static_cast<uint32_t>(n) - 1u;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return static_cast<int32_t>(v + 1u);
}

FftStream::FftStream(const FftStreamOptions& options)
    : num_fft_points(options.num_fft_points),
      method(options.method),
      fft_size(options.num_fft_points) {
  // Any other negative size would be used as a length below.
  if (fft_size < -1) {
    KORVALE_ERR << Name() << ": invalid number of FFT points: " << fft_size;
  }
  // Fewer than 2 points give no spectrum, and both transforms compute
  // another transform than the one asked for at a size that is not a power
  // of two.
  if (fft_size != -1 && (fft_size < 2 || fft_size > kMaxFftPoints ||
                         (fft_size & (fft_size - 1)) != 0)) {
    KORVALE_ERR << Name()
                << ": num-fft-points must be -1 or a power of two from 2 to "
                << kMaxFftPoints << ", got " << fft_size << ".";
  }
  // A derived size is known only at the first frames, the method now: a
  // name no transform has fails the set-up. Reported as InitFft's, whose
  // check this is.
  if (!IsKnownMethod(method)) {
    KorvaleLogMsg(__LINE__, __FILE__, "InitFft", kLogError, 0).Stream()
        << "FFT method has not been implemented: " << method;
  }
  if (fft_size != -1) InitFft(fft_size);
}

void FftStream::InitFft(int32_t n) {
  FftOptions fft_options;
  fft_options.real_fft = true;
  fft_options.num_fft_points = n;
  if (method == "fft") {
    fft = std::make_unique<Fft>(fft_options);
  } else if (method == "srfft") {
    fft = std::make_unique<SplitRadixFft>(fft_options);
  } else {
    KORVALE_ERR << "FFT method has not been implemented: " << method;
  }
}

int32_t FftStream::Read(Matrix* data, std::vector<FrameInfo>* infos) {
  const int32_t signal = connected_stream->Read(&input, infos);
  const int32_t rows = input.NumRows();
  if (rows == 0) {
    data->Resize(0, 0);
    infos->clear();
    return signal;
  }
  if (fft_size == -1) {
    const int32_t width = input.NumCols();
    const int32_t size =
        (width & (width - 1)) == 0 ? width : NearestPowerOfTwoCeil(width);
    // The size is kept only once its transform exists, so that a failed
    // method check fails again on the next read instead of leaving a size
    // without a transform.
    InitFft(size);
    fft_size = size;
  }

  // Every row is overwritten below, so zeroing first would be wasted.
  data->Resize(rows, fft_size, kResizeUndefined);
  frame.Resize(fft_size, kResizeUndefined);
  // A frame wider than a configured size is cut rather than overrun.
  const int32_t copied = std::min(input.NumCols(), fft_size);
  for (int32_t r = 0; r < rows; ++r) {
    const float* in = input.Data() + static_cast<int64_t>(r) * input.Stride();
    std::copy(in, in + copied, frame.Data());
    std::fill(frame.Data() + copied, frame.Data() + fft_size, 0.0f);
    fft->DoFft(&frame);
    SubVector out(*data, r);
    out.CopyFromVec(frame);
  }
  return signal;
}

bool FftStream::Reset() {
  if (num_fft_points == -1) {
    fft.reset();
    fft_size = -1;
  }
  return true;
}

}  // namespace korvale
