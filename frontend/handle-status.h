// Status values and accepted formats shared by the noise-suppressor and
// gain-control handle functions.
#ifndef KORVALE_FRONTEND_HANDLE_STATUS_H_
#define KORVALE_FRONTEND_HANDLE_STATUS_H_

#include <cstdint>

enum {
  kHandleSuccess = 1,
  kHandleMissing = 2,  // no handle given
  kHandleRefused = 4,  // unsupported rate or frame size, unknown name, bad
                       // value, or a frame the core cannot take
};

inline bool HandleAcceptsRate(int32_t rate) {
  return rate == 8000 || rate == 16000 || rate == 32000 || rate == 48000;
}

inline bool HandleAcceptsFrameSize(int32_t size) {
  return size == 80 || size == 160 || size == 320 || size == 480;
}

// Samples of one 10 ms frame at `rate`: above 16000 the low band (160) and
// the upper band (160 at 32000, 320 at 48000) together.
inline int32_t TenMsFrameSize(int32_t rate) { return rate / 100; }

#endif  // KORVALE_FRONTEND_HANDLE_STATUS_H_
