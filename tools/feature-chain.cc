#include "tools/feature-chain.h"

#include <algorithm>
#include <climits>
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

// The rows of `parts` one after another, in one matrix.
Matrix Joined(const std::vector<Matrix>& parts) {
  int32_t rows = 0;
  int32_t cols = 0;
  for (const Matrix& part : parts) {
    rows += part.NumRows();
    if (part.NumRows() > 0) cols = part.NumCols();
  }
  Matrix result;
  if (rows == 0) return result;
  result.Resize(rows, cols, kResizeUndefined);
  int32_t done = 0;
  for (const Matrix& part : parts) {
    if (part.NumRows() == 0) continue;
    result.RowRange(done, part.NumRows()).CopyFromMat(part);
    done += part.NumRows();
  }
  return result;
}

// Pushes one piece of input, `infos` beside its rows, with `signal` and
// answers what `tail` gives until the piece has passed, with the record of
// each row added to `result_infos` when given.
Matrix RunPiece(InterceptStream* head, StreamItf* tail, const MatrixBase& data,
                const std::vector<FrameInfo>& infos, KorvaleSignal signal,
                std::vector<FrameInfo>* result_infos = nullptr) {
  head->SetData(data, infos, signal);
  std::vector<Matrix> parts;
  Matrix part;
  std::vector<FrameInfo> part_infos;
  int32_t read_signal = 0;
  while (!(read_signal & kSignalChunkEnd)) {
    read_signal = tail->Read(&part, &part_infos);
    if (part.NumRows() == 0) continue;
    parts.push_back(part);
    if (result_infos != nullptr) {
      result_infos->insert(result_infos->end(), part_infos.begin(),
                           part_infos.end());
    }
  }
  return Joined(parts);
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

MfccChain::MfccChain(const FeatureChainOptions& options, bool apply_frontend)
    : frontend_options(options.frontend),
      apply_frontend(apply_frontend),
      gc_stream(options.gc),
      framer_stream(options.framer),
      fft_stream(options.fft),
      mfcc_stream(options.mfcc) {
  // Full scale of 16-bit audio, as the public classes declare it.
  gc_stream.SetMaxAudioAmplitude(32768.0f);
  gc_stream.Connect(&intercept);
  framer_stream.Connect(&gc_stream);
  fft_stream.Connect(&framer_stream);
  mfcc_stream.Connect(&fft_stream);
  Start();
}

void MfccChain::Start() {
  // The framer and the front end keep the samples of an unfinished frame
  // past the end of a stream (the framer when the last piece brings it
  // none, the front end even through a reset of its own): the end of the
  // recording before.
  framer_stream.Reset();
  if (!apply_frontend) return;
  frontend_stream.reset(new FrontendStream(frontend_options));
  frontend_stream->Connect(&gc_stream);
  framer_stream.Connect(frontend_stream.get());
}

Matrix MfccChain::Piece(const MatrixBase& piece, KorvaleSignal signal) {
  const std::vector<FrameInfo> infos(piece.NumRows());
  return RunPiece(&intercept, &mfcc_stream, piece, infos, signal);
}

FeatureChain::FeatureChain(const FeatureChainOptions& options,
                           double chunk_seconds)
    : sample_rate(options.pipeline.sample_rate),
      frame_shift_ms(options.framer.frame_shift),
      chunk_samples(static_cast<int32_t>(std::max(
          1.0, std::min(chunk_seconds * sample_rate,
                        static_cast<double>(INT32_MAX))))),
      chain(options, options.pipeline.apply_frontend) {
  if (options.pipeline.apply_frontend) {
    plain_chain.reset(new MfccChain(options, false));
  }
  if (!options.feat.model_filename.empty()) {
    feat_stream.reset(new NnetStream(options.feat));
    feat_stream->Connect(&feat_intercept);
  }
}

Matrix FeatureChain::Mfcc(const MatrixBase& samples) {
  return Run(samples, false).mfcc;
}

FeatureChain::Rows FeatureChain::Run(const MatrixBase& samples,
                                     bool spoken_part) {
  MfccChain* const plain = spoken_part ? plain_chain.get() : nullptr;
  const bool with_features = spoken_part && HasNetwork();
  chain.Start();
  if (plain) plain->Start();
  std::vector<Matrix> mfcc_pieces;
  std::vector<Matrix> plain_pieces;
  std::vector<Matrix> feature_pieces;
  std::vector<FrameInfo> feature_infos;
  uint32_t frames_done = 0;
  const int32_t total = samples.NumCols();
  int32_t start = 0;
  // One piece at least, so that even an empty recording ends the stream.
  do {
    const int32_t length = std::min(chunk_samples, total - start);
    const KorvaleSignal signal =
        kSignalChunkEnd | (start + length == total ? kSignalStreamEnd : 0);
    const SubMatrix piece(samples, 0, samples.NumRows(), start, length);
    mfcc_pieces.push_back(chain.Piece(piece, signal));
    if (plain) plain_pieces.push_back(plain->Piece(piece, signal));
    if (with_features) {
      // Each row numbered by its frame: without context padding the network
      // gives no row for the frames at either end of the recording.
      const Matrix& piece_mfcc = mfcc_pieces.back();
      std::vector<FrameInfo> infos(piece_mfcc.NumRows());
      for (FrameInfo& info : infos) info.frame_id = frames_done++;
      feature_pieces.push_back(RunPiece(&feat_intercept, feat_stream.get(),
                                        piece_mfcc, infos, signal,
                                        &feature_infos));
    }
    start += length;
  } while (start < total);
  Rows rows;
  rows.mfcc = Joined(mfcc_pieces);
  rows.plain_mfcc = Joined(plain_pieces);
  rows.features = Joined(feature_pieces);
  for (const FrameInfo& info : feature_infos) {
    rows.frames.push_back(static_cast<int32_t>(info.frame_id));
  }
  return rows;
}

SpokenPart FeatureChain::FindSpokenPart(const MatrixBase& samples) {
  const Rows rows = Run(samples, true);
  SpokenPart part;
  FindSpokenFrames(plain_chain ? rows.plain_mfcc : rows.mfcc, frame_shift_ms,
                   &part.first, &part.last);
  // The front end holds back the samples of an unfinished 10 ms frame, so
  // its chain may lack the last frame or so; it passes the rest sample for
  // sample, each frame over the same samples as without it.
  part.last = std::min(part.last, rows.mfcc.NumRows() - 1);
  const int32_t min_frames = MinSpokenFrames();
  const int32_t spoken = part.last - part.first + 1;
  if (spoken < min_frames) {
    throw ToolError("no word in it: its spoken part lasts " +
                    Seconds(std::max(spoken, 0), frame_shift_ms) +
                    ", and a word lasts at least " +
                    Seconds(min_frames, frame_shift_ms));
  }
  if (!HasNetwork()) {
    KORVALE_ERR << "the resource names no feature network "
                   "(detectp.feat.model-filename).";
  }
  // The template is what the detector computes for the spoken frames: the
  // network's rows that belong to them, each of which needs the network's
  // whole context inside the recording when the network pads none.
  const std::vector<int32_t>& frames = rows.frames;
  const auto begin = std::lower_bound(frames.begin(), frames.end(), part.first);
  const auto end = std::upper_bound(begin, frames.end(), part.last);
  const int32_t count = static_cast<int32_t>(end - begin);
  if (count < spoken) {
    const Nnet& network = feat_stream->Network();
    throw ToolError(
        "too short for the feature network's context: without padding it "
        "needs " +
        Seconds(network.LeftContext(), frame_shift_ms) +
        " of audio before the spoken part and " +
        Seconds(network.RightContext(), frame_shift_ms) +
        " after it, and the recording holds " +
        Seconds(part.first, frame_shift_ms) + " before and " +
        Seconds(rows.mfcc.NumRows() - 1 - part.last, frame_shift_ms) +
        " after; record more audio before and after the word");
  }
  part.features = Matrix(rows.features.RowRange(
      static_cast<int32_t>(begin - frames.begin()), count));
  return part;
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
