// Computed recordings for the tools' tests: a "word" of three harmonic
// chords in a row over a quiet hiss, other orders of the same chords, and
// the file form the tools read.
#ifndef KORVALE_TESTS_TOOLS_COMPUTED_RECORDING_H_
#define KORVALE_TESTS_TOOLS_COMPUTED_RECORDING_H_

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "matrix/matrix-wrapper.h"

namespace korvale {
namespace test {

constexpr int kRate = 16000;
constexpr double kPi = 3.141592653589793;

// The partials of the three chords; the word plays them in the order given.
inline const std::vector<std::vector<double>> kChords = {
    {300, 900, 1500}, {1800, 2600}, {500, 3400, 5000}};

class Recording {
 public:
  explicit Recording(uint32_t seed) : rng(seed) {}

  // Quiet hiss: the background that the voice-activity stages see.
  void Hiss(double seconds) {
    std::normal_distribution<double> noise(0.0, 10.0);
    for (int i = 0; i < static_cast<int>(seconds * kRate); ++i) {
      samples.push_back(noise(rng));
    }
  }

  // Digital silence.
  void Silence(double seconds) {
    samples.insert(samples.end(), static_cast<size_t>(seconds * kRate), 0.0);
  }

  // 10 ms of white noise at 0.05 of full scale (rms), as a key press gives.
  void Click() {
    std::normal_distribution<double> noise(0.0, 0.05 * 32768.0);
    for (int i = 0; i < kRate / 100; ++i) samples.push_back(noise(rng));
  }

  // White noise of the given rms added under everything so far.
  void AddHiss(double rms) {
    std::normal_distribution<double> noise(0.0, rms);
    for (double& x : samples) x += noise(rng);
  }

  // Chords in the order given, each 0.2 s times `stretch`; the hiss goes on
  // under them. Answers the start and the end in seconds.
  std::pair<double, double> Word(const std::vector<int>& order,
                                 double stretch) {
    const double start = Seconds();
    std::normal_distribution<double> noise(0.0, 10.0);
    const int length = static_cast<int>(0.2 * stretch * kRate);
    for (const int chord : order) {
      for (int i = 0; i < length; ++i) {
        // Soft edges, as a voice has.
        const double edge = std::min(1.0, std::min(i, length - i) / 160.0);
        double value = 0.0;
        for (const double f : kChords[chord]) {
          value += 3000.0 * std::sin(2.0 * kPi * f * i / kRate);
        }
        samples.push_back(edge * value + noise(rng));
      }
    }
    return {start, Seconds()};
  }

  // A recording made elsewhere (one row of samples), as it is. Answers
  // its start and end in seconds.
  std::pair<double, double> Append(const MatrixBase& other) {
    const double start = Seconds();
    for (int32_t i = 0; i < other.NumCols(); ++i) samples.push_back(other(0, i));
    return {start, Seconds()};
  }

  double Seconds() const {
    return static_cast<double>(samples.size()) / kRate;
  }

  Matrix Samples() const {
    Matrix m(1, static_cast<int32_t>(samples.size()));
    for (size_t i = 0; i < samples.size(); ++i) {
      m(0, static_cast<int32_t>(i)) = static_cast<float>(
          std::max(-32768.0, std::min(32767.0, std::round(samples[i]))));
    }
    return m;
  }

 private:
  std::mt19937 rng;
  std::vector<double> samples;
};

// A canonical 44-byte-header WAV file of 16-bit PCM, mono, at kRate.
inline void WriteWav(const std::string& path, const MatrixBase& samples) {
  auto le = [](uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
    return out;
  };
  const uint32_t count = static_cast<uint32_t>(samples.NumCols());
  std::string bytes = "RIFF" + le(36 + 2 * count, 4) + "WAVEfmt " + le(16, 4) +
                      le(1, 2) + le(1, 2) + le(kRate, 4) + le(2 * kRate, 4) +
                      le(2, 2) + le(16, 2) + "data" + le(2 * count, 4);
  for (uint32_t i = 0; i < count; ++i) {
    bytes += le(static_cast<uint16_t>(static_cast<int16_t>(samples(0, i))), 2);
  }
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace test
}  // namespace korvale

#endif  // KORVALE_TESTS_TOOLS_COMPUTED_RECORDING_H_
