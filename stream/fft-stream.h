// Turns each windowed frame into its packed real spectrum, zero-padded to a
// power-of-two size that is configured or derived from the frames.
#ifndef KORVALE_STREAM_FFT_STREAM_H_
#define KORVALE_STREAM_FFT_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"
#include "signal/fft-itf.h"
#include "stream/stream-itf.h"
#include "utils/korvale-options.h"

namespace korvale {

// The largest transform: the smallest power of two that holds the longest
// frame the framer makes (kMaxFrameMs at kMaxSampleRate, 19200 samples).
// Its tables take under 1 MB.
constexpr int32_t kMaxFftPoints = 32768;

struct FftStreamOptions {
  int32_t num_fft_points = -1;  // -1: derived from the first frames
  std::string method = "srfft";

  void Register(const std::string& prefix, OptionsItf* opts);
};

// The smallest power of two not below n (0 for 0).
int32_t NearestPowerOfTwoCeil(int32_t n);

class FftStream : public StreamItf {
 public:
  explicit FftStream(const FftStreamOptions& options);

  // One row of `fft_size` values (Re X[0], Re X[N/2], then Re/Im pairs) per
  // input frame; records pass through unchanged.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) override;
  // Forgets a derived size; a configured size and its transform stay.
  bool Reset() override;
  std::string Name() const override { return "FftStream"; }

  // Creates the transform of size n named by the method option.
  void InitFft(int32_t n);

 private:
  int32_t num_fft_points;
  std::string method;
  std::unique_ptr<FftItf> fft;
  int32_t fft_size;
  // Reused across reads.
  Matrix input;
  Vector frame;
};

}  // namespace korvale

#endif  // KORVALE_STREAM_FFT_STREAM_H_
