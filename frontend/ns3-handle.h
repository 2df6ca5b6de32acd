// Noise-suppressor handle: an opaque heap handle over the fixed-point noise
// suppressor with status values (handle-status.h) and text parameters.
#ifndef KORVALE_FRONTEND_NS3_HANDLE_H_
#define KORVALE_FRONTEND_NS3_HANDLE_H_

#include <cstdint>

#include "frontend/handle-status.h"
#include "frontend/qnrx-state.h"

struct NS3_Handle {
  QNRx_State* ns_state;
  int16_t frame_size;  // as given; the core decides how much one call takes
};

// Rates 8000, 16000, 32000, 48000; frame sizes 80, 160, 320, 480. The
// suppressor starts with policy 1 and without dereverberation. Stores the
// status; no handle on refusal.
NS3_Handle* NS3_Init(int32_t sample_rate, int32_t frame_size, int32_t* status);

// Processes one 10 ms frame (`in` and `out` may be the same buffer): the
// low band of 80 samples at 8000, otherwise 160, and above 16000 the upper
// band of 160 values (two bands interleaved at 48000: 320). kHandleMissing
// without a handle; kHandleRefused, with nothing read or written, when the
// frame size given to NS3_Init is not 10 ms at its rate, the upper band is
// missing or the suppressor is not initialised.
int32_t NS3_Process(NS3_Handle* handle, const int16_t* in,
                    const int16_t* in_high, int16_t* out, int16_t* out_high,
                    int32_t flag);

// "NS_Power" (policy 0..3) or "DR_Power" (0 or 1), the value as decimal
// text.
int32_t NS3_SetPara(NS3_Handle* handle, const char* name, const char* value);

int32_t NS3_Exit(NS3_Handle* handle);

#endif  // KORVALE_FRONTEND_NS3_HANDLE_H_
