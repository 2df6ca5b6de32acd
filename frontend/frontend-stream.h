// The optional voice-quality front end inside the chain: noise suppression
// (with optional late-reverberation suppression), then automatic gain
// control, on 10 ms frames of 16-bit samples at 16000 samples per second.
#ifndef KORVALE_FRONTEND_FRONTEND_STREAM_H_
#define KORVALE_FRONTEND_FRONTEND_STREAM_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "frontend/agc-handle.h"
#include "frontend/ns3-handle.h"
#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"
#include "stream/stream-itf.h"
#include "utils/korvale-options.h"

namespace korvale {

// Each value is handed as text to the library, which reads it as a decimal
// integer.
struct FrontendStreamOptions {
  std::string ns_power = "1";
  std::string dr_power = "1";
  std::string agc_level = "2";
  std::string agc_power = "12";

  void Register(const std::string& prefix, OptionsItf* opts);
};

class FrontendStream : public StreamItf {
 public:
  explicit FrontendStream(const FrontendStreamOptions& options);

  // Processes the whole 160-sample frames that the kept samples and row 0 of
  // the upstream output make; the rest waits for the next read. Records and
  // signal pass through unchanged.
  int32_t Read(Matrix* data, std::vector<FrameInfo>* info) override;

  // Re-creates both handles from the options. The samples of an incomplete
  // frame are kept.
  bool Reset() override;

  std::string Name() const override { return "FrontendStream"; }

 private:
  struct NsDeleter {
    void operator()(NS3_Handle* h) const { NS3_Exit(h); }
  };
  struct AgcDeleter {
    void operator()(AGC_Handle* h) const { AGC_Exit(h); }
  };

  // Declared so that destruction releases the noise suppressor first, then
  // the gain control, the frame buffer and the kept samples.
  FrontendStreamOptions options;
  Vector leftover;
  std::unique_ptr<int16_t[]> frame_buffer;
  std::unique_ptr<AGC_Handle, AgcDeleter> agc_handle;
  std::unique_ptr<NS3_Handle, NsDeleter> ns_handle;
  int32_t frame_size = 160;
  int32_t sample_count = 0;

  // Reused across reads.
  Matrix input;
  Vector joined;
};

}  // namespace korvale

#endif  // KORVALE_FRONTEND_FRONTEND_STREAM_H_
