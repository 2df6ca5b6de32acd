// The pull-stream interface shared by every stage of the audio chain, the
// per-row record that travels beside the data and the signal word of a read.
#ifndef KORVALE_STREAM_STREAM_ITF_H_
#define KORVALE_STREAM_STREAM_ITF_H_

#include <cstdint>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"

namespace korvale {

// One record per row of the matrix it accompanies (one per channel row for
// sample matrices, one per frame for frame matrices).
struct FrameInfo {
  uint32_t frame_id = 0;  // 1, 2, 3 ... from the framer; 0 before it
  uint32_t flags = 0;
};
static_assert(sizeof(FrameInfo) == 8, "FrameInfo is copied whole as 8 bytes");

// Bit of FrameInfo::flags set when the frame is judged voice.
constexpr uint32_t kFrameVoiceFlag = 0x1;

// The set of flags every read returns with its output.
using KorvaleSignal = int32_t;

constexpr KorvaleSignal kSignalNormal = 0x1;
constexpr KorvaleSignal kSignalVoiceStart = 0x4;
constexpr KorvaleSignal kSignalVoiceEnd = 0x8;
constexpr KorvaleSignal kSignalStreamEnd = 0x10;
constexpr KorvaleSignal kSignalChunkEnd = 0x20;
constexpr KorvaleSignal kSignalNoData = 0x100;

// A read whose upstream signal carries either bit ends a segment: stages
// flush or drop what they hold and return their segment state to the start.
constexpr KorvaleSignal kSignalFlushMask = kSignalVoiceEnd | kSignalStreamEnd;

// A stage of the chain. Data is pulled from the tail: each Read reads the
// connected (upstream) stage at most once and returns its signal word.
class StreamItf {
 public:
  StreamItf() = default;
  StreamItf(const StreamItf&) = delete;
  StreamItf& operator=(const StreamItf&) = delete;

  // Fills `data` with the stage's output and `infos` with one record per
  // output row; returns the signal that travels with them.
  virtual int32_t Read(Matrix* data, std::vector<FrameInfo>* infos) = 0;

  // Drops everything the stage holds and returns its segment state to the
  // start. Never touches the upstream stage.
  virtual bool Reset() = 0;

  virtual std::string Name() const = 0;

  // Names the stage to read from; a later call replaces it. Not owned.
  virtual bool Connect(StreamItf* stream);

  virtual bool Disconnect();

  virtual ~StreamItf() = default;

 protected:
  bool connected = false;
  StreamItf* connected_stream = nullptr;
};

}  // namespace korvale

#endif  // KORVALE_STREAM_STREAM_ITF_H_
