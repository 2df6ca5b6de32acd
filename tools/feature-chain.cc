#include "tools/feature-chain.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "pipeline/pipeline-itf.h"
#include "pipeline/pipeline-lib.h"
#include "tools/tool-support.h"
#include "utils/korvale-options.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// Pushes one whole input, `infos` beside its rows, as the last chunk and
// collects what `tail` gives until the chunk has passed, with the record of
// each row in `result_infos` when given.
Matrix RunWhole(InterceptStream* head, StreamItf* tail, const MatrixBase& data,
                const std::vector<FrameInfo>& infos,
                std::vector<FrameInfo>* result_infos = nullptr) {
  head->SetData(data, infos, kSignalChunkEnd | kSignalStreamEnd);
  if (result_infos != nullptr) result_infos->clear();
  Matrix result;
  Matrix part;
  std::vector<FrameInfo> part_infos;
  int32_t signal = 0;
  while (!(signal & kSignalChunkEnd)) {
    signal = tail->Read(&part, &part_infos);
    if (part.NumRows() == 0) continue;
    const int32_t done = result.NumRows();
    result.Resize(done + part.NumRows(), part.NumCols(), kResizeKeepData);
    result.RowRange(done, part.NumRows()).CopyFromMat(part);
    if (result_infos != nullptr) {
      result_infos->insert(result_infos->end(), part_infos.begin(),
                           part_infos.end());
    }
  }
  return result;
}

std::string Seconds(int32_t frames, int32_t frame_shift_ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.2f s",
                static_cast<double>(frames) * frame_shift_ms / 1000.0);
  return text;
}

// The spoken part of a recording, told from the energy-like first
// coefficient of its frames. The core of the word is the frames at least
// half way from the quietest to the loudest; its edges then reach out to
// kSpokenLevel of the way up from the background beside them, so that a
// hiss next to the word, or digital silence farther off, leaves the word
// as it is. Short bursts apart from the word (a key press) are no part of
// it.
class SpokenSpan {
 public:
  SpokenSpan(const std::vector<float>& c0, int32_t frame_shift_ms)
      : c0(c0),
        low(*std::min_element(c0.begin(), c0.end())),
        high(*std::max_element(c0.begin(), c0.end())),
        join_gap(Frames(kJoinGapSeconds, frame_shift_ms)),
        min_part(Frames(kMinPartSeconds, frame_shift_ms)),
        background_frames(Frames(kBackgroundSeconds, frame_shift_ms)) {
    FindCore();
    ReachOut();
  }

  int32_t First() const { return first; }
  int32_t Last() const { return last; }

 private:
  // Where the edges of the word lie, as a fraction of the way from the
  // background to the loudest frame.
  static constexpr float kSpokenLevel = 0.3f;
  // Where the core of the word lies, of the way from the quietest frame.
  static constexpr float kCoreLevel = 0.5f;
  // Parts closer than this belong to one stretch of speech: the pauses of
  // plosives and between syllables are shorter.
  static constexpr double kJoinGapSeconds = 0.15;
  // A stretch apart from the loudest one is spoken only when at least this
  // long; a click or a key press is shorter.
  static constexpr double kMinPartSeconds = 0.1;
  // The background beside an edge is the quieter quarter of this much audio
  // beyond it (the rest may still be the word fading in or out).
  static constexpr double kBackgroundSeconds = 0.2;

  struct Part {
    int32_t first;
    int32_t last;
    float energy;  // summed height above the core level
  };

  static int32_t Frames(double seconds, int32_t frame_shift_ms) {
    return std::max<int32_t>(
        1, static_cast<int32_t>(std::lround(seconds * 1000.0 /
                                            std::max(frame_shift_ms, 1))));
  }

  // Runs of frames at the core level, joined across short pauses; the
  // loudest stretch and every other long enough one make the core.
  void FindCore() {
    const float level = low + kCoreLevel * (high - low);
    std::vector<Part> parts;
    const int32_t rows = static_cast<int32_t>(c0.size());
    for (int32_t r = 0; r < rows; ++r) {
      if (c0[r] < level) continue;
      if (parts.empty() || r - parts.back().last - 1 >= join_gap) {
        parts.push_back({r, r, 0.0f});
      }
      parts.back().last = r;
      parts.back().energy += c0[r] - level;
    }
    const Part& main = *std::max_element(
        parts.begin(), parts.end(),
        [](const Part& a, const Part& b) { return a.energy < b.energy; });
    first = main.first;
    last = main.last;
    for (const Part& part : parts) {
      if (part.last - part.first + 1 < min_part) continue;
      first = std::min(first, part.first);
      last = std::max(last, part.last);
    }
  }

