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

// Gain control, the front end when asked for, framer, FFT and MFCC, set up
// from the resource's options and fed a recording piece by piece.
class MfccChain {
 public:
  MfccChain(const FeatureChainOptions& options, bool apply_frontend);

  // Readies the chain for a new recording, as if it had run none before.
  // The front end restarts every few seconds of audio it is fed: started
  // afresh for each recording, it gives a recording the same rows whatever
  // came before it and whatever the length of the pieces, and restarts
  // within none that is shorter than its period.
  void Start();

  // The MFCC rows that one piece completes; `signal` travels with it.
  Matrix Piece(const MatrixBase& piece, KorvaleSignal signal);

 private:
  const FrontendStreamOptions frontend_options;
  const bool apply_frontend;
  InterceptStream intercept;
  GainControlStream gc_stream;
  std::unique_ptr<FrontendStream> frontend_stream;
  FramerStream framer_stream;
  FftStream fft_stream;
  MfccStream mfcc_stream;
};

// The spoken part of a recording: its first and last frame, and the feature
// network's rows for those frames.
struct SpokenPart {
  int32_t first = 0;
  int32_t last = 0;
  Matrix features;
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

  // The spoken part of a recording (FindSpokenFrames) and, as detection
  // computes them, the feature network's rows for its frames. The front
  // end, when the resource applies it, gives those rows, but the part is
  // found on the rows of the chain without it: right after each start the
  // front end's gain control lifts the background to the level of speech.
  // Needs the feature network. Throws ToolError when the spoken part is
  // shorter than kMinSpokenSeconds (a click, a tap), or when the network
  // has context, pads none and the recording does not hold that context
  // around the spoken part.
  SpokenPart FindSpokenPart(const MatrixBase& samples);

  // A personal-model template: FindSpokenPart's rows.
  Matrix SpokenFeatures(const MatrixBase& samples) {
    return FindSpokenPart(samples).features;
  }

 private:
  // A recording's rows from the chain.
  struct Rows {
    Matrix mfcc;
    // Without the front end, when the chain applies it.
    Matrix plain_mfcc;
    Matrix features;
    // The MFCC row each of `features` belongs to (all of them, unless the
    // network has context and pads none).
    std::vector<int32_t> frames;
  };

  // Runs a recording through the chain piece by piece, taken as one
  // segment; for `spoken_part` also through the feature network and the
  // chain without the front end, when there are such.
  Rows Run(const MatrixBase& samples, bool spoken_part);
  // kMinSpokenSeconds in frames.
  int32_t MinSpokenFrames() const;

  int sample_rate;
  int32_t frame_shift_ms;
  int32_t chunk_samples;
  MfccChain chain;
  // The same chain without the front end, to find the spoken part on. Only
  // with the front end: its framer draws dither from the generator that the
  // other one draws from, and so changes the other's rows.
  std::unique_ptr<MfccChain> plain_chain;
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
