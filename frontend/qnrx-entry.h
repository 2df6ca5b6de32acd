// Argument-checking entry points of the fixed-point noise suppressor; each
// forwards to the core (qnrx-state.h, qnrx-core.h). 0 on success, -1 on
// refusal.
#ifndef KORVALE_FRONTEND_QNRX_ENTRY_H_
#define KORVALE_FRONTEND_QNRX_ENTRY_H_

#include <cstdint>

#include "frontend/qnrx-state.h"

// Allocates an uninitialised state and stores it in *state.
int QNRx_Create(QNRx_State** state);

// Releases the late-reverberation buffers and the state.
int QNRx_Free(QNRx_State* state);

// Rates 8000, 16000, 32000 and 48000.
int QNRx_Init(QNRx_State* state, uint32_t sample_rate);

// Policy 0..3.
int QNRx_set_policy(QNRx_State* state, int policy);

// 0 (off) or 1 (late-reverberation suppression on).
int QNRx_set_dereverb(QNRx_State* state, int on);

// One 10 ms frame; -1 without processing for an uninitialised state or a
// missing upper band at 32000 and 48000.
int QNRx_Process(QNRx_State* state, const int16_t* in, const int16_t* in_high,
                 int16_t* out, int16_t* out_high, int flag);

#endif  // KORVALE_FRONTEND_QNRX_ENTRY_H_
