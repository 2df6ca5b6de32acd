// Helpers of the fuzz targets: the rule that an ERROR is the right answer
// to bad input, a scratch file for readers that take a file name, and
// feature frames to drive what a reader produced.
#ifndef KORVALE_TESTS_FUZZ_FUZZ_UTIL_H_
#define KORVALE_TESTS_FUZZ_FUZZ_UTIL_H_

#include <sanitizer/common_interface_defs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "stream/intercept-stream.h"
#include "stream/stream-itf.h"

namespace korvale {
namespace fuzz {

// The work of a target on one input; fuzz-entry.cc hands it every input.
void FuzzOne(const uint8_t* data, size_t size);

// The widest features a target feeds. A host feeds what its front end
// makes, a few dozen columns; wider networks are read but not run.
constexpr int32_t kMaxFeatureDim = 512;

// Runs `f`; false when it ended in an ERROR, the library's answer to bad
// input. Anything else escaping (a sanitizer report, another exception,
// an allocation beyond libFuzzer's limit) is a finding.
template <class F>
bool Accepts(F&& f) {
  try {
    f();
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// A check on what the library made of an accepted input; a failure is a
// finding.
inline void Require(bool condition, const char* what) {
  if (!condition) {
    // Through the sanitizers' report channel: run-fuzz closes stderr.
    __sanitizer_report_error_summary(
        (std::string("fuzz check failed: ") + what).c_str());
    std::abort();
  }
}

// A file of this process's own, rewritten for every input and removed at
// exit. It lives in memory (/dev/shm) where there is such a place: writers
// flush their files to the disk, which would slow every input down.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& name) {
    const char* dir = std::getenv("TMPDIR");
    std::string base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    if (dir != nullptr && *dir != '\0') base = dir;
    path = base + "/korvale-fuzz-" + std::to_string(getpid()) + "-" + name;
  }
  ~ScratchFile() { std::remove(path.c_str()); }
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;

  const std::string& Write(const uint8_t* data, size_t size) {
    std::ofstream os(path, std::ios::binary | std::ios::trunc);
    os.write(reinterpret_cast<const char*>(data),
             static_cast<std::streamsize>(size));
    return path;
  }
  const std::string& Write(const std::string& bytes) {
    return Write(reinterpret_cast<const uint8_t*>(bytes.data()),
                 bytes.size());
  }
  const std::string& Path() const { return path; }

 private:
  std::string path;
};

// The bytes of a string as a stream that cannot seek, like a pipe: readers
// cannot measure what is left and must read counted data in pieces.
class PipeStream {
 public:
  explicit PipeStream(const std::string& bytes) : buffer(bytes), stream(&buffer) {}
  std::istream* Stream() { return &stream; }

 private:
  class Buffer : public std::streambuf {
   public:
    explicit Buffer(const std::string& bytes) : bytes(bytes) {
      char* begin = const_cast<char*>(this->bytes.data());
      setg(begin, begin, begin + this->bytes.size());
    }

   private:
    const std::string bytes;
  };
  Buffer buffer;
  std::istream stream;
};

// The bytes as a stream, seekable or not.
class ByteStream {
 public:
  ByteStream(const std::string& bytes, bool seekable)
      : seekable_stream(bytes), pipe_stream(bytes), seekable(seekable) {}
  std::istream* Stream() {
    return seekable ? static_cast<std::istream*>(&seekable_stream)
                    : pipe_stream.Stream();
  }

 private:
  std::istringstream seekable_stream;
  PipeStream pipe_stream;
  bool seekable;
};

// The binary header a reader looks for, and the bytes after it.
inline bool SplitHeader(const uint8_t* data, size_t size, std::string* body) {
  const bool binary = size >= 2 && data[0] == '\0' && data[1] == 'B';
  const size_t skip = binary ? 2 : 0;
  body->assign(reinterpret_cast<const char*>(data) + skip, size - skip);
  return binary;
}

// Separates the files of a target that reads several from one input.
constexpr char kFileSeparator[] = "\n<<korvale-fuzz-next-file>>\n";

// The files of an input, in order.
inline std::vector<std::string> SplitFiles(const uint8_t* data, size_t size) {
  const std::string all(reinterpret_cast<const char*>(data), size);
  const std::string separator(kFileSeparator);
  std::vector<std::string> files;
  size_t start = 0;
  for (;;) {
    const size_t at = all.find(separator, start);
    files.push_back(all.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + separator.size();
  }
  return files;
}

inline std::string FileBytes(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(is),
                     std::istreambuf_iterator<char>());
}

// FNV-1a of the input: seeds the frames and the choices a target makes, so
// that every input replays exactly.
inline uint32_t Fingerprint(const uint8_t* data, size_t size) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
  return h;
}

// `rows` frames of `cols` values in [-4, 4), numbered from `first_id`.
inline void MakeFrames(std::mt19937* rng, int32_t rows, int32_t cols,
                       uint32_t first_id, Matrix* frames,
                       std::vector<FrameInfo>* infos) {
  std::uniform_real_distribution<float> value(-4.0f, 4.0f);
  frames->Resize(rows, cols, kResizeUndefined);
  infos->resize(rows);
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < cols; ++c) (*frames)(r, c) = value(*rng);
    (*infos)[r] = {first_id + static_cast<uint32_t>(r), 0u};
  }
}

// Pushes `chunks` chunks of random frames `cols` wide into a stage as a
// pipeline does (one read per chunk, a reset after every detection), some
// chunks ending a voice segment and the last one ending the input. Returns
// the number of detections.
inline int32_t DriveStage(StreamItf* stage, int32_t cols, uint32_t seed,
                          int32_t chunks, int32_t max_rows) {
  std::mt19937 rng(seed);
  InterceptStream head;
  stage->Connect(&head);
  Matrix frames, out;
  std::vector<FrameInfo> infos, out_infos;
  uint32_t frame_id = 1;
  int32_t detections = 0;
  for (int32_t c = 0; c < chunks; ++c) {
    const int32_t rows =
        std::uniform_int_distribution<int32_t>(0, max_rows)(rng);
    MakeFrames(&rng, rows, cols, frame_id, &frames, &infos);
    frame_id += static_cast<uint32_t>(rows);
    KorvaleSignal signal = kSignalChunkEnd;
    if (c + 1 == chunks) {
      signal |= kSignalStreamEnd;
    } else if (rng() % 4 == 0) {
      signal |= kSignalVoiceEnd;
    }
    head.SetData(frames, infos, signal);
    stage->Read(&out, &out_infos);
    if (out.NumRows() > 0) {
      ++detections;
      stage->Reset();
    }
  }
  stage->Disconnect();
  return detections;
}

}  // namespace fuzz
}  // namespace korvale

#endif  // KORVALE_TESTS_FUZZ_FUZZ_UTIL_H_
