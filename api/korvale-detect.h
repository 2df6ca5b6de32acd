// The native public interface: a hotword detector and a voice-activity
// detector, each built whole from a resource file and fed chunks of 16-bit
// mono PCM at the pipeline's sample rate.
//
// Answers per chunk: the 1-based number of the hotword detected, 0 when the
// chunk ended inside a voice segment, -2 when it ended outside one, -1 when
// the chunk was refused. Calls on all objects of a process must not
// overlap: they share process-wide state.
#ifndef KORVALE_API_KORVALE_DETECT_H_
#define KORVALE_API_KORVALE_DETECT_H_

#include <cstdint>
#include <memory>
#include <string>

namespace korvale {

class PipelineDetect;
class PipelineVad;
struct WaveHeader;

class KorvaleDetect {
 public:
  // `model_str` is a comma-separated list of hotword model files; hotwords
  // are numbered from 1 in its order.
  KorvaleDetect(const std::string& resource_filename,
                const std::string& model_str);
  KorvaleDetect(const KorvaleDetect&) = delete;
  KorvaleDetect& operator=(const KorvaleDetect&) = delete;
  ~KorvaleDetect();

  bool Reset();

  // Raw little-endian 16-bit samples; a byte count that is not a whole
  // number of samples is refused with -1.
  int RunDetection(const std::string& data, bool is_end = false);
  // Float samples are taken in -1..1; integer samples at 16-bit scale.
  int RunDetection(const float* const data, const int array_length,
                   bool is_end = false);
  int RunDetection(const int16_t* const data, const int array_length,
                   bool is_end = false);
  int RunDetection(const int32_t* const data, const int array_length,
                   bool is_end = false);

  // One value per hotword, separated by ",".
  void SetSensitivity(const std::string& sensitivities);
  void SetHighSensitivity(const std::string& sensitivities);
  std::string GetSensitivity() const;

  void SetAudioGain(float audio_gain);
  void UpdateModel() const;
  int NumHotwords() const;
  void ApplyFrontend(bool apply);

  int SampleRate() const;
  int NumChannels() const;
  int BitsPerSample() const;

 private:
  std::unique_ptr<WaveHeader> wave_header;
  std::unique_ptr<PipelineDetect> detect_pipeline;
};

class KorvaleVad {
 public:
  explicit KorvaleVad(const std::string& resource_filename);
  KorvaleVad(const KorvaleVad&) = delete;
  KorvaleVad& operator=(const KorvaleVad&) = delete;
  ~KorvaleVad();

  bool Reset();

  int RunVad(const std::string& data, bool is_end = false);
  int RunVad(const float* const data, const int array_length,
             bool is_end = false);
  int RunVad(const int16_t* const data, const int array_length,
             bool is_end = false);
  int RunVad(const int32_t* const data, const int array_length,
             bool is_end = false);

  void SetAudioGain(float audio_gain);
  void ApplyFrontend(bool apply);

  int SampleRate() const;
  int NumChannels() const;
  int BitsPerSample() const;

 private:
  std::unique_ptr<WaveHeader> wave_header;
  std::unique_ptr<PipelineVad> vad_pipeline;
};

}  // namespace korvale

#endif  // KORVALE_API_KORVALE_DETECT_H_
