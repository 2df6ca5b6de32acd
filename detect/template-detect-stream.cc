/*
 * Runs personal hotword detection on a stream of feature rows. Each Read appends the connected
 * stream's rows to a buffer, and for every slide_step rows each template's SlidingDtw scores the
 * newest rows, as many as that template has. A model fires when more than half of its templates
 * score below its sensitivity, which is also every matcher's early-stop threshold. The output is
 * then the model index plus one, and the stream resets. UpdateModel writes the models back to the
 * paths stored at construction.
 */
#include "detect/template-detect-stream.h"

#include <algorithm>
#include <sstream>

#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace korvale {

void TemplateDetectStreamOptions::Register(const std::string& prefix,
                                           OptionsItf* opts) {
  dtw_options.Register(prefix, opts);
  opts->Register(prefix, "slide-step",
                 "Step size for sliding window in frames.", &slide_step);
  opts->Register(prefix, "sensitivity-str",
                 "String that contains the sensitivity for each hotword, "
                 "separated by comma.",
                 &sensitivity_str);
  opts->Register(prefix, "model-str",
                 "String that contains hotword models, separated by comma.",
                 &model_str);
}

TemplateDetectStream::TemplateDetectStream(
    const TemplateDetectStreamOptions& options)
    : options(options), max_template_length(0), detected_frame_id(-100) {
  if (options.model_str.empty()) {
    KORVALE_ERR << Name() << ": please specify models through --model-str.";
  }
  CheckOptions(options);
  std::vector<std::string> filenames;
  SplitStringToVector(options.model_str, global_korvale_string_delimiter,
                      &filenames);
  if (filenames.empty()) {
    KORVALE_ERR << Name() << ": no model can be extracted from --model-str: "
                << options.model_str;
  }
  containers.resize(filenames.size());
  for (size_t i = 0; i < filenames.size(); ++i) {
    // The resolved path is stored so that UpdateModel can write this model back to it.
    model_paths.push_back(AbsoluteFilename(filenames[i]));
    containers[i].ReadHotwordModel(filenames[i]);
  }
  // InitDtw runs only once every model is read, since each matcher keeps a pointer into its
  // container's templates. SetSensitivity follows it because it also sets the matchers' early-stop
  // thresholds.
  InitDtw();
  if (!options.sensitivity_str.empty()) SetSensitivity(options.sensitivity_str);
}

void TemplateDetectStream::CheckOptions(
    const TemplateDetectStreamOptions& options) {
  // Reported as the constructor's, whose check this is.
  if (options.slide_step < 1) {
    KorvaleLogMsg(__LINE__, __FILE__, "TemplateDetectStream", kLogError, 0)
            .Stream()
        << "TemplateDetectStream: slide step size should be positive.";
  }
  // Found here, a value the matchers cannot use fails the detector's set-up
  // rather than its first read, or every search without a word.
  options.dtw_options.Check();
}

void TemplateDetectStream::InitDtw() {
  sliding_dtws.assign(containers.size(), std::vector<SlidingDtw>());
  for (size_t i = 0; i < containers.size(); ++i) {
    const TemplateContainer& container = containers[i];
    sliding_dtws[i].resize(container.NumTemplates());
    for (int j = 0; j < container.NumTemplates(); ++j) {
      SlidingDtw& dtw = sliding_dtws[i][j];
      dtw.SetOptions(options.dtw_options);
      dtw.SetReference(container.GetTemplate(j));
      dtw.SetEarlyStopThreshold(container.sensitivity);
      // The longest template sets how many rows Read keeps buffered.
      max_template_length = std::max(max_template_length, dtw.GetWindowSize());
    }
  }
}

void TemplateDetectStream::CheckFeatures(
    const MatrixBase& features, const std::vector<FrameInfo>& records) const {
  // Read indexes these records by row, so fewer records than rows is an error, while extra records
  // are allowed.
  if (records.size() < static_cast<size_t>(features.NumRows())) {
    KORVALE_ERR << Name() << ": expected one record per feature row, got "
                << records.size() << " records for " << features.NumRows()
                << " rows.";
  }
  // Checked on every non-empty read, against each template of each model.
  for (size_t i = 0; i < containers.size(); ++i) {
    for (int j = 0; j < containers[i].NumTemplates(); ++j) {
      const Matrix& feature = *containers[i].GetTemplate(j);
      if (feature.NumCols() != features.NumCols()) {
        KORVALE_ERR << Name() << ": feature dimension " << features.NumCols()
                    << " does not match the dimension " << feature.NumCols()
                    << " of template " << j << " of model " << i << ".";
      }
    }
  }
}

