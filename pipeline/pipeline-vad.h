// The voice-activity pipeline: the main chain of the hotword pipeline
// without models, answering 0 for a chunk that ends inside a voice segment
// and -2 for one that ends outside.
#ifndef KORVALE_PIPELINE_PIPELINE_VAD_H_
#define KORVALE_PIPELINE_PIPELINE_VAD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "pipeline/pipeline-itf.h"
#include "utils/korvale-options.h"

namespace korvale {

struct PipelineVadOptions : PipelineOptions {};

class PipelineVad : public PipelineItf {
 public:
  explicit PipelineVad(const PipelineVadOptions& options);
  ~PipelineVad() override;

  void RegisterOptions(const std::string& prefix, OptionsItf* opts) override;

  bool Init() override;

  void CheckSetUp() override;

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
  PipelineMainChain chain;

  PipelineVadOptions pipeline_options;

  bool is_silence = true;

  // Reused across the reads of a call.
  Matrix tail_output;
  std::vector<FrameInfo> tail_infos;
};

}  // namespace korvale

#endif  // KORVALE_PIPELINE_PIPELINE_VAD_H_
