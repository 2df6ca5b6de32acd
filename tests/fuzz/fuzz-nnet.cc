// A network file read through Input, written back and read again, then run
// over a few chunks of frames and flushed.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz-util.h"
#include "nnet/nnet.h"
#include "utils/korvale-io.h"

namespace korvale {
namespace fuzz {
namespace {

std::string WriteBinary(const Nnet& nnet) {
  std::ostringstream os;
  nnet.Write(true, &os);
  return os.str();
}

// Every frame of a segment gets one output row with padding; without it
// the first left and last right context frames get none.
void RunSegments(Nnet* nnet, std::mt19937* rng, bool pad_context) {
  const int32_t left = nnet->LeftContext();
  const int32_t right = nnet->RightContext();
  Matrix frames, out;
  std::vector<FrameInfo> infos, out_infos;
  uint32_t frame_id = 1;
  for (int segment = 0; segment < 2; ++segment) {
    const int32_t chunks = 1 + static_cast<int32_t>((*rng)() % 4);
    int64_t frames_in = 0;
    int64_t rows_out = 0;
    for (int32_t c = 0; c <= chunks; ++c) {
      const int32_t rows = static_cast<int32_t>((*rng)() % 24);
      MakeFrames(rng, rows, nnet->InputDim(), frame_id, &frames, &infos);
      frame_id += static_cast<uint32_t>(rows);
      frames_in += rows;
      if (c < chunks) {
        nnet->Compute(frames, infos, &out, &out_infos);
      } else {
        nnet->FlushOutput(frames, infos, &out, &out_infos);
      }
      Require(out.NumRows() == 0 || out.NumCols() == nnet->OutputDim(),
              "output width is the network's output dimension");
      Require(out_infos.size() == static_cast<size_t>(out.NumRows()),
              "one record per output row");
      rows_out += out.NumRows();
    }
    const int64_t expected =
        pad_context ? frames_in
                    : std::max<int64_t>(0, frames_in - left - right);
    Require(rows_out == expected, "output rows per segment");
  }
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  static ScratchFile file("nnet");
  file.Write(data, size);
  const uint32_t seed = Fingerprint(data, size);
  const bool pad_context = (seed & 1) != 0;

  auto nnet = std::make_unique<Nnet>(pad_context);
  if (!Accepts([&] {
        Input ki(file.Path());
        nnet->Read(ki.binary, ki.Stream());
      })) {
    return;
  }

  // What the library writes it must read back, and write the same again.
  const std::string written = WriteBinary(*nnet);
  Nnet again(pad_context);
  std::istringstream is(written);
  Require(Accepts([&] { again.Read(true, &is); }), "a written network reads");
  Require(WriteBinary(again) == written, "binary round trip");

  if (nnet->InputDim() > kMaxFeatureDim) return;
  std::mt19937 rng(seed);
  RunSegments(nnet.get(), &rng, pad_context);
  // A copy of a network that has run computes like a fresh one.
  Nnet copy(*nnet);
  RunSegments(&copy, &rng, pad_context);
}

}  // namespace fuzz
}  // namespace korvale
