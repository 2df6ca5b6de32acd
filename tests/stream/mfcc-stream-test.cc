// The MFCC stage against cepstra computed in the test in double precision,
// and the feature chain intercept, gain, framer, FFT, MFCC end to end.
#include "stream/mfcc-stream.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "matrix/matrix-wrapper.h"
#include "signal/mel-reference.h"
#include "stream/fft-stream.h"
#include "stream/framer-stream.h"
#include "stream/gain-control-stream.h"
#include "stream/intercept-stream.h"
#include "stream/spectrum-reference.h"
#include "stream/stream-itf.h"
#include "stream/stream-test-util.h"

namespace korvale {
namespace {

using test::kTestPi;
using test::ReadOnce;
using test::ReadResult;

// The smallest positive normal float. Log energies are floored at this value, so an all-zero bin
// or frame yields log(kFloor), about -87.336, instead of minus infinity.
const double kFloor = std::numeric_limits<float>::min();

// The cepstra of one packed spectrum, from the formulas alone.
std::vector<double> ReferenceMfcc(const std::vector<double>& packed,
                                  const MfccStreamOptions& options) {
  // In the packed layout element 0 is the 0 Hz value and bin k keeps its real and imaginary parts
  // at 2k and 2k+1, so element 1 is never read for power; n = 512 gives power bins 0..255.
  const int n = static_cast<int>(packed.size());
  std::vector<double> power(n / 2);
  power[0] = packed[0] * packed[0];
  for (int k = 1; k < n / 2; ++k) {
    power[k] = packed[2 * k] * packed[2 * k] + packed[2 * k + 1] * packed[2 * k + 1];
  }
  // The bank is sized from the row width, not from the options' num_fft_points, because the stage
  // does the same with its input rows.
  MelFilterBankOptions mel = options.mel_options;
  mel.num_fft_points = n;
  const std::vector<test::ReferenceBin> bins = test::ReferenceBank(mel);
  const int num_bins = mel.num_bins;
  std::vector<double> log_energy(num_bins);
  for (int i = 0; i < num_bins; ++i) {
    double sum = 0.0;
    for (size_t j = 0; j < bins[i].weights.size(); ++j) {
      sum += bins[i].weights[j] * power[bins[i].first + j];
    }
    // Flooring before the log keeps an empty or silent bin finite.
    log_energy[i] = std::log(std::max(sum, kFloor));
  }
  const int num_ceps = options.num_cepstral_coeffs;
  const double q = options.cepstral_lifter;
  std::vector<double> ceps(num_ceps);
  for (int i = 0; i < num_ceps; ++i) {
    double sum = 0.0;
    for (int j = 0; j < num_bins; ++j) {
      // This is the orthonormal DCT-II basis: row 0 is the constant sqrt(1/M) and the other rows
      // are sqrt(2/M)·cos(pi·i·(j+0.5)/M). With M = 23, row 0 weights each log energy by about
      // 0.2085.
      const double d = i == 0 ? std::sqrt(1.0 / num_bins)
                              : std::sqrt(2.0 / num_bins) *
                                    std::cos(kTestPi / num_bins * (j + 0.5) * i);
      sum += d * log_energy[j];
    }
    // Sinusoidal lifter. With q = 22, coefficient 11 is scaled by 1 + 11·sin(pi/2) = 12 and
    // coefficient 0 by 1. A q of 0 leaves every coefficient unscaled, which also avoids dividing
    // by zero.
    ceps[i] = q != 0.0 ? sum * (1.0 + 0.5 * q * std::sin(kTestPi * i / q)) : sum;
  }
  if (options.use_energy) {
    double energy = 0.0;
    for (double p : packed) energy += p * p;
    // With use_energy, C0 becomes the log of the packed sum of squares minus log(n/2).
    // EnergyTermIsLogFrameEnergy checks that this equals the log of the time-domain frame energy.
    ceps[0] = std::log(std::max(energy, kFloor)) - std::log(n / 2.0);
  }
  return ceps;
}

// A Hann-windowed 400-sample frame of a tone with a little noise.
std::vector<double> ToneFrame(double freq, double amplitude, std::mt19937* gen) {
  std::normal_distribution<double> noise(0.0, 2.0);
  std::vector<double> frame(400);
  for (int j = 0; j < 400; ++j) {
    // Symmetric Hann window over 400 points (denominator 399), so samples 0 and 399 are both zero.
    const double window = 0.5 - 0.5 * std::cos(2.0 * kTestPi * j / 399.0);
    // The tone is sampled at 16 kHz and has Gaussian noise of standard deviation 2 added before
    // windowing.
    frame[j] = window * (amplitude * std::sin(2.0 * kTestPi * freq * j / 16000.0) + noise(*gen));
  }
  return frame;
}

// Packed spectra as the stage receives them (rounded to float); `spectra`
// gets the same values as doubles.
Matrix PackedRows(const std::vector<std::vector<double>>& frames, int n,
                  std::vector<std::vector<double>>* spectra) {
  Matrix m(static_cast<int32_t>(frames.size()), n);
  spectra->clear();
  for (size_t r = 0; r < frames.size(); ++r) {
    const std::vector<double> packed = test::PackedSpectrum(frames[r], n);
    std::vector<double> rounded(n);
    for (int c = 0; c < n; ++c) {
      // The reference reads back the float stored in the matrix, so stage and reference start from
      // identical inputs and the tolerance covers only the arithmetic.
      m(static_cast<int32_t>(r), c) = static_cast<float>(packed[c]);
      rounded[c] = m(static_cast<int32_t>(r), c);
    }
    spectra->push_back(rounded);
  }
  return m;
}

// The tolerance is absolute (1e-4) below magnitude 1 and relative above it, so an expected value
// of -87 allows about 0.0087.
void ExpectCepstra(const std::vector<std::vector<double>>& spectra,
                   const MfccStreamOptions& options, const Matrix& out) {
  ASSERT_EQ(out.NumRows(), static_cast<int32_t>(spectra.size()));
  ASSERT_EQ(out.NumCols(), options.num_cepstral_coeffs);
  for (size_t r = 0; r < spectra.size(); ++r) {
    const std::vector<double> expected = ReferenceMfcc(spectra[r], options);
    for (int c = 0; c < options.num_cepstral_coeffs; ++c) {
      EXPECT_NEAR(out(static_cast<int32_t>(r), c), expected[c],
                  1e-4 * std::max(1.0, std::fabs(expected[c])))
          << "row " << r << " coefficient " << c;
    }
  }
}

class MfccStreamFixture {
 public:
  // The stage reads from the intercept, so each Push queues exactly one chunk and then reads the
  // stage once through ReadOnce.
  explicit MfccStreamFixture(const MfccStreamOptions& options) : stage(options) {
    stage.Connect(&intercept);
  }
  ReadResult Push(const Matrix& rows, int32_t signal = kSignalChunkEnd) {
    std::vector<FrameInfo> infos;
    for (int32_t r = 0; r < rows.NumRows(); ++r) {
      // Frame ids 100, 101, ... and flags alternating 0, 1 let the tests check that each row's
      // record passes through unchanged and in order.
      infos.push_back({static_cast<uint32_t>(100 + r), static_cast<uint32_t>(r % 2)});
    }
    intercept.SetData(rows, infos, signal);
    return ReadOnce(&stage);
  }

