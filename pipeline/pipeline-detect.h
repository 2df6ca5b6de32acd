// The hotword pipeline: the main chain of stages with one detection branch
// per kind of hotword model, turning each audio chunk into a global hotword
// number, 0 (inside a voice segment) or -2 (outside one).
#ifndef KORVALE_PIPELINE_PIPELINE_DETECT_H_
#define KORVALE_PIPELINE_PIPELINE_DETECT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "detect/template-detect-stream.h"
#include "detect/universal-detect-stream.h"
#include "frontend/frontend-stream.h"
#include "matrix/matrix-wrapper.h"
#include "pipeline/pipeline-itf.h"
#include "stream/eavesdrop-stream.h"
#include "stream/fft-stream.h"
#include "stream/framer-stream.h"
#include "stream/gain-control-stream.h"
#include "stream/intercept-stream.h"
#include "stream/mfcc-stream.h"
#include "stream/nnet-stream.h"
#include "stream/raw-energy-vad-stream.h"
#include "stream/raw-nnet-vad-stream.h"
#include "stream/stream-itf.h"
#include "stream/vad-state-stream.h"
#include "utils/korvale-options.h"

namespace korvale {

struct PipelineDetectOptions {
  int32_t sample_rate = 16000;
  bool apply_frontend = false;

  void Register(const std::string& prefix, OptionsItf* opts);
};

class PipelineDetect : public PipelineItf {
 public:
  explicit PipelineDetect(const PipelineDetectOptions& options);
  ~PipelineDetect() override;

  void RegisterOptions(const std::string& prefix, OptionsItf* opts) override;

  // Sorts the comma-separated model files into the personal and the
  // universal detector's lists. Before Init only.
  void SetModel(const std::string& model_str);

  // Reads each file's first token; `personal_models` and `universal_models`
  // get the comma-joined names of each kind in list order.
  void ClassifyModels(const std::string& model_str,
                      std::string* personal_models,
                      std::string* universal_models);

  bool Init() override;

  // One chunk, one row per channel at 16-bit integer scale: the global
  // number of a detected hotword, else 0 inside a voice segment and -2
  // outside one; -1 before Init.
  int32_t RunDetection(const MatrixBase& data, bool is_end);

  bool Reset() override;

  // One value per hotword in global hotword order.
  void SetSensitivity(const std::string& sensitivities);
  void SetHighSensitivity(const std::string& sensitivities);
  std::string GetSensitivity() const;

  // Deals one value per hotword in global order out to the two detectors.
  void ClassifySensitivities(const std::string& sensitivities,
                             std::string* personal_sensitivities,
                             std::string* universal_sensitivities) const;

  void SetAudioGain(float audio_gain);
  void SetMaxAudioAmplitude(float max_audio_amplitude);

  // Rewrites every model file with the present settings.
  void UpdateModel() const;

  int32_t NumHotwords() const;

  int32_t GetDetectedFrameId() const;

  // Links the front end in or out; works in both phases.
  void ApplyFrontend(bool apply);

  int32_t GetPipelineSampleRate() const override {
    return pipeline_options.sample_rate;
  }
  std::string Name() const override { return "PipelineDetect"; }
  std::string OptionPrefix() const override { return "detectp"; }

 private:
  // Compares the widths where the chain meets its network and model files.
  void CheckShapes() const;
  // Links the framer to the front end or to the gain control.
  void LinkFrontend();
  // Global numbers of each detector's hotwords over the mixed model list.
  void NumberHotwords();
  // Pushes one tail output into a branch and reads its detector; a 1 x 1
  // output yields the detector's hotword number in `hotword`.
  int32_t ReadBranch(InterceptStream* intercept, StreamItf* detector,
                     const MatrixBase& data,
                     const std::vector<FrameInfo>& infos, int32_t signal,
                     int32_t* hotword);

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
  std::unique_ptr<InterceptStream> pdetect_intercept_stream;
  std::unique_ptr<NnetStream> feat_stream;
  std::unique_ptr<TemplateDetectStream> pdetect_stream;
  std::unique_ptr<InterceptStream> udetect_intercept_stream;
  std::unique_ptr<UniversalDetectStream> udetect_stream;

  PipelineDetectOptions pipeline_options;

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
  std::unique_ptr<NnetStreamOptions> feat_options;
  std::unique_ptr<TemplateDetectStreamOptions> pdetect_options;
  std::unique_ptr<UniversalDetectStreamOptions> udetect_options;

  std::vector<FrameInfo> vad_frame_info;
  std::vector<bool> is_personal_model;
  std::vector<int32_t> personal_hotword_ids;
  std::vector<int32_t> universal_hotword_ids;
  bool is_silence = true;
  bool apply_frontend = false;
};

}  // namespace korvale

#endif  // KORVALE_PIPELINE_PIPELINE_DETECT_H_
