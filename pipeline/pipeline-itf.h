// The interface of both pipelines: the two-phase lifecycle (configure, Init,
// run) with its guard warnings, and the reading of a resource file into the
// pipeline's options records under dotted option names.
#ifndef KORVALE_PIPELINE_PIPELINE_ITF_H_
#define KORVALE_PIPELINE_PIPELINE_ITF_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frontend/frontend-stream.h"
#include "matrix/matrix-wrapper.h"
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
#include "utils/korvale-utils.h"

namespace korvale {

// The options record of either pipeline, registered directly under the
// pipeline prefix.
struct PipelineOptions {
  int32_t sample_rate = 16000;
  bool apply_frontend = false;

  void Register(const std::string& prefix, OptionsItf* opts);
};

// Opens an operation of the running group: before Init it prints the
// WARNING at the operation's own site and returns the neutral answer given
// as the argument (nothing for an operation without a result).
#define KORVALE_PIPELINE_RUNNING_GUARD(...)              \
  do {                                                   \
    if (!initialized) {                                  \
      KORVALE_WARN << Name() << NotInitializedText();    \
      return __VA_ARGS__;                                \
    }                                                    \
  } while (false)

class PipelineItf {
 public:
  PipelineItf() = default;
  PipelineItf(const PipelineItf&) = delete;
  PipelineItf& operator=(const PipelineItf&) = delete;

  // Registers every options record under `prefix` (a stage's record under
  // prefix + "." + its sub-prefix), then removes the names the pipeline
  // fills in itself. Before Init only.
  virtual void RegisterOptions(const std::string& prefix,
                               OptionsItf* opts) = 0;

  // Unpacks the resource file and applies the items that contain "--"
  // followed by OptionPrefix(); repeated calls add up, a failing item
  // leaves what came before it applied. Before Init only; the guard lives
  // here so that its warning names this header as its source.
  virtual void SetResource(const std::string& resource_filename) {
    if (initialized) {
      KORVALE_WARN << Name() << ConfiguredText("SetResource");
      return;
    }
    ReadResource(resource_filename);
  }

  // Registers the options through `registry` (which must pass every
  // registration on to `parser`) and applies the items of `config_str` that
  // contain "--" followed by OptionPrefix(), as a resource's configuration
  // is applied; lets a tool check or read a configuration by the pipeline's
  // own records. Before Init only.
  void ReadConfig(const std::string& config_str, OptionsItf* registry,
                  ParseOptions* parser);

  virtual int32_t GetPipelineSampleRate() const = 0;

  // Builds and links the stages and releases the options records.
  virtual bool Init() = 0;

  virtual bool Reset() = 0;

  virtual std::string Name() const = 0;

  virtual std::string OptionPrefix() const = 0;

  virtual ~PipelineItf() = default;

  // Makes the checks of Init that need no hotword model, on the options
  // read so far, with Init's ERRORs: every stage of the main chain is built
  // (its networks read and checked against the features) and dropped again.
  // Lets a tool refuse a configuration that no pipeline could load. Before
  // Init only. Declared last, after the operations every caller knows.
  virtual void CheckSetUp() = 0;

 protected:
  // The texts that follow Name() in the guard warnings.
  static std::string ConfiguredText(const std::string& operation);
  static std::string ReinitText();
  static std::string NotInitializedText();

 private:
  void ReadResource(const std::string& resource_filename);

 protected:

  bool initialized = false;
};

// The gain record has no registration of its own; the chain and the tools
// that configure a chain from a resource register its one option here.
void RegisterAudioGainOption(const std::string& gc_prefix, OptionsItf* opts,
                             GainControlStreamOptions* gc);

// The main chain that both pipelines drive: intercept, gain control,
// (front end), framer, energy voice-activity detector, first state stage,
// FFT, MFCC, neural voice-activity detector, eavesdrop tap and second state
// stage, the tail. It owns the stages and, until they are built, their
// options records; `owner` names the pipeline in messages.
class PipelineMainChain {
 public:
  explicit PipelineMainChain(const std::string& owner);

  // The gain under "gc", then the records of "frontend", "framer", "vadr1",
  // "vads1", "fft", "mfcc", "vadr2" and "vads2", each under prefix + "." +
  // its sub-prefix.
  void RegisterOptions(const std::string& prefix, OptionsItf* opts);
  // The two sample rates, which come from the pipeline's own options.
  void RemoveSampleRates(const std::string& prefix, OptionsItf* opts);

  // Checks the feature options against the spectrum, constructs every
  // stage (each replacing one that a failed build left) and links them;
  // the front end is built even while it is not linked.
  void Build(int32_t sample_rate, bool apply_frontend);
  // Builds as Build does, for its refusals alone, and drops the stages.
  void Check(int32_t sample_rate, bool apply_frontend);
  // The coefficient count of the MFCC stage, known from the records, which
  // must still be held.
  int32_t NumFeatures() const;
  void ReleaseOptions();

  // Queues one chunk at the head, with the end-of-chunk signal (and the
  // end of input with `is_end`).
  void Push(const MatrixBase& data, bool is_end);
  // One read of the tail; the frame records that passed the tap update the
  // background energy and are cleared.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos);

  // Resets every built stage in chain order and clears the tapped records.
  void Reset();

  // Before the build only the choice is stored; after it a change relinks
  // the framer without resetting any stage.
  void ApplyFrontend(bool apply);

  void SetAudioGain(float audio_gain) { gc_stream->SetAudioGain(audio_gain); }
  void SetMaxAudioAmplitude(float max_audio_amplitude) {
    gc_stream->SetMaxAudioAmplitude(max_audio_amplitude);
  }

 private:
  void CheckFeatureOptions() const;
  void CheckVadNetwork() const;
  void LinkFrontend();
  void DropStages();

  std::string owner;
  bool built = false;
  bool apply_frontend = false;

  std::unique_ptr<InterceptStream> intercept_stream;
  std::unique_ptr<GainControlStream> gc_stream;
  std::unique_ptr<FrontendStream> frontend_stream;
  std::unique_ptr<FramerStream> framer_stream;
  std::unique_ptr<RawEnergyVadStream> vadr1_stream;
  std::unique_ptr<VadStateStream> vads1_stream;
  std::unique_ptr<FftStream> fft_stream;
  std::unique_ptr<MfccStream> mfcc_stream;
  std::unique_ptr<RawNnetVadStream> vadr2_stream;
  std::unique_ptr<EavesdropStream> eavesdrop_stream;
  std::unique_ptr<VadStateStream> vads2_stream;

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
};

}  // namespace korvale

#endif  // KORVALE_PIPELINE_PIPELINE_ITF_H_
