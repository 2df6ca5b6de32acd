/*
 * Connect stores the upstream stage and marks the stage connected; Disconnect undoes both.
 */
#include "stream/stream-itf.h"

namespace korvale {

bool StreamItf::Connect(StreamItf* stream) {
  connected_stream = stream;
  connected = true;
  return true;
}

bool StreamItf::Disconnect() {
  connected_stream = nullptr;
  connected = false;
  return true;
}

}  // namespace korvale
