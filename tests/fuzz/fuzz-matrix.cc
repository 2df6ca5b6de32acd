// Matrix ("FM") and vector ("FV") records in binary and text form, from a
// stream that can seek and from one that cannot, read fresh and added into
// what was read; what was read is written back and read again.
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz-util.h"
#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"

namespace korvale {
namespace fuzz {
namespace {

template <class M>
std::string WriteBinary(const M& m) {
  std::ostringstream os;
  m.Write(true, &os);
  return os.str();
}

template <class M>
void Exercise(bool binary, const std::string& body, bool seekable) {
  M m;
  {
    ByteStream bytes(body, seekable);
    if (!Accepts([&] { m.Read(binary, bytes.Stream()); })) return;
  }
  const std::string written = WriteBinary(m);
  M again;
  std::istringstream is(written);
  Require(Accepts([&] { again.Read(true, &is); }), "a written record reads");
  Require(WriteBinary(again) == written, "binary round trip");

  // Adding the same record again needs the same shape and must succeed.
  ByteStream bytes(body, seekable);
  Require(Accepts([&] { m.Read(binary, true, bytes.Stream()); }),
          "adding a record of the same shape");
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  std::string body;
  const bool binary = SplitHeader(data, size, &body);
  const bool seekable = (Fingerprint(data, size) & 1) != 0;
  Exercise<Matrix>(binary, body, seekable);
  Exercise<Vector>(binary, body, seekable);
}

}  // namespace fuzz
}  // namespace korvale
