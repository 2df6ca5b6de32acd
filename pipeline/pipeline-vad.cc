/*
 * Drives a PipelineMainChain as a voice-activity detector. Options are registered first, and Init
 * then builds the chain once and releases the options. After that, RunVad pushes each chunk and
 * reads until the chunk ends, and the voice start and end signals decide between the answers 0 and
 * -2.
 */
#include "pipeline/pipeline-vad.h"

#include "utils/korvale-utils.h"

namespace korvale {

PipelineVad::PipelineVad(const PipelineVadOptions& options)
    : chain("PipelineVad"), pipeline_options(options) {}

PipelineVad::~PipelineVad() = default;

void PipelineVad::RegisterOptions(const std::string& prefix,
                                  OptionsItf* opts) {
  if (initialized) {
    KORVALE_WARN << Name() << ConfiguredText("RegisterOptions");
    return;
  }
  pipeline_options.Register(prefix, opts);
  chain.RegisterOptions(prefix, opts);
  chain.RemoveSampleRates(prefix, opts);
}

bool PipelineVad::Init() {
  if (initialized) {
    KORVALE_WARN << Name() << ReinitText();
    return true;
  }
  // The chain is built from the sample rate and front-end flag as they stand now; a later Init
  // returns early instead of rebuilding.
  chain.Build(pipeline_options.sample_rate, pipeline_options.apply_frontend);
  chain.ReleaseOptions();
  initialized = true;
  return true;
}

void PipelineVad::CheckSetUp() {
  if (initialized) {
    KORVALE_WARN << Name() << ConfiguredText("CheckSetUp");
    return;
  }
  chain.Check(pipeline_options.sample_rate, pipeline_options.apply_frontend);
}

int32_t PipelineVad::RunVad(const MatrixBase& data, bool is_end) {
  KORVALE_PIPELINE_RUNNING_GUARD(-1);
  chain.Push(data, is_end);
  // Reads repeat until one carries the chunk-end bit. If one signal carries both start and end,
  // end is tested last, so is_silence ends true and the answer is -2.
  while (true) {
    const int32_t signal = chain.Read(&tail_output, &tail_infos);
    if (signal & kSignalVoiceStart) is_silence = false;
    if (signal & kSignalVoiceEnd) is_silence = true;
    if (signal & kSignalChunkEnd) return is_silence ? -2 : 0;
  }
}

bool PipelineVad::Reset() {
  chain.Reset();
  // After a reset, chunks answer -2 until a voice start is read.
  is_silence = true;
  return true;
}

void PipelineVad::SetAudioGain(float audio_gain) {
  KORVALE_PIPELINE_RUNNING_GUARD();
  chain.SetAudioGain(audio_gain);
}

void PipelineVad::SetMaxAudioAmplitude(float max_audio_amplitude) {
  KORVALE_PIPELINE_RUNNING_GUARD();
  chain.SetMaxAudioAmplitude(max_audio_amplitude);
}

void PipelineVad::ApplyFrontend(bool apply) {
  // Before Init the flag is only stored and Build picks it up; after Init the built chain is
  // switched directly.
  if (!initialized) {
    pipeline_options.apply_frontend = apply;
    return;
  }
  chain.ApplyFrontend(apply);
}

}  // namespace korvale
