/*
 * Wires a shared audio front-end chain to up to two detection branches and runs them on pushed
 * audio. SetModel sorts model files by the first token of each into personal and universal lists;
 * Init then builds the chain, a personal branch (intercept stream, feature network, template
 * detector) and a universal branch (intercept stream, universal detector), checks their widths,
 * and numbers all hotwords in the order the files were given. RunDetection feeds each chain output
 * through the branches and maps a branch's own hotword number to that global number. Configuration
 * calls must come before Init, which frees the option objects, and the setters and queries after
 * it use the built streams.
 */
#include "pipeline/pipeline-detect.h"

#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// Pieces of a comma-separated list, empty ones dropped, blanks kept.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> pieces;
  // The global delimiter splits every model and sensitivity list in this file.
  SplitStringToVector(list, global_korvale_string_delimiter, &pieces);
  return pieces;
}

void DropTrailingDelimiter(std::string* list) {
  // The lists here are built by appending the delimiter after each item; this drops the final
  // character and leaves an empty list alone.
  if (!list->empty()) list->pop_back();
}

}  // namespace

// The option objects live on the heap so Init can free them once the streams are built.
PipelineDetect::PipelineDetect(const PipelineDetectOptions& options)
    : chain("PipelineDetect"),
      pipeline_options(options),
      feat_options(std::make_unique<NnetStreamOptions>()),
      pdetect_options(std::make_unique<TemplateDetectStreamOptions>()),
      udetect_options(std::make_unique<UniversalDetectStreamOptions>()) {}

PipelineDetect::~PipelineDetect() = default;

void PipelineDetect::RegisterOptions(const std::string& prefix,
                                     OptionsItf* opts) {
  // After Init the option objects are gone, so registering is refused.
  if (initialized) {
    KORVALE_WARN << Name() << ConfiguredText("RegisterOptions");
    return;
  }
  const std::string dot = prefix.empty() ? "" : prefix + ".";
  pipeline_options.Register(prefix, opts);
  chain.RegisterOptions(prefix, opts);
  // Each sub-stage gets its own prefix, feat, pdetect or udetect, under the pipeline's prefix.
  feat_options->Register(dot + "feat", opts);
  pdetect_options->Register(dot + "pdetect", opts);
  udetect_options->Register(dot + "udetect", opts);
  chain.RemoveSampleRates(prefix, opts);
  // The model and sensitivity lists are removed as options: the model lists are filled by SetModel
  // and sensitivities go through the setters.
  opts->Remove(prefix, "pdetect.model-str");
  opts->Remove(prefix, "pdetect.sensitivity-str");
  opts->Remove(prefix, "udetect.model-str");
  opts->Remove(prefix, "udetect.sensitivity-str");
}

void PipelineDetect::SetModel(const std::string& model_str) {
  if (initialized) {
    KORVALE_WARN << Name() << ConfiguredText("SetModel");
    return;
  }
  // A refused file leaves the lists as they were: the model lists and the
  // kinds must always describe the same files.
  std::string personal, universal;
  std::vector<bool> is_personal;
  ClassifyModels(model_str, &personal, &universal, &is_personal);
  pdetect_options->model_str = std::move(personal);
  udetect_options->model_str = std::move(universal);
  is_personal_model = std::move(is_personal);
}

void PipelineDetect::ClassifyModels(const std::string& model_str,
                                    std::string* personal_models,
                                    std::string* universal_models) const {
  std::vector<bool> is_personal;
  // The same split, with the per-file kinds discarded.
  ClassifyModels(model_str, personal_models, universal_models, &is_personal);
}

