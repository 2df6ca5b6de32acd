/*
 * Runs the first channel of each upstream read through the noise-suppressor handle and then the
 * gain-control handle, in 160-sample frames of 16-bit samples at 16000, whatever the pipeline's
 * rate. Samples that do not fill a frame wait in `leftover`, joined in front of the next read.
 * Both handles are built by Reset from the text options and are rebuilt every 48000 input samples;
 * the records and signal of the upstream read pass through unchanged.
 */
#include "frontend/frontend-stream.h"

#include <algorithm>
#include <cmath>

#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// The library always runs at this rate, whatever the pipeline's.
constexpr int32_t kFrontendRate = 16000;
constexpr int32_t kFrontendFrameSize = 160;
// Both handles are re-created after this many input samples (3 s).
constexpr int32_t kRecreateSamples = 48000;

// Truncates toward zero and keeps the low 16 bits, without saturation, so
// that 32768.0 becomes -32768; defined for any float.
int16_t ToSample(float value) {
  // Within int32 range the cast keeps the low 16 bits as C++ integer conversion does: 32768.0
  // gives -32768 and 40000.0 gives -25536.
  if (std::fabs(value) < 2147483648.0f) {
    return static_cast<int16_t>(static_cast<int32_t>(value));
  }
  if (std::isnan(value)) {
    return 0;
  }
  // Beyond int32 the truncated value is reduced mod 65536 into 0..65535, which leaves the same low
  // 16 bits.
  double low = std::fmod(std::trunc(static_cast<double>(value)), 65536.0);
  if (low < 0) {
    low += 65536.0;
  }
  return static_cast<int16_t>(static_cast<uint16_t>(low));
}

}  // namespace

void FrontendStreamOptions::Register(const std::string& prefix,
                                     OptionsItf* opts) {
  opts->Register(prefix, "ns-power", "NS power.", &ns_power);
  opts->Register(prefix, "dr-power", "DR power.", &dr_power);
  opts->Register(prefix, "agc-level", "AGC level.", &agc_level);
  opts->Register(prefix, "agc-power", "AGC power.", &agc_power);
}

FrontendStream::FrontendStream(const FrontendStreamOptions& options)
    : options(options),
      frame_buffer(new int16_t[kFrontendFrameSize]()),
      frame_size(kFrontendFrameSize) {
  Reset();
}

bool FrontendStream::Reset() {
  ns_handle.reset();
  agc_handle.reset();
  frame_size = kFrontendFrameSize;

  int32_t status = 0;
  // A failed init leaves the pointer null; the later SetPara and Process calls then return
  // kHandleMissing and are only logged.
  ns_handle.reset(NS3_Init(kFrontendRate, frame_size, &status));
  if (status != kHandleSuccess) {
    KORVALE_ERR << "Failed to initialize NS.";
  }
  if (NS3_SetPara(ns_handle.get(), "NS_Power", options.ns_power.c_str()) !=
      kHandleSuccess) {
    KORVALE_ERR << "Failed to set NS_Power.";
  }
  if (NS3_SetPara(ns_handle.get(), "DR_Power", options.dr_power.c_str()) !=
      kHandleSuccess) {
    KORVALE_ERR << "Failed to set DR_Power.";
  }
  // Mode 1: adaptive digital gain.
  agc_handle.reset(AGC_Init(kFrontendRate, frame_size, 1, &status));
  if (status != kHandleSuccess) {
    KORVALE_ERR << "Failed to initialize AGC.";
  }
  if (AGC_SetPara(agc_handle.get(), "AGC_Level", options.agc_level.c_str()) !=
      kHandleSuccess) {
    KORVALE_ERR << "Failed to set AGC_Level.";
  }
  if (AGC_SetPara(agc_handle.get(), "AGC_Power", options.agc_power.c_str()) !=
      kHandleSuccess) {
    KORVALE_ERR << "Failed to set AGC_Power.";
  }
  sample_count = 0;
  return true;
}

int32_t FrontendStream::Read(Matrix* data, std::vector<FrameInfo>* info) {
  const int32_t signal = connected_stream->Read(&input, info);

  sample_count += input.NumCols();
  // The handles are rebuilt before this read's samples are processed, and Reset zeroes the count;
  // with 1600-column reads the 31st read (49600 > 48000) runs on fresh handles.
  if (sample_count > kRecreateSamples) {
    Reset();
  }

  // An empty read produces nothing and keeps the leftover for later.
  if (input.NumRows() == 0) {
    data->Resize(0, 0);
    info->clear();
    return signal;
  }

  // Only the first channel is processed.
  const int32_t kept = leftover.Dim();
  const int32_t length = kept + input.NumCols();
  joined.Resize(length, kResizeUndefined);
  std::copy(leftover.Data(), leftover.Data() + kept, joined.Data());
  std::copy(input.Data(), input.Data() + input.NumCols(), joined.Data() + kept);

  // Only whole frames go out: 100 kept plus 300 new make 2 frames, 320 output samples and 80 kept.
  const int32_t num_frames = length / frame_size;
  data->Resize(1, num_frames * frame_size);
  for (int32_t j = 0; j < num_frames; ++j) {
    const float* in = joined.Data() + static_cast<int64_t>(j) * frame_size;
    for (int32_t i = 0; i < frame_size; ++i) {
      frame_buffer[i] = ToSample(in[i]);
    }
    // Both stages work in place on one buffer; a failure is only logged, and the buffer is copied
    // out either way.
    if (NS3_Process(ns_handle.get(), frame_buffer.get(), nullptr,
                    frame_buffer.get(), nullptr, 1) != kHandleSuccess) {
      KORVALE_ERR << "Failed to perform NS.";
    }
    if (AGC_Process(agc_handle.get(), frame_buffer.get(), nullptr,
                    frame_buffer.get(), nullptr, 1) != kHandleSuccess) {
      KORVALE_ERR << "Failed to perform AGC.";
    }
    float* out = data->Data() + static_cast<int64_t>(j) * frame_size;
    for (int32_t i = 0; i < frame_size; ++i) {
      out[i] = frame_buffer[i];
    }
  }

  const int32_t consumed = num_frames * frame_size;
  leftover.Resize(length - consumed, kResizeUndefined);
  std::copy(joined.Data() + consumed, joined.Data() + length,
            leftover.Data());
  return signal;
}

}  // namespace korvale
