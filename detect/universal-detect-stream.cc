/*
 * Loads one or more universal hotword models, each holding per-keyword search settings followed by
 * a network. Read runs each network on the upstream features, smooths the output with a moving
 * average per column, and keeps the newest rows in a per-model sliding window. At each slide step,
 * every keyword of the model is scored by the search method its file chose, and the best keyword
 * that clears its threshold is reported by its global hotword number. All per-model tables are
 * indexed [model][keyword]: ReadHotwordModel sizes them by model and ReadKeyword grows them in
 * lockstep. Window and sensitivity overrides must come after the models are read, and a detection
 * clears every model's windows.
 */
#include "detect/universal-detect-stream.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

#include "matrix/vector-wrapper.h"
#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// The lowest score of an alignment state that was never entered.
constexpr float kLowestScore = -FLT_MAX;

// Model files are outside input: the checks of their contents report from
// the reading operation the caller knows.
#define KORVALE_MODEL_ERR                                          \
  ::korvale::KorvaleLogMsg(__LINE__, __FILE__, "ReadHotwordModel", \
                           ::korvale::kLogError, 0)                \
      .Stream()

// Clamps only from above. For example, a piece length of e * 10 beyond the int32 range becomes
// INT32_MAX instead of wrapping to a negative frame count.
int32_t SaturateToInt32(int64_t value) {
  return static_cast<int32_t>(
      std::min<int64_t>(value, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Binds each option under the given prefix. The models' own window sizes stay in force unless the
// window strings are set.
void UniversalDetectStreamOptions::Register(const std::string& prefix,
                                            OptionsItf* opts) {
  opts->Register(prefix, "slide-step",
                 "Step size for sliding window in frames.", &slide_step);
  opts->Register(prefix, "sensitivity-str",
                 "String that contains the sensitivity value for each "
                 "hotword, separated by comma.",
                 &sensitivity_str);
  opts->Register(prefix, "high-sensitivity-str",
                 "String that contains the higher sensitivity value for each "
                 "hotword, separated by comma.",
                 &high_sensitivity_str);
  opts->Register(prefix, "model-str",
                 "String that contains hotword models, separated by comma. "
                 "Note that each universal model may contain more than one "
                 "hotword.",
                 &model_str);
  opts->Register(prefix, "smooth-window-str",
                 "String that contains smoothing window size in frames for "
                 "each model, separated by comma.",
                 &smooth_window_str);
  opts->Register(prefix, "slide-window-str",
                 "String that contains sliding window size in frames for each "
                 "model, separated by comma.",
                 &slide_window_str);
  opts->Register(prefix, "min-detection-interval",
                 "Minimal number of frames between two consecutive "
                 "detections.",
                 &min_detection_interval);
  opts->Register(prefix, "debug-mode",
                 "If true, turns off things like order enforcing, and will "
                 "print out more info.",
                 &debug_mode);
  opts->Register(prefix, "min-num-frames-per-phone",
                 "Minimal number of frames on each phone.",
                 &min_num_frames_per_phone);
  opts->Register(prefix, "num-repeats",
                 "For search method 4 only, number of repeats when search the "
                 "hotword.",
                 &num_repeats);
}

// ---------------------------------------------------------------------------
// Construction

UniversalDetectStream::UniversalDetectStream(
    const UniversalDetectStreamOptions& options)
    : options(options),
      last_detection_frame(
          static_cast<int32_t>(0u - options.min_detection_interval)),
      detected_frame_id(last_detection_frame) {
  if (options.model_str.empty()) {
    KORVALE_ERR << "UniversalDetectStream"
                << ": please specify models through --model-str.";
  }
  // Runs before any file is opened, so a bad step or ceiling is reported without reading the
  // models.
  CheckOptions(options);
  ReadHotwordModel(options.model_str);
  // These overrides come after reading because SetWindowSizes needs exactly one value per model,
  // and the number of models is only known from model_str.
  if (!options.smooth_window_str.empty()) {
    SetSmoothWindowSize(options.smooth_window_str);
  }
  if (!options.slide_window_str.empty()) {
    SetSlideWindowSize(options.slide_window_str);
  }
  if (!options.sensitivity_str.empty()) {
    SetSensitivity(options.sensitivity_str);
  }
  // With no high-sensitivity string, high sensitivities copy the plain ones. With neither string,
  // the high ones stay at the 0 that ReadKeyword gives them, which makes the high threshold 1.
  if (!options.high_sensitivity_str.empty()) {
    SetHighSensitivity(options.high_sensitivity_str);
  } else if (!options.sensitivity_str.empty()) {
    SetHighSensitivity(options.sensitivity_str);
  }
}

// The window strings are checked here only for their range. Their count is checked later, when
// they are applied to the read models.
void UniversalDetectStream::CheckOptions(
    const UniversalDetectStreamOptions& options) {
  // Reported as the constructor's, whose check this is.
  if (options.slide_step < 1) {
    KorvaleLogMsg(__LINE__, __FILE__, "UniversalDetectStream", kLogError, 0)
            .Stream()
        << "UniversalDetectStream: slide step size should be positive.";
  }
  CheckCeiling(__LINE__, __FILE__, "UniversalDetectStream",
               "UniversalDetectStream", "min-num-frames-per-phone",
               options.min_num_frames_per_phone, kMaxPosteriorWindow);
  CheckCeiling(__LINE__, __FILE__, "UniversalDetectStream",
               "UniversalDetectStream", "num-repeats", options.num_repeats,
               kMaxNumRepeats);
  // Their count is checked against the models when they are applied.
  const auto check = [](const std::string& sizes_str, const char* function,
                        const char* option) {
    std::vector<int32_t> values;
    SplitStringToIntegers(sizes_str, global_korvale_string_delimiter, &values);
    CheckWindowSizes(values, sizes_str, function, option);
  };
  check(options.smooth_window_str, "SetSmoothWindowSize", "smooth-window-str");
  check(options.slide_window_str, "SetSlideWindowSize", "slide-window-str");
}

// ---------------------------------------------------------------------------
// Model files

void UniversalDetectStream::ReadHotwordModel(const std::string& model_str) {
  std::vector<std::string> filenames;
  SplitStringToVector(model_str, global_korvale_string_delimiter, &filenames);
  if (filenames.empty()) {
    KORVALE_ERR << Name() << ": no model can be extracted from --model-str: "
                << model_str;
  }
  const size_t num_models = filenames.size();
  // Every outer table gets one entry per model before any file is read, so ReadOneModel and
  // ReadKeyword can index by m. A second call also discards everything from earlier models.
  networks.clear();
  networks.resize(num_models);
  model_paths.clear();
  for (const std::string& filename : filenames) {
    model_paths.push_back(AbsoluteFilename(filename));
  }
  smooth_windows.assign(num_models, 0);
  slide_windows.assign(num_models, 0);
  keywords.assign(num_models, {});
  keyword_sensitivities.assign(num_models, {});
  keyword_high_sensitivities.assign(num_models, {});
  hotword_ids.assign(num_models, {});
  search_methods.assign(num_models, {});
  search_neighbours.assign(num_models, {});
  search_masks.assign(num_models, {});
  search_floors.assign(num_models, {});
  search_max.assign(num_models, {});
  num_pieces.assign(num_models, {});
  duration_passes.assign(num_models, {});
  floor_passes.assign(num_models, {});
  keyword_num_repeats.assign(num_models, {});
  pieces.assign(num_models, {});
  smooth_queues.assign(num_models, {});
  smooth_sums.assign(num_models, {});
  slide_queues.assign(num_models, {});
  redup_pending.assign(num_models, {});
  redup_last_frame.assign(num_models, {});
  redup_first_score.assign(num_models, {});

  // Hotword numbers run on across models, starting at 1. For example, a first model with 2
  // keywords gets 1 and 2, and the next model starts at 3.
  int32_t hotword_counter = 1;
  for (size_t m = 0; m < num_models; ++m) {
    ReadOneModel(static_cast<int>(m), filenames[m], &hotword_counter);
  }
}

// Reads the fixed header and the keyword records, then the network. The label check needs the
// network's output dimension, so it runs after the network is read.
void UniversalDetectStream::ReadOneModel(int m, const std::string& filename,
                                         int32_t* hotword_counter) {
  Input ki(filename);
  const bool binary = ki.binary;
  std::istream* is = ki.Stream();

  ExpectToken(binary, "<UniversalModel>", is);
  ExpectToken(binary, "<KwInfo>", is);
  ExpectToken(binary, "<SmoothWindow>", is);
  ReadBasicType(binary, &smooth_windows[m], is);
  ExpectToken(binary, "<SlideWindow>", is);
  ReadBasicType(binary, &slide_windows[m], is);
  ExpectToken(binary, "<NumKws>", is);
  int32_t num_keywords = 0;
  ReadBasicType(binary, &num_keywords, is);
  // Smoothing divides by its window and every search needs a non-empty one.
  if (smooth_windows[m] < 1) {
    KORVALE_MODEL_ERR << Name() << ": the smoothing window of model file \""
                      << filename << "\" is " << smooth_windows[m]
                      << ", it must be at least 1.";
  }
  if (slide_windows[m] < 1) {
    KORVALE_MODEL_ERR << Name() << ": the sliding window of model file \""
                      << filename << "\" is " << slide_windows[m]
                      << ", it must be at least 1.";
  }
  // The same ceiling applies to both windows of the file. An override string is checked against it
  // separately by CheckWindowSizes.
  for (const auto& window : {std::make_pair("smoothing", smooth_windows[m]),
                             std::make_pair("sliding", slide_windows[m])}) {
    if (window.second > kMaxPosteriorWindow) {
      KORVALE_MODEL_ERR << Name() << ": the " << window.first
                        << " window of model file \"" << filename << "\" is "
                        << window.second << ", it must be at most "
                        << kMaxPosteriorWindow << ".";
    }
  }
  if (num_keywords < 0) {
    KORVALE_MODEL_ERR << Name() << ": the number of keywords of model file \""
                      << filename << "\" is " << num_keywords
                      << ", it must not be negative.";
  }
  // The tables grow record by record, so a count that the file cannot back
  // fails in the readers instead of reserving storage for it.
  for (int32_t k = 0; k < num_keywords; ++k) {
    ReadKeyword(binary, m, filename, is);
    hotword_ids[m].push_back((*hotword_counter)++);
  }
  ExpectToken(binary, "</KwInfo>", is);
  networks[m] = std::make_unique<Nnet>();
  networks[m]->Read(binary, is);
  CheckModel(m, filename);

  // Each output column gets its own smoothing queue, running sum and sliding queue. WindowSize
  // later reads the length of column 0.
  const size_t dim = static_cast<size_t>(networks[m]->OutputDim());
  smooth_queues[m].assign(dim, std::deque<float>());
  smooth_sums[m].assign(dim, 0.0f);
  slide_queues[m].assign(dim, std::deque<float>());

  // Piece lists are built only when the model's first keyword uses method 4. They are then built
  // for every keyword of that model, whatever its own method.
  if (!search_methods[m].empty() && search_methods[m][0] == 4) {
    for (size_t k = 0; k < keywords[m].size(); ++k) {
      BuildPieces(m, static_cast<int>(k), filename);
    }
  }
}

// Pushes a default entry into every per-keyword table first, so all tables hold k + 1 entries
// before the record is read. Defaults: method 1, neighbour 0, one piece, the option's repeat
// count, and no pending reduplication.
void UniversalDetectStream::ReadKeyword(bool binary, int m,
                                        const std::string& filename,
                                        std::istream* is) {
  const size_t k = keywords[m].size();
  keywords[m].emplace_back();
  keyword_sensitivities[m].push_back(0.0f);
  keyword_high_sensitivities[m].push_back(0.0f);
  search_methods[m].push_back(1);
  search_neighbours[m].push_back(0);
  search_masks[m].emplace_back();
  search_floors[m].emplace_back();
  search_max[m].push_back(false);
  num_pieces[m].push_back(1);
  duration_passes[m].push_back(0);
  floor_passes[m].push_back(0);
  keyword_num_repeats[m].push_back(options.num_repeats);
  pieces[m].emplace_back();
  redup_pending[m].push_back(false);
  redup_last_frame[m].push_back(-1000);
  redup_first_score[m].push_back(0.0f);

  std::vector<int32_t>& labels = keywords[m][k];
  ExpectToken(binary, "<Kw>", is);
  ReadIntegerVector(binary, &labels, is);
  const size_t n = labels.size();
  if (n == 0) {
    KORVALE_MODEL_ERR << Name() << ": keyword " << k << " of model file \""
                      << filename << "\" has no labels.";
  }
  ExpectToken(binary, "<Sensitivity>", is);
  ReadBasicType(binary, &keyword_sensitivities[m][k], is);
  // Floors default to 0.05 per label and are replaced only when the record has a search block.
  search_floors[m][k].assign(n, 0.05f);

  std::vector<int32_t>& mask = search_masks[m][k];
  // The optional search block is recognised by its leading letter. It must hold method, neighbour,
  // mask and floor, in that order.
  if (PeekToken(binary, is) == 'S') {
    ExpectToken(binary, "<SearchMethod>", is);
    ReadBasicType(binary, &search_methods[m][k], is);
    ExpectToken(binary, "<SearchNeighbour>", is);
    ReadBasicType(binary, &search_neighbours[m][k], is);
    ExpectToken(binary, "<SearchMask>", is);
    ReadIntegerVector(binary, &mask, is);
    ExpectToken(binary, "<SearchFloor>", is);
    Vector floors;
    floors.Read(binary, is);
    // One floor per label; the searches read every one of them.
    if (static_cast<size_t>(floors.Dim()) < n) {
      KORVALE_MODEL_ERR << Name() << ": the search floor of keyword " << k
                        << " of model file \"" << filename << "\" has "
                        << floors.Dim() << " values, expecting at least " << n
                        << " (one per label).";
    }
    // Only the first n floors are kept. Any extra values in the file are dropped.
    std::copy(floors.Data(), floors.Data() + n, search_floors[m][k].begin());
  } else {
    // Equal shares of the file's own sliding window.
    mask.resize(n + 1);
    // For n = 3 labels and a window of 30, the bounds are 0, 10, 20 and 30. The last bound is the
    // span that the searches divide by.
    const float num_labels = static_cast<float>(n);
    const float window = static_cast<float>(slide_windows[m]);
    for (size_t j = 0; j <= n; ++j) {
      const float bound = static_cast<float>(j) / num_labels * window;
      mask[j] = bound >= 2147483648.0f
                    ? std::numeric_limits<int32_t>::max()
                    : static_cast<int32_t>(bound);
    }
  }
  // The searches read mask entries 0 .. n and divide by the span.
  if (mask.size() < n + 1) {
    KORVALE_MODEL_ERR << Name() << ": the search mask of keyword " << k
                      << " of model file \"" << filename << "\" has "
                      << mask.size() << " entries, expecting at least "
                      << n + 1 << " (one more than its labels).";
  }
  if (mask.back() < 1) {
    KORVALE_MODEL_ERR << Name() << ": the search span of keyword " << k
                      << " of model file \"" << filename << "\" is "
                      << mask.back() << ", it must be at least 1.";
  }

  // The remaining optional fields are each recognised by their leading letter and must come in
  // this order: SearchMax, NumPieces, then DurationPass with FloorPass.
  if (PeekToken(binary, is) == 'S') {
    ExpectToken(binary, "<SearchMax>", is);
    bool value = false;
    ReadBasicType(binary, &value, is);
    search_max[m][k] = value;
  }
  if (PeekToken(binary, is) == 'N') {
    ExpectToken(binary, "<NumPieces>", is);
    ReadBasicType(binary, &num_pieces[m][k], is);
  }
  if (PeekToken(binary, is) == 'D') {
    ExpectToken(binary, "<DurationPass>", is);
    ReadBasicType(binary, &duration_passes[m][k], is);
    ExpectToken(binary, "<FloorPass>", is);
    ReadBasicType(binary, &floor_passes[m][k], is);
  }
  // Method 8 expands every label into a chain of that many states.
  if (search_methods[m][k] == 8 && options.min_num_frames_per_phone < 1) {
    KORVALE_MODEL_ERR << Name() << ": keyword " << k << " of model file \""
                      << filename << "\" uses search method 8, which needs "
                      << "min-num-frames-per-phone to be at least 1, got "
                      << options.min_num_frames_per_phone << ".";
  }
}

// Labels index the network's output columns, so each one must lie in [0, OutputDim).
void UniversalDetectStream::CheckModel(int m,
                                       const std::string& filename) const {
  const int32_t dim = networks[m]->OutputDim();
  for (size_t k = 0; k < keywords[m].size(); ++k) {
    for (const int32_t label : keywords[m][k]) {
      if (label < 0 || label >= dim) {
        KORVALE_MODEL_ERR << Name() << ": label " << label << " of keyword "
                          << k << " of model file \"" << filename
                          << "\" is outside the network's output dimension "
                          << dim << ".";
      }
    }
  }
}

// Builds `repeats` lists of pieces. Each piece is a run of labels with a frame budget of 10 per
// label. Repeat 0 uses growing pieces of i * f labels, repeat 1 uses equal pieces of e labels, and
// later repeats use shrinking pieces of (p - i + 1) * f labels.
void UniversalDetectStream::BuildPieces(int m, int k,
                                        const std::string& filename) {
  const int64_t n = static_cast<int64_t>(keywords[m][k].size());
  const int32_t repeats = keyword_num_repeats[m][k];
  const int32_t num = num_pieces[m][k];
  if (repeats < 0) {
    KORVALE_MODEL_ERR << Name() << ": num-repeats is " << repeats
                      << ", it must not be negative for the piecewise search "
                      << "of model file \"" << filename << "\".";
  }
  if (num < 1) {
    KORVALE_MODEL_ERR << Name() << ": the number of pieces of keyword " << k
                      << " of model file \"" << filename << "\" is " << num
                      << ", it must be at least 1.";
  }
  const int64_t p = num;
  // f = floor(2n / (p(p + 1))), so growing pieces 1f, 2f, …, pf sum to at most n. For n = 10 and p
  // = 3, f = 1 and e = 4. Repeat 0 gives pieces of 1, 2 and 7 labels, repeat 1 gives 4, 4 and 2,
  // and repeat 2 gives 3, 2 and 5.
  int64_t f = static_cast<int64_t>(std::floor(
      static_cast<float>(n + n) / static_cast<float>(p * (p + 1))));
  if (f == 0) f = 1;
  int64_t e = static_cast<int64_t>(
      std::ceil(static_cast<float>(n) / static_cast<float>(p)));
  if (e == 0) e = 1;

  std::vector<std::vector<PieceInfo>>& lists = pieces[m][k];
  lists.assign(static_cast<size_t>(repeats), {});
  // With no more labels than pieces, each label becomes its own piece with a budget of 1 frame.
  // Only one repeat is then counted, whatever the option said.
  if (n <= p) {
    for (std::vector<PieceInfo>& list : lists) {
      for (int64_t j = 0; j < n; ++j) {
        list.push_back({1, static_cast<int32_t>(j), static_cast<int32_t>(j + 1)});
      }
    }
    keyword_num_repeats[m][k] = 1;
    return;
  }
  for (int32_t r = 0; r < repeats; ++r) {
    int64_t start = 0;
    for (int64_t i = 1; i <= p; ++i) {
      int64_t size = e;
      if (r == 0) size = i * f;
      if (r >= 2) size = (p - i + 1) * f;
      // Pieces that would reach past the last label are cut at it, and one
      // that would start there takes the last label alone, as the last
      // piece always does.
      int64_t end = i == p ? n : std::min(start + size, n);
      // Repeat 1 gives every piece the same budget of e * 10 frames, even when the last piece is
      // cut short.
      int64_t frames = r == 1 ? e * 10 : (end - start) * 10;
      // For n = 5 and p = 4, e = 2. Repeat 1 gives [0, 2), [2, 4) and [4, 5). The fourth piece
      // would start at 5, so it becomes [4, 5) again.
      if (start >= n) {
        start = n - 1;
        end = n;
        frames = r == 1 ? e * 10 : 10;
      }
      lists[r].push_back({SaturateToInt32(frames),
                          static_cast<int32_t>(start),
                          static_cast<int32_t>(end)});
      start = end;
    }
  }
}

// Needs one file name per model, in model order. Each file is written by WriteOneModel.
void UniversalDetectStream::WriteHotwordModel(
    bool binary, const std::string& model_str) const {
  std::vector<std::string> filenames;
  SplitStringToVector(model_str, global_korvale_string_delimiter, &filenames);
  if (filenames.size() != networks.size()) {
    KORVALE_ERR << Name() << ": expecting " << networks.size()
                << " model file names, one per model, got "
                << filenames.size() << " in: " << model_str;
  }
  for (size_t i = 0; i < filenames.size(); ++i) {
    WriteOneModel(binary, static_cast<int>(i), filenames[i]);
  }
}

// Always writes the full optional search block and the trailing fields, so the file reads back
// with every setting explicit. It writes the present windows and plain sensitivities, but not the
// high sensitivities or repeat counts.
void UniversalDetectStream::WriteOneModel(bool binary, int m,
                                          const std::string& filename) const {
  Output ko(filename, binary);
  std::ostream* os = ko.Stream();
  WriteToken(binary, "<UniversalModel>", os);
  WriteToken(binary, "<KwInfo>", os);
  WriteToken(binary, "<SmoothWindow>", os);
  WriteBasicType(binary, smooth_windows[m], os);
  WriteToken(binary, "<SlideWindow>", os);
  WriteBasicType(binary, slide_windows[m], os);
  WriteToken(binary, "<NumKws>", os);
  WriteBasicType(binary, static_cast<int32_t>(keywords[m].size()), os);
  for (size_t k = 0; k < keywords[m].size(); ++k) {
    WriteToken(binary, "<Kw>", os);
    WriteIntegerVector(binary, keywords[m][k], os);
    WriteToken(binary, "<Sensitivity>", os);
    WriteBasicType(binary, keyword_sensitivities[m][k], os);
    WriteToken(binary, "<SearchMethod>", os);
    WriteBasicType(binary, search_methods[m][k], os);
    WriteToken(binary, "<SearchNeighbour>", os);
    WriteBasicType(binary, search_neighbours[m][k], os);
    WriteToken(binary, "<SearchMask>", os);
    WriteIntegerVector(binary, search_masks[m][k], os);
    WriteToken(binary, "<SearchFloor>", os);
    const std::vector<float>& floors = search_floors[m][k];
    Vector floor_vector(static_cast<int32_t>(floors.size()));
    std::copy(floors.begin(), floors.end(), floor_vector.Data());
    floor_vector.Write(binary, os);
    WriteToken(binary, "<SearchMax>", os);
    WriteBasicType(binary, static_cast<bool>(search_max[m][k]), os);
    WriteToken(binary, "<NumPieces>", os);
    WriteBasicType(binary, num_pieces[m][k], os);
    WriteToken(binary, "<DurationPass>", os);
    WriteBasicType(binary, duration_passes[m][k], os);
    WriteToken(binary, "<FloorPass>", os);
    WriteBasicType(binary, floor_passes[m][k], os);
  }
  WriteToken(binary, "</KwInfo>", os);
  networks[m]->Write(binary, os);
  ko.Close();
}

// Writes to the absolute paths recorded when reading, in binary, so a change of working directory
// does not redirect the write.
void UniversalDetectStream::UpdateModel() const {
  for (size_t i = 0; i < model_paths.size() && i < networks.size(); ++i) {
    WriteOneModel(true, static_cast<int>(i), model_paths[i]);
  }
}

// An out-of-range id only warns and returns 0.
int32_t UniversalDetectStream::NumHotwords(int model_id) const {
  const int64_t num_models = static_cast<int64_t>(keywords.size());
  if (model_id < 0 || model_id >= num_models) {
    KORVALE_WARN << Name() << ": model id runs out of range, expecting a value "
                 << "between [0, " << num_models << "), got " << model_id
                 << " instead.";
    return 0;
  }
  return static_cast<int32_t>(keywords[model_id].size());
}

// ---------------------------------------------------------------------------
// Sensitivities and windows

void UniversalDetectStream::SetSensitivity(const std::string& sensitivity_str) {
  DealSensitivities(sensitivity_str, "SetSensitivity", &keyword_sensitivities);
}

void UniversalDetectStream::SetHighSensitivity(
    const std::string& high_sensitivity_str) {
  DealSensitivities(high_sensitivity_str, "SetHighSensitivity",
                    &keyword_high_sensitivities);
}

void UniversalDetectStream::DealSensitivities(
    const std::string& values_str, const char* function,
    std::vector<std::vector<float>>* table) {
  std::vector<float> values;
  SplitStringToFloats(values_str, global_korvale_string_delimiter, &values);
  const size_t count = values.size();
  size_t total = 0;
  for (const std::vector<float>& model : *table) total += model.size();

  if (count == 1) {
    for (std::vector<float>& model : *table) {
      std::fill(model.begin(), model.end(), values[0]);
    }
  } else if (count == table->size()) {
    for (size_t m = 0; m < table->size(); ++m) {
      std::fill((*table)[m].begin(), (*table)[m].end(), values[m]);
    }
  } else if (count == total) {
    size_t next = 0;
    for (std::vector<float>& model : *table) {
      for (float& value : model) value = values[next++];
    }
  } else {
    KorvaleLogMsg(__LINE__, __FILE__, function, kLogError, 0).Stream()
        << "Number of sensitivities does not match number of "
        << "hotwords (" << count << " v.s. " << total << "). "
        << "Note that each universal model may has multiple hotwords.";
  }
}

// Lists the values in model-then-keyword order, the order DealSensitivities uses for one value per
// keyword.
std::string UniversalDetectStream::GetSensitivity() const {
  std::ostringstream os;
  bool first = true;
  for (const std::vector<float>& model : keyword_sensitivities) {
    for (const float value : model) {
      if (!first) os << ", ";
      os << value;
      first = false;
    }
  }
  return os.str();
}

void UniversalDetectStream::SetSmoothWindowSize(
    const std::string& smooth_window_str) {
  SetWindowSizes(smooth_window_str, "SetSmoothWindowSize", "smooth-window-str",
                 &smooth_windows);
}

void UniversalDetectStream::SetSlideWindowSize(
    const std::string& slide_window_str) {
  SetWindowSizes(slide_window_str, "SetSlideWindowSize", "slide-window-str",
                 &slide_windows);
}

void UniversalDetectStream::SetWindowSizes(const std::string& sizes_str,
                                           const char* function,
                                           const char* option,
                                           std::vector<int32_t>* sizes) {
  std::vector<int32_t> values;
  SplitStringToIntegers(sizes_str, global_korvale_string_delimiter, &values);
  // Every model reads its own window, and smoothing divides by it.
  if (values.size() != sizes->size()) {
    KorvaleLogMsg(__LINE__, __FILE__, function, kLogError, 0).Stream()
        << Name() << ": expecting one window size per model (" << sizes->size()
        << "), got " << values.size() << " in \"" << sizes_str << "\".";
  }
  // The range is checked after the count, and the table is replaced only after both checks.
  CheckWindowSizes(values, sizes_str, function, option);
  *sizes = values;
}

// Shared by CheckOptions and SetWindowSizes. Every value must lie in [1, kMaxPosteriorWindow].
void UniversalDetectStream::CheckWindowSizes(const std::vector<int32_t>& values,
                                             const std::string& sizes_str,
                                             const char* function,
                                             const char* option) {
  for (const int32_t value : values) {
    if (value < 1) {
      KorvaleLogMsg(__LINE__, __FILE__, function, kLogError, 0).Stream()
          << "UniversalDetectStream: window sizes must be at least 1, got "
          << value << " in \"" << sizes_str << "\".";
    }
    if (value > kMaxPosteriorWindow) {
      KorvaleLogMsg(__LINE__, __FILE__, function, kLogError, 0).Stream()
          << "UniversalDetectStream: window sizes of " << option
          << " must be at most " << kMaxPosteriorWindow << ", got " << value
          << " in \"" << sizes_str << "\".";
    }
  }
}

// ---------------------------------------------------------------------------
// Posterior windows

void UniversalDetectStream::SmoothPosterior(int model_id, Matrix* posteriors) {
  // Works in place as a moving average per column. It divides by the full window even before that
  // many rows are held. With a window of 5, a first value of 1.0 becomes 0.2.
  const int32_t window = smooth_windows[model_id];
  const float divisor = static_cast<float>(window);
  std::vector<std::deque<float>>& queues = smooth_queues[model_id];
  std::vector<float>& sums = smooth_sums[model_id];
  for (int32_t r = 0; r < posteriors->NumRows(); ++r) {
    for (int32_t j = 0; j < posteriors->NumCols(); ++j) {
      float& value = (*posteriors)(r, j);
      sums[j] += value;
      queues[j].push_back(value);
      // A loop rather than one removal, so that a window made smaller while
      // values are held takes effect at once.
      while (queues[j].size() > static_cast<size_t>(window)) {
        sums[j] -= queues[j].front();
        queues[j].pop_front();
      }
      // The sum holds exactly the values still in the queue, since the loop above subtracts each
      // value it pops.
      value = sums[j] / divisor;
    }
  }
}

// Keeps only the newest slide_windows[model_id] rows per column. The searches read these queues
// through Posterior and WindowSize.
void UniversalDetectStream::PushSlideWindow(int model_id,
                                            const MatrixBase& posteriors) {
  const size_t window = static_cast<size_t>(slide_windows[model_id]);
  std::vector<std::deque<float>>& queues = slide_queues[model_id];
  for (int32_t r = 0; r < posteriors.NumRows(); ++r) {
    for (int32_t j = 0; j < posteriors.NumCols(); ++j) {
      queues[j].push_back(posteriors(r, j));
      while (queues[j].size() > window) queues[j].pop_front();
    }
  }
}

// Clears posterior history and reduplication state only. The networks, the high-sensitivity mode
// and the last detection frame are left as they are.
bool UniversalDetectStream::ResetDetection() {
  for (size_t m = 0; m < smooth_queues.size(); ++m) {
    for (std::deque<float>& queue : smooth_queues[m]) queue.clear();
    std::fill(smooth_sums[m].begin(), smooth_sums[m].end(), 0.0f);
    for (std::deque<float>& queue : slide_queues[m]) queue.clear();
  }
  for (size_t m = 0; m < redup_pending.size(); ++m) {
    std::fill(redup_pending[m].begin(), redup_pending[m].end(), false);
    std::fill(redup_last_frame[m].begin(), redup_last_frame[m].end(), -1000);
    std::fill(redup_first_score[m].begin(), redup_first_score[m].end(), 0.0f);
  }
  return true;
}

// ---------------------------------------------------------------------------
// The stage

int32_t UniversalDetectStream::Read(Matrix* data,
                                    std::vector<FrameInfo>* infos) {
  // Output is empty unless a keyword fires during this call.
  data->Resize(0, 0);
  if (infos != nullptr) infos->clear();
  const int32_t signal = connected_stream->Read(&features, &feature_infos);
  const bool flush = (signal & kSignalFlushMask) != 0;

  // Every model sees the same feature rows. On flush the networks are asked to emit their
  // remaining output instead of computing on new input.
  for (size_t m = 0; m < networks.size(); ++m) {
    const int model_id = static_cast<int>(m);
    if (flush) {
      networks[m]->FlushOutput(features, feature_infos, &posteriors,
                               &posterior_infos);
    } else {
      networks[m]->Compute(features, feature_infos, &posteriors,
                           &posterior_infos);
    }
    const int64_t num_rows = posteriors.NumRows();
    if (posterior_infos.size() != static_cast<size_t>(num_rows)) {
      KORVALE_ERR << Name() << ": the network of model " << m << " gave "
                  << posterior_infos.size() << " frame records for "
                  << num_rows << " rows.";
    }
    // Smoothing must precede the sliding window, because the searches read smoothed values.
    SmoothPosterior(model_id, &posteriors);

    // The rows are judged in chunks of slide_step. For 7 rows with a step of 3, the chunks are [0,
    // 3), [3, 6) and [6, 7), judged at the frame ids of rows 2, 5 and 6.
    for (int64_t start = 0; start < num_rows; start += options.slide_step) {
      const int64_t length =
          std::min<int64_t>(options.slide_step, num_rows - start);
      PushSlideWindow(model_id,
                      posteriors.RowRange(static_cast<int32_t>(start),
                                          static_cast<int32_t>(length)));
      // A step is judged at the frame of its last row.
      const uint32_t t = posterior_infos[start + length - 1].frame_id;
      // A model without keywords still fills its windows but is never judged.
      if (keywords[m].empty()) continue;
      const int32_t winner = JudgeKeywords(model_id, t);
      if (winner < 0) continue;

      // The detection frame feeds the interval test in JudgeKeywords and the DetectedFrameId
      // value.
      last_detection_frame = static_cast<int32_t>(t);
      detected_frame_id = static_cast<int32_t>(t);
      // Clears every model's windows, not just this one's. The rows after this chunk and the
      // models after m are not processed in this call.
      ResetDetection();
      data->Resize(1, 1);
      (*data)(0, 0) = static_cast<float>(hotword_ids[m][winner]);
      // The record given is that of the chunk's first row, not of the frame t that was judged.
      if (infos != nullptr) infos->assign(1, posterior_infos[start]);
      return signal;
    }
  }
  // Reached only when nothing fired. A flush then also resets the networks.
  if (flush) Reset();
  return signal;
}

// Returns the index of the keyword with the highest posterior among those that passed, or -1.
// Because best starts at 0, a passing keyword whose posterior is 0 cannot win.
int32_t UniversalDetectStream::JudgeKeywords(int model_id, uint32_t t) {
  // Distances are taken as floats and must exceed the interval strictly. An initial value of -50
  // with an interval of 50 lets frame 1 pass but not frame 0.
  const bool interval_passed =
      std::fabs(static_cast<float>(t) -
                static_cast<float>(last_detection_frame)) >
      static_cast<float>(options.min_detection_interval);
  float best = 0.0f;
  int32_t winner = -1;
  const size_t num_keywords = keywords[model_id].size();
  for (size_t k = 0; k < num_keywords; ++k) {
    const float p =
        GetHotwordPosterior(model_id, static_cast<int>(k), static_cast<int>(t));
    const float sensitivity = keyword_sensitivities[model_id][k];
    const float high_sensitivity = keyword_high_sensitivities[model_id][k];
    const float threshold = 1.0f - sensitivity;
    const float high_threshold = 1.0f - high_sensitivity;

    // The near-miss and high-mode state is shared by all models and keywords, and is updated while
    // each keyword is judged.
    bool judge_high = high_sensitivity_mode;
    // A near miss switches to high mode once more than 50 frames have passed since it. Example:
    // with sensitivity 0.4 and high sensitivity 0.6, p = 0.5 at frame 100 is a near miss, and from
    // frame 151 a p of 0.4 or more passes.
    if (near_miss_pending && t - near_miss_frame > 50u) {
      near_miss_pending = false;
      high_sensitivity_mode = true;
      high_sensitivity_frame = t;
      judge_high = true;
    }
    bool candidate = false;
    if (judge_high) {
      // High mode ends 3000 frames after its last high-mode candidate, but this keyword is still
      // judged with the high threshold.
      if (t - high_sensitivity_frame > 3000u) high_sensitivity_mode = false;
      if (p >= high_threshold && interval_passed) {
        candidate = true;
        high_sensitivity_frame = t;
      }
    } else if (p >= threshold && interval_passed) {
      candidate = true;
      // A normal detection also arms the near-miss timer when the high sensitivity is the looser
      // of the two.
      if (!near_miss_pending && high_sensitivity > sensitivity) {
        near_miss_pending = true;
        near_miss_frame = t;
      }
    } else if (!near_miss_pending && high_threshold <= p && p < threshold &&
               interval_passed) {
      // A posterior between the two thresholds records a near miss without detecting anything.
      near_miss_pending = true;
      near_miss_frame = t;
    }
    if (candidate && p > best) {
      best = p;
      winner = static_cast<int32_t>(k);
    }
  }
  return winner;
}

bool UniversalDetectStream::Reset() {
  for (std::unique_ptr<Nnet>& network : networks) network->ResetComputation();
  ResetDetection();
  return true;
}

// ---------------------------------------------------------------------------
// Search methods

float UniversalDetectStream::GetHotwordPosterior(int model_id, int keyword_id,
                                                 int frame_id) {
  // Every keyword is scored at every step, even when the interval has not passed, so method 5's
  // pending state advances regardless.
  switch (search_methods[model_id][keyword_id]) {
    case 1:
      return HotwordNaiveSearch(model_id, keyword_id);
    case 2:
      return HotwordDtwSearch(model_id, keyword_id);
    case 3:
      return HotwordViterbiSearch(model_id, keyword_id);
    case 4:
      return HotwordPiecewiseSearch(model_id, keyword_id);
    case 5:
      return HotwordViterbiSearchReduplication(model_id, keyword_id, frame_id);
    case 6:
      return HotwordViterbiSearchSoftFloor(model_id, keyword_id);
    case 7:
      return HotwordViterbiSearchTraceback(model_id, keyword_id);
    case 8:
      return HotwordViterbiSearchTracebackLog(model_id, keyword_id);
    default:
      KORVALE_ERR << Name() << ": search method has not been implemented.";
  }
  return 0.0f;
}

// All columns are pushed together, so column 0's queue length is the number of rows held.
int64_t UniversalDetectStream::WindowSize(int model_id) const {
  return static_cast<int64_t>(slide_queues[model_id][0].size());
}

// The span is the last mask bound. For a window holding 100 rows and a span of 60, the search
// starts at row 40, and it starts at 0 when fewer rows than the span are held.
int64_t UniversalDetectStream::SpanStart(int model_id, int keyword_id) const {
  const int64_t span = search_masks[model_id][keyword_id].back();
  return std::max<int64_t>(0, WindowSize(model_id) - span);
}

// Search-max takes the best state's score, so a keyword can score without reaching its last label.
// Otherwise only the last label's score is used.
float UniversalDetectStream::ChosenScore(
    int model_id, int keyword_id, const std::vector<float>& scores) const {
  if (search_max[model_id][keyword_id]) {
    return *std::max_element(scores.begin(), scores.end());
  }
  return scores.back();
}

// Reads the whole window, not just the span. Each label takes its best row, the first such row on
// ties.
float UniversalDetectStream::HotwordNaiveSearch(int model_id,
                                                int keyword_id) const {
  const int32_t n =
      static_cast<int32_t>(keywords[model_id][keyword_id].size());
  const int64_t num_frames = WindowSize(model_id);
  if (num_frames == 0) return 0.0f;
  const std::vector<float>& floors = search_floors[model_id][keyword_id];
  float sum = 0.0f;
  int64_t previous = -1;
  for (int32_t u = 0; u < n; ++u) {
    float best = Posterior(model_id, keyword_id, u, 0);
    int64_t best_at = 0;
    for (int64_t i = 1; i < num_frames; ++i) {
      const float x = Posterior(model_id, keyword_id, u, i);
      if (x > best) {
        best = x;
        best_at = i;
      }
    }
    // Debug mode skips both the floor test and the spoken-order test.
    if (!options.debug_mode) {
      if (best < floors[u]) return 0.0f;
      // The labels' best frames must come in spoken order.
      if (best_at <= previous) return 0.0f;
    }
    // FLT_MIN keeps the log finite when a best value is 0.
    sum += std::log(std::max(best, FLT_MIN));
    previous = best_at;
  }
  // Returns the geometric mean of the per-label bests. Bests of 0.8 and 0.2 give sqrt(0.16) = 0.4.
  return std::exp(sum / static_cast<float>(n));
}

// A monotone alignment over the span, where label u only scores inside its mask band widened by
// the neighbour count. For mask {0, 5, 10} and 1 neighbour, label 0 scores at relative rows 0 to 5
// and label 1 at rows 4 to 10.
float UniversalDetectStream::HotwordDtwSearch(int model_id,
                                              int keyword_id) const {
  const int32_t n =
      static_cast<int32_t>(keywords[model_id][keyword_id].size());
  const std::vector<int32_t>& mask = search_masks[model_id][keyword_id];
  const int64_t neighbours = search_neighbours[model_id][keyword_id];
  const int64_t begin = SpanStart(model_id, keyword_id);
  const int64_t end = WindowSize(model_id);
  // Outside a label's band, c is 0, but acc still moves along so the alignment can cross rows
  // without scoring them.
  std::vector<float> acc(n, 0.0f);
  std::vector<float> top(n, 0.0f);
  for (int64_t i = begin; i < end; ++i) {
    const int64_t r = i - begin;
    for (int32_t u = n - 1; u >= 0; --u) {
      float c = 0.0f;
      if (mask[u] - neighbours <= r && r < mask[u + 1] + neighbours) {
        c = Posterior(model_id, keyword_id, u, i);
        top[u] = std::max(top[u], c);
      }
      // acc[u - 1] still holds its value of the previous position.
      acc[u] = u > 0 ? std::max(acc[u], acc[u - 1]) + c : acc[u] + c;
    }
  }
  const std::vector<float>& floors = search_floors[model_id][keyword_id];
  for (int32_t u = 0; u < n; ++u) {
    if (top[u] < floors[u]) return 0.0f;
  }
  // Each label's best value within its band must reach its floor. The last label's total is then
  // averaged over the span.
  return acc[n - 1] / static_cast<float>(mask.back());
}

// A Viterbi pass over num_states consecutive labels, starting at first_label, across rows [begin,
// end). It fills one score per state and returns the last state's top value, which stays 0 with
// soft floors.
float UniversalDetectStream::AlignStates(int model_id, int keyword_id,
                                         int32_t first_label,
                                         int32_t num_states, int64_t begin,
                                         int64_t end, bool soft_floor,
                                         std::vector<float>* scores) const {
  const std::vector<float>& floors = search_floors[model_id][keyword_id];
  const int32_t min_frames = options.min_num_frames_per_phone;
  std::vector<float>& score = *scores;
  score.assign(num_states, kLowestScore);
  score[0] = 0.0f;
  std::vector<float> top(num_states, 0.0f);
  std::vector<int32_t> count(num_states, 0);
  // Every state starts locked. With min_frames = 3, a state entered at row i can hand over at row
  // i + 4 at the earliest: it stays at i + 1, i + 2 and i + 3, and is unlocked at i + 3.
  std::vector<char> locked(num_states, 1);

  // Staying in state u: counts the frame and unlocks the state once it has
  // lasted long enough (and, with hard floors, reached its floor).
  auto stay = [&](int32_t u, float b, float floor) {
    score[u] += b;
    if (count[u] < min_frames) ++count[u];
    if (count[u] >= min_frames && (soft_floor || top[u] >= floor)) {
      locked[u] = 0;
    }
  };
  for (int64_t i = begin; i < end; ++i) {
    // From the last state down, so that state u - 1 still holds its values
    // of the previous position.
    for (int32_t u = num_states - 1; u >= 0; --u) {
      const float floor = floors[first_label + u];
      float b = Posterior(model_id, keyword_id, first_label + u, i);
      // With soft floors, a value under its floor counts as a penalty of minus the floor instead
      // of being required to reach it.
      if (soft_floor) {
        if (b < floor) b = -floor;
      } else {
        top[u] = std::max(top[u], b);
      }
      // Entering from u - 1 needs that state to be unlocked and to score at least as well. On a
      // tie the path moves on.
      if (u > 0 && !locked[u - 1] && score[u - 1] >= score[u]) {
        count[u] = 0;
        if (!soft_floor) top[u] = b;
        score[u] = score[u - 1] + b;
        locked[u] = 1;
      } else {
        stay(u, b, floor);
      }
    }
  }
  // With hard floors, the earlier labels' floors are enforced through locking, and only the last
  // state's floor is left to the caller.
  return top[num_states - 1];
}

// Method 3: hard floors over the span. The last label's top must reach its floor, and the score is
// divided by the span.
float UniversalDetectStream::HotwordViterbiSearch(int model_id,
                                                  int keyword_id) const {
  const int32_t n =
      static_cast<int32_t>(keywords[model_id][keyword_id].size());
  std::vector<float> scores;
  const float top =
      AlignStates(model_id, keyword_id, 0, n, SpanStart(model_id, keyword_id),
                  WindowSize(model_id), false, &scores);
  if (top < search_floors[model_id][keyword_id][n - 1]) return 0.0f;
  return ChosenScore(model_id, keyword_id, scores) /
         static_cast<float>(search_masks[model_id][keyword_id].back());
}

// Aligns one piece's labels over the rows [end_frame - num_frames, end_frame), clamped to the
// window, and divides the score by the piece's frame budget.
float UniversalDetectStream::HotwordViterbiSearch(
    int model_id, int keyword_id, int end_frame,
    const PieceInfo& piece) const {
  const int64_t end = std::min<int64_t>(end_frame, WindowSize(model_id));
  const int64_t begin =
      std::max<int64_t>(0, static_cast<int64_t>(end_frame) - piece.num_frames);
  std::vector<float> scores;
  AlignStates(model_id, keyword_id, piece.start_phone,
              piece.end_phone - piece.start_phone, begin, end, false, &scores);
  return ChosenScore(model_id, keyword_id, scores) /
         static_cast<float>(piece.num_frames);
}

// Method 4 returns 1 or 0. For each repeat list, it scans end rows and finds the list's pieces in
// order, counting each complete pass of the list.
float UniversalDetectStream::HotwordPiecewiseSearch(int model_id,
                                                    int keyword_id) const {
  const int32_t repeats = keyword_num_repeats[model_id][keyword_id];
  const std::vector<std::vector<PieceInfo>>& lists =
      pieces[model_id][keyword_id];
  const float threshold = 1.0f - keyword_sensitivities[model_id][keyword_id];
  const uint32_t interval = options.min_detection_interval;
  const int64_t num_frames = WindowSize(model_id);
  // A keyword of a model whose first keyword uses another method has no
  // piece lists, and its repeat count was never checked: a negative one
  // would pass with no completion at all.
  if (lists.empty()) return 0.0f;
  // A keyword with no more labels than pieces searches one repeat only.
  const size_t searched =
      std::min(lists.size(), static_cast<size_t>(std::max(repeats, 0)));
  int32_t count = 0;
  for (size_t r = 0; r < searched; ++r) {
    const std::vector<PieceInfo>& list = lists[r];
    size_t wanted = 0;
    int64_t found_at = -1;
    // Each end row tests only the next wanted piece. A completed list starts over from its first
    // piece in the same scan.
    for (int64_t j = 0; j < num_frames; ++j) {
      const float q = HotwordViterbiSearch(model_id, keyword_id,
                                           static_cast<int>(j), list[wanted]);
      // Written as a negation, so a NaN score never counts as a pass.
      if (!(q > threshold)) continue;
      // A later piece must end more than 0.2 × interval and less than interval rows after the
      // previous piece. With an interval of 50, that is 11 to 49 rows later.
      if (wanted > 0) {
        const float d = std::fabs(static_cast<float>(j) -
                                  static_cast<float>(found_at));
        if (!(d < static_cast<float>(interval) &&
              static_cast<double>(d) > 0.2 * interval)) {
          continue;
        }
      }
      found_at = j;
      ++wanted;
      if (wanted == list.size()) {
        ++count;
        wanted = 0;
        found_at = -1;
      }
    }
  }
  // Compares against the repeat count, not the lists searched. With 3 repeats, at least 2
  // completions are needed.
  return static_cast<float>(repeats) * 0.5f < static_cast<float>(count) ? 1.0f
                                                                         : 0.0f;
}

// Method 5 needs two passing scores. The first is stored and scores 0. A second that comes more
// than one span but less than 1.5 spans later returns the mean of the two. With a span of 40 and a
// first pass at frame 100, frame 130 is ignored, frame 145 fires, and frame 170 would become a new
// first pass.
float UniversalDetectStream::HotwordViterbiSearchReduplication(int model_id,
                                                               int keyword_id,
                                                               int frame_id) {
  const float x = HotwordViterbiSearch(model_id, keyword_id);
  if (!(x > 1.0f - keyword_sensitivities[model_id][keyword_id])) return 0.0f;
  const int32_t span = search_masks[model_id][keyword_id].back();
  const int32_t last = redup_last_frame[model_id][keyword_id];
  // Passes within one span of the stored frame score 0 and leave the stored pass as it is.
  if (!(std::fabs(static_cast<float>(frame_id) - static_cast<float>(last)) >
        static_cast<float>(span))) {
    return 0.0f;
  }
  const int64_t since = static_cast<int64_t>(frame_id) - last;
  if (redup_pending[model_id][keyword_id] &&
      1.5 * span > static_cast<double>(since)) {
    redup_pending[model_id][keyword_id] = false;
    return (x + redup_first_score[model_id][keyword_id]) * 0.5f;
  }
  // Also reached by a pass that comes too late, which replaces the stored first pass. The initial
  // -1000 lets the first pass be stored.
  redup_last_frame[model_id][keyword_id] = frame_id;
  redup_pending[model_id][keyword_id] = true;
  redup_first_score[model_id][keyword_id] = x;
  return 0.0f;
}

// Method 6: soft floors with no floor gate. Values under a floor lower the score instead of
// rejecting the keyword.
float UniversalDetectStream::HotwordViterbiSearchSoftFloor(
    int model_id, int keyword_id) const {
  const int32_t n =
      static_cast<int32_t>(keywords[model_id][keyword_id].size());
  std::vector<float> scores;
  AlignStates(model_id, keyword_id, 0, n, SpanStart(model_id, keyword_id),
              WindowSize(model_id), true, &scores);
  return ChosenScore(model_id, keyword_id, scores) /
         static_cast<float>(search_masks[model_id][keyword_id].back());
}

// Method 7: a Viterbi pass with no minimum duration that keeps a back pointer per row and state. A
// traceback of the best path then counts the labels that lasted long enough and the labels that
// reached their floors.
float UniversalDetectStream::HotwordViterbiSearchTraceback(
    int model_id, int keyword_id) const {
  const int32_t n =
      static_cast<int32_t>(keywords[model_id][keyword_id].size());
  const int64_t begin = SpanStart(model_id, keyword_id);
  const int64_t rows = WindowSize(model_id) - begin;
  std::vector<float> score(n, kLowestScore);
  score[0] = 0.0f;
  std::vector<int32_t> back(static_cast<size_t>(rows * n), 0);
  for (int64_t t = 0; t < rows; ++t) {
    const int64_t i = begin + t;
    int32_t* pointers = back.data() + t * n;
    // States are updated from the last one down, so state u - 1 still holds its score from the
    // previous row. Ties enter from u - 1.
    for (int32_t u = n - 1; u >= 1; --u) {
      const float b = Posterior(model_id, keyword_id, u, i);
      if (score[u - 1] < score[u]) {
        score[u] += b;
        pointers[u] = u;
      } else {
        score[u] = score[u - 1] + b;
        pointers[u] = u - 1;
      }
    }
    score[0] += Posterior(model_id, keyword_id, 0, i);
    pointers[0] = 0;
  }
  // Also catches a last state that was never reached, since it still holds the lowest score.
  if (score[n - 1] < 0.0f) return 0.0f;

  const std::vector<float>& floors = search_floors[model_id][keyword_id];
  const int32_t min_frames = options.min_num_frames_per_phone;
  std::vector<int32_t> count(n, 0);
  float running_max = 0.0f;
  int32_t duration = 0;
  int32_t floor = 0;
  int32_t u = n - 1;
  // Walks back from the last state at the last row. Once the path reaches state 0, it stays there.
  for (int64_t t = rows - 1; t >= 0; --t) {
    const float x = Posterior(model_id, keyword_id, u, begin + t);
    ++count[u];
    // A label is judged on the row where the path entered it, since that is where its frame count
    // and running maximum are complete.
    if (back[t * n + u] == u) {
      running_max = std::max(running_max, x);
    } else {
      // The first frame of label u.
      if (count[u] >= min_frames) ++duration;
      if (std::max(running_max, x) > floors[u]) ++floor;
      running_max = 0.0f;
      --u;
    }
  }
  // Label 0 has no entry row on the path, so it is judged after the loop.
  if (count[0] >= min_frames) ++duration;
  if (running_max > floors[0]) ++floor;

  // Both pass counts default to 0, which makes this gate pass for any alignment.
  if (duration >= duration_passes[model_id][keyword_id] &&
      floor >= floor_passes[model_id][keyword_id]) {
    return ChosenScore(model_id, keyword_id, score) /
           static_cast<float>(search_masks[model_id][keyword_id].back());
  }
  return 0.0f;
}

// Method 8 expands each label into a chain of min_frames states. Label = state / min_frames, so
// with 2 labels and 3 frames per label, states 0 to 2 are label 0 and states 3 to 5 are label 1.
// Paths are chosen by the log score, while the result uses the linear score.
float UniversalDetectStream::HotwordViterbiSearchTracebackLog(
    int model_id, int keyword_id) const {
  const int32_t n =
      static_cast<int32_t>(keywords[model_id][keyword_id].size());
  const int32_t min_frames = options.min_num_frames_per_phone;
  // A min_frames of at least 1 is enforced for this method when the model is read.
  const int64_t num_states = static_cast<int64_t>(n) * min_frames;
  const int64_t begin = SpanStart(model_id, keyword_id);
  const int64_t rows = WindowSize(model_id) - begin;
  // Each row moves on by at most one state: with more states than rows the
  // last one is never reached, and nothing is sized by a large
  // "min-num-frames-per-phone".
  if (num_states > rows) return 0.0f;
  // Both scores are kept per state. Path choices compare only the log scores.
  std::vector<float> lin(num_states, kLowestScore);
  std::vector<float> lg(num_states, kLowestScore);
  lin[0] = 0.0f;
  lg[0] = 0.0f;
  // Entries of states not yet reachable in a row keep the entering pointer,
  // which is what the alignment would choose there.
  std::vector<int64_t> back(static_cast<size_t>(rows * num_states));
  for (int64_t t = 0; t < rows; ++t) {
    const int64_t i = begin + t;
    int64_t* pointers = back.data() + t * num_states;
    // By default each pointer enters from the previous state. State 0's pointer is -1, which marks
    // the start of the path.
    for (int64_t e = num_states - 1; e >= 0; --e) {
      pointers[e] = e - 1;
      // A state e cannot be reached before row e, so its score is left untouched until then.
      if (e > t) continue;
      const float b =
          Posterior(model_id, keyword_id, static_cast<int32_t>(e / min_frames), i);
      // The 1e-10 floor keeps the log finite on zero posteriors.
      const float g = std::log(std::max(b, 1e-10f));
      if (e == 0) {
        lin[0] += b;
        lg[0] += g;
      } else if (lg[e - 1] < lg[e]) {
        lin[e] += b;
        lg[e] += g;
        pointers[e] = e;
      } else {
        lin[e] = lin[e - 1] + b;
        lg[e] = lg[e - 1] + g;
      }
    }
  }
  // Catches a last state that was never reached.
  if (lin[num_states - 1] < 0.0f) return 0.0f;

  const std::vector<float>& floors = search_floors[model_id][keyword_id];
  std::vector<int32_t> count(n, 0);
  std::vector<float> sums(n, 0.0f);
  float running_max = 0.0f;
  int32_t duration = 0;
  int32_t floor = 0;
  int64_t e = num_states - 1;
  for (int64_t t = rows - 1; t >= 0; --t) {
    // The label of the current state. The path moves down by at most one state per row.
    const int32_t p = static_cast<int32_t>(e / min_frames);
    const float x = Posterior(model_id, keyword_id, p, begin + t);
    const int64_t pointer = back[t * num_states + e];
    ++count[p];
    sums[p] += x;
    if (pointer < 0 || pointer / min_frames == p) {
      // Within label p (the start marker keeps the state at 0).
      running_max = std::max(running_max, x);
      if (pointer >= 0) e = pointer;
    } else {
      // The first row of label p.
      if (count[p] >= min_frames) ++duration;
      if (std::max(running_max, x) > floors[p]) ++floor;
      running_max = 0.0f;
      e = pointer;
    }
  }
  if (count[0] >= min_frames) ++duration;
  if (running_max > floors[0]) ++floor;
  if (!(duration >= duration_passes[model_id][keyword_id] &&
        floor >= floor_passes[model_id][keyword_id])) {
    return 0.0f;
  }

  // Averages each label's posteriors along the path. Then, with more than one label, it drops the
  // lowest average and takes the mean of the rest. Averages of 0.9, 0.6 and 0.3 give (1.8 - 0.3) /
  // 2 = 0.75.
  float smallest = 1.0f;
  float total = 0.0f;
  for (int32_t p = 0; p < n; ++p) {
    const float average =
        count[p] > 0 ? sums[p] / static_cast<float>(count[p]) : 0.0f;
    total += average;
    smallest = std::min(smallest, average);
  }
  const float capped = n > 1 ? (total - smallest) / static_cast<float>(n - 1)
                             : total;
  const float score = ChosenScore(model_id, keyword_id, lin) /
                      static_cast<float>(search_masks[model_id][keyword_id].back());
  // The result is the alignment score divided by the span, but never more than the mean of the
  // label averages after dropping the lowest.
  return std::min(score, capped);
}

}  // namespace korvale