void PipelineDetect::ClassifyModels(const std::string& model_str,
                                    std::string* personal_models,
                                    std::string* universal_models,
                                    std::vector<bool>* is_personal) const {
  personal_models->clear();
  universal_models->clear();
  // Each file is opened and only its first token read: files a, b, c starting with the personal,
  // universal and personal tokens give personal list a and c, universal list b and kinds {true,
  // false, true}.
  const std::vector<std::string> filenames = SplitList(model_str);
  is_personal->assign(filenames.size(), false);
  for (size_t i = 0; i < filenames.size(); ++i) {
    std::string token;
    {
      // The scope closes each file before the next one is opened.
      Input input(filenames[i]);
      ReadToken(input.binary, &token, input.Stream());
    }
    if (token == "<PersonalModel>") {
      *personal_models += filenames[i] + global_korvale_string_delimiter;
      (*is_personal)[i] = true;
    } else if (token == "<UniversalModel>") {
      *universal_models += filenames[i] + global_korvale_string_delimiter;
    } else {
      // Any other first token stops classification with an error.
      KORVALE_ERR << Name() << ": undefined model type detected. Most likely "
                  << "you provided the wrong model.";
    }
  }
  DropTrailingDelimiter(personal_models);
  DropTrailingDelimiter(universal_models);
}

bool PipelineDetect::Init() {
  if (initialized) {
    KORVALE_WARN << Name() << ReinitText();
    return true;
  }
  // At least one list must be non-empty, so at least one branch gets built.
  if (pdetect_options->model_str.empty() &&
      udetect_options->model_str.empty()) {
    KORVALE_ERR << Name() << ": no model detected! You have to provide at "
                << "least one personal or one universal model by calling "
                << "SetModel().";
  }
  // Order matters: the branches need the options, the checks need the built streams and the
  // feature file name, and the numbering needs the detectors, all before the options are freed
  // below.
  chain.Build(pipeline_options.sample_rate, pipeline_options.apply_frontend);
  BuildBranches();
  CheckBranchShapes();
  NumberHotwords();

  chain.ReleaseOptions();
  feat_options.reset();
  pdetect_options.reset();
  udetect_options.reset();
  // From here the option pointers are null; the methods that read them refuse to run once
  // initialized.
  initialized = true;
  return true;
}

void PipelineDetect::CheckSetUp() {
  if (initialized) {
    KORVALE_WARN << Name() << ConfiguredText("CheckSetUp");
    return;
  }
  chain.Check(pipeline_options.sample_rate, pipeline_options.apply_frontend);
  // Without one the resource serves universal models alone.
  if (!feat_options->model_filename.empty()) {
    // A temporary feature stream is built only to check its network's input width against the
    // chain.
    const NnetStream feat(*feat_options);
    CheckFeatureNetwork(feat.Network());
  }
  // No detector is built here; each kind's options go through its static check.
  TemplateDetectStream::CheckOptions(*pdetect_options);
  UniversalDetectStream::CheckOptions(*udetect_options);
}

void PipelineDetect::BuildBranches() {
  // Old branches are dropped first, so afterwards only those whose model lists are non-empty
  // exist.
  pdetect_intercept_stream.reset();
  feat_stream.reset();
  pdetect_stream.reset();
  udetect_intercept_stream.reset();
  udetect_stream.reset();
  if (!pdetect_options->model_str.empty()) {
    pdetect_intercept_stream = std::make_unique<InterceptStream>();
    feat_stream = std::make_unique<NnetStream>(*feat_options);
    pdetect_stream = std::make_unique<TemplateDetectStream>(*pdetect_options);
    // Each stream is connected to the one before it, so personal audio goes intercept, feature
    // network, template detector.
    feat_stream->Connect(pdetect_intercept_stream.get());
    pdetect_stream->Connect(feat_stream.get());
  }
  if (!udetect_options->model_str.empty()) {
    udetect_intercept_stream = std::make_unique<InterceptStream>();
    udetect_stream = std::make_unique<UniversalDetectStream>(*udetect_options);
    // The universal detector takes the chain's features with no feature network in between, which
    // is why its networks are checked against the chain's width.
    udetect_stream->Connect(udetect_intercept_stream.get());
  }
}

