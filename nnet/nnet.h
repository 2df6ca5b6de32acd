// A feed-forward network run over a stream of feature frames chunk by chunk,
// supplying its layers' left and right context across chunk boundaries.
#ifndef KORVALE_NNET_NNET_H_
#define KORVALE_NNET_NNET_H_

#include <cstdint>
#include <deque>
#include <istream>
#include <memory>
#include <ostream>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"
#include "nnet/nnet-component.h"
#include "stream/stream-itf.h"

namespace korvale {

// The most values a forward pass may hold as context at the input of one
// layer: the frames of context that layer and the ones after it consume,
// times its width (2^24 values, 64 MB). Far beyond any real network, it
// keeps a small file that widens its frames behind a large context from
// making every segment allocate gigabytes.
constexpr int64_t kMaxContextValues = int64_t{1} << 24;

class Nnet {
 public:
  Nnet() : Nnet(true) {}
  explicit Nnet(bool pad_context);
  // Clones the layers; the copy plans its chunks afresh.
  Nnet(const Nnet& other);
  Nnet& operator=(const Nnet&) = delete;
  virtual ~Nnet();

  // Deletes the layers, last first.
  void Destroy();
  void SetIndices();

  int32_t InputDim() const;
  int32_t OutputDim() const;
  int32_t NumComponents() const {
    return static_cast<int32_t>(components.size());
  }
  int32_t LeftContext() const { return left_context; }
  int32_t RightContext() const { return right_context; }

  // Replaces the layers; meant for a freshly constructed network. The file
  // is outside input and is checked before anything is replaced.
  void Read(bool binary, std::istream* is);
  void Write(bool binary, std::ostream* os) const;

  // One streaming step: `output` gets the rows that became computable and
  // `output_infos` the records of the frames they belong to.
  void Compute(const MatrixBase& input, const std::vector<FrameInfo>& infos,
               Matrix* output, std::vector<FrameInfo>* output_infos);

  // Ends the segment: computes `input`, emits every row still held back
  // (padding the right context when enabled) and starts a new segment.
  void FlushOutput(const MatrixBase& input,
                   const std::vector<FrameInfo>& infos, Matrix* output,
                   std::vector<FrameInfo>* output_infos);

  // Starts a new segment without emitting anything.
  void ResetComputation();

  // The two steps of a forward pass.
  void ComputeChunkInfo(int32_t input_chunk_size, int32_t num_chunks);
  void Propagate();

 private:
  void CheckInput(const MatrixBase& input,
                  const std::vector<FrameInfo>& infos) const;
  // Runs one pass over work_buffer planned for `chunk_size` input rows.
  void RunPass(int32_t chunk_size);

  bool pad_context;
  bool first_chunk = true;
  bool has_propagated = false;
  bool left_infos_dropped = false;
  int32_t left_context = 0;
  int32_t right_context = 0;
  int32_t cached_chunk_size = 0;
  std::deque<FrameInfo> pending_frame_infos;
  std::vector<ChunkInfo> chunk_infos;
  std::vector<std::unique_ptr<Component>> components;
  std::vector<Matrix> context_history;
  Vector last_frame;
  Matrix leftover_input;
  Matrix work_buffer;
  Matrix propagate_output;
};

}  // namespace korvale

#endif  // KORVALE_NNET_NNET_H_
