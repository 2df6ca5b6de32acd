/*
 * Validates the arguments of each public call and forwards it to the core; on a refused argument
 * the core is never reached. QNRx_Create leaves init_flag at 0, and QNRx_Process refuses any state
 * whose init_flag is not 1, so a created state cannot be processed until something sets that flag.
 */
#include "frontend/qnrx-entry.h"

#include <cstdlib>

#include "frontend/dereverb.h"
#include "frontend/qnrx-core.h"

int QNRx_Create(QNRx_State** state) {
  if (state == nullptr) {
    return -1;
  }
  // Zero-filled rather than merely allocated: a state that was never (or
  // never successfully) initialised must still be releasable, and its
  // late-reverberation pointers are then null.
  QNRx_State* s = static_cast<QNRx_State*>(calloc(1, sizeof(QNRx_State)));
  *state = s;
  // *state has already been written, so after a failed allocation the caller's pointer is null.
  if (s == nullptr) {
    return -1;
  }
  s->init_flag = 0;
  return 0;
}

// A null state is accepted and still reports 0.
int QNRx_Free(QNRx_State* state) {
  if (state != nullptr) {
    Delete_QDereverb_x_Params(&state->dereverb);
    free(state);
  }
  return 0;
}

int QNRx_Init(QNRx_State* state, uint32_t sample_rate) {
  if (state == nullptr) {
    return -1;
  }
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 &&
      sample_rate != 48000) {
    return -1;
  }
  return QNRx_InitCore(state, sample_rate);
}

int QNRx_set_policy(QNRx_State* state, int policy) {
  if (state == nullptr || policy < 0 || policy > 3) {
    return -1;
  }
  return QNRx_set_policy_core(state, policy);
}

int QNRx_set_dereverb(QNRx_State* state, int on) {
  if (state == nullptr || on < 0 || on > 1) {
    return -1;
  }
  return QNRx_set_dereverb_core(state, on);
}

int QNRx_Process(QNRx_State* state, const int16_t* in, const int16_t* in_high,
                 int16_t* out, int16_t* out_high, int flag) {
  if (state == nullptr || state->init_flag != 1) {
    return -1;
  }
  // The upper band is required only at the two split-band rates; at 8000 and 16000 in_high may be
  // null.
  if ((state->sample_rate == 32000 || state->sample_rate == 48000) &&
      in_high == nullptr) {
    return -1;
  }
  return QNRx_ProcessCore(state, in, in_high, out, out_high, flag);
}
