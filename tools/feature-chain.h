// The front of the detection chain run over whole recordings: gain control,
// the front end when the resource applies it, framer, FFT, MFCC and, when
// the resource names one, the feature network,
// each configured from a resource file under the detection pipeline's own
// option names. The tools that make networks and personal models use it so
// that what they compute matches what detection computes. A recording is
// fed in pieces, as a host feeds a detector, so that what the chain holds
// at once does not grow with the length of the recording.
#ifndef KORVALE_TOOLS_FEATURE_CHAIN_H_
#define KORVALE_TOOLS_FEATURE_CHAIN_H_

#include <memory>
#include <string>
#include <vector>

#include "frontend/frontend-stream.h"
#include "matrix/matrix-wrapper.h"
#include "pipeline/pipeline-detect.h"
#include "stream/fft-stream.h"
#include "stream/framer-stream.h"
#include "stream/gain-control-stream.h"
#include "stream/intercept-stream.h"
#include "stream/mfcc-stream.h"
#include "stream/nnet-stream.h"

namespace korvale {

// The shortest spoken part that can hold a word; a click or a tap is
// shorter.
constexpr double kMinSpokenSeconds = 0.15;

// The length of the pieces a recording is fed to the chain in.
constexpr double kChunkSeconds = 0.1;

struct FeatureChainOptions {
  PipelineDetectOptions pipeline;
  GainControlStreamOptions gc;
  FrontendStreamOptions frontend;
  FramerStreamOptions framer;
  FftStreamOptions fft;
  MfccStreamOptions mfcc;
  NnetStreamOptions feat;
  // The personal detector's, for its distance and band.
  TemplateDetectStreamOptions pdetect;

  // Reads the resource's configuration as the detection pipeline does
  // (refusing what it refuses) and takes the values of these records.
  void ReadResource(const std::string& resource_filename);
};

class FeatureChain {
 public:
  // `chunk_seconds`: the length of the pieces each recording is fed in (a
  // sample at least). The rows do not depend on it, except with the front
  // end for a recording longer than the 3 s after which the front end
  // restarts: fed in pieces, it restarts inside the recording, as in a
  // detector.
  explicit FeatureChain(const FeatureChainOptions& options,
                        double chunk_seconds = kChunkSeconds);

  int SampleRate() const { return sample_rate; }
  bool HasNetwork() const { return feat_stream != nullptr; }

  // One MFCC row per frame of a whole recording (one row of samples at
  // 16-bit integer scale).
  Matrix Mfcc(const MatrixBase& samples);

  // A personal-model template: the feature network's rows for the frames of
  // the spoken part of a recording (FindSpokenFrames), as detection
  // computes them. Needs the feature network. Throws ToolError when the
  // spoken part is shorter than kMinSpokenSeconds (a click, a tap), or when
  // the network has context, pads none and the recording does not hold that
  // context around the spoken part.
  Matrix SpokenFeatures(const MatrixBase& samples);

 private:
  // Runs a recording through the chain piece by piece, taken as one
  // segment: its MFCC rows and, when `features` is given (only with a
  // network), the feature network's rows, with the MFCC row each belongs
  // to in `frames` (all of them, unless the network has context and pads
  // none).
  void Run(const MatrixBase& samples, Matrix* mfcc, Matrix* features,
           std::vector<int32_t>* frames);
  // kMinSpokenSeconds in frames.
  int32_t MinSpokenFrames() const;

  int sample_rate;
  int32_t frame_shift_ms;
  int32_t chunk_samples;
  InterceptStream intercept;
  std::unique_ptr<GainControlStream> gc_stream;
  std::unique_ptr<FrontendStream> frontend_stream;
  std::unique_ptr<FramerStream> framer_stream;
  std::unique_ptr<FftStream> fft_stream;
  std::unique_ptr<MfccStream> mfcc_stream;
  InterceptStream feat_intercept;
  std::unique_ptr<NnetStream> feat_stream;
};

// The frames of the spoken part of a recording, first to last, found on the
// energy-like first coefficient of its MFCC rows (frames `frame_shift_ms`
// apart): the loudest stretch of speech with every other stretch long
// enough to be spoken, out to where each edge fades into the background
// beside it. Pauses shorter than 0.15 s join stretches; a stretch shorter
// than 0.1 s and farther off, such as a key press, is left out. Throws
// ToolError when the recording holds no level difference at all.
void FindSpokenFrames(const MatrixBase& mfcc, int32_t frame_shift_ms,
                      int32_t* first, int32_t* last);

}  // namespace korvale

#endif  // KORVALE_TOOLS_FEATURE_CHAIN_H_
