// The universal hotword detector: runs each universal model's network over
// the feature frames, smooths the posteriors, keeps them in a sliding window
// and scores every keyword by its search method against its sensitivity.
#ifndef KORVALE_DETECT_UNIVERSAL_DETECT_STREAM_H_
#define KORVALE_DETECT_UNIVERSAL_DETECT_STREAM_H_

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "nnet/nnet.h"
#include "stream/stream-itf.h"
#include "utils/korvale-options.h"

namespace korvale {

// The longest smoothing and sliding windows, in frames (10 s at the default
// frame shift; keywords span 1 to 3 s). A window holds one value per frame
// and network output, and a search step may take the square of the sliding
// window in time and working memory (8 MB at the ceiling). A phone longer
// than the window ("min-num-frames-per-phone") can never be found.
constexpr int32_t kMaxPosteriorWindow = 1000;
// The most repeats of the piecewise search ("num-repeats", 3 by default):
// every repeat is one more pass over the sliding window per step, and the
// passes after the third are alike.
constexpr int32_t kMaxNumRepeats = 10;

struct UniversalDetectStreamOptions {
  int32_t slide_step = 1;
  int32_t min_num_frames_per_phone = 3;
  int32_t num_repeats = 3;
  uint32_t min_detection_interval = 100;
  std::string sensitivity_str;
  std::string high_sensitivity_str;
  std::string model_str;
  std::string smooth_window_str;
  std::string slide_window_str;
  bool debug_mode = false;

  void Register(const std::string& prefix, OptionsItf* opts);
};

class UniversalDetectStream : public StreamItf {
 public:
  // One piece of the piecewise search: labels start_phone .. end_phone - 1,
  // searched over the num_frames frames before the piece's end frame.
  struct PieceInfo {
    int32_t num_frames;
    int32_t start_phone;
    int32_t end_phone;
  };

  // Reads every model of options.model_str, then applies the window and
  // sensitivity options.
  explicit UniversalDetectStream(const UniversalDetectStreamOptions& options);

  // The checks of construction that need no model: the slide step, the
  // frame counts and the window sizes of the options against their
  // ceilings. Raises the ERROR that construction raises.
  static void CheckOptions(const UniversalDetectStreamOptions& options);

  // Empty output, or for a detection a 1 x 1 matrix holding the keyword's
  // hotword number with the record of the scored step's first row.
  // `infos` may be null.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) override;

  // Starts a new segment for the networks and the windows; the detection
  // interval, the near-miss state and the high-sensitivity mode carry on.
  bool Reset() override;

  std::string Name() const override { return "UniversalDetectStream"; }

  // Model files.
  void ReadHotwordModel(const std::string& model_str);
  void WriteHotwordModel(bool binary, const std::string& model_str) const;
  // Rewrites the detector's own model files in binary form: the very files
  // that were read, whatever the working directory now is.
  void UpdateModel() const;
  int32_t NumHotwords(int model_id) const;
  int32_t NumModels() const { return static_cast<int32_t>(networks.size()); }
  const Nnet& Network(int model_id) const { return *networks[model_id]; }

  // Comma-separated values: one for all keywords, one per model, or one per
  // keyword in model and keyword order.
  void SetSensitivity(const std::string& sensitivity_str);
  void SetHighSensitivity(const std::string& high_sensitivity_str);
  std::string GetSensitivity() const;

  // One window size per model, comma-separated.
  void SetSmoothWindowSize(const std::string& smooth_window_str);
  void SetSlideWindowSize(const std::string& slide_window_str);

  // Running mean over the model's smoothing window, in place.
  void SmoothPosterior(int model_id, Matrix* posteriors);
  void PushSlideWindow(int model_id, const MatrixBase& posteriors);
  // Empties the windows and the reduplication state.
  bool ResetDetection();

  // The keyword's score by its search method; frame_id is the step's frame.
  float GetHotwordPosterior(int model_id, int keyword_id, int frame_id);

  // The eight search methods over the model's sliding window.
  float HotwordNaiveSearch(int model_id, int keyword_id) const;
  float HotwordDtwSearch(int model_id, int keyword_id) const;
  float HotwordViterbiSearch(int model_id, int keyword_id) const;
  float HotwordPiecewiseSearch(int model_id, int keyword_id) const;
  float HotwordViterbiSearchReduplication(int model_id, int keyword_id,
                                          int frame_id);
  float HotwordViterbiSearchSoftFloor(int model_id, int keyword_id) const;
  float HotwordViterbiSearchTraceback(int model_id, int keyword_id) const;
  float HotwordViterbiSearchTracebackLog(int model_id, int keyword_id) const;
  // The alignment of one piece over the frames before end_frame.
  float HotwordViterbiSearch(int model_id, int keyword_id, int end_frame,
                             const PieceInfo& piece) const;

  // Frame number of the last detection, for the pipeline.
  int32_t DetectedFrameId() const { return detected_frame_id; }

