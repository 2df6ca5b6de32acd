// What the enrolment tool judges from the recordings themselves: whether a
// recording holds speech standing clearly above its background, and the
// sensitivity that a model made from them should have when none is given.
#ifndef KORVALE_TOOLS_ENROLMENT_H_
#define KORVALE_TOOLS_ENROLMENT_H_

#include <string>
#include <vector>

#include "detect/dtw-lib.h"
#include "matrix/matrix-wrapper.h"

namespace korvale {

// The least rise, in dB, of the loudest 10 ms frame above the background
// (the 10th percentile of the frames) that counts as speech.
constexpr double kMinSpeechRiseDb = 20.0;

// Levels in dB relative to full scale of 16-bit audio, measured on the
// samples of 10 ms frames; a frame quieter than one quantisation step
// counts as one step (-90.3 dB), so digital silence has a level.
struct RecordingLevels {
  double background_db = 0.0;
  double loudest_db = 0.0;
};
RecordingLevels MeasureLevels(const MatrixBase& samples, int sample_rate);

// Throws ToolError naming `filename` and its levels when the loudest frame
// does not rise kMinSpeechRiseDb above the background: silence, or noise
// alone.
void CheckSpeechStandsOut(const std::string& filename,
                          const MatrixBase& samples, int sample_rate);

// The lowest distance, as the personal detector computes it, of
// `reference` at any place of `features` (feature rows, one per frame).
float BestDistance(const SlidingDtwOptions& options, const MatrixBase& features,
                   const MatrixBase& reference);

// The default sensitivity of a model of `templates`, each the spoken part of
// one recording. It is measured on these frames alone, so that what
// surrounds the word in a recording does not move it: each template stands
// for its recording, its first frame held before it for as long as the
// detector's window needs to take in a longer template.
// `farthest_rendition`: the largest BestDistance of a template in another
// recording, what a new rendition may need. `nearest_reversed`: the least
// BestDistance of a template in a recording played backwards, the same
// voice and sounds in a wrong order, which must stay out. The sensitivity
// lies kSensitivityShare of the way from the first to the second, so it
// scales with the distance metric and the recordings. Needs two recordings
// or more, and a reversed recording farther than every rendition;
// otherwise a ToolError asks for --sensitivity.
constexpr float kSensitivityShare = 0.35f;
struct SensitivityChoice {
  float farthest_rendition = 0.0f;
  float nearest_reversed = 0.0f;
  float sensitivity = 0.0f;
};
SensitivityChoice PickSensitivity(const SlidingDtwOptions& options,
                                  const std::vector<Matrix>& templates);

}  // namespace korvale

#endif  // KORVALE_TOOLS_ENROLMENT_H_
