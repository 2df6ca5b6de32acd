// libFuzzer's entry point, the same for every target.
#include <cstddef>
#include <cstdint>

#include "fuzz-util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korvale::fuzz::FuzzOne(data, size);
  return 0;
}
