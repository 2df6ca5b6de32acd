// Writes the seed corpora of the fuzz targets, one folder per target under
// the folder given, with the library's own writers and the network
// generator: every seed is a well-formed file of the kind its target reads.
//
//   make-fuzz-seeds OUT-DIR
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "detect/template-container.h"
#include "fuzz-util.h"
#include "detect/universal-detect-stream.h"
#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"
#include "pipeline/pipeline-lib.h"
#include "tools/nnet-generator.h"
#include "utils/korvale-io.h"

namespace korvale {
namespace {

// Creates one target's seed folder under the root at construction. The result of mkdir is not
// checked, so a folder left from an earlier run is reused and its files are overwritten by name.
class SeedDir {
 public:
  SeedDir(const std::string& root, const std::string& target)
      : dir(root + "/" + target) {
    mkdir(dir.c_str(), 0755);
  }
  std::string Path(const std::string& name) const { return dir + "/" + name; }
  void Write(const std::string& name, const std::string& bytes) const {
    // The temporary stream truncates any file of that name and closes at the end of the statement,
    // so the bytes are on disk before the next seed is made.
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }

 private:
  std::string dir;
};

// The two bytes that SplitHeader and NetworkInputDim look for at the start of an input to tell a
// binary input from text.
const char kBinaryHeader[] = {'\0', 'B'};

// Text seeds get no prefix, so they start straight with their first token.
std::string Header(bool binary) {
  return binary ? std::string(kBinaryHeader, 2) : std::string();
}

// Each of the two forms produces two seeds over the same body. They differ only in their first
// byte, 0 or 0x31. The second byte holds the count of op bytes that follow, 8 here.
void IoSeeds(const SeedDir& dir) {
  for (const bool binary : {true, false}) {
    std::ostringstream os;
    WriteToken(binary, "<Nnet>", &os);
    WriteBasicType<int32_t>(binary, 3, &os);
    WriteBasicType<float>(binary, 0.25f, &os);
    WriteBasicType<bool>(binary, true, &os);
    WriteIntegerVector<int32_t>(binary, {-2, 0, 2}, &os);
    WriteToken(binary, "<AffineComponent>", &os);
    WriteToken(binary, "<LinearParams>", &os);
    WriteBasicType<int64_t>(binary, -7, &os);
    // The length of this string is stored in the byte written before it. Changing its contents
    // changes that count with it.
    const std::string ops = {1, 4, 6, 7, 8, 2, 5, 0};
    const std::string body = Header(binary) + os.str();
    // Plain, embedded after 3 bytes, and words and lines of text.
    dir.Write(binary ? "values.bin" : "values.txt",
              std::string{0, static_cast<char>(ops.size())} + ops + body);
    dir.Write(binary ? "embedded.bin" : "embedded.txt",
              std::string{0x31, static_cast<char>(ops.size())} + ops +
                  body);
  }
  dir.Write("words.txt", std::string{0, 2, 10, 11} + "a b\n c\n\nd e  \n");
}

// Every seed starts with one byte, 0 to 3, that differs from seed to seed, followed by option text
// in the forms the library reads: a string, lines with comments, and a mix of both.
void OptionsSeeds(const SeedDir& dir) {
  const std::string items =
      "--detectp.framer.frame-length=400 --detectp.mfcc.num-ceps=13 "
      "--detectp.udetect.slide-step=2 --detectp.udetect.sensitivity-str=0.4,0.5 "
      "--detectp.pdetect.distance-metric=cosine --x.flag --x.count=-3 "
      "--x.size=7 --x.scale=1.5e-3 --x.text=0.1,0.2 --verbose=1 --help";
  dir.Write("string.txt", std::string(1, '\0') + items);
  dir.Write("file.txt", std::string(1, '\1') +
                            "# a comment\n--x.count=4\n  --x.flag=false  \n"
                            "--x.text=1,2,3 # trailing\n\n--x.scale=-2\n");
  dir.Write("string-and-file.txt",
            std::string(1, '\2') + "--x.count=1 --x.text=a\n--x.count=2\n");
  std::string args = std::string(1, '\3') + "--x.count=5";
  // The NUL is appended on its own because a string literal containing it would end there when
  // concatenated.
  args += '\0';
  args += "positional";
  args += '\0';
  args += "--x.flag";
  dir.Write("arguments.txt", args);
}

// Small, known values that are easy to tell apart: m(r, c) = 0.5r - 0.25c, so m(2, 4) is 0. The
// vector holds 1, 0.5, 0.333 and 0.25.
void MatrixSeeds(const SeedDir& dir) {
  Matrix m(3, 5);
  for (int32_t r = 0; r < 3; ++r) {
    for (int32_t c = 0; c < 5; ++c) m(r, c) = 0.5f * r - 0.25f * c;
  }
  Vector v(4);
  for (int32_t i = 0; i < 4; ++i) v(i) = 1.0f / (i + 1);
  for (const bool binary : {true, false}) {
    std::ostringstream mos, vos;
    m.Write(binary, &mos);
    v.Write(binary, &vos);
    const std::string suffix = binary ? ".bin" : ".txt";
    // The binary seeds get the two-byte mark in front. The text seeds start directly with the
    // writer's output.
    dir.Write("matrix" + suffix, Header(binary) + mos.str());
    dir.Write("vector" + suffix, Header(binary) + vos.str());
  }
  // A text matrix with no rows, to seed the empty case.
  dir.Write("empty-matrix.txt", "[ ]");
}

// Four networks. The last two are built step by step, so their layer order is fixed: splice,
// affine, softmax, and cmvn, affine, rectified linear.
std::vector<GeneratedNnet> Networks() {
  return {RandomNnetAllKinds(1, 4), RandomNnetAllKinds(2, 3),
          NnetGenerator(3, 4).Splice({-2, 0, 2}).Affine(6).Softmax().Result(),
          NnetGenerator(4, 2).Cmvn().Affine(3).RectifiedLinear().Result()};
}

void NnetSeeds(const SeedDir& dir) {
  const std::vector<GeneratedNnet> networks = Networks();
  for (size_t i = 0; i < networks.size(); ++i) {
    const std::string name = "nnet-" + std::to_string(i);
    // Every network is written in both forms under one base name: nnet-0.bin and nnet-0.txt, and
    // so on.
    networks[i].WriteFile(dir.Path(name + ".bin"), true);
    networks[i].WriteFile(dir.Path(name + ".txt"), false);
  }
  // Only network 0 gets this third variant, written with the extra writer argument set.
  networks[0].WriteFile(dir.Path("nnet-plain-tokens.bin"), true, true);
}

// A universal model in text form over a network of 6 outputs, read by the
// detector and written back by it in both forms.
void UniversalSeed(const SeedDir& dir, const std::string& name,
                   const std::string& keywords, int32_t num_keywords) {
  // The keyword block is written by hand as text. num_keywords must equal the number of <Kw>
  // entries in keywords, and the callers pass 2, 7 and 2 to match.
  std::ostringstream os;
  os << "<UniversalModel> <KwInfo> <SmoothWindow> 3 <SlideWindow> 30 "
     << "<NumKws> " << num_keywords << " " << keywords << " </KwInfo> ";
  NnetGenerator(7, 4).Splice({-1, 0, 1}).Affine(6).Softmax().Result().Write(
      false, &os);
  const std::string text_path = dir.Path(name + ".source");
  // The hand-written source is read by the detector itself, so the seeds kept are in the exact
  // form its writer produces. If the read throws, main reports the error and this source file is
  // not removed.
  std::ofstream(text_path, std::ios::binary) << os.str();
  UniversalDetectStreamOptions options;
  options.model_str = text_path;
  UniversalDetectStream detector(options);
  detector.WriteHotwordModel(true, dir.Path(name + ".bin"));
  detector.WriteHotwordModel(false, dir.Path(name + ".txt"));
  std::remove(text_path.c_str());
}

void UniversalSeeds(const SeedDir& dir) {
  UniversalSeed(dir, "defaults",
                "<Kw> [ 1 2 3 ] <Sensitivity> 0.5 "
                "<Kw> [ 4 5 ] <Sensitivity> 0.4",
                2);
  std::ostringstream methods;
  // One keyword for each of the methods 1, 2, 3, 5, 6, 7 and 8, with SearchMax T for the odd ones.
  // Method 4 is seeded in "pieces". The mask has one entry more than the keyword's three phones,
  // and the floor has one per phone.
  for (int method : {1, 2, 3, 5, 6, 7, 8}) {
    methods << "<Kw> [ 1 3 5 ] <Sensitivity> 0.5 <SearchMethod> " << method
            << " <SearchNeighbour> 1 <SearchMask> [ 0 8 16 24 ] "
            << "<SearchFloor> [ 0.05 0.1 0.05 ] <SearchMax> "
            << (method % 2 ? "T" : "F") << " <NumPieces> 1 "
            << "<DurationPass> 2 <FloorPass> 1 ";
  }
  UniversalSeed(dir, "methods", methods.str(), 7);
  // The same shape as above: the 7-phone keyword has 8 mask entries and 7 floors, and the 2-phone
  // keyword has 3 and 2.
  UniversalSeed(dir, "pieces",
                "<Kw> [ 1 2 3 4 5 1 2 ] <Sensitivity> 0.6 <SearchMethod> 4 "
                "<SearchNeighbour> 0 <SearchMask> [ 0 4 8 12 16 20 24 28 ] "
                "<SearchFloor> [ 0.05 0.05 0.05 0.05 0.05 0.05 0.05 ] "
                "<NumPieces> 3 "
                "<Kw> [ 2 4 ] <Sensitivity> 0.5 <SearchMethod> 4 "
                "<SearchNeighbour> 0 <SearchMask> [ 0 10 20 ] "
                "<SearchFloor> [ 0.05 0.05 ] <NumPieces> 2",
                2);
}

void PersonalSeeds(const SeedDir& dir) {
  // Three templates of 5, 6 and 7 rows, each 4 columns wide. For example, t = 1, r = 4, c = 2
  // gives 0.3 * 0 - 0.4 = -0.4.
  TemplateContainer container(0.45f);
  for (int32_t t = 0; t < 3; ++t) {
    Matrix feature(5 + t, 4);
    for (int32_t r = 0; r < feature.NumRows(); ++r) {
      for (int32_t c = 0; c < 4; ++c) {
        feature(r, c) = 0.3f * ((r + t) % 5) - 0.2f * c;
      }
    }
    container.AddTemplate(feature);
  }
  container.WriteHotwordModel(true, dir.Path("personal.bin"));
  container.WriteHotwordModel(false, dir.Path("personal.txt"));
  // A container with no templates, written in binary only, to seed the empty case.
  TemplateContainer(0.3f).WriteHotwordModel(true, dir.Path("empty.bin"));
}

// Resource files that embed a network, a personal and a universal model
// (the seeds of the other targets, written first).
void ResourceSeeds(const SeedDir& dir, const SeedDir& nnet_dir,
                   const SeedDir& universal_dir, const SeedDir& personal_dir) {
  // Names files in the other targets' folders, so NnetSeeds, UniversalSeeds and PersonalSeeds must
  // have run first. main keeps that order.
  const std::string config =
      "--detectp.vadr2.model-filename=" + nnet_dir.Path("nnet-2.bin") +
      " --detectp.vadr2.non-voice-threshold=0.5 --detectp.udetect.slide-step=2"
      " --detectp.udetect.model-filename=" +
      universal_dir.Path("defaults.bin") +
      " --detectp.pdetect.model-filename=" + personal_dir.Path("personal.txt") +
      " --detectp.flag --other.item=1";
  PackPipelineResource(true, dir.Path("resource.bin"), config);
  PackPipelineResource(false, dir.Path("resource.txt"), config);
  PackPipelineResource(true, dir.Path("no-files.bin"),
                       "--detectp.framer.frame-length=400");

  // One that both pipelines set up from, every size a resource can set
  // written out (in text, so that mutations reach the digits).
  const std::string vad = dir.Path("vad.nnet");
  NnetGenerator(21, 13).Splice({-2, 0, 2}).Affine(2).Softmax().Result()
      .WriteFile(vad, true);
  const std::string feat = dir.Path("feat.nnet");
  NnetGenerator(22, 13).Affine(6).Result().WriteFile(feat, true);
  std::string sizes;
  // The same settings are written under both prefixes, so that each of the two pipelines finds its
  // own.
  for (const std::string prefix : {"--detectp.", "--vadp."}) {
    sizes += prefix + "vadr2.model-filename=" + vad + " " + prefix +
             "sample-rate=16000 " + prefix + "framer.frame-length=25 " +
             prefix + "framer.frame-shift=10 " + prefix +
             "fft.num-fft-points=512 " + prefix + "mfcc.num-bins=23 " +
             prefix + "mfcc.num-cepstral-coeffs=13 " + prefix +
             "vadr1.bg-buffer-size=60 " + prefix +
             "vadr1.raw-buffer-extra=20 " + prefix +
             "vadr2.non-voice-index=0 ";
    // Both stages, vads1 and vads2, get identical values.
    for (const std::string stage : {"vads1.", "vads2."}) {
      sizes += prefix + stage + "min-non-voice-frames=100 " + prefix + stage +
               "min-voice-frames=10 " + prefix + stage +
               "extra-frame-adjust=20 ";
    }
  }
  sizes += "--detectp.feat.model-filename=" + feat +
           " --detectp.pdetect.band-width=20 --detectp.pdetect.slide-step=1"
           " --detectp.udetect.slide-step=1"
           " --detectp.udetect.min-num-frames-per-phone=3"
           " --detectp.udetect.num-repeats=3"
           " --detectp.udetect.smooth-window-str=3"
           " --detectp.udetect.slide-window-str=30";
  PackPipelineResource(false, dir.Path("sizes.txt"), sizes);
  // The two networks exist only to be packed and are removed once the resource is written.
  std::remove(vad.c_str());
  std::remove(feat.c_str());
}

// A resource naming a voice-activity and a feature network over the 13
// cepstral coefficients, followed by a personal model over the feature
// network's 6 outputs and a universal model, each as its own file of one
// input (see SplitFiles).
void DetectorSeeds(const SeedDir& dir) {
  const std::string vad = dir.Path("vad.nnet");
  NnetGenerator(11, 13).Splice({-2, 0, 2}).Affine(2).Softmax().Result()
      .WriteFile(vad, true);
  const std::string feat = dir.Path("feat.nnet");
  NnetGenerator(12, 13).Affine(6).Result().WriteFile(feat, false);
  const std::string resource = dir.Path("resource");
  PackPipelineResource(true, resource,
                       "--detectp.vadr2.model-filename=" + vad +
                           " --detectp.feat.model-filename=" + feat +
                           " --detectp.udetect.slide-step=2"
                           " --detectp.vads2.min-voice-frames=3");
  TemplateContainer personal(0.6f);
  for (int32_t t = 0; t < 2; ++t) {
    // Templates of 6 and 7 rows, 6 columns wide, matching the feature network's Affine(6) output.
    Matrix feature(6 + t, 6);
    for (int32_t r = 0; r < feature.NumRows(); ++r) {
      for (int32_t c = 0; c < 6; ++c) feature(r, c) = 0.1f * (r - c + t);
    }
    personal.AddTemplate(feature);
  }
  const std::string personal_path = dir.Path("personal");
  personal.WriteHotwordModel(true, personal_path);

  // Over the 13 coefficients, unlike the universal target's seeds.
  std::ostringstream universal;
  // The second keyword's mask has three entries for its two phones, and two floors, following the
  // same shape as the universal target's seeds.
  universal << "<UniversalModel> <KwInfo> <SmoothWindow> 2 <SlideWindow> 20 "
            << "<NumKws> 2 <Kw> [ 1 2 ] <Sensitivity> 0.5 "
            << "<Kw> [ 3 1 ] <Sensitivity> 0.5 <SearchMethod> 3 "
            << "<SearchNeighbour> 0 <SearchMask> [ 0 10 20 ] "
            << "<SearchFloor> [ 0.05 0.05 ] </KwInfo> ";
  NnetGenerator(13, 13).Splice({-1, 0, 1}).Affine(4).Softmax().Result().Write(
      false, &universal);

  // Resource first, then the models, joined by the separator. SplitFiles gives three pieces for
  // both.seed and two for each of the others.
  const std::string sep(fuzz::kFileSeparator);
  const std::string res = fuzz::FileBytes(resource);
  const std::string per = fuzz::FileBytes(personal_path);
  dir.Write("both.seed", res + sep + per + sep + universal.str());
  dir.Write("personal.seed", res + sep + per);
  dir.Write("universal.seed", res + sep + universal.str());
  // The resource and personal bytes are already held in memory by FileBytes, so all four scratch
  // files can go.
  for (const std::string& path : {vad, feat, resource, personal_path}) {
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace korvale

int main(int argc, char** argv) {
  using korvale::SeedDir;
  // Exactly one argument, the output folder, is required.
  if (argc != 2) {
    std::cerr << "usage: make-fuzz-seeds OUT-DIR\n";
    return 1;
  }
  const std::string root = argv[1];
  // An existing root folder is reused, as with each target folder.
  mkdir(root.c_str(), 0755);
  // Any std::exception thrown by a writer or a reader stops the run with its message and exit code
  // 1. Seeds written up to that point stay on disk.
  try {
    korvale::IoSeeds(SeedDir(root, "fuzz-io"));
    korvale::OptionsSeeds(SeedDir(root, "fuzz-options"));
    korvale::MatrixSeeds(SeedDir(root, "fuzz-matrix"));
    // These three folders are kept as named objects because ResourceSeeds builds paths into them
    // after their own seeds are written.
    const SeedDir nnet_dir(root, "fuzz-nnet");
    korvale::NnetSeeds(nnet_dir);
    const SeedDir universal_dir(root, "fuzz-universal-model");
    korvale::UniversalSeeds(universal_dir);
    const SeedDir personal_dir(root, "fuzz-personal-model");
    korvale::PersonalSeeds(personal_dir);
    korvale::ResourceSeeds(SeedDir(root, "fuzz-resource"), nnet_dir,
                           universal_dir, personal_dir);
    korvale::DetectorSeeds(SeedDir(root, "fuzz-detector"));
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
