// A tap that passes data on unchanged and copies what passes into
// containers owned by its creator.
#ifndef KORVALE_STREAM_EAVESDROP_STREAM_H_
#define KORVALE_STREAM_EAVESDROP_STREAM_H_

#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "stream/stream-itf.h"

namespace korvale {

class EavesdropStream : public StreamItf {
 public:
  // Either target may be null, not both. Neither is owned.
  EavesdropStream(Matrix* data_target, std::vector<FrameInfo>* info_target);

  // Each read replaces the targets' contents with a copy of its output.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) override;

  bool Reset() override { return true; }

  std::string Name() const override { return "EavesdropStream"; }

 private:
  Matrix* data_target;
  std::vector<FrameInfo>* info_target;
};

}  // namespace korvale

#endif  // KORVALE_STREAM_EAVESDROP_STREAM_H_
