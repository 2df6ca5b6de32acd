// The detector stage of personal hotwords: the newest feature rows are
// matched against every template of every personal model by sliding
// dynamic time warping, and a model whose templates vote by a strict
// majority is reported.
#ifndef KORVALE_DETECT_TEMPLATE_DETECT_STREAM_H_
#define KORVALE_DETECT_TEMPLATE_DETECT_STREAM_H_

#include <cstdint>
#include <string>
#include <vector>

#include "detect/dtw-lib.h"
#include "detect/template-container.h"
#include "matrix/matrix-wrapper.h"
#include "stream/stream-itf.h"
#include "utils/korvale-options.h"

namespace korvale {

struct TemplateDetectStreamOptions {
  int32_t slide_step = 1;
  std::string sensitivity_str;
  std::string model_str;
  SlidingDtwOptions dtw_options;

  void Register(const std::string& prefix, OptionsItf* opts);
};

class TemplateDetectStream : public StreamItf {
 public:
  // Reads every personal model named in options.model_str.
  explicit TemplateDetectStream(const TemplateDetectStreamOptions& options);

  // The checks of construction that need no model: the slide step, the
  // distance metric and the band width. Raises the constructor's ERROR.
  static void CheckOptions(const TemplateDetectStreamOptions& options);

  // Output is empty, or on a detection one value, the 1-based number of the
  // model, with the record of the first row of the step that fired.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) override;

  bool Reset() override;

  std::string Name() const override { return "TemplateDetectStream"; }

  // One matcher per template, each bound to its template in the container.
  void InitDtw();

  // One value for all models, or one per model.
  void SetSensitivity(const std::string& sensitivity_str);

  std::string GetSensitivity() const;

  int32_t NumHotwords(int model_id) const;

  int32_t NumModels() const { return static_cast<int32_t>(containers.size()); }
  const TemplateContainer& Model(int model_id) const {
    return containers[model_id];
  }

  // Frame number of the last detection, -100 before the first.
  int32_t DetectedFrameId() const { return detected_frame_id; }

  // Rewrites every model file, in binary form, with its present sensitivity:
  // the very files that were read, whatever the working directory now is.
  void UpdateModel() const;

 private:
  // The matchers compare feature rows with template rows element by
  // element, and every step reads the record of its first row.
  void CheckFeatures(const MatrixBase& features,
                     const std::vector<FrameInfo>& records) const;

  TemplateDetectStreamOptions options;
  // Where each model was read from, made absolute at the time.
  std::vector<std::string> model_paths;
  // Never resized once read: the matchers point into their templates.
  std::vector<TemplateContainer> containers;
  std::vector<std::vector<SlidingDtw>> sliding_dtws;
  int32_t max_template_length;
  Matrix feature_buffer;
  int32_t detected_frame_id;

  // Upstream output, reused across reads.
  Matrix features;
  std::vector<FrameInfo> feature_infos;
};

}  // namespace korvale

#endif  // KORVALE_DETECT_TEMPLATE_DETECT_STREAM_H_