  // Each edge moves out over the frames at its level, across pauses as the
  // core's parts are joined: the quiet sounds that begin and end a word
  // (a nasal, the release of a final stop) may sink to the background in
  // between.
  void ReachOut() {
    const float before =
        EdgeLevel(Background(first - background_frames, first));
    const float after =
        EdgeLevel(Background(last + 1, last + 1 + background_frames));
    first = Reach(first, -1, before);
    last = Reach(last, 1, after);
  }

  // The farthest frame from `edge` in direction `step` at `level` or above
  // that no pause of `join_gap` frames separates from it.
  int32_t Reach(int32_t edge, int32_t step, float level) const {
    const int32_t rows = static_cast<int32_t>(c0.size());
    int32_t gap = 0;
    for (int32_t r = edge + step; r >= 0 && r < rows && gap < join_gap;
         r += step) {
      if (c0[r] >= level) {
        edge = r;
        gap = 0;
      } else {
        ++gap;
      }
    }
    return edge;
  }

  // The first quartile of those of frames [begin, end) that the recording
  // holds; when it holds less than half of them, the quietest frame of all
  // (a take that starts with the word has no background before it).
  float Background(int32_t begin, int32_t end) const {
    begin = std::max<int32_t>(begin, 0);
    end = std::min<int32_t>(end, static_cast<int32_t>(c0.size()));
    if (2 * (end - begin) < background_frames) return low;
    std::vector<float> values(c0.begin() + begin, c0.begin() + end);
    const auto quartile = values.begin() + values.size() / 4;
    std::nth_element(values.begin(), quartile, values.end());
    return *quartile;
  }

  float EdgeLevel(float background) const {
    return background + kSpokenLevel * (high - background);
  }

  const std::vector<float>& c0;
  const float low;
  const float high;
  const int32_t join_gap;
  const int32_t min_part;
  const int32_t background_frames;
  int32_t first = 0;
  int32_t last = 0;
};

}  // namespace

void FeatureChainOptions::ReadResource(const std::string& resource_filename) {
  std::string config;
  UnpackPipelineResource(resource_filename, &config);
  // The detection pipeline's own records read the configuration, so that
  // what the detector would refuse is refused here; the chain's records
  // then take their values by name.
  PipelineDetect detect{PipelineDetectOptions()};
  ParseOptions parser("");
  OptionCatalog catalog(&parser);
  detect.ReadConfig(config, &catalog, &parser);
  OptionCatalog::Copier copier(catalog);
  const std::string prefix = detect.OptionPrefix();
  pipeline.Register(prefix, &copier);
  RegisterAudioGainOption(prefix + ".gc", &copier, &gc);
  frontend.Register(prefix + ".frontend", &copier);
  framer.Register(prefix + ".framer", &copier);
  fft.Register(prefix + ".fft", &copier);
  mfcc.Register(prefix + ".mfcc", &copier);
  feat.Register(prefix + ".feat", &copier);
  pdetect.Register(prefix + ".pdetect", &copier);
  // The pipeline sets these from its own sample rate.
  framer.sample_rate = pipeline.sample_rate;
  mfcc.mel_options.sample_rate = pipeline.sample_rate;
}

FeatureChain::FeatureChain(const FeatureChainOptions& options)
    : sample_rate(options.pipeline.sample_rate),
      frame_shift_ms(options.framer.frame_shift),
      gc_stream(new GainControlStream(options.gc)),
      framer_stream(new FramerStream(options.framer)),
      fft_stream(new FftStream(options.fft)),
      mfcc_stream(new MfccStream(options.mfcc)) {
  // Full scale of 16-bit audio, as the public classes declare it.
  gc_stream->SetMaxAudioAmplitude(32768.0f);
  gc_stream->Connect(&intercept);
  if (options.pipeline.apply_frontend) {
    frontend_stream.reset(new FrontendStream(options.frontend));
    frontend_stream->Connect(gc_stream.get());
    framer_stream->Connect(frontend_stream.get());
  } else {
    framer_stream->Connect(gc_stream.get());
  }
  fft_stream->Connect(framer_stream.get());
  mfcc_stream->Connect(fft_stream.get());
  if (!options.feat.model_filename.empty()) {
    feat_stream.reset(new NnetStream(options.feat));
    feat_stream->Connect(&feat_intercept);
  }
}

