/*
 * Implements the pieces both pipelines share: the option registration and guard texts, the reading
 * of a resource's configuration into a pipeline's options, and the main chain of stages. The chain
 * holds its options records until ReleaseOptions, so registration, the feature checks, Build and
 * NumFeatures must all come before that call. Build constructs every stage from those records,
 * connects each stage to the one it reads from, and sets `built` last; Reset and ApplyFrontend
 * both consult that flag. Push queues a chunk at the intercept head and Read pulls it out of the
 * second state stage. Frame records gathered by the eavesdrop tap in vad_frame_info feed the
 * energy detector once per Read.
 */
#include "pipeline/pipeline-itf.h"

#include "pipeline/pipeline-lib.h"
#include "utils/korvale-io.h"

namespace korvale {

// Both options sit directly under the pipeline prefix with no sub-prefix, unlike the chain's stage
// records.
void PipelineOptions::Register(const std::string& prefix, OptionsItf* opts) {
  opts->Register(prefix, "sample-rate", "Sampling rate.", &sample_rate);
  opts->Register(prefix, "apply-frontend", "If true, apply VQE frontend.",
                 &apply_frontend);
}

// Worked example: ConfiguredText("SetResource") yields ": class has already been initialized, you
// have to call SetResource() before calling Init()."
std::string PipelineItf::ConfiguredText(const std::string& operation) {
  return ": class has already been initialized, you have to call " +
         operation + "() before calling Init().";
}

std::string PipelineItf::ReinitText() {
  return ": class has already been initialized.";
}

std::string PipelineItf::NotInitializedText() {
  return ": pipeline has not been initialized yet.";
}

// One parser serves as both registry and parser, so every registration reaches the parser that
// reads the string. The unpacked string already names embedded files in place of indices.
void PipelineItf::ReadResource(const std::string& resource_filename) {
  ParseOptions parser("");
  std::string config_str;
  UnpackPipelineResource(resource_filename, &config_str);
  ReadConfig(config_str, &parser, &parser);
}

void PipelineItf::ReadConfig(const std::string& config_str,
                             OptionsItf* registry, ParseOptions* parser) {
  // Init releases the options records, so after it this call only warns and changes nothing.
  if (initialized) {
    KORVALE_WARN << Name() << ConfiguredText("ReadConfig");
    return;
  }
  std::string kept = config_str;
  // Keeps only the items containing "--" followed by this pipeline's prefix, so a resource shared
  // by several pipelines sets only this one's options.
  FilterConfigString(false, "--" + OptionPrefix(), &kept);
  // Registration must come before parsing so that the parser knows every name it meets.
  RegisterOptions(OptionPrefix(), registry);
  parser->ReadConfigString(kept);
}

// Each options record is allocated here and held until ReleaseOptions.
PipelineMainChain::PipelineMainChain(const std::string& owner)
    : owner(owner),
      gc_options(std::make_unique<GainControlStreamOptions>()),
      frontend_options(std::make_unique<FrontendStreamOptions>()),
      framer_options(std::make_unique<FramerStreamOptions>()),
      vadr1_options(std::make_unique<RawEnergyVadStreamOptions>()),
      vads1_options(std::make_unique<VadStateStreamOptions>()),
      fft_options(std::make_unique<FftStreamOptions>()),
      mfcc_options(std::make_unique<MfccStreamOptions>()),
      vadr2_options(std::make_unique<RawNnetVadStreamOptions>()),
      vads2_options(std::make_unique<VadStateStreamOptions>()) {}

void RegisterAudioGainOption(const std::string& gc_prefix, OptionsItf* opts,
                             GainControlStreamOptions* gc) {
  opts->Register(gc_prefix, "audio-gain",
                 "Gain to be applied to raw input audio.", &gc->audio_gain);
}

void PipelineMainChain::RegisterOptions(const std::string& prefix,
                                        OptionsItf* opts) {
  // With an empty prefix the sub-prefixes stand alone ("gc"); with "detectp" they become
  // "detectp.gc", "detectp.mfcc" and so on.
  const std::string dot = prefix.empty() ? "" : prefix + ".";
  RegisterAudioGainOption(dot + "gc", opts, gc_options.get());
  frontend_options->Register(dot + "frontend", opts);
  framer_options->Register(dot + "framer", opts);
  vadr1_options->Register(dot + "vadr1", opts);
  vads1_options->Register(dot + "vads1", opts);
  fft_options->Register(dot + "fft", opts);
  mfcc_options->Register(dot + "mfcc", opts);
  vadr2_options->Register(dot + "vadr2", opts);
  vads2_options->Register(dot + "vads2", opts);
}

// Build overwrites both rates from the pipeline's own sample rate, so their separate names are
// taken out of the registry.
void PipelineMainChain::RemoveSampleRates(const std::string& prefix,
                                          OptionsItf* opts) {
  opts->Remove(prefix, "framer.sample-rate");
  opts->Remove(prefix, "mfcc.sample-rate");
}

void PipelineMainChain::CheckFeatureOptions() const {
  const MelFilterBankOptions& mel = mfcc_options->mel_options;
  // Every stage's sizes grow with it; the framer would refuse it too, under
  // its own name.
  CheckCeiling(__LINE__, __FILE__, __func__, owner, "sample-rate",
               mel.sample_rate, kMaxSampleRate);
  if (mel.num_bins < 1) {
    KORVALE_ERR << owner << ": the mel filter bank needs at least one bin, "
                << "num-bins is " << mel.num_bins << ".";
  }
  if (mfcc_options->num_cepstral_coeffs > mel.num_bins) {
    KORVALE_ERR << owner << ": num-cepstral-coeffs "
                << mfcc_options->num_cepstral_coeffs
                << " is more than the mel filter bank's num-bins "
                << mel.num_bins << ".";
  }
  // At 16000 Hz the limit is 8000, so a high-frequency of 8000 passes and 8001 fails.
  const float nyquist = 0.5f * static_cast<float>(mel.sample_rate);
  if (mel.high_frequency > nyquist) {
    KORVALE_ERR << owner << ": the mel filter bank's high-frequency "
                << mel.high_frequency << " lies above half the sample-rate "
                << mel.sample_rate << ".";
  }
  // The negated comparison also fails a NaN frequency, which the checks above would let through.
  if (mel.low_frequency < 0.0f || !(mel.low_frequency < mel.high_frequency)) {
    KORVALE_ERR << owner << ": the mel filter bank's low-frequency "
                << mel.low_frequency
                << " must lie between 0 and its high-frequency "
                << mel.high_frequency << ".";
  }
}

// Requires vadr2_stream to be built, because it reads that stage's network, and the MFCC record to
// be still held.
void PipelineMainChain::CheckVadNetwork() const {
  const int32_t input_dim = vadr2_stream->Network().InputDim();
  if (input_dim != NumFeatures()) {
    KORVALE_ERR << owner << ": the voice-activity network \""
                << PrintableFilename(vadr2_options->model_filename)
                << "\" takes " << input_dim
                << " features per frame, the MFCC stage gives "
                << NumFeatures() << ".";
  }
}

void PipelineMainChain::Build(int32_t sample_rate, bool apply) {
  // The rates are set before the checks so that both the checks and the stages see the pipeline's
  // rate.
  framer_options->sample_rate = sample_rate;
  mfcc_options->mel_options.sample_rate = sample_rate;
  apply_frontend = apply;
  // Cleared first and set again only after every stage is linked, so Reset and ApplyFrontend skip
  // a chain left half made by a build that stopped at a check.
  built = false;
  CheckFeatureOptions();

  intercept_stream = std::make_unique<InterceptStream>();
  gc_stream = std::make_unique<GainControlStream>(*gc_options);
  frontend_stream = std::make_unique<FrontendStream>(*frontend_options);
  framer_stream = std::make_unique<FramerStream>(*framer_options);
  vadr1_stream = std::make_unique<RawEnergyVadStream>(*vadr1_options);
  vads1_stream = std::make_unique<VadStateStream>(*vads1_options);
  fft_stream = std::make_unique<FftStream>(*fft_options);
  mfcc_stream = std::make_unique<MfccStream>(*mfcc_options);
  vadr2_stream = std::make_unique<RawNnetVadStream>(*vadr2_options);
  // Runs only once the stage exists, since the network it compares is loaded with the stage.
  CheckVadNetwork();
  eavesdrop_stream =
      std::make_unique<EavesdropStream>(nullptr, &vad_frame_info);
  vads2_stream = std::make_unique<VadStateStream>(*vads2_options);

  // Each Connect names the upstream stage. LinkFrontend then decides whether the framer reads from
  // the front end or straight from gain control.
  gc_stream->Connect(intercept_stream.get());
  LinkFrontend();
  vadr1_stream->Connect(framer_stream.get());
  vads1_stream->Connect(vadr1_stream.get());
  fft_stream->Connect(vads1_stream.get());
  mfcc_stream->Connect(fft_stream.get());
  vadr2_stream->Connect(mfcc_stream.get());
  eavesdrop_stream->Connect(vadr2_stream.get());
  vads2_stream->Connect(eavesdrop_stream.get());
  built = true;
}

void PipelineMainChain::Check(int32_t sample_rate, bool apply) {
  // Any refusal comes from Build itself. DropStages then leaves no stage behind, so Init can still
  // build the chain.
  Build(sample_rate, apply);
  DropStages();
}

// Destroys the stages from the tail back to the head, each downstream stage before the one it is
// connected to.
void PipelineMainChain::DropStages() {
  built = false;
  vads2_stream.reset();
  eavesdrop_stream.reset();
  vadr2_stream.reset();
  mfcc_stream.reset();
  fft_stream.reset();
  vads1_stream.reset();
  vadr1_stream.reset();
  framer_stream.reset();
  frontend_stream.reset();
  gc_stream.reset();
  intercept_stream.reset();
  vad_frame_info.clear();
}

int32_t PipelineMainChain::NumFeatures() const {
  return mfcc_options->num_cepstral_coeffs;
}

void PipelineMainChain::ReleaseOptions() {
  gc_options.reset();
  frontend_options.reset();
  framer_options.reset();
  vadr1_options.reset();
  vads1_options.reset();
  fft_options.reset();
  mfcc_options.reset();
  vadr2_options.reset();
  vads2_options.reset();
}

void PipelineMainChain::Push(const MatrixBase& data, bool is_end) {
  // One default frame record per row of the chunk.
  const std::vector<FrameInfo> infos(static_cast<size_t>(data.NumRows()));
  // Every chunk carries the chunk-end signal; with is_end it carries kSignalChunkEnd |
  // kSignalStreamEnd.
  const KorvaleSignal signal =
      kSignalChunkEnd | (is_end ? kSignalStreamEnd : 0);
  intercept_stream->SetData(data, infos, signal);
}

int32_t PipelineMainChain::Read(Matrix* data, std::vector<FrameInfo>* infos) {
  const int32_t signal = vads2_stream->Read(data, infos);
  // Runs after the read so that the records tapped during it are used. Clearing them keeps the
  // next read from counting them twice.
  vadr1_stream->UpdateBackgroundEnergy(vad_frame_info);
  vad_frame_info.clear();
  return signal;
}

void PipelineMainChain::Reset() {
  if (built) {
    intercept_stream->Reset();
    gc_stream->Reset();
    frontend_stream->Reset();
    framer_stream->Reset();
    vadr1_stream->Reset();
    vads1_stream->Reset();
    fft_stream->Reset();
    mfcc_stream->Reset();
    vadr2_stream->Reset();
    eavesdrop_stream->Reset();
    vads2_stream->Reset();
  }
  // Cleared even when nothing was built.
  vad_frame_info.clear();
}

void PipelineMainChain::ApplyFrontend(bool apply) {
  if (!built || apply == apply_frontend) return;
  apply_frontend = apply;
  LinkFrontend();
}

// With the front end linked the path is gain control, front end, framer. Without it the framer
// reads gain control directly, and the front end keeps its own input while nothing reads from it.
void PipelineMainChain::LinkFrontend() {
  if (apply_frontend) {
    frontend_stream->Connect(gc_stream.get());
    framer_stream->Connect(frontend_stream.get());
  } else {
    framer_stream->Connect(gc_stream.get());
  }
}

}  // namespace korvale