void PipelineDetect::CheckBranchShapes() const {
  const int32_t num_features = chain.NumFeatures();
  if (pdetect_stream) {
    const Nnet& nnet = feat_stream->Network();
    const std::string feat_file =
        PrintableFilename(feat_options->model_filename);
    CheckFeatureNetwork(nnet);
    const std::vector<std::string> files = SplitList(pdetect_options->model_str);
    // Every template of every personal model must be as wide as the feature network's output.
    for (int32_t i = 0; i < pdetect_stream->NumModels(); ++i) {
      const TemplateContainer& model = pdetect_stream->Model(i);
      for (int32_t j = 0; j < model.NumTemplates(); ++j) {
        const int32_t width = model.GetTemplate(j)->NumCols();
        if (width != nnet.OutputDim()) {
          KORVALE_ERR << Name() << ": template " << j << " of the personal "
                      << "model \"" << PrintableFilename(files[i])
                      << "\" has " << width << " features per frame, the "
                      << "feature network \"" << feat_file << "\" gives "
                      << nnet.OutputDim() << ".";
        }
      }
    }
  }
  if (udetect_stream) {
    const std::vector<std::string> files = SplitList(udetect_options->model_str);
    for (int32_t j = 0; j < udetect_stream->NumModels(); ++j) {
      // Each universal model's network must take the chain's feature width.
      const int32_t input_dim = udetect_stream->Network(j).InputDim();
      if (input_dim != num_features) {
        KORVALE_ERR << Name() << ": the network of the universal model \""
                    << PrintableFilename(files[j]) << "\" takes " << input_dim
                    << " features per frame, the MFCC stage gives "
                    << num_features << ".";
      }
    }
  }
}

void PipelineDetect::CheckFeatureNetwork(const Nnet& nnet) const {
  const int32_t num_features = chain.NumFeatures();
  if (nnet.InputDim() != num_features) {
    KORVALE_ERR << Name() << ": the feature network \""
                << PrintableFilename(feat_options->model_filename)
                << "\" takes " << nnet.InputDim()
                << " features per frame, the MFCC stage gives "
                << num_features << ".";
  }
}

void PipelineDetect::NumberHotwords() {
  personal_hotword_ids.clear();
  universal_hotword_ids.clear();
  // Global numbers start at 1 and follow SetModel's file order across both kinds: kinds {true,
  // false, true} with 2, 1 and 1 hotwords give personal ids {1, 2, 4} and universal {3}; i and j
  // count models within each kind.
  int32_t counter = 1;
  int32_t i = 0;
  int32_t j = 0;
  for (const bool personal : is_personal_model) {
    if (personal) {
      for (int32_t k = pdetect_stream->NumHotwords(i++); k > 0; --k) {
        personal_hotword_ids.push_back(counter++);
      }
    } else {
      for (int32_t k = udetect_stream->NumHotwords(j++); k > 0; --k) {
        universal_hotword_ids.push_back(counter++);
      }
    }
  }
}

int32_t PipelineDetect::ReadBranch(InterceptStream* intercept,
                                   StreamItf* detector, int32_t signal,
                                   int32_t* hotword) {
  // The intercept hands the detector the chain's current output and signal, the same for both
  // branches.
  intercept->SetData(tail_output, tail_infos, signal);
  const int32_t detector_signal = detector->Read(&detector_output, nullptr);
  *hotword = 0;
  // Only a 1x1 detector output carries a hotword; anything else, an empty read included, counts as
  // 0.
  if (detector_output.NumRows() == 1 && detector_output.NumCols() == 1) {
    *hotword = static_cast<int32_t>(detector_output(0, 0));
  }
  return detector_signal;
}

