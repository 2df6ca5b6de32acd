/*
 * Runs a neural network over incoming feature frames and releases each frame only once the network
 * has produced its output. The voice bit is set when the non-voice probability stays below the
 * threshold. Frames that have been read but not yet answered wait in delayed_features. Each Read
 * appends the new frames behind them and hands out as many from the front as there are posterior
 * rows. A flush signal asks the network for its remaining outputs so the delayed frames can drain.
 */
#include "stream/raw-nnet-vad-stream.h"

#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace korvale {

void RawNnetVadStreamOptions::Register(const std::string& prefix,
                                       OptionsItf* opts) {
  opts->Register(prefix, "non-voice-index",
                 "Index of the non-voice label in neural network model "
                 "output.",
                 &non_voice_index);
  opts->Register(prefix, "non-voice-threshold",
                 "Frames with non-voice probability higher than the given "
                 "threshold will be treated as a non-voice frame.",
                 &non_voice_threshold);
  opts->Register(prefix, "model-filename",
                 "Filename of the neural network VAD model.", &model_filename);
}

RawNnetVadStream::RawNnetVadStream(const RawNnetVadStreamOptions& options)
    : non_voice_index(options.non_voice_index),
      non_voice_threshold(options.non_voice_threshold),
      model_filename(options.model_filename) {
  if (model_filename.empty()) {
    KORVALE_ERR << Name() << ": please specify the neural network VAD model.";
  }
  nnet = std::make_unique<Nnet>(true);
  {
    // The input is closed at the end of this block, once the network has been read.
    Input ki(model_filename);
    nnet->Read(ki.binary, ki.Stream());
  }
  // The index selects a column of the posteriors, so it must be below the network's output width.
  if (non_voice_index < 0 || non_voice_index >= nnet->OutputDim()) {
    KORVALE_ERR << Name()
                << ": index for non-voice label runs out of range, wrong "
                << "index? The network \"" << PrintableFilename(model_filename)
                << "\" has " << nnet->OutputDim()
                << " outputs, the non-voice index is " << non_voice_index
                << ".";
  }
}

int32_t RawNnetVadStream::Read(Matrix* data, std::vector<FrameInfo>* infos) {
  const int32_t signal = connected_stream->Read(&features, &feature_infos);
  if (signal & kSignalFlushMask) {
    nnet->FlushOutput(features, feature_infos, &posteriors, infos);
  } else {
    nnet->Compute(features, feature_infos, &posteriors, infos);
  }

  // The delayed frames followed by the new ones, in frame order.
  const int32_t delayed_rows = delayed_features.NumRows();
  const int32_t new_rows = features.NumRows();
  // The width comes from the delayed frames when any are held, so a read with no new frames still
  // produces rows of the right width.
  const int32_t num_cols = delayed_features.NumCols() > 0
                               ? delayed_features.NumCols()
                               : features.NumCols();
  combined.Resize(delayed_rows + new_rows, num_cols, kResizeUndefined);
  if (delayed_rows > 0) {
    combined.RowRange(0, delayed_rows).CopyFromMat(delayed_features);
  }
  if (new_rows > 0) {
    combined.RowRange(delayed_rows, new_rows).CopyFromMat(features);
  }

  // Posterior rows match the oldest combined rows in order: with 3 delayed frames, 10 new frames
  // and 8 posterior rows, rows 0 to 7 go out and 5 stay delayed.
  const int32_t out_rows = posteriors.NumRows();
  const int32_t rest_rows = combined.NumRows() - out_rows;
  if (out_rows > 0) {
    data->Resize(out_rows, num_cols, kResizeUndefined);
    data->CopyFromMat(combined.RowRange(0, out_rows));
  } else {
    data->Resize(0, 0);
  }
  if (rest_rows > 0) {
    delayed_features.Resize(rest_rows, num_cols, kResizeUndefined);
    delayed_features.CopyFromMat(combined.RowRange(out_rows, rest_rows));
  } else {
    delayed_features.Resize(0, 0);
  }

  for (int32_t r = 0; r < out_rows; ++r) {
    // Written so that a NaN probability counts as non-voice.
    if (non_voice_threshold > posteriors(r, non_voice_index)) {
      (*infos)[r].flags |= kFrameVoiceFlag;
    } else {
      (*infos)[r].flags &= ~kFrameVoiceFlag;
    }
  }
  return signal;
}

bool RawNnetVadStream::Reset() {
  nnet->ResetComputation();
  delayed_features.Resize(0, 0);
  return true;
}

}  // namespace korvale
