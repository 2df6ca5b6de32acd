// The voice-activity pipeline: the main chain of the hotword pipeline
// without models, answering 0 for a chunk that ends inside a voice segment
// and -2 for one that ends outside.
#ifndef KORVALE_PIPELINE_PIPELINE_VAD_H_
#define KORVALE_PIPELINE_PIPELINE_VAD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frontend/frontend-stream.h"
#include "matrix/matrix-wrapper.h"
#include "pipeline/pipeline-itf.h"
#include "stream/eavesdrop-stream.h"
#include "stream/fft-stream.h"
#include "stream/framer-stream.h"
#include "stream/gain-control-stream.h"
#include "stream/intercept-stream.h"
#include "stream/mfcc-stream.h"
#include "stream/raw-energy-vad-stream.h"
#include "stream/raw-nnet-vad-stream.h"
#include "stream/stream-itf.h"
#include "stream/vad-state-stream.h"
#include "utils/korvale-options.h"

namespace korvale {

struct PipelineVadOptions {
  int32_t sample_rate = 16000;
  bool apply_frontend = false;

  void Register(const std::string& prefix, OptionsItf* opts);
};

class PipelineVad : public PipelineItf {
 public:
  explicit PipelineVad(const PipelineVadOptions& options);
  ~PipelineVad() override;

  void RegisterOptions(const std::string& prefix, OptionsItf* opts) override;

  bool Init() override;

  // One chunk, one row per channel at 16-bit integer scale: 0 inside a
  // voice segment, -2 outside one; -1 before Init.
  int32_t RunVad(const MatrixBase& data, bool is_end);

  bool Reset() override;

  void SetAudioGain(float audio_gain);
  void SetMaxAudioAmplitude(float max_audio_amplitude);

  // Links the front end in or out; works in both phases.
  void ApplyFrontend(bool apply);

  int32_t GetPipelineSampleRate() const override {
    return pipeline_options.sample_rate;
  }
  std::string Name() const override { return "PipelineVad"; }
  std::string OptionPrefix() const override { return "vadp"; }

 private:
  // Stages, in chain order; null until Init.
  std::unique_ptr<InterceptStream> intercept_stream;
  std::unique_ptr<GainControlStream> gc_stream;
  std::unique_ptr<FrontendStream> frontend_stream;
  std::unique_ptr<FramerStream> framer_stream;
  std::unique_ptr<RawEnergyVadStream> vadr1_stream;
  std::unique_ptr<VadStateStream> vads1_stream;
  std::unique_ptr<FftStream> fft_stream;
  std::unique_ptr<MfccStream> mfcc_stream;
  std::unique_ptr<RawNnetVadStream> vadr2_stream;
  std::unique_ptr<VadStateStream> vads2_stream;
  std::unique_ptr<EavesdropStream> eavesdrop_stream;

  PipelineVadOptions pipeline_options;

  // Released by Init.
  std::unique_ptr<GainControlStreamOptions> gc_options;
  std::unique_ptr<FrontendStreamOptions> frontend_options;
  std::unique_ptr<FramerStreamOptions> framer_options;
  std::unique_ptr<RawEnergyVadStreamOptions> vadr1_options;
  std::unique_ptr<VadStateStreamOptions> vads1_options;
  std::unique_ptr<FftStreamOptions> fft_options;
  std::unique_ptr<MfccStreamOptions> mfcc_options;
  std::unique_ptr<RawNnetVadStreamOptions> vadr2_options;
  std::unique_ptr<VadStateStreamOptions> vads2_options;

  std::vector<FrameInfo> vad_frame_info;
  bool is_silence = true;
  bool apply_frontend = false;
};

}  // namespace korvale

#endif  // KORVALE_PIPELINE_PIPELINE_VAD_H_
