// Marks each feature frame voice or non-voice from a neural network's
// non-voice probability, handing the frames on unchanged but delayed to line
// up with the network's output.
#ifndef KORVALE_STREAM_RAW_NNET_VAD_STREAM_H_
#define KORVALE_STREAM_RAW_NNET_VAD_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "nnet/nnet.h"
#include "stream/stream-itf.h"
#include "utils/korvale-options.h"

namespace korvale {

struct RawNnetVadStreamOptions {
  int32_t non_voice_index = 0;
  float non_voice_threshold = 0.4f;
  std::string model_filename;

  void Register(const std::string& prefix, OptionsItf* opts);
};

class RawNnetVadStream : public StreamItf {
 public:
  // Reads the network (always padding its context) from
  // options.model_filename.
  explicit RawNnetVadStream(const RawNnetVadStreamOptions& options);

  // The frames whose network output is ready, each with its voice bit set
  // from that output; a flush signal releases every delayed frame.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) override;

  bool Reset() override;

  std::string Name() const override { return "RawNnetVadStream"; }

  const Nnet& Network() const { return *nnet; }

 private:
  int32_t non_voice_index;
  float non_voice_threshold;
  std::string model_filename;
  std::unique_ptr<Nnet> nnet;
  // Frames read whose network output has not been produced yet.
  Matrix delayed_features;

  // Reused across reads.
  Matrix features;
  std::vector<FrameInfo> feature_infos;
  Matrix posteriors;
  Matrix combined;
};

}  // namespace korvale

#endif  // KORVALE_STREAM_RAW_NNET_VAD_STREAM_H_
