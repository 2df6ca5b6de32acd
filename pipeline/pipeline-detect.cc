#include "pipeline/pipeline-detect.h"

namespace korvale {

void PipelineDetectOptions::Register(const std::string& prefix,
                                     OptionsItf* opts) {
  opts->Register(prefix, "sample-rate", "Sampling rate.", &sample_rate);
  opts->Register(prefix, "apply-frontend", "If true, apply VQE frontend.",
                 &apply_frontend);
}

PipelineDetect::PipelineDetect(const PipelineDetectOptions& options)
    : pipeline_options(options), apply_frontend(options.apply_frontend) {}

PipelineDetect::~PipelineDetect() = default;

void PipelineDetect::RegisterOptions(const std::string&, OptionsItf*) {}
void PipelineDetect::SetModel(const std::string&) {}
void PipelineDetect::ClassifyModels(const std::string&, std::string*,
                                    std::string*) {}
bool PipelineDetect::Init() { return true; }
int32_t PipelineDetect::RunDetection(const MatrixBase&, bool) { return -1; }
bool PipelineDetect::Reset() { return true; }
void PipelineDetect::SetSensitivity(const std::string&) {}
void PipelineDetect::SetHighSensitivity(const std::string&) {}
std::string PipelineDetect::GetSensitivity() const { return ""; }
void PipelineDetect::ClassifySensitivities(const std::string&, std::string*,
                                           std::string*) const {}
void PipelineDetect::SetAudioGain(float) {}
void PipelineDetect::SetMaxAudioAmplitude(float) {}
void PipelineDetect::UpdateModel() const {}
int32_t PipelineDetect::NumHotwords() const { return 0; }
int32_t PipelineDetect::GetDetectedFrameId() const { return 0; }
void PipelineDetect::ApplyFrontend(bool) {}

}  // namespace korvale
