/*
 * Wraps a network loaded at construction: each Read pulls one upstream chunk into reused buffers
 * and passes it to the network, whose output rows and records become this stage's output. The
 * upstream signal is returned unchanged, and Reset clears the network's computation state while
 * keeping the loaded model.
 */
#include "stream/nnet-stream.h"

#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace korvale {

void NnetStreamOptions::Register(const std::string& prefix, OptionsItf* opts) {
  opts->Register(prefix, "model-filename",
                 "Filename of the neural network model.", &model_filename);
  opts->Register(prefix, "pad-context",
                 "If true, pad left and right context when necessary.",
                 &pad_context);
}

NnetStream::NnetStream(const NnetStreamOptions& options)
    : model_filename(options.model_filename),
      pad_context(options.pad_context) {
  if (model_filename.empty()) {
    KORVALE_ERR << Name() << ": please specify the neural network model.";
  }
  nnet = std::make_unique<Nnet>(pad_context);
  Input ki(model_filename);
  nnet->Read(ki.binary, ki.Stream());
}

int32_t NnetStream::Read(Matrix* data, std::vector<FrameInfo>* infos) {
  const int32_t signal = connected_stream->Read(&input, &input_infos);
  // Any flush bit routes the chunk through FlushOutput, which ends the network's segment; other
  // chunks go through Compute.
  if (signal & kSignalFlushMask) {
    nnet->FlushOutput(input, input_infos, data, infos);
  } else {
    nnet->Compute(input, input_infos, data, infos);
  }
  return signal;
}

bool NnetStream::Reset() {
  nnet->ResetComputation();
  return true;
}

}  // namespace korvale