int32_t PipelineDetect::RunDetection(const MatrixBase& data, bool is_end) {
  KORVALE_PIPELINE_RUNNING_GUARD(-1);
  chain.Push(data, is_end);
  while (true) {
    // Reads continue until one carries the chunk-end signal or a branch reports a hotword.
    const int32_t signal = chain.Read(&tail_output, &tail_infos);
    int32_t word = kSignalNormal;
    int32_t hotword = 0;
    if (pdetect_stream) {
      // The personal branch is read first, so when it detects, the universal branch is not read
      // for this output.
      word = ReadBranch(pdetect_intercept_stream.get(), pdetect_stream.get(),
                        signal, &hotword);
      // A value outside the detector's numbering is never produced; it is
      // taken as no detection rather than read past the table.
      if (hotword >= 1 &&
          hotword <= static_cast<int32_t>(personal_hotword_ids.size())) {
        // A detection maps the branch's 1-based number to its global number, universal 1 to 3 in
        // the example above, and resets the whole pipeline before returning.
        const int32_t global = personal_hotword_ids[hotword - 1];
        Reset();
        return global;
      }
    }
    if (udetect_stream) {
      // The branches' signals are combined, so a voice start or end from either one counts.
      word |= ReadBranch(udetect_intercept_stream.get(), udetect_stream.get(),
                         signal, &hotword);
      if (hotword >= 1 &&
          hotword <= static_cast<int32_t>(universal_hotword_ids.size())) {
        const int32_t global = universal_hotword_ids[hotword - 1];
        Reset();
        return global;
      }
    }
    if (word & kSignalVoiceStart) is_silence = false;
    if (word & kSignalVoiceEnd) is_silence = true;
    // A chunk end without detection returns -2 while in silence and 0 otherwise.
    if (word & kSignalChunkEnd) return is_silence ? -2 : 0;
  }
}

bool PipelineDetect::Reset() {
  chain.Reset();
  // Before Init only the chain is reset, since the branch streams are built by Init; silence is
  // the starting state either way.
  if (initialized && pdetect_stream) {
    pdetect_intercept_stream->Reset();
    feat_stream->Reset();
    pdetect_stream->Reset();
  }
  if (initialized && udetect_stream) {
    udetect_intercept_stream->Reset();
    udetect_stream->Reset();
  }
  is_silence = true;
  return true;
}

void PipelineDetect::ClassifySensitivities(
    const std::string& sensitivities, std::string* personal_sensitivities,
    std::string* universal_sensitivities) const {
  personal_sensitivities->clear();
  universal_sensitivities->clear();
  const std::vector<std::string> values = SplitList(sensitivities);
  // The expected count is the number of personal models plus the universal detector's total
  // hotwords.
  const int32_t num_personal = pdetect_stream ? pdetect_stream->NumModels() : 0;
  int32_t num_universal = 0;
  if (udetect_stream) {
    for (int32_t j = 0; j < udetect_stream->NumModels(); ++j) {
      num_universal += udetect_stream->NumHotwords(j);
    }
  }
  if (num_personal + num_universal != static_cast<int32_t>(values.size())) {
    KORVALE_ERR << Name() << ": number of hotwords and number of "
                << "sensitivities mismatch, expecting sensitivities for "
                << num_personal << " personal hotwords, and " << num_universal
                << " universal hotwords, got " << values.size()
                << " sensitivities instead.";
  }
  size_t next = 0;
  int32_t i = 0;
  int32_t j = 0;
  // Values are dealt out in SetModel's file order, each model taking as many as its detector's
  // NumHotwords into its kind's list: kinds {true, false} with 1 and 2 hotwords split 0.5, 0.4,
  // 0.6 into personal 0.5 and universal 0.4 and 0.6.
  for (const bool personal : is_personal_model) {
    std::string* out =
        personal ? personal_sensitivities : universal_sensitivities;
    const int32_t count = personal ? pdetect_stream->NumHotwords(i++)
                                   : udetect_stream->NumHotwords(j++);
    for (int32_t k = 0; k < count; ++k) {
      *out += values[next++] + global_korvale_string_delimiter;
    }
  }
  DropTrailingDelimiter(personal_sensitivities);
  DropTrailingDelimiter(universal_sensitivities);
}

