// Gain-control handle: an opaque heap handle over the fixed-point gain
// control with status values (handle-status.h) and text parameters.
#ifndef KORVALE_FRONTEND_AGC_HANDLE_H_
#define KORVALE_FRONTEND_AGC_HANDLE_H_

#include <cstdint>

#include "frontend/handle-status.h"
#include "frontend/qagc-core.h"

// The last values accepted for "AGC_Level" and "AGC_Power"; every handle of
// the process configures its core from both.
extern int32_t agc_targetlevel;
extern int32_t agc_targetpower;

struct AGC_Handle {
  QAgc_State* agc_state;
  int16_t frame_size;          // samples handed to the core per call
  int16_t given_frame_size;    // as given to AGC_Init
  int32_t mic_level;           // carried between calls in mode 0
  int32_t saturation_warning;  // the core's flag from the last call
};

// Rates 8000, 16000, 32000, 48000; frame sizes 80, 160, 320, 480. `mode` 1
// is adaptive digital gain. Stores the status; no handle on refusal.
AGC_Handle* AGC_Init(int32_t sample_rate, int32_t frame_size, int32_t mode,
                     int32_t* status);

// Processes one frame (`in` and `out` may be the same buffer); the mode
// given here governs the call. The frame is 10 ms, or 20 ms at 8000 and
// 16000; above 16000 `in` holds the 160-sample low band and `in_high` its
// upper band (two bands interleaved at 48000: 320 values). kHandleMissing
// without a handle; kHandleRefused, with nothing read or written, for a frame
// size given to AGC_Init that the core cannot take at its rate or a missing
// upper band.
int32_t AGC_Process(AGC_Handle* handle, const int16_t* in,
                    const int16_t* in_high, int16_t* out, int16_t* out_high,
                    int32_t mode);

// "AGC_Level" (target level, dB below full scale) or "AGC_Power"
// (compression gain in dB), the value as decimal text.
int32_t AGC_SetPara(AGC_Handle* handle, const char* name, const char* value);

int32_t AGC_Exit(AGC_Handle* handle);

#endif  // KORVALE_FRONTEND_AGC_HANDLE_H_