Matrix FeatureChain::Mfcc(const MatrixBase& samples) {
  return RunWhole(&intercept, mfcc_stream.get(), samples,
                  std::vector<FrameInfo>(samples.NumRows()));
}

Matrix FeatureChain::Features(const MatrixBase& mfcc,
                              std::vector<int32_t>* frames) {
  if (!feat_stream) {
    KORVALE_ERR << "the resource names no feature network "
                   "(detectp.feat.model-filename).";
  }
  // Each row numbered by its frame: without context padding the network
  // gives no row for the frames at either end.
  std::vector<FrameInfo> infos(mfcc.NumRows());
  for (int32_t r = 0; r < mfcc.NumRows(); ++r) {
    infos[r].frame_id = static_cast<uint32_t>(r);
  }
  std::vector<FrameInfo> feature_infos;
  Matrix features = RunWhole(&feat_intercept, feat_stream.get(), mfcc, infos,
                             &feature_infos);
  frames->clear();
  for (const FrameInfo& info : feature_infos) {
    frames->push_back(static_cast<int32_t>(info.frame_id));
  }
  return features;
}

Matrix FeatureChain::SpokenFeatures(const MatrixBase& samples) {
  const Matrix mfcc = Mfcc(samples);
  int32_t first = 0;
  int32_t last = 0;
  FindSpokenFrames(mfcc, frame_shift_ms, &first, &last);
  const int32_t min_frames = MinSpokenFrames();
  const int32_t spoken = last - first + 1;
  if (spoken < min_frames) {
    throw ToolError("no word in it: its spoken part lasts " +
                    Seconds(spoken, frame_shift_ms) +
                    ", and a word lasts at least " +
                    Seconds(min_frames, frame_shift_ms));
  }
  // The template is what the detector computes for the spoken frames: the
  // network's rows that belong to them, each of which needs the network's
  // whole context inside the recording when the network pads none.
  std::vector<int32_t> frames;
  const Matrix features = Features(mfcc, &frames);
  const auto begin = std::lower_bound(frames.begin(), frames.end(), first);
  const auto end = std::upper_bound(begin, frames.end(), last);
  const int32_t rows = static_cast<int32_t>(end - begin);
  if (rows < spoken) {
    const Nnet& network = feat_stream->Network();
    throw ToolError(
        "too short for the feature network's context: without padding it "
        "needs " +
        Seconds(network.LeftContext(), frame_shift_ms) +
        " of audio before the spoken part and " +
        Seconds(network.RightContext(), frame_shift_ms) +
        " after it, and the recording holds " +
        Seconds(first, frame_shift_ms) + " before and " +
        Seconds(mfcc.NumRows() - 1 - last, frame_shift_ms) +
        " after; record more audio before and after the word");
  }
  return Matrix(
      features.RowRange(static_cast<int32_t>(begin - frames.begin()), rows));
}

int32_t FeatureChain::MinSpokenFrames() const {
  return static_cast<int32_t>(
      std::ceil(kMinSpokenSeconds * 1000.0 / std::max(frame_shift_ms, 1)));
}

void FindSpokenFrames(const MatrixBase& mfcc, int32_t frame_shift_ms,
                      int32_t* first, int32_t* last) {
  const int32_t rows = mfcc.NumRows();
  std::vector<float> c0(rows);
  for (int32_t r = 0; r < rows; ++r) c0[r] = mfcc(r, 0);
  if (rows == 0 || !(*std::max_element(c0.begin(), c0.end()) >
                     *std::min_element(c0.begin(), c0.end()))) {
    throw ToolError("no spoken part found: the recording is silent");
  }
  const SpokenSpan span(c0, frame_shift_ms);
  *first = span.First();
  *last = span.Last();
}

}  // namespace korvale
