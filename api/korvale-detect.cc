/*
 * Wraps a hotword detection pipeline and a voice-activity pipeline behind two classes that turn
 * caller audio into a sample matrix before each call. Each constructor asks its pipeline for the
 * default rate with the front end off, loads the resource (and, for detection, the models), calls
 * Init, then builds a mono 16-bit header at the rate the pipeline reports and passes that header's
 * maximum amplitude back to the pipeline. Every RunDetection and RunVad overload converts its
 * input through BytesToMatrix or ArrayToMatrix using that header and forwards the matrix.
 * SampleRate, NumChannels and BitsPerSample read the header; the remaining methods forward
 * straight to the pipeline.
 */
#include "api/korvale-detect.h"

#include <cstring>
#include <type_traits>

#include "matrix/audio-lib.h"
#include "matrix/matrix-wrapper.h"
#include "pipeline/pipeline-detect.h"
#include "pipeline/pipeline-vad.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// Only the rate requested from each pipeline; the header takes whatever GetPipelineSampleRate
// returns after Init.
const int32_t kDefaultSampleRate = 16000;

// Mono 16-bit PCM: the one format both classes accept.
std::unique_ptr<WaveHeader> MakeWaveHeader(int32_t sample_rate) {
  std::unique_ptr<WaveHeader> header(new WaveHeader());
  std::memcpy(header->chunk_id, "RIFF", 4);
  header->chunk_size = 0;
  std::memcpy(header->format, "WAVE", 4);
  std::memcpy(header->subchunk1_id, "fmt ", 4);
  header->subchunk1_size = 16;
  header->audio_format = 1;
  header->num_channels = 1;
  header->bits_per_sample = 16;
  header->block_align = 2;
  std::memcpy(header->subchunk2_id, "data", 4);
  header->subchunk2_size = 0;
  header->sample_rate = static_cast<uint32_t>(sample_rate);
  // With the default rate this is 16000 * 2 = 32000 bytes per second.
  header->byte_rate = header->sample_rate * header->block_align;
  return header;
}

// False (after the refusal WARNING, naming `func`) when the bytes are not
// whole sample blocks.
bool BytesToMatrix(const WaveHeader& header, const std::string& data,
                   const char* class_name, const char* func, Matrix* samples) {
  // block_align is 2, so for example 7 bytes are refused while 8 bytes become 4 samples.
  if (data.size() % header.block_align != 0) {
    KorvaleLogMsg(__LINE__, __FILE__, func, kLogWarning, 0).Stream()
        << class_name << ": input audio data is not block aligned.";
    return false;
  }
  ReadRawWaveFromString(header, data, samples);
  return true;
}

// De-interleaves one element per channel and sample time; trailing elements
// that fill no whole sample time are ignored. Floats come in -1..1 and are
// brought to the integer scale that the chain works at.
template <typename Sample>
void ArrayToMatrix(const WaveHeader& header, const Sample* data,
                   int array_length, const char* class_name, const char* func,
                   Matrix* samples) {
  if (data == nullptr) {
    KorvaleLogMsg(__LINE__, __FILE__, func, kLogError, 0).Stream()
        << class_name << ": data is NULL.";
  }
  if (array_length < 0) {
    KorvaleLogMsg(__LINE__, __FILE__, func, kLogError, 0).Stream()
        << class_name << ": array length must be non-negative.";
  }
  const int32_t num_channels = header.num_channels;
  // Integer division drops a trailing partial sample time: with 2 channels, 5 elements give 2
  // columns. With the one channel set here, 1600 elements give a 1 x 1600 matrix.
  const int32_t num_cols = array_length / num_channels;
  // Rows are channels and columns are sample times, the layout that the de-interleaving loop below
  // fills.
  samples->Resize(num_channels, num_cols, kResizeZero);
  for (int32_t j = 0; j < num_cols; ++j) {
    for (int32_t c = 0; c < num_channels; ++c) {
      (*samples)(c, j) = static_cast<float>(data[j * num_channels + c]);
    }
  }
  // Decided at compile time per instantiation; int16_t and int32_t input is copied unscaled, while
  // float input is multiplied by the header's maximum amplitude so that 1.0 maps to the 16-bit
  // peak.
  if (std::is_same<Sample, float>::value) {
    samples->Scale(GetMaxWaveAmplitude(header));
  }
}

}  // namespace

KorvaleDetect::KorvaleDetect(const std::string& resource_filename,
                             const std::string& model_str) {
  PipelineDetectOptions options;
  options.sample_rate = kDefaultSampleRate;
  // Detection starts without the front end; ApplyFrontend can switch it on later.
  options.apply_frontend = false;
  detect_pipeline.reset(new PipelineDetect(options));
  detect_pipeline->SetResource(resource_filename);
  detect_pipeline->SetModel(model_str);
  detect_pipeline->Init();
  // Built only after Init, because the header's rate must match the rate the pipeline settled on.
  wave_header = MakeWaveHeader(detect_pipeline->GetPipelineSampleRate());
  // Keeps the pipeline's amplitude scale consistent with the 16-bit format that the conversions
  // assume.
  detect_pipeline->SetMaxAudioAmplitude(GetMaxWaveAmplitude(*wave_header));
}

KorvaleDetect::~KorvaleDetect() {
  // Members would otherwise be destroyed in reverse declaration order, with the pipeline first;
  // these resets release the header first instead.
  wave_header.reset();
  detect_pipeline.reset();
}

