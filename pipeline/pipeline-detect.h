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
#include "matrix/matrix-wrapper.h"
#include "pipeline/pipeline-itf.h"
#include "stream/intercept-stream.h"
#include "stream/nnet-stream.h"
#include "stream/stream-itf.h"
#include "utils/korvale-options.h"

namespace korvale {

struct PipelineDetectOptions : PipelineOptions {};

class PipelineDetect : public PipelineItf {
 public:
  explicit PipelineDetect(const PipelineDetectOptions& options);
  ~PipelineDetect() override;

  void RegisterOptions(const std::string& prefix, OptionsItf* opts) override;

  // Sorts the comma-separated model files into the personal and the
  // universal detector's lists. Before Init only.
  void SetModel(const std::string& model_str);

  // Reads each file's first token; `personal_models` and `universal_models`
  // get the comma-joined names of each kind in list order. Touches nothing
  // but its outputs, so it is safe in either phase.
  void ClassifyModels(const std::string& model_str,
                      std::string* personal_models,
                      std::string* universal_models) const;

  bool Init() override;

  // Also reads the feature network when one is named, and checks the
  // options of both detectors.
  void CheckSetUp() override;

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
  // The same, also giving the kind of each file in list order.
  void ClassifyModels(const std::string& model_str,
                      std::string* personal_models,
                      std::string* universal_models,
                      std::vector<bool>* is_personal) const;
  // Builds the branches of the kinds of model present.
  void BuildBranches();
  // Compares the widths where the branches meet their network and model
  // files with the features they receive.
  void CheckBranchShapes() const;
  // The feature network must take the MFCC stage's coefficients.
  void CheckFeatureNetwork(const Nnet& nnet) const;
  // Global numbers of each detector's hotwords over the mixed model list.
  void NumberHotwords();
  // Pushes the tail's output into a branch and reads its detector; answers
  // the detector's signal and sets `hotword` to the detector's own number of
  // a detection, 0 without one.
  int32_t ReadBranch(InterceptStream* intercept, StreamItf* detector,
                     int32_t signal, int32_t* hotword);

  PipelineMainChain chain;

  // The detection branches, each present only for its kind of model; null
  // until Init.
  std::unique_ptr<InterceptStream> pdetect_intercept_stream;
  std::unique_ptr<NnetStream> feat_stream;
  std::unique_ptr<TemplateDetectStream> pdetect_stream;
  std::unique_ptr<InterceptStream> udetect_intercept_stream;
  std::unique_ptr<UniversalDetectStream> udetect_stream;

  PipelineDetectOptions pipeline_options;

  // Released by Init.
  std::unique_ptr<NnetStreamOptions> feat_options;
  std::unique_ptr<TemplateDetectStreamOptions> pdetect_options;
  std::unique_ptr<UniversalDetectStreamOptions> udetect_options;

  std::vector<bool> is_personal_model;
  std::vector<int32_t> personal_hotword_ids;
  std::vector<int32_t> universal_hotword_ids;
  bool is_silence = true;

  // Reused across the reads of a call.
  Matrix tail_output;
  std::vector<FrameInfo> tail_infos;
  Matrix detector_output;
};

}  // namespace korvale

#endif  // KORVALE_PIPELINE_PIPELINE_DETECT_H_
