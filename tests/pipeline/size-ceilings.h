// The sizes a resource can set, each at its ceiling and one step above it,
// and the values that never work beside the nearest that does. The
// pipeline tests load resources that hold them; the tool tests pack them
// and enrol with them.
#ifndef KORVALE_TESTS_PIPELINE_SIZE_CEILINGS_H_
#define KORVALE_TESTS_PIPELINE_SIZE_CEILINGS_H_

#include <string>
#include <vector>

namespace korvale {
namespace test {

struct SizeCase {
  // One item that sets up and runs, and one that the set-up refuses; both
  // name the pipeline they configure ("--detectp." or "--vadp.").
  std::string accepted;
  std::string refused;
  // The refusal: function, source and text of its ERROR.
  std::string func;
  std::string file;
  std::string text;
};

inline const std::vector<SizeCase>& SizeCases() {
  static const std::vector<SizeCase> cases = {
      {"--detectp.sample-rate=192000", "--detectp.sample-rate=192001",
       "CheckFeatureOptions", "pipeline-itf.cc",
       "PipelineDetect: sample-rate must be at most 192000, got 192001."},
      {"--vadp.sample-rate=192000", "--vadp.sample-rate=192001",
       "CheckFeatureOptions", "pipeline-itf.cc",
       "PipelineVad: sample-rate must be at most 192000, got 192001."},
      {"--detectp.framer.frame-length=100",
       "--detectp.framer.frame-length=101", "FramerStream",
       "framer-stream.cc",
       "FramerStream: frame-length must be at most 100 ms, got 101."},
      {"--vadp.framer.frame-shift=100", "--vadp.framer.frame-shift=101",
       "FramerStream", "framer-stream.cc",
       "FramerStream: frame-shift must be at most 100 ms, got 101."},
      {"--detectp.fft.num-fft-points=32768",
       "--detectp.fft.num-fft-points=65536", "FftStream", "fft-stream.cc",
       "FftStream: num-fft-points must be -1 or a power of two from 2 to "
       "32768, got 65536."},
      // No spectrum, or another transform than the one asked for.
      {"--detectp.fft.num-fft-points=2", "--detectp.fft.num-fft-points=1",
       "FftStream", "fft-stream.cc",
       "FftStream: num-fft-points must be -1 or a power of two from 2 to "
       "32768, got 1."},
      {"--vadp.fft.num-fft-points=2", "--vadp.fft.num-fft-points=0",
       "FftStream", "fft-stream.cc",
       "FftStream: num-fft-points must be -1 or a power of two from 2 to "
       "32768, got 0."},
      {"--detectp.fft.num-fft-points=512", "--detectp.fft.num-fft-points=500",
       "FftStream", "fft-stream.cc",
       "FftStream: num-fft-points must be -1 or a power of two from 2 to "
       "32768, got 500."},
      {"--detectp.fft.method=fft", "--detectp.fft.method=bad", "InitFft",
       "fft-stream.cc", "FFT method has not been implemented: bad"},
      {"--detectp.mfcc.num-bins=1024", "--detectp.mfcc.num-bins=1025",
       "MfccStream", "mfcc-stream.cc",
       "MfccStream: num-bins must be at most 1024, got 1025."},
      {"--vadp.vadr1.bg-buffer-size=500", "--vadp.vadr1.bg-buffer-size=501",
       "RawEnergyVadStream", "raw-energy-vad-stream.cc",
       "RawEnergyVadStream: bg-buffer-size must be at most 500, got 501."},
      {"--detectp.vadr1.raw-buffer-extra=10000",
       "--detectp.vadr1.raw-buffer-extra=10001", "RawEnergyVadStream",
       "raw-energy-vad-stream.cc",
       "RawEnergyVadStream: raw-buffer-extra must be at most 10000, got "
       "10001."},
      {"--vadp.vads2.min-voice-frames=500", "--vadp.vads2.min-voice-frames=501",
       "VadStateStream", "vad-state-stream.cc",
       "VadStateStream: min-voice-frames must be at most 500, got 501."},
      {"--detectp.vads2.extra-frame-adjust=500",
       "--detectp.vads2.extra-frame-adjust=501", "VadStateStream",
       "vad-state-stream.cc",
       "VadStateStream: extra-frame-adjust must be at most 500, got 501."},
      {"--detectp.udetect.smooth-window-str=1000",
       "--detectp.udetect.smooth-window-str=1001", "SetSmoothWindowSize",
       "universal-detect-stream.cc",
       "UniversalDetectStream: window sizes of smooth-window-str must be at "
       "most 1000, got 1001 in \"1001\"."},
      {"--detectp.udetect.slide-window-str=1000",
       "--detectp.udetect.slide-window-str=1001", "SetSlideWindowSize",
       "universal-detect-stream.cc",
       "UniversalDetectStream: window sizes of slide-window-str must be at "
       "most 1000, got 1001 in \"1001\"."},
      {"--detectp.udetect.min-num-frames-per-phone=1000",
       "--detectp.udetect.min-num-frames-per-phone=1001",
       "UniversalDetectStream", "universal-detect-stream.cc",
       "UniversalDetectStream: min-num-frames-per-phone must be at most 1000, "
       "got 1001."},
      {"--detectp.udetect.num-repeats=10", "--detectp.udetect.num-repeats=11",
       "UniversalDetectStream", "universal-detect-stream.cc",
       "UniversalDetectStream: num-repeats must be at most 10, got 11."},
  };
  return cases;
}

// True when `item` configures the detection pipeline.
inline bool IsDetectItem(const std::string& item) {
  return item.compare(0, 10, "--detectp.") == 0;
}

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_PIPELINE_SIZE_CEILINGS_H_
