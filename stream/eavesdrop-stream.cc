/*
 * Passes each read of the connected stream on unchanged and overwrites whichever targets were
 * given with copies of its data and frame infos. The upstream signal is returned as it is.
 */
#include "stream/eavesdrop-stream.h"

#include "utils/korvale-utils.h"

namespace korvale {

EavesdropStream::EavesdropStream(Matrix* data_target,
                                 std::vector<FrameInfo>* info_target)
    : data_target(data_target), info_target(info_target) {
  if (data_target == nullptr && info_target == nullptr) {
    KORVALE_ERR << Name()
                << ": both data and info pointers are NULL, at least one of "
                   "them should not be NULL.";
  }
}

int32_t EavesdropStream::Read(Matrix* data, std::vector<FrameInfo>* infos) {
  const int32_t signal = connected_stream->Read(data, infos);
  if (data_target != nullptr) {
    *data_target = *data;
  }
  if (info_target != nullptr) {
    *info_target = *infos;
  }
  return signal;
}

}  // namespace korvale
