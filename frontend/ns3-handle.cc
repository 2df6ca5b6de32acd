#include "frontend/ns3-handle.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "frontend/qnrx-entry.h"

NS3_Handle* NS3_Init(int32_t sample_rate, int32_t frame_size,
                     int32_t* status) {
  *status = kHandleRefused;
  if (!HandleAcceptsRate(sample_rate) || !HandleAcceptsFrameSize(frame_size)) {
    return nullptr;
  }
  NS3_Handle* handle = static_cast<NS3_Handle*>(calloc(1, sizeof(NS3_Handle)));
  if (handle == nullptr) {
    return nullptr;
  }
  // Without memory for the core or its late-reverberation buffers there is
  // no usable handle to hand out.
  if (QNRx_Create(&handle->ns_state) != 0 ||
      QNRx_Init(handle->ns_state, static_cast<uint32_t>(sample_rate)) != 0) {
    QNRx_Free(handle->ns_state);
    free(handle);
    return nullptr;
  }
  QNRx_set_policy(handle->ns_state, 1);
  handle->frame_size = static_cast<int16_t>(frame_size);
  *status = kHandleSuccess;
  return handle;
}

int32_t NS3_Process(NS3_Handle* handle, const int16_t* in,
                    const int16_t* in_high, int16_t* out, int16_t* out_high,
                    int32_t flag) {
  if (handle == nullptr) {
    return kHandleMissing;
  }
  // The core takes exactly one 10 ms frame per call: a shorter frame would
  // be read past its end, a longer one only partly processed.
  if (handle->frame_size !=
      TenMsFrameSize(static_cast<int32_t>(handle->ns_state->sample_rate))) {
    return kHandleRefused;
  }
  return QNRx_Process(handle->ns_state, in, in_high, out, out_high, flag) == 0
             ? kHandleSuccess
             : kHandleRefused;
}

int32_t NS3_SetPara(NS3_Handle* handle, const char* name, const char* value) {
  if (handle == nullptr) {
    return kHandleMissing;
  }
  // Checked as read: a value beyond int must not wrap into the range.
  const long parsed = strtol(value, nullptr, 10);
  const int v = parsed < INT_MIN || parsed > INT_MAX ? -1
                                                     : static_cast<int>(parsed);
  if (strcmp(name, "NS_Power") == 0) {
    QNRx_set_policy(handle->ns_state, 1);
    return QNRx_set_policy(handle->ns_state, v) == 0 ? kHandleSuccess
                                                     : kHandleRefused;
  }
  if (strcmp(name, "DR_Power") == 0) {
    // Switched off only on refusal: passing through off would restart a
    // running dereverberation.
    if (QNRx_set_dereverb(handle->ns_state, v) == 0) {
      return kHandleSuccess;
    }
    QNRx_set_dereverb(handle->ns_state, 0);
    return kHandleRefused;
  }
  return kHandleRefused;
}

int32_t NS3_Exit(NS3_Handle* handle) {
  if (handle != nullptr) {
    QNRx_Free(handle->ns_state);
    free(handle);
  }
  return kHandleSuccess;
}
