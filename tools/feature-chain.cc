#include "tools/feature-chain.h"

#include <stdexcept>
#include <vector>

#include "pipeline/pipeline-itf.h"
#include "pipeline/pipeline-lib.h"
#include "tools/tool-support.h"
#include "utils/korvale-options.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// Where the spoken part starts, as a fraction of the way from the quietest
// to the loudest frame's log energy.
constexpr float kSpokenLevel = 0.3f;

// Pushes one whole input as the last chunk and collects what `tail` gives
// until the chunk has passed.
Matrix RunWhole(InterceptStream* head, StreamItf* tail, const MatrixBase& data) {
  const std::vector<FrameInfo> infos(data.NumRows());
  head->SetData(data, infos, kSignalChunkEnd | kSignalStreamEnd);
  Matrix result;
  Matrix part;
  std::vector<FrameInfo> part_infos;
  int32_t signal = 0;
  while (!(signal & kSignalChunkEnd)) {
    signal = tail->Read(&part, &part_infos);
    if (part.NumRows() == 0) continue;
    const int32_t done = result.NumRows();
    result.Resize(done + part.NumRows(), part.NumCols(), kResizeKeepData);
    result.RowRange(done, part.NumRows()).CopyFromMat(part);
  }
  return result;
}

}  // namespace

void FeatureChainOptions::ReadResource(const std::string& resource_filename) {
  std::string config;
  UnpackPipelineResource(resource_filename, &config);
  // The detection pipeline's own records read the configuration, so that
  // what the detector would refuse is refused here; the chain's records
  // then take their values by name.
  PipelineDetect detect{PipelineDetectOptions()};
  ParseOptions parser("");
  OptionCatalog catalog(&parser);
  detect.ReadConfig(config, &catalog, &parser);
  OptionCatalog::Copier copier(catalog);
  const std::string prefix = detect.OptionPrefix();
  pipeline.Register(prefix, &copier);
  RegisterAudioGainOption(prefix + ".gc", &copier, &gc);
  frontend.Register(prefix + ".frontend", &copier);
  framer.Register(prefix + ".framer", &copier);
  fft.Register(prefix + ".fft", &copier);
  mfcc.Register(prefix + ".mfcc", &copier);
  feat.Register(prefix + ".feat", &copier);
  pdetect.Register(prefix + ".pdetect", &copier);
  // The pipeline sets these from its own sample rate.
  framer.sample_rate = pipeline.sample_rate;
  mfcc.mel_options.sample_rate = pipeline.sample_rate;
}

FeatureChain::FeatureChain(const FeatureChainOptions& options)
    : sample_rate(options.pipeline.sample_rate),
      gc_stream(new GainControlStream(options.gc)),
      framer_stream(new FramerStream(options.framer)),
      fft_stream(new FftStream(options.fft)),
      mfcc_stream(new MfccStream(options.mfcc)) {
  // Full scale of 16-bit audio, as the public classes declare it.
  gc_stream->SetMaxAudioAmplitude(32768.0f);
  gc_stream->Connect(&intercept);
  if (options.pipeline.apply_frontend) {
    frontend_stream.reset(new FrontendStream(options.frontend));
    frontend_stream->Connect(gc_stream.get());
    framer_stream->Connect(frontend_stream.get());
  } else {
    framer_stream->Connect(gc_stream.get());
  }
  fft_stream->Connect(framer_stream.get());
  mfcc_stream->Connect(fft_stream.get());
  if (!options.feat.model_filename.empty()) {
    feat_stream.reset(new NnetStream(options.feat));
    feat_stream->Connect(&feat_intercept);
  }
}

Matrix FeatureChain::Mfcc(const MatrixBase& samples) {
  return RunWhole(&intercept, mfcc_stream.get(), samples);
}

Matrix FeatureChain::Features(const MatrixBase& mfcc) {
  if (!feat_stream) {
    KORVALE_ERR << "the resource names no feature network "
                   "(detectp.feat.model-filename).";
  }
  return RunWhole(&feat_intercept, feat_stream.get(), mfcc);
}

Matrix FeatureChain::SpokenFeatures(const MatrixBase& samples,
                                    Matrix* all_features) {
  const Matrix mfcc = Mfcc(samples);
  int32_t first = 0;
  int32_t last = 0;
  FindSpokenFrames(mfcc, &first, &last);
  Matrix features = Features(mfcc);
  Matrix spoken(features.RowRange(first, last - first + 1));
  if (all_features != nullptr) all_features->Swap(&features);
  return spoken;
}

void FindSpokenFrames(const MatrixBase& mfcc, int32_t* first, int32_t* last) {
  const int32_t rows = mfcc.NumRows();
  float low = 0.0f;
  float high = 0.0f;
  for (int32_t r = 0; r < rows; ++r) {
    const float c0 = mfcc(r, 0);
    if (r == 0 || c0 < low) low = c0;
    if (r == 0 || c0 > high) high = c0;
  }
  if (rows == 0 || !(high > low)) {
    throw ToolError("no spoken part found: the recording is silent");
  }
  const float level = low + kSpokenLevel * (high - low);
  *first = 0;
  while (mfcc(*first, 0) < level) ++*first;
  *last = rows - 1;
  while (mfcc(*last, 0) < level) --*last;
}

}  // namespace korvale
