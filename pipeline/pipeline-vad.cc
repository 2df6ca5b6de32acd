#include "pipeline/pipeline-vad.h"

namespace korvale {

void PipelineVadOptions::Register(const std::string& prefix,
                                  OptionsItf* opts) {
  opts->Register(prefix, "sample-rate", "Sampling rate.", &sample_rate);
  opts->Register(prefix, "apply-frontend", "If true, apply VQE frontend.",
                 &apply_frontend);
}

PipelineVad::PipelineVad(const PipelineVadOptions& options)
    : pipeline_options(options), apply_frontend(options.apply_frontend) {}

PipelineVad::~PipelineVad() = default;

void PipelineVad::RegisterOptions(const std::string&, OptionsItf*) {}
bool PipelineVad::Init() { return true; }
int32_t PipelineVad::RunVad(const MatrixBase&, bool) { return -1; }
bool PipelineVad::Reset() { return true; }
void PipelineVad::SetAudioGain(float) {}
void PipelineVad::SetMaxAudioAmplitude(float) {}
void PipelineVad::ApplyFrontend(bool) {}

}  // namespace korvale