  // The piece lists of a keyword (one per repeat) and its repeat count.
  const std::vector<std::vector<PieceInfo>>& KeywordPieces(
      int model_id, int keyword_id) const {
    return pieces[model_id][keyword_id];
  }
  int32_t KeywordNumRepeats(int model_id, int keyword_id) const {
    return keyword_num_repeats[model_id][keyword_id];
  }

 private:
  void ReadOneModel(int model_id, const std::string& filename,
                    int32_t* hotword_counter);
  void ReadKeyword(bool binary, int model_id, const std::string& filename,
                   std::istream* is);
  void CheckModel(int model_id, const std::string& filename) const;
  void BuildPieces(int model_id, int keyword_id, const std::string& filename);
  void WriteOneModel(bool binary, int model_id,
                     const std::string& filename) const;

  void DealSensitivities(const std::string& values_str, const char* function,
                         std::vector<std::vector<float>>* table);
  void SetWindowSizes(const std::string& sizes_str, const char* what,
                      const char* option, std::vector<int32_t>* sizes);
  // Each of the window sizes `values` (read from `sizes_str`) must lie
  // from 1 to kMaxPosteriorWindow; ERRORs are reported as `function`'s,
  // naming `option`.
  static void CheckWindowSizes(const std::vector<int32_t>& values,
                               const std::string& sizes_str,
                               const char* function, const char* option);

  // Runs the threshold state machine over the keywords of `model_id` for the
  // step ending at frame t; the winning keyword, or -1.
  int32_t JudgeKeywords(int model_id, uint32_t t);

  // Posterior of label position u of the keyword at window position i.
  float Posterior(int model_id, int keyword_id, int32_t u, int64_t i) const {
    return slide_queues[model_id][keywords[model_id][keyword_id][u]][i];
  }
  int64_t WindowSize(int model_id) const;
  // First window position of the searches that use the span.
  int64_t SpanStart(int model_id, int keyword_id) const;
  // Left-to-right alignment of `num_states` labels from `first_label` over
  // window positions [begin, end); `scores` gets each state's final score.
  // With `soft_floor`, posteriors below their floor count as minus the floor
  // and states unlock on time alone. Returns the last state's maximum.
  float AlignStates(int model_id, int keyword_id, int32_t first_label,
                    int32_t num_states, int64_t begin, int64_t end,
                    bool soft_floor, std::vector<float>* scores) const;
  // The score the methods report: the best or the last state's.
  float ChosenScore(int model_id, int keyword_id,
                    const std::vector<float>& scores) const;

  UniversalDetectStreamOptions options;
  int32_t last_detection_frame;
  int32_t detected_frame_id;
  bool high_sensitivity_mode = false;
  uint32_t high_sensitivity_frame = 0;
  bool near_miss_pending = false;
  uint32_t near_miss_frame = 0;

  // Per model.
  std::vector<std::unique_ptr<Nnet>> networks;
  // Where each model was read from, made absolute at the time.
  std::vector<std::string> model_paths;
  std::vector<int32_t> smooth_windows;
  std::vector<int32_t> slide_windows;

  // Per model, per keyword.
  std::vector<std::vector<std::vector<int32_t>>> keywords;
  std::vector<std::vector<float>> keyword_sensitivities;
  std::vector<std::vector<float>> keyword_high_sensitivities;
  std::vector<std::vector<int32_t>> hotword_ids;
  std::vector<std::vector<int32_t>> search_methods;
  std::vector<std::vector<int32_t>> search_neighbours;
  std::vector<std::vector<std::vector<int32_t>>> search_masks;
  std::vector<std::vector<std::vector<float>>> search_floors;
  std::vector<std::vector<bool>> search_max;
  std::vector<std::vector<int32_t>> num_pieces;
  std::vector<std::vector<int32_t>> duration_passes;
  std::vector<std::vector<int32_t>> floor_passes;
  std::vector<std::vector<int32_t>> keyword_num_repeats;
  // Per model, keyword and repeat, the piece list.
  std::vector<std::vector<std::vector<std::vector<PieceInfo>>>> pieces;

  // Runtime windows: per model and network output dimension.
  std::vector<std::vector<std::deque<float>>> smooth_queues;
  std::vector<std::vector<float>> smooth_sums;
  std::vector<std::vector<std::deque<float>>> slide_queues;
  // Reduplication state, per model and keyword.
  std::vector<std::vector<bool>> redup_pending;
  std::vector<std::vector<int32_t>> redup_last_frame;
  std::vector<std::vector<float>> redup_first_score;

  // Upstream output and network output, reused across reads.
  Matrix features;
  std::vector<FrameInfo> feature_infos;
  Matrix posteriors;
  std::vector<FrameInfo> posterior_infos;
};

}  // namespace korvale

#endif  // KORVALE_DETECT_UNIVERSAL_DETECT_STREAM_H_
