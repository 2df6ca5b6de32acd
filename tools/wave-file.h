// Reads the recordings that the tools take: WAV files of 16-bit PCM, one
// channel, at the detection pipeline's sample rate.
#ifndef KORVALE_TOOLS_WAVE_FILE_H_
#define KORVALE_TOOLS_WAVE_FILE_H_

#include <string>

#include "matrix/matrix-wrapper.h"

namespace korvale {

// One row of samples at 16-bit integer scale. A file in any other format
// throws std::runtime_error saying what was expected and what was found.
Matrix ReadWaveFile(const std::string& filename, int sample_rate);

}  // namespace korvale

#endif  // KORVALE_TOOLS_WAVE_FILE_H_
