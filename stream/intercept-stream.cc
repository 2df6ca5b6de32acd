#include "stream/intercept-stream.h"

namespace korvale {

void InterceptStream::SetData(const MatrixBase& data,
                              const std::vector<FrameInfo>& infos,
                              const KorvaleSignal& signal) {
  data_queue.emplace_back();
  data_queue.back() = data;
  info_queue.push_back(infos);
  signal_queue.push_back(signal);
}

int32_t InterceptStream::Read(Matrix* data, std::vector<FrameInfo>* infos) {
  if (data_queue.empty()) {
    data->Resize(0, 0);
    infos->clear();
    return kSignalNoData;
  }
  Matrix& front = data_queue.front();
  if (data->NumRows() == front.NumRows() && data->NumCols() == front.NumCols()) {
    *data = front;  // reuses the reader's storage
  } else {
    // A copy would allocate anew anyway: hand the queued storage over, which
    // spares a long chunk its second copy.
    data->Swap(&front);
  }
  *infos = info_queue.front();
  const KorvaleSignal signal = signal_queue.front();
  data_queue.pop_front();
  info_queue.pop_front();
  signal_queue.pop_front();
  return signal;
}

void InterceptStream::ReadData(Matrix* data, std::vector<FrameInfo>* infos,
                               KorvaleSignal* signal) {
  *signal = connected_stream->Read(data, infos);
}

bool InterceptStream::Reset() {
  data_queue.clear();
  info_queue.clear();
  signal_queue.clear();
  return true;
}

}  // namespace korvale
