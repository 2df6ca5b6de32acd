#include "tools/enrolment.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "tools/tool-support.h"

namespace korvale {

namespace {

// A frame below one quantisation step counts as one step.
constexpr double kFullScale = 32768.0;

// Ends the search only at distances far above any threshold.
constexpr float kNoEarlyStop = 1e30f;

// The rows of `m` last to first.
Matrix Reversed(const MatrixBase& m) {
  Matrix result(m.NumRows(), m.NumCols());
  const int32_t rows = m.NumRows();
  for (int32_t r = 0; r < rows; ++r) {
    result.RowRange(r, 1).CopyFromMat(m.RowRange(rows - 1 - r, 1));
  }
  return result;
}

// `spoken` after as many copies of its first row as the detector's path
// needs to reach the last row of a longer `reference`: the path ends there
// no earlier than `half_band` rows before the end of its window. So what
// stood before the word in its recording plays no part in the measure.
Matrix WithLeadIn(const MatrixBase& spoken, const MatrixBase& reference,
                  int32_t half_band) {
  const int32_t rows =
      std::max(0, reference.NumRows() - half_band - spoken.NumRows());
  Matrix result(rows + spoken.NumRows(), spoken.NumCols());
  for (int32_t r = 0; r < rows; ++r) {
    result.RowRange(r, 1).CopyFromMat(spoken.RowRange(0, 1));
  }
  result.RowRange(rows, spoken.NumRows()).CopyFromMat(spoken);
  return result;
}

}  // namespace

RecordingLevels MeasureLevels(const MatrixBase& samples, int sample_rate) {
  const int32_t frame = std::max(1, sample_rate / 100);
  const int32_t count = samples.NumCols();
  std::vector<double> levels;
  for (int32_t start = 0; start + frame <= count; start += frame) {
    double power = 0.0;
    for (int32_t i = start; i < start + frame; ++i) {
      const double x = samples(0, i);
      power += x * x;
    }
    const double rms = std::sqrt(power / frame);
    levels.push_back(20.0 * std::log10(std::max(rms, 1.0) / kFullScale));
  }
  RecordingLevels result;
  if (levels.empty()) {
    result.background_db = result.loudest_db = 20.0 * std::log10(1.0 / kFullScale);
    return result;
  }
  std::sort(levels.begin(), levels.end());
  result.background_db = levels[levels.size() / 10];
  result.loudest_db = levels.back();
  return result;
}

void CheckSpeechStandsOut(const std::string& filename,
                          const MatrixBase& samples, int sample_rate) {
  const RecordingLevels levels = MeasureLevels(samples, sample_rate);
  const double rise = levels.loudest_db - levels.background_db;
  if (rise >= kMinSpeechRiseDb) return;
  char text[200];
  std::snprintf(text, sizeof(text),
                ": no speech stands out: the loudest 10 ms is at %.1f dB, the "
                "background at %.1f dB (full scale 0 dB); speech must rise "
                "%.0f dB above it",
                levels.loudest_db, levels.background_db, kMinSpeechRiseDb);
  throw ToolError(filename + text);
}

float BestDistance(const SlidingDtwOptions& options, const MatrixBase& features,
                   const MatrixBase& reference) {
  SlidingDtw dtw(options);
  dtw.SetReference(&reference);
  dtw.SetEarlyStopThreshold(kNoEarlyStop);
  const int32_t length = reference.NumRows();
  float best = kNoEarlyStop;
  // Row by row, as the detector slides at a step of one.
  for (int32_t last = 0; last < features.NumRows(); ++last) {
    const int32_t first = std::max(0, last - length + 1);
    const SubMatrix window = features.RowRange(first, last - first + 1);
    best = std::min(best, dtw.ComputeDtwDistance(1, window));
  }
  return best;
}

SensitivityChoice PickSensitivity(const SlidingDtwOptions& options,
                                  const std::vector<Matrix>& templates) {
  if (templates.size() < 2) {
    throw ToolError(
        "one recording does not show how far renditions lie apart: give two "
        "or more, or --sensitivity");
  }
  const int32_t half_band = options.band_width / 2;
  SensitivityChoice choice;
  choice.nearest_reversed = kNoEarlyStop;
  for (size_t i = 0; i < templates.size(); ++i) {
    const Matrix reversed = Reversed(templates[i]);
    for (size_t j = 0; j < templates.size(); ++j) {
      const Matrix& reference = templates[j];
      if (i != j) {
        choice.farthest_rendition = std::max(
            choice.farthest_rendition,
            BestDistance(options,
                         WithLeadIn(templates[i], reference, half_band),
                         reference));
      }
      choice.nearest_reversed = std::min(
          choice.nearest_reversed,
          BestDistance(options, WithLeadIn(reversed, reference, half_band),
                       reference));
    }
  }
  if (!(choice.nearest_reversed > choice.farthest_rendition)) {
    throw ToolError(
        "the recordings do not tell a sensitivity apart (a rendition lies "
        "as far from the others as the reversed recordings): give "
        "--sensitivity");
  }
  choice.sensitivity =
      choice.farthest_rendition +
      kSensitivityShare * (choice.nearest_reversed - choice.farthest_rendition);
  return choice;
}

}  // namespace korvale