void PipelineDetect::SetSensitivity(const std::string& sensitivities) {
  KORVALE_PIPELINE_RUNNING_GUARD();
  std::string personal, universal;
  ClassifySensitivities(sensitivities, &personal, &universal);
  if (pdetect_stream) pdetect_stream->SetSensitivity(personal);
  if (udetect_stream) udetect_stream->SetSensitivity(universal);
}

void PipelineDetect::SetHighSensitivity(const std::string& sensitivities) {
  KORVALE_PIPELINE_RUNNING_GUARD();
  std::string personal, universal;
  // The whole list is split so positions match SetSensitivity's, but only the universal part is
  // used.
  ClassifySensitivities(sensitivities, &personal, &universal);
  if (udetect_stream) udetect_stream->SetHighSensitivity(universal);
}

std::string PipelineDetect::GetSensitivity() const {
  KORVALE_PIPELINE_RUNNING_GUARD("");
  const std::vector<std::string> personal =
      SplitList(pdetect_stream ? pdetect_stream->GetSensitivity() : "");
  const std::vector<std::string> universal =
      SplitList(udetect_stream ? udetect_stream->GetSensitivity() : "");
  std::vector<std::string> pieces;
  size_t p = 0;
  size_t u = 0;
  int32_t i = 0;
  int32_t j = 0;
  // Each detector's list is merged back into the global file order; at throws if a detector
  // returns fewer values than its hotwords.
  for (const bool is_personal : is_personal_model) {
    const int32_t count = is_personal ? pdetect_stream->NumHotwords(i++)
                                      : udetect_stream->NumHotwords(j++);
    for (int32_t k = 0; k < count; ++k) {
      pieces.push_back(is_personal ? personal.at(p++) : universal.at(u++));
    }
  }
  std::string joined;
  for (size_t k = 0; k < pieces.size(); ++k) {
    // The result is joined with a comma and a space, not with the list delimiter.
    if (k > 0) joined += ", ";
    joined += pieces[k];
  }
  return joined;
}

void PipelineDetect::SetAudioGain(float audio_gain) {
  KORVALE_PIPELINE_RUNNING_GUARD();
  chain.SetAudioGain(audio_gain);
}

void PipelineDetect::SetMaxAudioAmplitude(float max_audio_amplitude) {
  KORVALE_PIPELINE_RUNNING_GUARD();
  chain.SetMaxAudioAmplitude(max_audio_amplitude);
}

void PipelineDetect::UpdateModel() const {
  KORVALE_PIPELINE_RUNNING_GUARD();
  if (pdetect_stream) pdetect_stream->UpdateModel();
  if (udetect_stream) udetect_stream->UpdateModel();
}

int32_t PipelineDetect::NumHotwords() const {
  KORVALE_PIPELINE_RUNNING_GUARD(0);
  return static_cast<int32_t>(personal_hotword_ids.size() +
                              universal_hotword_ids.size());
}

int32_t PipelineDetect::GetDetectedFrameId() const {
  KORVALE_PIPELINE_RUNNING_GUARD(0);
  const int32_t personal = pdetect_stream ? pdetect_stream->DetectedFrameId() : 0;
  const int32_t universal =
      udetect_stream ? udetect_stream->DetectedFrameId() : 0;
  // The later of the two branches' frame ids is reported, a missing branch counting as 0.
  return personal > universal ? personal : universal;
}

void PipelineDetect::ApplyFrontend(bool apply) {
  // Before Init the flag is stored for chain.Build; after it, the built chain takes the change
  // directly.
  if (!initialized) {
    pipeline_options.apply_frontend = apply;
    return;
  }
  chain.ApplyFrontend(apply);
}

}  // namespace korvale