  InterceptStream intercept;
  MfccStream stage;
};

struct MfccCase {
  const char* name;
  int width;
  bool use_energy;
  float cepstral_lifter;
  float vtln_warping_factor;
  int num_bins;
  int num_cepstral_coeffs;
};

// gtest uses PrintTo to show a failing parameter by its case name.
void PrintTo(const MfccCase& c, std::ostream* os) { *os << c.name; }

class MfccStreamCaseTest : public ::testing::TestWithParam<MfccCase> {};

TEST_P(MfccStreamCaseTest, ToneFramesMatchReferenceCepstra) {
  const MfccCase& c = GetParam();
  MfccStreamOptions options;
  options.use_energy = c.use_energy;
  options.cepstral_lifter = c.cepstral_lifter;
  options.mel_options.vtln_warping_factor = c.vtln_warping_factor;
  options.mel_options.num_bins = c.num_bins;
  options.num_cepstral_coeffs = c.num_cepstral_coeffs;
  // The stage sizes its bank from the rows, whatever this says.
  options.mel_options.num_fft_points = 64;
  MfccStreamFixture fixture(options);

  // A fixed seed keeps the noise, and so the reference cepstra, the same on every run.
  std::mt19937 gen(5);
  std::vector<std::vector<double>> spectra;
  const Matrix rows = PackedRows(
      {ToneFrame(440.0, 3000.0, &gen), ToneFrame(1000.0, 8000.0, &gen),
       ToneFrame(3700.0, 500.0, &gen)},
      c.width, &spectra);
  const ReadResult out = fixture.Push(rows);
  // The chunk-end signal pushed with the rows must come back unchanged.
  EXPECT_EQ(out.signal, kSignalChunkEnd);
  ASSERT_EQ(out.infos.size(), 3u);
  for (uint32_t r = 0; r < 3; ++r) {
    EXPECT_EQ(out.infos[r].frame_id, 100 + r);
    EXPECT_EQ(out.infos[r].flags, r % 2);
  }
  ExpectCepstra(spectra, options, out.data);
}

// Each case changes one setting from the defaults (width 512, energy on, lifter 22, warping 1, 23
// bins, 13 coefficients). The last case instead changes width, energy, bin count and coefficient
// count together.
INSTANTIATE_TEST_SUITE_P(
    Options, MfccStreamCaseTest,
    ::testing::Values(MfccCase{"Defaults", 512, true, 22.0f, 1.0f, 23, 13},
                      MfccCase{"UseEnergyOff", 512, false, 22.0f, 1.0f, 23, 13},
                      MfccCase{"LifterOff", 512, true, 0.0f, 1.0f, 23, 13},
                      MfccCase{"VtlnFactor", 512, true, 22.0f, 0.9f, 23, 13},
                      MfccCase{"Fft1024", 1024, true, 22.0f, 1.0f, 23, 13},
                      MfccCase{"Fft256MoreBins", 256, false, 22.0f, 1.0f, 30, 20}),
    [](const ::testing::TestParamInfo<MfccCase>& info) { return info.param.name; });

TEST(MfccStreamTest, EnergyTermIsLogFrameEnergy) {
  // Whole cycles of a tone: nothing at 0 Hz or at half the rate, so the
  // packed sum of squares is N/2 times the frame energy (Parseval).
  std::vector<double> frame(512);
  double energy = 0.0;
  for (int j = 0; j < 512; ++j) {
    frame[j] = 1200.0 * std::sin(2.0 * kTestPi * 24 * j / 512.0) +
               300.0 * std::cos(2.0 * kTestPi * 61 * j / 512.0);
    energy += frame[j] * frame[j];
  }
  std::vector<std::vector<double>> spectra;
  MfccStreamFixture fixture{MfccStreamOptions()};
  const ReadResult out = fixture.Push(PackedRows({frame}, 512, &spectra));
  // Under the default options C0 is the energy term. The tolerance is relative, 1e-4 times
  // log(energy).
  EXPECT_NEAR(out.data(0, 0), std::log(energy), 1e-4 * std::log(energy));
}

TEST(MfccStreamTest, ZeroFrameHitsTheFloor) {
  const double log_floor = std::log(kFloor);  // about -87.336
  for (bool use_energy : {true, false}) {
    SCOPED_TRACE(use_energy ? "use-energy" : "no energy");
    MfccStreamOptions options;
    options.use_energy = use_energy;
    MfccStreamFixture fixture(options);
    const ReadResult out = fixture.Push(Matrix(2, 512));
    ASSERT_EQ(out.data.NumCols(), 13);
    // For a zero frame every bin floors at log_floor. With energy on, C0 is log_floor -
    // log(512/2). Without it, DCT row 0 gives 23·sqrt(1/23)·log_floor = sqrt(23)·log_floor, about
    // -418.9. The higher rows' cosines sum to zero over equal inputs, which is why the other
    // coefficients are expected near 0.
    const double c0 = use_energy ? log_floor - std::log(256.0) : log_floor * std::sqrt(23.0);
    EXPECT_NEAR(out.data(1, 0), c0, 1e-3);
    for (int c = 1; c < 13; ++c) EXPECT_NEAR(out.data(1, c), 0.0, 1e-2) << "coefficient " << c;
  }
}

TEST(MfccStreamTest, ResetRebuildsFilterBankForNewWidth) {
  MfccStreamOptions options;
  MfccStreamFixture fixture(options);
  std::mt19937 gen(23);
  std::vector<std::vector<double>> spectra;
  const std::vector<std::vector<double>> frames = {ToneFrame(700.0, 4000.0, &gen)};
  // spectra is bound by reference, so ExpectCepstra sees the values that PackedRows wrote while
  // its third argument was being built.
  ExpectCepstra(spectra, options, fixture.Push(PackedRows(frames, 512, &spectra)).data);
  // After Reset the stage gets 1024-wide rows, and the reference builds its bank for 1024 points,
  // so a bank left at the 512-point size would fail the comparison.
  EXPECT_TRUE(fixture.stage.Reset());
  ExpectCepstra(spectra, options, fixture.Push(PackedRows(frames, 1024, &spectra)).data);
}

TEST(MfccStreamTest, EmptyReadClearsOutputAndPassesSignal) {
  MfccStreamFixture fixture{MfccStreamOptions()};
  // An empty chunk with chunk-end and stream-end set checks two things: the stage clears stale
  // caller outputs (a 2x13 matrix and 2 records), and it forwards the signal unchanged.
  fixture.intercept.SetData(Matrix(), {}, kSignalChunkEnd | kSignalStreamEnd);
  Matrix data(2, 13);
  std::vector<FrameInfo> infos(2);
  EXPECT_EQ(fixture.stage.Read(&data, &infos), kSignalChunkEnd | kSignalStreamEnd);
  EXPECT_EQ(data.NumRows(), 0);
  EXPECT_EQ(data.NumCols(), 0);
  EXPECT_TRUE(infos.empty());
}

// The pipelines refuse more coefficients than bins; built on its own, the
// stage still refuses a count above the ceiling of the bins.
TEST(MfccStreamTest, CoefficientsAboveTheCeilingAreRefused) {
  MfccStreamOptions options;
  options.mel_options.num_bins = 1024;
  options.num_cepstral_coeffs = 1025;
  const std::string line =
      test::ErrorLine([&options] { MfccStream stage(options); });
  EXPECT_TRUE(test::IsErrorLine(
      line, "MfccStream", "mfcc-stream.cc",
      "MfccStream: num-cepstral-coeffs must be at most 1024, got 1025."))
      << line;
  // 1024 coefficients over 1024 bins is the largest count accepted; an empty error line means the
  // constructor logged nothing.
  options.num_cepstral_coeffs = 1024;
  EXPECT_EQ(test::ErrorLine([&options] { MfccStream stage(options); }), "");
}

TEST(MfccStreamOptionsTest, RegistersNamesDefaultsAndHelp) {
  MfccStreamOptions o;
  test::RecordingOptions opts;
  o.Register("detectp.mfcc", &opts);
  const std::string p = "detectp.mfcc";
  MelFilterBankOptions& m = o.mel_options;
  // Registrations are compared as a whole vector, so their order counts: the eight mel options
  // come first, then the three MFCC options, each under prefix p.
  const std::vector<test::Registration> expected = {
      {p, "num-bins", "Number of triangular bins.", "int", "23", &m.num_bins},
      {p, "num-fft-points", "Number of FFT points.", "int", "512", &m.num_fft_points},
      {p, "sample-rate", "Sampling rate.", "int", "16000", &m.sample_rate},
      {p, "low-frequency", "Lowest frequency for triangular bins.", "float", "20",
       &m.low_frequency},
      {p, "high-frequency", "Highest frequency for triangular bins.", "float", "8000",
       &m.high_frequency},
      {p, "vtln-low-frequency", "Lower inflection point of the warping function.",
       "float", "100", &m.vtln_low_frequency},
      {p, "vtln-high-frequency", "Higher inflection point of the warping function.",
       "float", "7500", &m.vtln_high_frequency},
      {p, "vtln-warping-factor", "VTLN warping factor.", "float", "1",
       &m.vtln_warping_factor},
      {p, "num-cepstral-coeffs", "Number of cepstral coefficients.", "int", "13",
       &o.num_cepstral_coeffs},
      {p, "use-energy", "If true, replace C0 with log energy.", "bool", "true",
       &o.use_energy},
      {p, "cepstral-lifter", "Cepstral lifter coefficient.", "float", "22",
       &o.cepstral_lifter}};
  EXPECT_EQ(opts.registrations, expected);
}

// intercept -> gain -> framer -> FFT -> MFCC, as the pipelines link them.
class FeatureChain {
 public:
  // Each stage reads from the one before it, so a single read of mfcc pulls one intercept chunk
  // through gain, framer and FFT.
  FeatureChain() : gain(GainOptions()), framer(FramerOptions()),
                   fft(FftStreamOptions()), mfcc(MfccStreamOptions()) {
    gain.Connect(&intercept);
    framer.Connect(&gain);
    fft.Connect(&framer);
    mfcc.Connect(&fft);
    gain.SetMaxAudioAmplitude(32768.0f);
  }