bool KorvaleDetect::Reset() {
  // Reports true whatever the pipeline's reset does.
  detect_pipeline->Reset();
  return true;
}

int KorvaleDetect::RunDetection(const std::string& data, bool is_end) {
  Matrix samples;
  if (!BytesToMatrix(*wave_header, data, "KorvaleDetect", __func__,
                     &samples)) {
    // -1 is the refusal value; a chunk of misaligned bytes never reaches the pipeline.
    return -1;
  }
  return detect_pipeline->RunDetection(samples, is_end);
}

int KorvaleDetect::RunDetection(const float* const data,
                                const int array_length, bool is_end) {
  Matrix samples;
  // Array input has no refusal path; any length, including 0, is converted and forwarded.
  ArrayToMatrix(*wave_header, data, array_length, "KorvaleDetect", __func__,
                &samples);
  return detect_pipeline->RunDetection(samples, is_end);
}

int KorvaleDetect::RunDetection(const int16_t* const data,
                                const int array_length, bool is_end) {
  Matrix samples;
  ArrayToMatrix(*wave_header, data, array_length, "KorvaleDetect", __func__,
                &samples);
  return detect_pipeline->RunDetection(samples, is_end);
}

int KorvaleDetect::RunDetection(const int32_t* const data,
                                const int array_length, bool is_end) {
  Matrix samples;
  ArrayToMatrix(*wave_header, data, array_length, "KorvaleDetect", __func__,
                &samples);
  return detect_pipeline->RunDetection(samples, is_end);
}

void KorvaleDetect::SetSensitivity(const std::string& sensitivities) {
  detect_pipeline->SetSensitivity(sensitivities);
}

void KorvaleDetect::SetHighSensitivity(const std::string& sensitivities) {
  detect_pipeline->SetHighSensitivity(sensitivities);
}

std::string KorvaleDetect::GetSensitivity() const {
  return detect_pipeline->GetSensitivity();
}

void KorvaleDetect::SetAudioGain(float audio_gain) {
  detect_pipeline->SetAudioGain(audio_gain);
}

void KorvaleDetect::UpdateModel() const { detect_pipeline->UpdateModel(); }

int KorvaleDetect::NumHotwords() const {
  return detect_pipeline->NumHotwords();
}

void KorvaleDetect::ApplyFrontend(bool apply) {
  detect_pipeline->ApplyFrontend(apply);
}

int KorvaleDetect::SampleRate() const {
  // Reflects the pipeline's rate, which need not be kDefaultSampleRate.
  return static_cast<int>(wave_header->sample_rate);
}

int KorvaleDetect::NumChannels() const { return wave_header->num_channels; }

int KorvaleDetect::BitsPerSample() const {
  return wave_header->bits_per_sample;
}

// Same construction order as the detector, without any hotword models.
KorvaleVad::KorvaleVad(const std::string& resource_filename) {
  PipelineVadOptions options;
  options.sample_rate = kDefaultSampleRate;
  options.apply_frontend = false;
  vad_pipeline.reset(new PipelineVad(options));
  vad_pipeline->SetResource(resource_filename);
  vad_pipeline->Init();
  wave_header = MakeWaveHeader(vad_pipeline->GetPipelineSampleRate());
  vad_pipeline->SetMaxAudioAmplitude(GetMaxWaveAmplitude(*wave_header));
}

KorvaleVad::~KorvaleVad() {
  wave_header.reset();
  vad_pipeline.reset();
}

bool KorvaleVad::Reset() {
  vad_pipeline->Reset();
  return true;
}

int KorvaleVad::RunVad(const std::string& data, bool is_end) {
  Matrix samples;
  // Same block-alignment check as detection; a refusal returns -1 without touching the VAD
  // pipeline's state.
  if (!BytesToMatrix(*wave_header, data, "KorvaleVad", __func__, &samples)) {
    return -1;
  }
  return vad_pipeline->RunVad(samples, is_end);
}

int KorvaleVad::RunVad(const float* const data, const int array_length,
                       bool is_end) {
  Matrix samples;
  // Float samples are rescaled to 16-bit scale here, exactly as on the detection path.
  ArrayToMatrix(*wave_header, data, array_length, "KorvaleVad", __func__,
                &samples);
  return vad_pipeline->RunVad(samples, is_end);
}

int KorvaleVad::RunVad(const int16_t* const data, const int array_length,
                       bool is_end) {
  Matrix samples;
  ArrayToMatrix(*wave_header, data, array_length, "KorvaleVad", __func__,
                &samples);
  return vad_pipeline->RunVad(samples, is_end);
}

int KorvaleVad::RunVad(const int32_t* const data, const int array_length,
                       bool is_end) {
  Matrix samples;
  ArrayToMatrix(*wave_header, data, array_length, "KorvaleVad", __func__,
                &samples);
  return vad_pipeline->RunVad(samples, is_end);
}

void KorvaleVad::SetAudioGain(float audio_gain) {
  vad_pipeline->SetAudioGain(audio_gain);
}

void KorvaleVad::ApplyFrontend(bool apply) {
  vad_pipeline->ApplyFrontend(apply);
}

int KorvaleVad::SampleRate() const {
  return static_cast<int>(wave_header->sample_rate);
}

int KorvaleVad::NumChannels() const { return wave_header->num_channels; }

int KorvaleVad::BitsPerSample() const { return wave_header->bits_per_sample; }

}  // namespace korvale