int32_t TemplateDetectStream::Read(Matrix* data,
                                   std::vector<FrameInfo>* infos) {
  data->Resize(0, 0);
  if (infos != nullptr) infos->clear();
  const int32_t signal = connected_stream->Read(&features, &feature_infos);
  const int32_t num_rows = features.NumRows();
  // An empty read passes the upstream signal on with no detection and leaves the buffer and
  // matchers as they were.
  if (num_rows == 0) return signal;
  CheckFeatures(features, feature_infos);

  const int32_t num_old = feature_buffer.NumRows();
  feature_buffer.Resize(num_old + num_rows, features.NumCols(),
                        kResizeKeepData);
  feature_buffer.RowRange(num_old, num_rows).CopyFromMat(features);

  const int32_t step = options.slide_step;
  // g advances without overflow however large the step.
  for (int32_t g = 0; g < num_rows;
       g = num_rows - g > step ? g + step : num_rows) {
    // length is the number of rows in this group and last is the buffer index of its final row.
    // With 60 kept rows, 5 new rows and a step of 3, the groups end at 62 and 64, and the second
    // has length 2.
    const int32_t length = std::min(step, num_rows - g);
    const int32_t last = num_old + g + length - 1;
    for (size_t i = 0; i < containers.size(); ++i) {
      int32_t votes = 0;
      for (SlidingDtw& dtw : sliding_dtws[i]) {
        const int32_t window_size = dtw.GetWindowSize();
        // Each matcher sees the window of its own template's length ending at last, which is
        // shorter at the start of the stream. Every matcher runs on every group, even past a
        // majority, because its stored distances assume it saw each slide.
        const int32_t first = std::max(0, last - window_size + 1);
        const SubMatrix window =
            feature_buffer.RowRange(first, last - first + 1);
        // A step longer than the template brings no more new rows than the
        // window holds.
        const float distance =
            dtw.ComputeDtwDistance(std::min(length, window_size), window);
        if (distance < containers[i].sensitivity) ++votes;
      }
      const int32_t count = containers[i].NumTemplates();
      // More than half must agree: 2 of 3 templates, or 3 of 4. A model with no templates never
      // fires.
      if (static_cast<float>(votes) > 0.5f * static_cast<float>(count)) {
        // The output value is the model index plus one, and the record is that of the group's
        // first row, taken from this read's records.
        data->Resize(1, 1);
        (*data)(0, 0) = static_cast<float>(i + 1);
        if (infos != nullptr) infos->assign(1, feature_infos[g]);
        detected_frame_id = static_cast<int32_t>(feature_infos[g].frame_id);
        // Resetting drops the buffer and the matchers' distances, and the return skips the rest of
        // this read's rows and any later models.
        Reset();
        return signal;
      }
    }
  }

  // Only the rows that the longest template's window can reach are kept. Matchers hold their own
  // copies of the rows, so trimming leaves their stored distances usable.
  if (feature_buffer.NumRows() > max_template_length) {
    Matrix kept(feature_buffer.RowRange(
        feature_buffer.NumRows() - max_template_length, max_template_length));
    feature_buffer.Swap(&kept);
  }
  // A flush makes the next read start with empty matchers and an empty buffer.
  if (signal & kSignalFlushMask) Reset();
  return signal;
}

bool TemplateDetectStream::Reset() {
  for (std::vector<SlidingDtw>& dtws : sliding_dtws) {
    for (SlidingDtw& dtw : dtws) dtw.Reset();
  }
  feature_buffer.Resize(0, 0);
  return true;
}

void TemplateDetectStream::SetSensitivity(const std::string& sensitivity_str) {
  std::vector<float> values;
  SplitStringToFloats(sensitivity_str, global_korvale_string_delimiter,
                      &values);
  const size_t num_values = values.size();
  const size_t num_models = containers.size();
  // Either one value for all models or one per model, in model order: with three models, "0.4"
  // sets all three to 0.4.
  if (num_values != num_models && num_values != 1) {
    KORVALE_ERR << "Number of sensitivities does not match number of "
                << "models (" << num_values << " v.s. " << num_models << ").";
  }
  for (size_t i = 0; i < num_models; ++i) {
    const float value = num_values == num_models ? values[i] : values[0];
    containers[i].sensitivity = value;
    // A matcher stops searching once a row of costs reaches its template length times this value.
    for (SlidingDtw& dtw : sliding_dtws[i]) dtw.SetEarlyStopThreshold(value);
  }
}

std::string TemplateDetectStream::GetSensitivity() const {
  std::ostringstream os;
  for (size_t i = 0; i < containers.size(); ++i) {
    if (i > 0) os << ", ";
    os << containers[i].sensitivity;
  }
  return os.str();
}

int32_t TemplateDetectStream::NumHotwords(int model_id) const {
  if (model_id < 0 || model_id >= NumModels()) {
    KORVALE_WARN << Name() << ": model id runs out of range, expecting a value "
                 << "between [0, " << NumModels() << "), got " << model_id
                 << " instead.";
    return 0;
  }
  return 1;
}

void TemplateDetectStream::UpdateModel() const {
  // Each model is written in binary, with its current sensitivity, to the path stored at
  // construction.
  for (size_t i = 0; i < model_paths.size() && i < containers.size(); ++i) {
    containers[i].WriteHotwordModel(true, model_paths[i]);
  }
}

}  // namespace korvale
