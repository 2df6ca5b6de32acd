// The two small hand-made networks of the examples and tests. They are set
// from simple statistics, not trained.
#ifndef KORVALE_TOOLS_EXAMPLE_NNETS_H_
#define KORVALE_TOOLS_EXAMPLE_NNETS_H_

#include <cstdint>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "tools/nnet-generator.h"

namespace korvale {

// One affine layer that maps every column to zero mean and unit variance
// over all rows of `features` (MFCC rows of some recordings).
GeneratedNnet NormalisingNnet(const std::vector<Matrix>& features);

// A voice-activity network over `dim` MFCC coefficients: an affine layer
// and a softmax whose output 0, the non-voice probability, is above one half
// exactly when the energy coefficient c0 is below `level`.
GeneratedNnet VoiceActivityNnet(int32_t dim, float level);

}  // namespace korvale

#endif  // KORVALE_TOOLS_EXAMPLE_NNETS_H_
