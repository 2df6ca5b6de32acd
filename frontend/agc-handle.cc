#include "frontend/agc-handle.h"

#include <cstdlib>
#include <cstring>

#include "frontend/qagc-analog.h"

int32_t agc_targetlevel = 4;
int32_t agc_targetpower = 5;

namespace {

// The core takes 10 or 20 ms at 8000 and 16000, and the 10 ms low band
// with its upper band above.
bool CoreTakesFrame(int32_t rate, int32_t frame_size) {
  const int32_t ten_ms = TenMsFrameSize(rate);
  return frame_size == ten_ms || (rate <= 16000 && frame_size == 2 * ten_ms);
}

// The core numbers its modes one above the handle's.
int16_t CoreMode(int32_t mode) {
  return static_cast<int16_t>(static_cast<int64_t>(mode) + 1);
}

int32_t Configure(AGC_Handle* handle, int32_t level, int32_t power) {
  QAgc_Config config;
  config.target_level_dbfs = static_cast<int16_t>(level);
  config.compression_gain_db = static_cast<int16_t>(power);
  config.limiter_enable = 1;
  return QAgc_set_config(handle->agc_state, config) == 0 ? kHandleSuccess
                                                         : kHandleRefused;
}

}  // namespace

AGC_Handle* AGC_Init(int32_t sample_rate, int32_t frame_size, int32_t mode,
                     int32_t* status) {
  *status = kHandleRefused;
  if (!HandleAcceptsRate(sample_rate) || !HandleAcceptsFrameSize(frame_size)) {
    return nullptr;
  }
  AGC_Handle* handle = static_cast<AGC_Handle*>(calloc(1, sizeof(AGC_Handle)));
  if (handle == nullptr) {
    return nullptr;
  }
  // A core that cannot be created or initialised (no memory, a mode
  // outside the core's range) is refused instead of handed out unusable.
  if (QAgc_Create(&handle->agc_state) != 0 ||
      QAgc_Init_org(handle->agc_state, 0, 255, CoreMode(mode),
                    static_cast<uint32_t>(sample_rate)) != 0) {
    QAgc_Free(handle->agc_state);
    free(handle);
    return nullptr;
  }
  // Above 16000 the core takes one 10 ms low band per call.
  handle->frame_size = static_cast<int16_t>(
      (sample_rate == 32000 || sample_rate == 48000) ? 160 : frame_size);
  handle->given_frame_size = static_cast<int16_t>(frame_size);
  handle->mic_level = 0;
  handle->saturation_warning = 0;
  *status = kHandleSuccess;
  return handle;
}

int32_t AGC_Process(AGC_Handle* handle, const int16_t* in,
                    const int16_t* in_high, int16_t* out, int16_t* out_high,
                    int32_t mode) {
  if (handle == nullptr) {
    return kHandleMissing;
  }
  QAgc_State* state = handle->agc_state;
  // Refused before anything is read or the state moves on: a frame shorter
  // than the core's would be read past its end, a longer one only partly
  // processed.
  const bool upper_band = state->sample_rate > 16000;
  if (!CoreTakesFrame(state->sample_rate, handle->given_frame_size) ||
      (upper_band && (in_high == nullptr || out_high == nullptr))) {
    return kHandleRefused;
  }
  state->agc_mode = CoreMode(mode);
  const size_t samples = static_cast<size_t>(handle->frame_size);
  int32_t level = 0;
  int32_t out_level = 0;
  uint8_t saturated = 0;
  int result;
  if (mode == 0) {
    QAgc_AddMic(state, in, in_high, samples);
    result = QAgc_Process(state, in, in_high, samples, out, out_high, 0,
                          &out_level, 0, &saturated);
    handle->mic_level = out_level;
  } else if (mode == 1) {
    QAgc_VirtualMic(state, in, in_high, samples, handle->mic_level, &level);
    result = QAgc_Process(state, in, in_high, samples, out, out_high, level,
                          &out_level, 0, &saturated);
  } else {
    result = QAgc_Process(state, in, in_high, samples, out, out_high, 0,
                          &out_level, 0, &saturated);
  }
  handle->saturation_warning = saturated;
  return result == 0 ? kHandleSuccess : kHandleRefused;
}

int32_t AGC_SetPara(AGC_Handle* handle, const char* name, const char* value) {
  if (handle == nullptr) {
    return kHandleMissing;
  }
  const int32_t v = static_cast<int32_t>(strtol(value, nullptr, 10));
  // A refused value must not reach the shared settings: every later handle
  // of the process would combine it with its own and be refused as well.
  if (strcmp(name, "AGC_Level") == 0) {
    const int32_t status = Configure(handle, v, agc_targetpower);
    if (status == kHandleSuccess) {
      agc_targetlevel = v;
    }
    return status;
  }
  if (strcmp(name, "AGC_Power") == 0) {
    const int32_t status = Configure(handle, agc_targetlevel, v);
    if (status == kHandleSuccess) {
      agc_targetpower = v;
    }
    return status;
  }
  return kHandleRefused;
}

int32_t AGC_Exit(AGC_Handle* handle) {
  if (handle != nullptr) {
    QAgc_Free(handle->agc_state);
    free(handle);
  }
  return kHandleSuccess;
}
