// Runs a neural network over the feature frames it reads and hands on the
// network's output frames.
#ifndef KORVALE_STREAM_NNET_STREAM_H_
#define KORVALE_STREAM_NNET_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "nnet/nnet.h"
#include "stream/stream-itf.h"
#include "utils/korvale-options.h"

namespace korvale {

struct NnetStreamOptions {
  std::string model_filename;
  bool pad_context = true;

  void Register(const std::string& prefix, OptionsItf* opts);
};

class NnetStream : public StreamItf {
 public:
  // Reads the network from options.model_filename.
  explicit NnetStream(const NnetStreamOptions& options);

  // One output row per frame that became computable, with that frame's
  // record; a flush signal ends the network's segment.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) override;

  bool Reset() override;

  std::string Name() const override { return "NnetStream"; }

  const Nnet& Network() const { return *nnet; }

 private:
  std::string model_filename;
  bool pad_context;
  std::unique_ptr<Nnet> nnet;

  // Upstream output, reused across reads.
  Matrix input;
  std::vector<FrameInfo> input_infos;
};

}  // namespace korvale

#endif  // KORVALE_STREAM_NNET_STREAM_H_