  // Pushes the audio in chunks of the given sizes (cycled), the last one
  // marked as the end of input, and gathers every output row.
  void Run(const std::vector<float>& audio, const std::vector<int>& chunk_sizes,
           Matrix* features, std::vector<uint32_t>* ids) {
    std::vector<std::vector<float>> rows;
    ids->clear();
    size_t pos = 0;
    // Chunk sizes cycle through the list and the last one is clipped to what remains. For example,
    // {399, 1, 7000} over 48000 samples runs six full cycles (44400 samples) and then 399, 1 and
    // 3200.
    for (size_t i = 0; pos < audio.size(); ++i) {
      const size_t size = std::min<size_t>(chunk_sizes[i % chunk_sizes.size()],
                                           audio.size() - pos);
      Matrix chunk(1, static_cast<int32_t>(size));
      for (size_t j = 0; j < size; ++j) chunk(0, static_cast<int32_t>(j)) = audio[pos + j];
      pos += size;
      const int32_t signal =
          kSignalChunkEnd | (pos == audio.size() ? kSignalStreamEnd : 0);
      intercept.SetData(chunk, {FrameInfo()}, signal);
      const ReadResult out = ReadOnce(&mfcc);
      EXPECT_EQ(out.signal, signal);
      // Each output row must carry exactly one frame record.
      ASSERT_EQ(out.infos.size(), static_cast<size_t>(out.data.NumRows()));
      for (int32_t r = 0; r < out.data.NumRows(); ++r) {
        rows.push_back(test::RowOf(out.data, r));
        ids->push_back(out.infos[r].frame_id);
      }
    }
    // Rows are gathered first because their total count is only known after the last read; a run
    // with no rows leaves a 0x0 matrix.
    features->Resize(static_cast<int32_t>(rows.size()),
                     rows.empty() ? 0 : static_cast<int32_t>(rows[0].size()));
    for (size_t r = 0; r < rows.size(); ++r) {
      for (size_t c = 0; c < rows[r].size(); ++c) {
        (*features)(static_cast<int32_t>(r), static_cast<int32_t>(c)) = rows[r][c];
      }
    }
  }

