// Runs a signal through a frame processor in exactly sized frames, as a
// caller of the handle functions lays them out: a low band of `low_len`
// samples and an upper band of `high_len` values (none when 0), each in a
// buffer of its own so that a read or write past it is a sanitizer finding.
#ifndef KORVALE_TESTS_FRONTEND_FRONTEND_TEST_UTIL_H_
#define KORVALE_TESTS_FRONTEND_FRONTEND_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "frontend/handle-status.h"

namespace korvale {
namespace test {

// `process(in, in_high, out, out_high)` returns a handle status; the upper
// band pointers are null when `high_len` is 0. Appends the outputs.
template <typename Process>
void RunBandFrames(size_t low_len, size_t high_len,
                   const std::vector<int16_t>& low,
                   const std::vector<int16_t>& high, Process process,
                   std::vector<int16_t>* low_out,
                   std::vector<int16_t>* high_out) {
  for (size_t f = 0; (f + 1) * low_len <= low.size(); ++f) {
    std::vector<int16_t> in(low.begin() + f * low_len,
                            low.begin() + (f + 1) * low_len);
    std::vector<int16_t> in_high(high.begin() + f * high_len,
                                 high.begin() + (f + 1) * high_len);
    std::vector<int16_t> out(low_len), out_high(high_len);
    ASSERT_EQ(kHandleSuccess,
              process(in.data(), high_len ? in_high.data() : nullptr,
                      out.data(), high_len ? out_high.data() : nullptr))
        << "frame " << f;
    low_out->insert(low_out->end(), out.begin(), out.end());
    high_out->insert(high_out->end(), out_high.begin(), out_high.end());
  }
}

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_FRONTEND_FRONTEND_TEST_UTIL_H_
