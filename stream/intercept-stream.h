// Head of a chain: chunks pushed by a pipeline wait here until a read.
#ifndef KORVALE_STREAM_INTERCEPT_STREAM_H_
#define KORVALE_STREAM_INTERCEPT_STREAM_H_

#include <deque>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "stream/stream-itf.h"

namespace korvale {

class InterceptStream : public StreamItf {
 public:
  InterceptStream() = default;

  // Queues copies of the three arguments; the caller may reuse them at once.
  void SetData(const MatrixBase& data, const std::vector<FrameInfo>& infos,
               const KorvaleSignal& signal);

  // Hands out the oldest queued chunk with its signal, or an empty output
  // with kSignalNoData when nothing is queued. Reads no upstream.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) override;

  // One read of the connected stage, its signal stored in `signal`.
  void ReadData(Matrix* data, std::vector<FrameInfo>* infos,
                KorvaleSignal* signal);

  bool Reset() override;

  std::string Name() const override { return "InterceptStream"; }

 private:
  std::deque<Matrix> data_queue;
  std::deque<std::vector<FrameInfo>> info_queue;
  std::deque<KorvaleSignal> signal_queue;
};

}  // namespace korvale

#endif  // KORVALE_STREAM_INTERCEPT_STREAM_H_