 private:
  static GainControlStreamOptions GainOptions() {
    GainControlStreamOptions o;
    o.audio_gain = 0.7f;
    return o;
  }
  // The dither coefficient is 0, so the framer adds nothing random and the exact comparison across
  // chunkings in the test can hold.
  static FramerStreamOptions FramerOptions() {
    FramerStreamOptions o;
    o.dither_coeff = 0.0f;
    return o;
  }

  InterceptStream intercept;
  GainControlStream gain;
  FramerStream framer;
  FftStream fft;
  MfccStream mfcc;
};

// Three seconds of a gliding tone over a second steady one, with noise.
std::vector<float> ComputedAudio() {
  std::mt19937 gen(31);
  std::normal_distribution<double> noise(0.0, 200.0);
  std::vector<float> audio(48000);
  for (size_t i = 0; i < audio.size(); ++i) {
    const double t = i / 16000.0;
    // The glide phase 2pi(300t + 200t²) gives an instantaneous frequency of 300 + 400t Hz, rising
    // from 300 Hz to 1500 Hz over the three seconds.
    const double glide = 2.0 * kTestPi * (300.0 * t + 200.0 * t * t);
    audio[i] = static_cast<float>(6000.0 * std::sin(glide) +
                                  2500.0 * std::sin(2.0 * kTestPi * 1800.0 * t) +
                                  noise(gen));
  }
  return audio;
}

TEST(FeatureChainTest, OneRowPerFrameIdenticalForAnyChunking) {
  const std::vector<float> audio = ComputedAudio();
  // (48000 - 400) / 160 + 1 frames; the last 80 samples make no frame.
  const int num_frames = 298;

  Matrix whole;
  std::vector<uint32_t> whole_ids;
  FeatureChain().Run(audio, {48000}, &whole, &whole_ids);
  ASSERT_EQ(whole.NumRows(), num_frames);
  ASSERT_EQ(whole.NumCols(), 13);
  // Ids count from 1 in output order even though each pushed chunk carried a default FrameInfo, so
  // the ids are assigned inside the chain.
  for (int f = 0; f < num_frames; ++f) ASSERT_EQ(whole_ids[f], static_cast<uint32_t>(f + 1));
  for (int f = 0; f < num_frames; ++f) {
    for (int c = 0; c < 13; ++c) ASSERT_TRUE(std::isfinite(whole(f, c)));
  }

  const std::vector<std::vector<int>> chunkings = {
      {160}, {1}, {399, 1, 7000}, {1000, 37, 2048, 160, 5}};
  for (const std::vector<int>& sizes : chunkings) {
    SCOPED_TRACE("first chunk size " + std::to_string(sizes[0]));
    Matrix features;
    std::vector<uint32_t> ids;
    FeatureChain().Run(audio, sizes, &features, &ids);
    EXPECT_EQ(ids, whole_ids);
    EXPECT_TRUE(IsEqual(0.0f, features, whole));
  }
}

}  // namespace
}  // namespace korvale
