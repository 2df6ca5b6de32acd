// The command-line tools run as a user runs them: exit codes, the messages
// on standard error (each failure once), and the bytes of files that must
// survive a refusal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "computed-recording.h"
#include "detect/template-container.h"
#include "pipeline/pipeline-detect.h"
#include "pipeline/pipeline-lib.h"
#include "pipeline/pipeline-vad.h"
#include "pipeline/size-ceilings.h"
#include "test-util.h"
#include "tools/example-nnets.h"
#include "tools/feature-chain.h"
#include "tools/nnet-generator.h"

namespace korvale {
namespace {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

std::string Temp(const std::string& name) {
  return test::UniqueTempPath("tool-commands", name);
}

std::string ReadBytes(const std::string& path) {
  std::ifstream is(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(is)),
                     std::istreambuf_iterator<char>());
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// Reads both pipes until their writers close them, into `out` and `err`;
// both at once, so that a child filling one pipe cannot stall.
void ReadPipes(int out_fd, int err_fd, std::string* out, std::string* err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* const sinks[2] = {out, err};
  int open_count = 2;
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
}

// Where a tool's standard output goes: a pipe, which the C library
// buffers fully, or a terminal, which it buffers by lines.
enum class Stdout { kPipe, kTerminal };

// The two ends of a terminal in raw mode, which passes bytes unchanged;
// false when none can be had.
bool OpenRawTerminal(int* master, int* slave) {
  if (openpty(master, slave, nullptr, nullptr, nullptr) != 0) return false;
  termios raw;
  if (tcgetattr(*slave, &raw) == 0) {
    cfmakeraw(&raw);
    if (tcsetattr(*slave, TCSANOW, &raw) == 0) return true;
  }
  close(*master);
  close(*slave);
  return false;
}

// Runs `program` with `args`; its exit status and what it printed. The
// output goes through pipes (standard output through a terminal when
// `stdout_kind` says so), so that `in_child`, run in the child before the
// program starts, may limit the files it writes.
ToolRun RunTool(const std::string& program, const std::vector<std::string>& args,
                const std::function<void()>& in_child = nullptr,
                Stdout stdout_kind = Stdout::kPipe) {
  int out_pipe[2];
  int err_pipe[2];
  if (stdout_kind == Stdout::kTerminal
          ? !OpenRawTerminal(&out_pipe[0], &out_pipe[1])
          : pipe(out_pipe) != 0) {
    return ToolRun();
  }
  if (pipe(err_pipe) != 0) return ToolRun();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (const int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    if (in_child) in_child();
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  ToolRun run;
  ReadPipes(out_pipe[0], err_pipe[0], &run.out, &run.err);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream is(text);
  for (std::string line; std::getline(is, line);) lines.push_back(line);
  return lines;
}

// A tool's arguments: `head`, then OUT, then `tail`.
std::vector<std::string> WithOut(const std::vector<std::string>& head,
                                 const std::string& out,
                                 const std::vector<std::string>& tail) {
  std::vector<std::string> args = head;
  args.push_back(out);
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

// A failure reported once: the library's ERROR line (any line number),
// then the tool's own line, and nothing else.
void ExpectErrorThenLine(const ToolRun& run, const std::string& func,
                         const std::string& file, const std::string& text,
                         const std::string& tool_line) {
  const std::vector<std::string> lines = Lines(run.err);
  ASSERT_EQ(lines.size(), 2u) << run.err;
  EXPECT_TRUE(test::IsErrorLine(lines[0], func, file, text)) << lines[0];
  EXPECT_EQ(lines[1], tool_line);
}

const char kPackUsage[] =
    "usage: korvale-pack-resource [--text] OUT ITEM...\n"
    "Writes the resource file OUT from the configuration items (each\n"
    "--detectp.NAME=VALUE or --vadp.NAME=VALUE; several may come in one\n"
    "quoted argument) and embeds the network files they name. The resource\n"
    "is binary unless --text is given. Nothing is written unless every item\n"
    "is an option of its pipeline with a valid value, every network loads\n"
    "and each pipeline that the items configure sets up from them. OUT is\n"
    "a new file or a resource to replace.\n";

const char kEnrolUsage[] =
    "usage: korvale-make-personal-model --resource RES [--sensitivity S] "
    "OUT REC1.wav [REC2.wav ...]\n"
    "Writes the personal model OUT (a new file, or a personal model to\n"
    "replace) with one template per recording. S is the distance below\n"
    "which speech counts as the hotword; without --sensitivity it is picked\n"
    "from the recordings (0.35 of the way from the farthest any of them\n"
    "lies from another's template to the nearest any lies played backwards)\n"
    "and printed.\n";

const char kNnetsUsage[] =
    "usage: korvale-make-example-nnets normalise --resource RES OUT "
    "REC1.wav [REC2.wav ...]\n"
    "       korvale-make-example-nnets vad [--dim D] [--level L] OUT\n"
    "normalise: a feature network that maps every MFCC coefficient of the\n"
    "  recordings, computed by the chain RES configures, to zero mean and\n"
    "  unit variance.\n"
    "vad: a voice-activity network over D MFCC coefficients (13) that calls\n"
    "  a frame non-voice when its energy coefficient is below L (13).\n";

const char kPackHint[] =
    "; nothing written (\"--help\" lists every option a resource can set)";

// The networks, three renditions of a computed word as WAV files and a
// resource that packs the networks.
class ToolCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vad = Temp("vad.nnet");
    VoiceActivityNnet(13, 13.0f).WriteFile(vad, true);
    FeatureChainOptions plain;
    FeatureChain chain(plain);
    std::vector<Matrix> mfccs;
    uint32_t seed = 1;
    for (const double stretch : {0.9, 1.0, 1.1}) {
      test::Recording r(seed);
      r.Hiss(0.3);
      r.Word({0, 1, 2}, stretch);
      r.Hiss(0.3);
      const Matrix samples = r.Samples();
      mfccs.push_back(chain.Mfcc(samples));
      takes.push_back(Temp("take" + std::to_string(seed++) + ".wav"));
      test::WriteWav(takes.back(), samples);
    }
    feat = Temp("feat.nnet");
    NormalisingNnet(mfccs).WriteFile(feat, true);
    resource = Temp("resource.res");
    PackPipelineResource(resource, Config());
  }

  std::string Config() const {
    return "--detectp.feat.model-filename=" + feat +
           " --detectp.vadr2.model-filename=" + vad +
           " --detectp.pdetect.distance-metric=cosine"
           " --vadp.vadr2.model-filename=" + vad;
  }

  ToolRun Enrol(const std::vector<std::string>& head, const std::string& out) {
    return RunTool(KORVALE_MAKE_PERSONAL_MODEL, WithOut(head, out, takes));
  }

  // Every tool that takes an OUT, with arguments that make it work, as a
  // table; the first three write OUT only over a file of their own kind.
  struct Tool {
    std::string name;
    std::string program;
    std::vector<std::string> head;  // the arguments before OUT
    std::vector<std::string> tail;  // and after it
    std::string usage;              // empty for make-nnet
  };
  std::vector<Tool> Tools() const {
    return {
        {"korvale-pack-resource", KORVALE_PACK_RESOURCE, {}, {Config()},
         kPackUsage},
        {"korvale-make-personal-model", KORVALE_MAKE_PERSONAL_MODEL,
         {"--resource", resource, "--sensitivity", "0.25"}, takes,
         kEnrolUsage},
        {"korvale-make-example-nnets", KORVALE_MAKE_EXAMPLE_NNETS, {"vad"},
         {}, kNnetsUsage},
        {"make-nnet", MAKE_NNET, {"--input-dim=3"}, {"affine:2"}, ""},
    };
  }

  std::string vad;
  std::string feat;
  std::string resource;
  std::vector<std::string> takes;
};

TEST_F(ToolCommandsTest, PackerHelpListsEveryOptionOfBothPipelines) {
  const ToolRun run = RunTool(KORVALE_PACK_RESOURCE, {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(run.out.compare(0, sizeof(kPackUsage) - 1, kPackUsage), 0)
      << run.out;
  for (const std::string entry :
       {"  --detectp.framer.frame-length\n      Frame length in "
        "milliseconds. (int32, default = 25)\n",
        "  --detectp.pdetect.band-width\n",
        "  --vadp.vadr2.model-filename\n      Filename of the neural network "
        "VAD model. (string, default = \"\")\n"}) {
    EXPECT_NE(run.out.find(entry), std::string::npos) << entry;
  }
  // What the pipelines set themselves is no option of a resource.
  for (const std::string name :
       {"framer.sample-rate", "mfcc.sample-rate", "pdetect.model-str",
        "pdetect.sensitivity-str", "udetect.model-str",
        "udetect.sensitivity-str"}) {
    EXPECT_EQ(run.out.find("." + name + "\n"), std::string::npos) << name;
  }
  // Every option listed is one that its pipeline takes from a resource:
  // all of them at their listed defaults load.
  std::string config;
  int listed = 0;
  const std::vector<std::string> lines = Lines(run.out);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].compare(0, 4, "  --") != 0) continue;
    ++listed;
    const std::string& help = lines[i + 1];
    const size_t at = help.rfind("default = ");
    ASSERT_NE(at, std::string::npos) << help;
    std::string value = help.substr(at + 10, help.size() - at - 11);
    if (value.size() >= 2 && value.front() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) continue;  // an empty value cannot be written
    config += lines[i].substr(2) + "=" + value + " ";
  }
  EXPECT_GT(listed, 40);
  const std::string path = Temp("defaults.res");
  PackPipelineResource(path, config);
  PipelineDetect detect{PipelineDetectOptions()};
  PipelineVad vad_pipeline{PipelineVadOptions()};
  EXPECT_EQ(test::FirstErrorLine([&] {
              detect.SetResource(path);
              vad_pipeline.SetResource(path);
            }),
            "");
}

TEST_F(ToolCommandsTest, PackerWritesAResourceThatLoads) {
  const std::string out = Temp("packed.res");
  const ToolRun run = RunTool(KORVALE_PACK_RESOURCE, {out, Config()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  PipelineVad pipeline{PipelineVadOptions()};
  EXPECT_EQ(test::FirstErrorLine([&] {
              pipeline.SetResource(out);
              pipeline.Init();
            }),
            "");
}

TEST_F(ToolCommandsTest, PackerRefusesWhatCannotLoadAndKeepsTheOldResource) {
  const std::string empty = Temp("empty.nnet");
  WriteBytes(empty, "");
  std::mt19937 rng(7);
  std::string noise;
  for (int i = 0; i < 300; ++i) noise += static_cast<char>('a' + rng() % 26);
  const std::string random = Temp("random.nnet");
  WriteBytes(random, noise);
  const std::string missing = Temp("missing.nnet");
  const std::string spaced_dir = Temp("my dir");
  const std::string detect_items =
      "--detectp.feat.model-filename=" + feat +
      " --detectp.vadr2.model-filename=" + vad +
      " --detectp.pdetect.distance-metric=cosine";
  const std::string at_set_up = ": refused by the PipelineDetect pipeline "
                                "when it sets up; nothing written";
  const std::string file_name_rule =
      "file names in items cannot hold a blank or \"=\" (the configuration "
      "splits at white space, and an item at \"=\"); nothing written";
  struct Case {
    std::vector<std::string> items;
    // Empty when the tool refuses before the library prints anything.
    std::string func, file, error;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{"--detectp.pdetect.bandwidth=20"},
       "ReadConfigString", "korvale-options.cc",
       "Undefined option: --detectp.pdetect.bandwidth=20",
       "--detectp.pdetect.bandwidth=20: refused by the PipelineDetect "
       "pipeline" + std::string(kPackHint)},
      {{"--vadp.vadr1.raw-buffer-extra=20", "--detectp.pdetect.band-width=abc"},
       "ConvertStringToIntegerOrFloat", "korvale-utils.h",
       "ConvertStringToIntegerOrFloat: only part of the string can be "
       "converted to float or integer: abc",
       "--detectp.pdetect.band-width=abc: refused by the PipelineDetect "
       "pipeline" + std::string(kPackHint)},
      {{"hello world"}, "", "", "",
       "\"hello\" is no item of a resource: each item is "
       "--detectp.NAME=VALUE or --vadp.NAME=VALUE; nothing written"},
      {{"--detectp.vadr2.model-filename=" + empty},
       "ExpectToken", "korvale-io.cc",
       "Fail to read token in ExpectToken(), expecting token <Nnet>",
       "--detectp.vadr2.model-filename=" + empty +
           ": the file does not load as a neural network; nothing written"},
      {{"--detectp.feat.model-filename=" + random},
       "ExpectToken", "korvale-io.cc",
       "Expected token \"<Nnet>\", got instead \"" + noise + "\".",
       "--detectp.feat.model-filename=" + random +
           ": the file does not load as a neural network; nothing written"},
      {{"--vadp.vadr2.model-filename=" + missing},
       "Input", "korvale-io.cc",
       "Fail to open input file \"" + missing + "\"",
       "--vadp.vadr2.model-filename=" + missing +
           ": the file does not load as a neural network; nothing written"},
      // What a pipeline would refuse at load, met before writing.
      {{Config(), "--detectp.sample-rate=8000"},
       "CheckFeatureOptions", "pipeline-itf.cc",
       "PipelineDetect: the mel filter bank's high-frequency 8000 lies above "
       "half the sample-rate 8000.",
       detect_items + " --detectp.sample-rate=8000" + at_set_up},
      {{Config(), "--detectp.mfcc.num-bins=0"},
       "CheckFeatureOptions", "pipeline-itf.cc",
       "PipelineDetect: the mel filter bank needs at least one bin, num-bins "
       "is 0.",
       detect_items + " --detectp.mfcc.num-bins=0" + at_set_up},
      {{Config(), "--detectp.mfcc.num-cepstral-coeffs=12"},
       "CheckVadNetwork", "pipeline-itf.cc",
       "PipelineDetect: the voice-activity network \"" + vad +
           "\" takes 13 features per frame, the MFCC stage gives 12.",
       detect_items + " --detectp.mfcc.num-cepstral-coeffs=12" + at_set_up},
      {{Config(), "--detectp.pdetect.distance-metric=manhattan"},
       "Check", "dtw-lib.cc", "Unknown distance type: manhattan",
       detect_items + " --detectp.pdetect.distance-metric=manhattan" +
           at_set_up},
      {{Config(), "--detectp.pdetect.band-width=-3"},
       "Check", "dtw-lib.cc", "Band width should not be negative, got -3.",
       detect_items + " --detectp.pdetect.band-width=-3" + at_set_up},
      {{Config(), "--detectp.pdetect.slide-step=0"},
       "TemplateDetectStream", "template-detect-stream.cc",
       "TemplateDetectStream: slide step size should be positive.",
       detect_items + " --detectp.pdetect.slide-step=0" + at_set_up},
      {{"--vadp.vadr2.model-filename=" + vad, "--vadp.sample-rate=8000"},
       "CheckFeatureOptions", "pipeline-itf.cc",
       "PipelineVad: the mel filter bank's high-frequency 8000 lies above "
       "half the sample-rate 8000.",
       "--vadp.vadr2.model-filename=" + vad +
           " --vadp.sample-rate=8000: refused by the PipelineVad pipeline "
           "when it sets up; nothing written"},
      // File names split where the configuration splits.
      {{"--vadp.vadr2.model-filename=" + spaced_dir + "/vad.nnet"}, "", "",
       "",
       "\"dir/vad.nnet\" is no item of a resource, nor part of the file name "
       "in \"--vadp.vadr2.model-filename=" + Temp("my") + "\" before it: " +
           file_name_rule},
      {{"--detectp.feat.model-filename=a=b.nnet"}, "", "", "",
       "\"--detectp.feat.model-filename=a=b.nnet\": " + file_name_rule},
  };
  const std::string out = Temp("old.res");
  PackPipelineResource(out, Config());
  const std::string old_bytes = ReadBytes(out);
  for (const Case& c : cases) {
    std::vector<std::string> args = {out};
    args.insert(args.end(), c.items.begin(), c.items.end());
    const ToolRun run = RunTool(KORVALE_PACK_RESOURCE, args);
    EXPECT_EQ(run.status, 1) << c.line;
    EXPECT_EQ(run.out, "");
    if (c.func.empty()) {
      EXPECT_EQ(run.err, "korvale-pack-resource: " + c.line + "\n");
    } else {
      ExpectErrorThenLine(run, c.func, c.file, c.error,
                          "korvale-pack-resource: " + c.line);
    }
    EXPECT_EQ(ReadBytes(out), old_bytes) << c.line;
  }
  // Without OUT and an item, the usage.
  const ToolRun bare = RunTool(KORVALE_PACK_RESOURCE, {});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.err, "korvale-pack-resource: OUT and an ITEM are needed\n" +
                          std::string(kPackUsage));
}

// A size above its ceiling, or a value that never works, is refused by the
// packer as the pipeline's set-up refuses it, OUT left as it was, while the
// ceiling itself packs; a detection resource holding it, written without
// the packer, gets no model from the enrolment tool, which writes nothing.
TEST_F(ToolCommandsTest, ToolsRefuseSizesAboveTheirCeilings) {
  const std::string detect_items =
      "--detectp.feat.model-filename=" + feat +
      " --detectp.vadr2.model-filename=" + vad +
      " --detectp.pdetect.distance-metric=cosine";
  const std::string vad_items = "--vadp.vadr2.model-filename=" + vad;
  const std::string out = Temp("ceiling.res");
  const std::string unpacked = Temp("unchecked.res");
  const std::string model = Temp("ceiling.pmdl");
  for (const test::SizeCase& c : test::SizeCases()) {
    PackPipelineResource(out, Config());
    const std::string old_bytes = ReadBytes(out);
    const bool detect = test::IsDetectItem(c.refused);
    const ToolRun refused =
        RunTool(KORVALE_PACK_RESOURCE, {out, Config(), c.refused});
    EXPECT_EQ(refused.status, 1) << c.refused;
    ExpectErrorThenLine(
        refused, c.func, c.file, c.text,
        "korvale-pack-resource: " + (detect ? detect_items : vad_items) +
            " " + c.refused + ": refused by the " +
            (detect ? "PipelineDetect" : "PipelineVad") +
            " pipeline when it sets up; nothing written");
    EXPECT_EQ(ReadBytes(out), old_bytes) << c.refused;
    const ToolRun accepted =
        RunTool(KORVALE_PACK_RESOURCE, {out, Config(), c.accepted});
    EXPECT_EQ(accepted.status, 0) << c.accepted << ": " << accepted.err;

    if (!detect) continue;
    PackPipelineResource(unpacked, Config() + " " + c.refused);
    const ToolRun enrol =
        Enrol({"--resource", unpacked, "--sensitivity", "0.25"}, model);
    EXPECT_EQ(enrol.status, 1) << c.refused;
    EXPECT_EQ(enrol.out, "");
    ExpectErrorThenLine(enrol, c.func, c.file, c.text,
                        "korvale-make-personal-model: no model written");
    EXPECT_FALSE(Exists(model)) << c.refused;
  }
}

TEST_F(ToolCommandsTest, EnrolmentHelpPrintsTheUsage) {
  const ToolRun run = RunTool(KORVALE_MAKE_PERSONAL_MODEL, {"--help"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, kEnrolUsage);
  EXPECT_EQ(run.err, "");
}

TEST_F(ToolCommandsTest, ToolsNeverReplaceAFileOfAnotherKind) {
  const std::string riff = Temp("take1.pcm");
  WriteBytes(riff, ReadBytes(takes[0]));
  const std::string notes = Temp("notes.txt");
  WriteBytes(notes, "call the plumber\n");
  const std::string model = Temp("kind.pmdl");
  TemplateContainer(0.3f).WriteHotwordModel(true, model);
  const std::string new_wav = Temp("new.WAV");
  const std::string enrol = "korvale-make-personal-model: OUT ";
  const std::string nnets = "korvale-make-example-nnets: OUT ";
  const std::string not_model =
      " is a recording or another file that is not a personal model; it is "
      "left as it was\n";
  const std::string not_nnet =
      " is a recording or another file that is not a network; it is left as "
      "it was\n";
  struct Case {
    std::string program;
    std::vector<std::string> head;  // the arguments before OUT
    std::string out;
    std::vector<std::string> tail;  // the arguments after OUT
    std::string err;
  };
  const std::string pack = "korvale-pack-resource: OUT ";
  const std::string not_resource =
      " is a recording or another file that is not a resource; it is left "
      "as it was\n";
  const std::vector<std::string> items = {Config()};
  // The first recording taken as OUT when OUT was forgotten, a recording
  // under another name, a text, a file of another tool's kind (for the
  // packer also a network it would embed), and a new name ending in .wav.
  const std::vector<Case> cases = {
      {KORVALE_MAKE_PERSONAL_MODEL, {"--resource", resource}, takes[0], takes,
       enrol + takes[0] + " ends in .wav, so it looks like a recording, not "
       "a personal model: nothing written\n" + kEnrolUsage},
      {KORVALE_MAKE_PERSONAL_MODEL, {"--resource", resource}, riff, takes,
       enrol + riff + not_model + kEnrolUsage},
      {KORVALE_MAKE_PERSONAL_MODEL, {"--resource", resource}, notes, takes,
       enrol + notes + not_model + kEnrolUsage},
      {KORVALE_MAKE_PERSONAL_MODEL, {"--resource", resource}, vad, takes,
       enrol + vad + not_model + kEnrolUsage},
      {KORVALE_MAKE_PERSONAL_MODEL, {"--resource", resource}, new_wav, takes,
       enrol + new_wav + " ends in .wav, so it looks like a recording, not "
       "a personal model: nothing written\n" + kEnrolUsage},
      {KORVALE_MAKE_EXAMPLE_NNETS, {"normalise", "--resource", resource},
       takes[0], takes,
       nnets + takes[0] + " ends in .wav, so it looks like a recording, not "
       "a network: nothing written\n" + kNnetsUsage},
      {KORVALE_MAKE_EXAMPLE_NNETS, {"normalise", "--resource", resource},
       riff, takes, nnets + riff + not_nnet + kNnetsUsage},
      {KORVALE_MAKE_EXAMPLE_NNETS, {"vad"}, notes, {},
       nnets + notes + not_nnet + kNnetsUsage},
      {KORVALE_MAKE_EXAMPLE_NNETS, {"vad"}, model, {},
       nnets + model + not_nnet + kNnetsUsage},
      {KORVALE_MAKE_EXAMPLE_NNETS, {"vad"}, new_wav, {},
       nnets + new_wav + " ends in .wav, so it looks like a recording, not "
       "a network: nothing written\n" + kNnetsUsage},
      {KORVALE_PACK_RESOURCE, {}, takes[0], items,
       pack + takes[0] + " ends in .wav, so it looks like a recording, not "
       "a resource: nothing written\n" + kPackUsage},
      {KORVALE_PACK_RESOURCE, {"--text"}, riff, items,
       pack + riff + not_resource + kPackUsage},
      {KORVALE_PACK_RESOURCE, {}, notes, items,
       pack + notes + not_resource + kPackUsage},
      {KORVALE_PACK_RESOURCE, {}, model, items,
       pack + model + not_resource + kPackUsage},
      {KORVALE_PACK_RESOURCE, {}, vad, items,
       pack + vad + not_resource + kPackUsage},
      {KORVALE_PACK_RESOURCE, {}, new_wav, items,
       pack + new_wav + " ends in .wav, so it looks like a recording, not "
       "a resource: nothing written\n" + kPackUsage},
  };
  for (const Case& c : cases) {
    const bool existed = Exists(c.out);
    const std::string before = ReadBytes(c.out);
    const ToolRun run = RunTool(c.program, WithOut(c.head, c.out, c.tail));
    EXPECT_EQ(run.status, 2) << c.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(Exists(c.out), existed) << c.out;
    EXPECT_EQ(ReadBytes(c.out), before) << c.out;
  }
  // A network of the kind the tool writes is replaced.
  const ToolRun run =
      RunTool(KORVALE_MAKE_EXAMPLE_NNETS, {"vad", "--level", "5", vad});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string expected = Temp("level5.nnet");
  VoiceActivityNnet(13, 5.0f).WriteFile(expected, true);
  EXPECT_EQ(ReadBytes(vad), ReadBytes(expected));
  // A resource is replaced, whichever form it was written in, also one the
  // unpacker reads with a plain token after the binary header.
  const std::string old_resource = Temp("old-kind.res");
  const std::string packed = Temp("packed-kind.res");
  PackPipelineResource(packed, Config());
  const std::string text = Temp("text-kind.res");
  PackPipelineResource(false, text, Config());
  const std::string token = "<ResourceFileOffsets>";
  std::string plain_token = ReadBytes(packed);
  ASSERT_EQ(plain_token.compare(0, 4, std::string("\0B\0E", 4)), 0);
  plain_token = std::string("\0B", 2) + token +
                plain_token.substr(4 + token.size());
  for (const std::string& old_bytes :
       {ReadBytes(packed), ReadBytes(text), plain_token}) {
    WriteBytes(old_resource, old_bytes);
    const ToolRun packed_run =
        RunTool(KORVALE_PACK_RESOURCE, {"--text", old_resource, Config()});
    EXPECT_EQ(packed_run.status, 0) << packed_run.err;
    EXPECT_EQ(packed_run.err, "");
    EXPECT_EQ(ReadBytes(old_resource), ReadBytes(text));
  }
}

TEST_F(ToolCommandsTest, ToolsWriteThroughALinkAndKeepThePermissions) {
  const std::string reference_model = Temp("reference.pmdl");
  ASSERT_EQ(
      Enrol({"--resource", resource, "--sensitivity", "0.25"}, reference_model)
          .status,
      0);
  const std::string reference_resource = Temp("reference.res");
  PackPipelineResource(false, reference_resource, Config());
  const std::string old_model = Temp("old.pmdl");
  TemplateContainer(0.3f).WriteHotwordModel(true, old_model);
  struct Case {
    std::string name;
    std::function<ToolRun(const std::string&)> run;
    std::string old_bytes;  // a file of the tool's kind
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"model",
       [&](const std::string& out) {
         return Enrol({"--resource", resource, "--sensitivity", "0.25"}, out);
       },
       ReadBytes(old_model), ReadBytes(reference_model)},
      {"resource",
       [&](const std::string& out) {
         return RunTool(KORVALE_PACK_RESOURCE, {"--text", out, Config()});
       },
       ReadBytes(resource), ReadBytes(reference_resource)},
  };
  for (const Case& c : cases) {
    const std::string target = Temp("private-" + c.name);
    WriteBytes(target, c.old_bytes);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    const std::string link = Temp("link-" + c.name);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const ToolRun run = c.run(link);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << c.name;
    char linked[4096];
    const ssize_t n = readlink(link.c_str(), linked, sizeof(linked));
    EXPECT_EQ(std::string(linked, n > 0 ? static_cast<size_t>(n) : 0), target)
        << c.name;
    EXPECT_EQ(ReadBytes(target), c.expected) << c.name;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.name;
  }
}

TEST_F(ToolCommandsTest, EnrolmentSensitivity) {
  // Given: it must be a positive number, all of it.
  const std::string out = Temp("model.pmdl");
  for (const std::string bad : {"", "abc", "0.1x", "-0.2", "0", "nan"}) {
    const ToolRun run = Enrol({"--resource", resource, "--sensitivity", bad}, out);
    EXPECT_EQ(run.status, 2) << bad;
    EXPECT_EQ(run.err, "korvale-make-personal-model: --sensitivity \"" + bad +
                           "\" is not a positive number\n" + kEnrolUsage);
    EXPECT_FALSE(Exists(out)) << bad;
  }
  ToolRun run = Enrol({"--resource", resource, "--sensitivity", "0.25"}, out);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
  TemplateContainer model;
  model.ReadHotwordModel(out);
  EXPECT_EQ(model.sensitivity, 0.25f);
  EXPECT_EQ(model.NumTemplates(), 3);

  // Left out: picked, printed, and stored; an existing model is replaced.
  run = Enrol({"--resource", resource}, out);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const std::string head = "sensitivity ";
  ASSERT_EQ(run.out.compare(0, head.size(), head), 0) << run.out;
  EXPECT_NE(run.out.find(", picked from the recordings: they lie up to "),
            std::string::npos);
  const float printed = std::stof(run.out.substr(head.size()));
  model.ReadHotwordModel(out);
  EXPECT_NEAR(model.sensitivity, printed, 0.0005);
  EXPECT_GT(model.sensitivity, 0.0f);
  EXPECT_LT(model.sensitivity, 0.4f);
}

TEST_F(ToolCommandsTest, EnrolmentRefusesSilenceAndNoise) {
  const int32_t second = test::kRate;
  Matrix silence(1, second);
  Matrix square(1, second);
  for (int32_t i = 0; i < second; ++i) {
    square(0, i) = (i / 40) % 2 == 0 ? 1000.0f : -1000.0f;
  }
  test::Recording hiss(5);
  hiss.Hiss(1.0);
  // 20 log10(1000 / 32768) = -30.309; one step of 32768: -90.309.
  const std::vector<std::pair<Matrix, std::string>> cases = {
      {silence, "the loudest 10 ms is at -90.3 dB, the background at -90.3 dB"},
      {square, "the loudest 10 ms is at -30.3 dB, the background at -30.3 dB"},
      {hiss.Samples(), ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string take = Temp("bad" + std::to_string(n++) + ".wav");
    test::WriteWav(take, c.first);
    const std::string out = Temp("kept.pmdl");
    TemplateContainer old_model(0.3f);
    old_model.WriteHotwordModel(true, out);
    const std::string before = ReadBytes(out);
    const ToolRun run = RunTool(KORVALE_MAKE_PERSONAL_MODEL,
                            {"--resource", resource, out, takes[0], take});
    EXPECT_EQ(run.status, 1);
    const std::string head =
        "korvale-make-personal-model: " + take + ": no speech stands out: ";
    ASSERT_EQ(run.err.compare(0, head.size(), head), 0) << run.err;
    const std::string tail =
        " (full scale 0 dB); speech must rise 20 dB above it\n";
    ASSERT_GT(run.err.size(), head.size() + tail.size());
    EXPECT_EQ(run.err.substr(run.err.size() - tail.size()), tail);
    if (!c.second.empty()) {
      EXPECT_EQ(run.err, head + c.second + tail);
    }
    EXPECT_EQ(ReadBytes(out), before);
  }
}

// A take whose spoken part is too short to be a word (a click in silence),
// or whose word the feature network's context cannot reach, is refused by
// name, alone or among good takes, and nothing is written.
TEST_F(ToolCommandsTest, EnrolmentRefusesTakesWithNoWord) {
  Matrix click(1, test::kRate + 10);
  for (int32_t i = 0; i < 10; ++i) click(0, test::kRate / 2 + i) = 32767.0f;
  const std::string click_take = Temp("click.wav");
  test::WriteWav(click_take, click);
  // A context 0.1 s longer on each side than the hiss around the words: the
  // network would give rows for all but the word's ends.
  const std::string wide = Temp("wide.nnet");
  NnetGenerator(3, 13).Splice({-40, 0, 40}).Affine(13).Result().WriteFile(
      wide, true);
  const std::string wide_res = Temp("wide.res");
  PackPipelineResource(wide_res,
                       Config() + " --detectp.feat.model-filename=" + wide +
                           " --detectp.feat.pad-context=false");
  const std::string no_word =
      ": no word in it: its spoken part lasts 0.03 s, and a word lasts at "
      "least 0.15 s\n";
  struct Case {
    std::string name;
    std::string res;
    std::vector<std::string> options;
    std::vector<std::string> recordings;
    std::string head, tail;  // of the message after the tool's name
  };
  const std::vector<Case> cases = {
      {"click", resource, {"--sensitivity", "0.2"}, {click_take},
       click_take + no_word, ""},
      {"two clicks", resource, {}, {click_take, click_take},
       click_take + no_word, ""},
      {"click among takes", resource, {}, {takes[0], takes[1], click_take},
       click_take + no_word, ""},
      {"context", wide_res, {"--sensitivity", "0.2"}, {takes[0]},
       takes[0] +
           ": too short for the feature network's context: without padding "
           "it needs 0.40 s of audio before the spoken part and 0.40 s after "
           "it, and the recording holds ",
       " after; record more audio before and after the word\n"},
  };
  for (const Case& c : cases) {
    for (const bool existing : {false, true}) {
      const std::string out = Temp("no-word.pmdl");
      std::remove(out.c_str());
      if (existing) TemplateContainer(0.3f).WriteHotwordModel(true, out);
      const std::string before = existing ? ReadBytes(out) : "";
      std::vector<std::string> args = {"--resource", c.res};
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.push_back(out);
      args.insert(args.end(), c.recordings.begin(), c.recordings.end());
      const ToolRun run = RunTool(KORVALE_MAKE_PERSONAL_MODEL, args);
      EXPECT_EQ(run.status, 1) << c.name;
      EXPECT_EQ(run.out, "") << c.name;
      const std::string head = "korvale-make-personal-model: " + c.head;
      if (c.tail.empty()) {
        EXPECT_EQ(run.err, head) << c.name;
      } else {
        ASSERT_GT(run.err.size(), head.size() + c.tail.size()) << run.err;
        EXPECT_EQ(run.err.substr(0, head.size()), head) << c.name;
        EXPECT_EQ(run.err.substr(run.err.size() - c.tail.size()), c.tail)
            << c.name;
      }
      EXPECT_EQ(Exists(out), existing) << c.name;
      EXPECT_EQ(existing ? ReadBytes(out) : "", before) << c.name;
    }
  }
}

TEST_F(ToolCommandsTest, EnrolmentRefusesWhatTheDetectorRefuses) {
  // A resource packed without the packer's check, with a misspelt option.
  const std::string typo = Temp("typo.res");
  PackPipelineResource(typo, Config() + " --detectp.pdetect.bandwidth=20");
  const std::string out = Temp("typo.pmdl");
  const ToolRun run = Enrol({"--resource", typo}, out);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  ExpectErrorThenLine(run, "ReadConfigString", "korvale-options.cc",
                      "Undefined option: --detectp.pdetect.bandwidth=20",
                      "korvale-make-personal-model: no model written");
  EXPECT_FALSE(Exists(out));
}

// A resource that no detector sets up from gives no model: the tool meets
// the detector's own ERROR, the one its Init raises, and writes nothing.
TEST_F(ToolCommandsTest, EnrolmentRefusesAResourceNoDetectorSetsUpFrom) {
  const std::string usable = Temp("usable.pmdl");
  ASSERT_EQ(
      Enrol({"--resource", resource, "--sensitivity", "0.25"}, usable).status,
      0);
  const std::string whole = ReadBytes(resource);
  // The voice-activity network is embedded last.
  ASSERT_EQ(whole.substr(whole.size() - ReadBytes(vad).size()), ReadBytes(vad));
  struct Case {
    std::string name;
    std::string config;  // empty: the resource cut short
    std::string func, file, text;
  };
  const std::vector<Case> cases = {
      {"8k", Config() + " --detectp.sample-rate=8000", "CheckFeatureOptions",
       "pipeline-itf.cc",
       "PipelineDetect: the mel filter bank's high-frequency 8000 lies above "
       "half the sample-rate 8000."},
      {"bins", Config() + " --detectp.mfcc.num-bins=0", "CheckFeatureOptions",
       "pipeline-itf.cc",
       "PipelineDetect: the mel filter bank needs at least one bin, num-bins "
       "is 0."},
      {"band", Config() + " --detectp.pdetect.band-width=-3", "Check",
       "dtw-lib.cc", "Band width should not be negative, got -3."},
      {"cut", "", "", "", ""},
  };
  for (const Case& c : cases) {
    const std::string res = Temp(c.name + ".res");
    if (c.config.empty()) {
      WriteBytes(res, whole.substr(0, whole.size() - 40));
    } else {
      PackPipelineResource(res, c.config);
    }
    PipelineDetect detector{PipelineDetectOptions()};
    detector.SetResource(res);
    detector.SetModel(usable);
    const std::string error = test::FirstErrorLine([&] { detector.Init(); });
    ASSERT_EQ(error.compare(0, 7, "ERROR ("), 0) << c.name << ": " << error;
    if (!c.text.empty()) {
      EXPECT_TRUE(test::IsErrorLine(error, c.func, c.file, c.text)) << error;
    }
    const std::string out = Temp("kept-" + c.name + ".pmdl");
    WriteBytes(out, ReadBytes(usable));
    for (const std::string& given : {std::string(), std::string("0.25")}) {
      std::vector<std::string> head = {"--resource", res};
      if (!given.empty()) head.insert(head.end(), {"--sensitivity", given});
      const ToolRun run = Enrol(head, out);
      EXPECT_EQ(run.status, 1) << c.name;
      EXPECT_EQ(run.out, "") << c.name;
      EXPECT_EQ(run.err,
                error + "\nkorvale-make-personal-model: no model written\n")
          << c.name;
      EXPECT_EQ(ReadBytes(out), ReadBytes(usable)) << c.name;
    }
  }
}

TEST_F(ToolCommandsTest, NetworkToolsHelpAndErrorsOnce) {
  struct Case {
    std::string program;
    std::string name;
    std::vector<std::string> bad_args;
  };
  for (const Case& c :
       {Case{MAKE_NNET, "make-nnet", {"--bogus"}},
        Case{KORVALE_MAKE_EXAMPLE_NNETS, "korvale-make-example-nnets",
             {"vad", "--bogus"}}}) {
    const ToolRun help = RunTool(c.program, {"--help"});
    EXPECT_EQ(help.status, 0) << c.name;
    EXPECT_EQ(help.out.compare(0, 7 + c.name.size(), "usage: " + c.name), 0)
        << help.out;
    EXPECT_EQ(help.err, "");
    const ToolRun bad = RunTool(c.program, c.bad_args);
    EXPECT_EQ(bad.status, 2) << c.name;
    EXPECT_EQ(bad.err.compare(0, c.name.size() + 2, c.name + ": "), 0)
        << bad.err;
    EXPECT_EQ(Lines(bad.err)[0], c.name + ": unknown option --bogus");
    EXPECT_NE(bad.err.find("\nusage: " + c.name), std::string::npos)
        << bad.err;
  }
  const ToolRun seed = RunTool(MAKE_NNET, {"--seed=x1", "--input-dim=3",
                                       Temp("n.nnet"), "relu"});
  EXPECT_EQ(seed.status, 2);
  EXPECT_EQ(Lines(seed.err)[0], "make-nnet: --seed \"x1\" is not a number");
  // A library ERROR once, then the tool's line.
  const std::string typo = Temp("typo.res");
  PackPipelineResource(typo, "--detectp.mfcc.num-ceps=3");
  const std::string out = Temp("feat2.nnet");
  const ToolRun run = RunTool(KORVALE_MAKE_EXAMPLE_NNETS,
                          {"normalise", "--resource", typo, out, takes[0]});
  EXPECT_EQ(run.status, 1);
  ExpectErrorThenLine(run, "ReadConfigString", "korvale-options.cc",
                      "Undefined option: --detectp.mfcc.num-ceps=3",
                      "korvale-make-example-nnets: no network written");
  EXPECT_FALSE(Exists(out));
}

// A write that fails (here the file-size limit, as on a full disk) is a
// failure of the tool, told once with the system's reason, and the old
// network stays byte for byte.
TEST_F(ToolCommandsTest, NetworkToolsKeepTheOldFileWhenTheWriteFails) {
  const std::string out = Temp("kept.nnet");
  const std::string at_close = "Fail to write output file \"" + out + "\"";
  struct Case {
    std::string program;
    std::string name;
    std::vector<std::string> head;  // the arguments before OUT
    std::vector<std::string> tail;  // and after it
    // Where the failure shows: at the end, for a small network and for a
    // large one whose writes failed long before.
    std::string func, error;
  };
  const std::vector<Case> cases = {
      {MAKE_NNET, "make-nnet", {"--input-dim=3"}, {"relu"}, "Close", at_close},
      {MAKE_NNET, "make-nnet", {"--binary", "--input-dim=40"}, {"affine:400"},
       "Close", at_close},
      {KORVALE_MAKE_EXAMPLE_NNETS, "korvale-make-example-nnets", {"vad"}, {},
       "Close", at_close},
      {KORVALE_MAKE_EXAMPLE_NNETS, "korvale-make-example-nnets",
       {"normalise", "--resource", resource}, takes, "Close", at_close},
  };
  const std::string old_bytes = ReadBytes(vad);
  for (const Case& c : cases) {
    WriteBytes(out, old_bytes);
    const std::vector<std::string> args = WithOut(c.head, out, c.tail);
    const ToolRun run = RunTool(c.program, args, [] {
      // Ignored, the signal lets the write fail instead of ending the tool.
      std::signal(SIGXFSZ, SIG_IGN);
      const rlimit none = {0, 0};
      setrlimit(RLIMIT_FSIZE, &none);
    });
    EXPECT_EQ(run.status, 1) << c.name << " " << args.back();
    EXPECT_EQ(run.out, "");
    ExpectErrorThenLine(run, c.func, "korvale-io.cc", c.error,
                        c.name + ": File too large; no network written");
    EXPECT_EQ(ReadBytes(out), old_bytes) << c.name;
    for (const auto& entry : std::filesystem::directory_iterator(
             std::filesystem::path(out).parent_path())) {
      EXPECT_NE(entry.path().string().rfind(out + ".tmp", 0), 0u)
          << entry.path();
    }
  }
}

// OUT as a link to a file that does not exist yet: the tools write as the
// shell's ">" does, creating the file the link names and keeping the link.
TEST_F(ToolCommandsTest, ToolsCreateTheFileADanglingLinkNames) {
  struct Case {
    std::string name;
    std::function<ToolRun(const std::string&)> run;
  };
  const std::vector<Case> cases = {
      {"model",
       [&](const std::string& out) {
         return Enrol({"--resource", resource, "--sensitivity", "0.25"}, out);
       }},
      {"resource",
       [&](const std::string& out) {
         return RunTool(KORVALE_PACK_RESOURCE, {out, Config()});
       }},
      {"example network",
       [&](const std::string& out) {
         return RunTool(KORVALE_MAKE_EXAMPLE_NNETS, {"vad", out});
       }},
      {"random network",
       [&](const std::string& out) {
         return RunTool(MAKE_NNET, {"--input-dim=3", out, "affine:2"});
       }},
  };
  for (const Case& c : cases) {
    const std::string reference = Temp("plain-" + c.name);
    ASSERT_EQ(c.run(reference).status, 0) << c.name;
    const std::string target = Temp("new-" + c.name);
    const std::string link = Temp("dangling-" + c.name);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    const ToolRun run = c.run(link);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(std::filesystem::is_symlink(link)) << c.name;
    EXPECT_EQ(std::filesystem::read_symlink(link).string(), target) << c.name;
    EXPECT_EQ(ReadBytes(target), ReadBytes(reference)) << c.name;
  }
}

// Ends a tool, or a reader of its output, that hangs: the run then fails
// instead of the whole suite. Every run here takes a few seconds at most.
constexpr unsigned kHangSeconds = 30;

// Copies what arrives through the FIFO `fifo` into the file `sink`, in a
// child process, until the writer closes it; answers the child's id.
pid_t DrainFifo(const std::string& fifo, const std::string& sink) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  alarm(kHangSeconds);
  const int in = open(fifo.c_str(), O_RDONLY);
  const int out = open(sink.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (in < 0 || out < 0) _exit(1);
  char buffer[4096];
  ssize_t n;
  while ((n = read(in, buffer, sizeof(buffer))) > 0) {
    if (write(out, buffer, static_cast<size_t>(n)) != n) _exit(1);
  }
  _exit(n == 0 ? 0 : 1);
}

// Runs `run` with a new FIFO `fifo` as OUT while a child process drains it;
// answers the run, with what came through the FIFO in `got`. The FIFO
// stays a FIFO.
ToolRun RunIntoFifo(const std::function<ToolRun(const std::string&)>& run,
                    const std::string& fifo, std::string* got) {
  EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
  const std::string sink = fifo + ".got";
  const pid_t reader = DrainFifo(fifo, sink);
  const ToolRun result = run(fifo);
  // A tool that never opened the FIFO leaves its reader waiting for a
  // writer: this one closes at once.
  const int release = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  if (release >= 0) close(release);
  int reader_status = -1;
  waitpid(reader, &reader_status, 0);
  EXPECT_TRUE(WIFEXITED(reader_status) && WEXITSTATUS(reader_status) == 0)
      << fifo;
  *got = ReadBytes(sink);
  struct stat st;
  EXPECT_TRUE(lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << fifo;
  return result;
}

// OUT that is no regular file is written directly, with the bytes that a
// regular file gets: a pipe (standard output is one: /dev/stdout and
// /proc/self/fd/1 are links whose text, "pipe:[N]", is no path) and a FIFO.
// /dev/null is a dry run: every check made, nothing kept.
TEST_F(ToolCommandsTest, ToolsWriteIntoPipesFifosAndDevices) {
  struct Case {
    std::string name;
    std::string program;
    std::vector<std::string> head;  // the arguments before OUT
    std::vector<std::string> tail;  // and after it
  };
  const std::vector<Case> cases = {
      {"resource", KORVALE_PACK_RESOURCE, {}, {Config()}},
      {"model",
       KORVALE_MAKE_PERSONAL_MODEL,
       {"--resource", resource, "--sensitivity", "0.25"},
       takes},
      {"random network", MAKE_NNET, {"--input-dim=3"}, {"affine:2"}},
      {"voice-activity network", KORVALE_MAKE_EXAMPLE_NNETS, {"vad"}, {}},
      {"feature network",
       KORVALE_MAKE_EXAMPLE_NNETS,
       {"normalise", "--resource", resource},
       takes},
  };
  const auto run = [](const std::string& program,
                      std::vector<std::string> args) {
    return RunTool(program, args, [] { alarm(kHangSeconds); });
  };
  for (const Case& c : cases) {
    const std::string regular = Temp("regular-" + c.name);
    ASSERT_EQ(run(c.program, WithOut(c.head, regular, c.tail)).status, 0) << c.name;
    const std::string expected = ReadBytes(regular);
    ASSERT_FALSE(expected.empty());
    for (const std::string out : {"/dev/stdout", "/proc/self/fd/1"}) {
      const ToolRun piped = run(c.program, WithOut(c.head, out, c.tail));
      ASSERT_EQ(piped.status, 0) << c.name << " " << out << ": " << piped.err;
      EXPECT_EQ(piped.err, "");
      EXPECT_EQ(piped.out, expected) << c.name << " " << out;
    }
    const std::string fifo = Temp("fifo-" + c.name);
    std::string got;
    const ToolRun fed = RunIntoFifo(
        [&](const std::string& out) { return run(c.program, WithOut(c.head, out, c.tail)); },
        fifo, &got);
    ASSERT_EQ(fed.status, 0) << c.name << ": " << fed.err;
    EXPECT_EQ(fed.out, "");
    EXPECT_EQ(fed.err, "");
    EXPECT_EQ(got, expected) << c.name;

    const ToolRun dry = run(c.program, WithOut(c.head, "/dev/null", c.tail));
    EXPECT_EQ(dry.status, 0) << c.name << ": " << dry.err;
    EXPECT_EQ(dry.out, "");
    EXPECT_EQ(dry.err, "");
  }
  const ToolRun refused = run(
      KORVALE_PACK_RESOURCE, {"/dev/null", "--detectp.pdetect.bandwidth=20"});
  EXPECT_EQ(refused.status, 1);
  ExpectErrorThenLine(refused, "ReadConfigString", "korvale-options.cc",
                      "Undefined option: --detectp.pdetect.bandwidth=20",
                      "korvale-pack-resource: --detectp.pdetect.bandwidth=20: "
                      "refused by the PipelineDetect pipeline" +
                          std::string(kPackHint));
}

// OUT of every kind. The packer writes what holds nothing to lose (a
// resource to replace, an empty file, a FIFO, a pipe, /dev/null) and
// refuses a regular file of another kind; every tool refuses a block device
// and a directory by name, with nothing written. The block device has no
// driver behind it, so that not even a faulty tool could write to a real
// one.
TEST_F(ToolCommandsTest, ToolsWriteOnlyOutsThatHoldNothingToLose) {
  const std::vector<std::string> items = {Config()};
  const std::string reference = Temp("kinds-reference.res");
  ASSERT_EQ(RunTool(KORVALE_PACK_RESOURCE, {reference, Config()}).status, 0);
  const std::string expected = ReadBytes(reference);
  const auto pack = [&](const std::string& out) {
    return RunTool(KORVALE_PACK_RESOURCE, WithOut({}, out, items));
  };

  const std::string old_resource = Temp("kinds-old.res");
  PackPipelineResource(false, old_resource, Config());
  const std::string notes = Temp("kinds-notes.txt");
  WriteBytes(notes, "call the plumber\n");
  const std::string empty = Temp("kinds-empty");
  WriteBytes(empty, "");
  const std::string directory = Temp("kinds-dir");
  ASSERT_TRUE(std::filesystem::create_directory(directory));
  const std::string block = Temp("kinds-block");
  const bool have_block = mknod(block.c_str(), S_IFBLK | 0600, makedev(0, 0)) == 0;

  const std::string not_resource =
      " is a recording or another file that is not a resource; it is left "
      "as it was\n";
  struct Case {
    std::string kind;
    std::string out;
    int status;
    std::string err;
    // What OUT holds, or what came through it, after the run.
    std::function<std::string(const ToolRun&)> written;
    std::string expected;
  };
  const auto file_bytes = [](const std::string& path) {
    return [path](const ToolRun&) { return ReadBytes(path); };
  };
  const auto printed = [](const ToolRun& run) { return run.out; };
  std::vector<Case> cases = {
      {"resource", old_resource, 0, "", file_bytes(old_resource), expected},
      {"another file", notes, 2,
       "korvale-pack-resource: OUT " + notes + not_resource + kPackUsage,
       file_bytes(notes), ReadBytes(notes)},
      {"empty file", empty, 0, "", file_bytes(empty), expected},
      {"pipe", "/proc/self/fd/1", 0, "", printed, expected},
      {"/dev/null", "/dev/null", 0, "", printed, ""},
      {"directory", directory, 2,
       "korvale-pack-resource: OUT " + directory +
           " is a directory, not a file: it is left as it was\n" + kPackUsage,
       printed, ""},
  };
  if (have_block) {
    cases.push_back(
        {"block device", block, 2,
         "korvale-pack-resource: OUT " + block +
             " is a block device, not a file: it is left as it was\n" +
             kPackUsage,
         printed, ""});
  }
  for (const Case& c : cases) {
    const ToolRun run = pack(c.out);
    EXPECT_EQ(run.status, c.status) << c.kind << ": " << run.err;
    EXPECT_EQ(run.err, c.err) << c.kind;
    EXPECT_EQ(c.written(run), c.expected) << c.kind;
  }
  std::string fifo_got;
  const ToolRun fed = RunIntoFifo(pack, Temp("kinds-fifo"), &fifo_got);
  EXPECT_EQ(fed.status, 0) << fed.err;
  EXPECT_EQ(fifo_got, expected);

  // Every tool that takes an OUT refuses the directory and the block device
  // before it reads anything else.
  struct Tool {
    std::string program;
    std::vector<std::string> head;  // the arguments before OUT
    std::vector<std::string> tail;  // and after it
  };
  const std::vector<Tool> tools = {
      {KORVALE_MAKE_PERSONAL_MODEL, {"--resource", resource}, takes},
      {KORVALE_MAKE_EXAMPLE_NNETS, {"normalise", "--resource", resource},
       takes},
      {KORVALE_MAKE_EXAMPLE_NNETS, {"vad"}, {}},
      {MAKE_NNET, {"--input-dim=3"}, {"affine:2"}},
  };
  for (const Tool& t : tools) {
    for (const auto& refused : {std::make_pair(directory, "a directory"),
                                std::make_pair(block, "a block device")}) {
      if (refused.first == block && !have_block) continue;
      const ToolRun run =
          RunTool(t.program, WithOut(t.head, refused.first, t.tail));
      const std::string tool =
          std::filesystem::path(t.program).filename().string();
      EXPECT_EQ(run.status, 2) << tool << " " << refused.second;
      EXPECT_EQ(Lines(run.err).at(0), tool + ": OUT " + refused.first +
                                          " is " + refused.second +
                                          ", not a file: it is left as it was")
          << run.err;
      EXPECT_EQ(run.out, "");
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(directory));
  if (!have_block) GTEST_SKIP() << "no block device node could be made here";
  struct stat st;
  ASSERT_EQ(lstat(block.c_str(), &st), 0);
  EXPECT_TRUE(S_ISBLK(st.st_mode));
}

// A model written to the tool's own standard output, under any name, holds
// the model's bytes alone: the picked sensitivity is reported on standard
// error then, whether the C library buffers standard output by lines (a
// terminal) or fully (a pipe).
TEST_F(ToolCommandsTest, EnrolmentReportNeverLandsInsideTheModel) {
  const std::string file = Temp("report.pmdl");
  const ToolRun reference = Enrol({"--resource", resource}, file);
  ASSERT_EQ(reference.status, 0) << reference.err;
  const std::string head = "sensitivity ";
  ASSERT_EQ(reference.out.compare(0, head.size(), head), 0) << reference.out;
  const std::string expected = ReadBytes(file);
  for (const Stdout kind : {Stdout::kPipe, Stdout::kTerminal}) {
    for (const std::string out : {"/dev/stdout", "/proc/self/fd/1"}) {
      const ToolRun run =
          RunTool(KORVALE_MAKE_PERSONAL_MODEL,
                  WithOut({"--resource", resource}, out, takes), nullptr, kind);
      const std::string name =
          out + (kind == Stdout::kTerminal ? " on a terminal" : " on a pipe");
      EXPECT_EQ(run.status, 0) << name << ": " << run.err;
      EXPECT_EQ(run.out, expected) << name;
      EXPECT_EQ(run.err, reference.out) << name;
    }
  }
}

// A descriptor of a deleted file as OUT (/dev/fd/N, whose link text is
// "/x (deleted)"): the model goes into the file behind the descriptor and
// no file named after the link's text appears.
TEST_F(ToolCommandsTest, ToolsWriteThroughTheDescriptorOfADeletedFile) {
  const std::string reference = Temp("deleted-reference.res");
  ASSERT_EQ(RunTool(KORVALE_PACK_RESOURCE, {reference, Config()}).status, 0);
  const std::string gone = Temp("gone.res");
  WriteBytes(gone, ReadBytes(resource));
  // Inherited by the tool.
  const int fd = open(gone.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(unlink(gone.c_str()), 0);
  const ToolRun run = RunTool(
      KORVALE_PACK_RESOURCE, {"/dev/fd/" + std::to_string(fd), Config()});
  std::string written;
  char buffer[4096];
  ssize_t n;
  while ((n = pread(fd, buffer, sizeof(buffer), written.size())) > 0) {
    written.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(written, ReadBytes(reference));
  EXPECT_FALSE(Exists(gone + " (deleted)"));
  EXPECT_FALSE(Exists(gone));
}

// Run in a child before the tool starts, so that file permissions hold for
// it: root passes them by two capabilities, which are dropped from the set
// that the tool gets when it starts. The child ends with 126 when they
// cannot be dropped; SkipUnlessPermissionsHold tells in advance.
void HoldToPermissions() {
  if (geteuid() != 0) return;
  if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
      prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) {
    _exit(126);
  }
}

bool PermissionsCanHold() {
  const pid_t pid = fork();
  if (pid == 0) {
    HoldToPermissions();
    _exit(0);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A new folder with permissions `mode`.
std::string Folder(const std::string& name, mode_t mode) {
  const std::string folder = Temp(name);
  EXPECT_EQ(mkdir(folder.c_str(), 0700), 0) << folder;
  EXPECT_EQ(chmod(folder.c_str(), mode), 0) << folder;
  return folder;
}

// An empty file holds nothing to lose, so it is replaced. A file that the
// tool may write but not read holds what the guard cannot tell: it is
// refused by name and left as it was. A file that the tool may read but
// not write is kept as the shell's ">" keeps it, with the system's reason,
// though its folder would let a new file take its place.
TEST_F(ToolCommandsTest,
       ToolsReplaceAnEmptyOutAndKeepOneTheyMayNotReadOrWrite) {
  if (!PermissionsCanHold()) GTEST_SKIP() << "root's permissions stay";
  std::vector<Tool> tools = Tools();
  tools.pop_back();  // make-nnet writes over any file
  const std::string folder = Folder("guard-gaps", 0700);
  for (const Tool& t : tools) {
    const std::string reference = folder + "/reference-" + t.name;
    ASSERT_EQ(RunTool(t.program, WithOut(t.head, reference, t.tail)).status,
              0);
    const std::string empty = folder + "/empty-" + t.name;
    WriteBytes(empty, "");
    const ToolRun replaced =
        RunTool(t.program, WithOut(t.head, empty, t.tail), HoldToPermissions);
    EXPECT_EQ(replaced.status, 0) << t.name << ": " << replaced.err;
    EXPECT_EQ(replaced.err, "");
    EXPECT_EQ(ReadBytes(empty), ReadBytes(reference)) << t.name;

    // Notes that may be written, and a file of the tool's own kind that
    // may be read, neither both.
    for (const mode_t mode : {0222, 0444}) {
      const std::string notes = folder + "/kept-" + t.name;
      const std::string held =
          mode == 0222 ? "call the plumber\n" : ReadBytes(reference);
      WriteBytes(notes, held);
      ASSERT_EQ(chmod(notes.c_str(), mode), 0);
      struct stat before;
      ASSERT_EQ(stat(notes.c_str(), &before), 0);
      const ToolRun run =
          RunTool(t.program, WithOut(t.head, notes, t.tail), HoldToPermissions);
      EXPECT_EQ(run.out, "");
      if (mode == 0222) {
        EXPECT_EQ(run.status, 2) << t.name;
        EXPECT_EQ(run.err,
                  t.name + ": OUT " + notes +
                      " cannot be read (Permission denied), so what it holds "
                      "cannot be told: it is left as it was\n" + t.usage);
      } else {
        EXPECT_EQ(run.status, 1) << t.name;
        const std::vector<std::string> lines = Lines(run.err);
        ASSERT_EQ(lines.size(), 2u) << run.err;
        EXPECT_TRUE(test::IsErrorLine(lines[0], "Output", "korvale-io.cc",
                                      "Fail to open output file \"" + notes +
                                          "\""))
            << lines[0];
        EXPECT_EQ(lines[1].rfind(t.name + ": Permission denied; ", 0), 0u)
            << lines[1];
      }
      struct stat after;
      ASSERT_EQ(stat(notes.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << t.name;
      EXPECT_EQ(after.st_mode, before.st_mode) << t.name;
      ASSERT_EQ(chmod(notes.c_str(), 0600), 0);
      EXPECT_EQ(ReadBytes(notes), held) << t.name;
      std::filesystem::remove(notes);
    }
  }
}

// An empty OUT is a usage error found before any work: before the resource
// is read, which here does not exist.
TEST_F(ToolCommandsTest, ToolsRefuseAnEmptyOutBeforeAnyWork) {
  const std::string missing = Temp("missing.res");
  for (Tool t : Tools()) {
    for (std::string& arg : t.head) {
      if (arg == resource) arg = missing;
    }
    const ToolRun run = RunTool(t.program, WithOut(t.head, "", t.tail));
    EXPECT_EQ(run.status, 2) << t.name;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(Lines(run.err).at(0), t.name + ": OUT \"\" names no file");
    if (!t.usage.empty()) {
      EXPECT_EQ(run.err, t.name + ": OUT \"\" names no file\n" + t.usage);
    }
  }
  EXPECT_FALSE(Exists(missing));
}

// OUT naming the tool's own standard output goes where the shell sent it:
// "> FILE" gives FILE the bytes that OUT FILE would, ">> FILE" adds them
// after what FILE held, and what follows in the same redirection ("{ tool;
// echo DONE; } > FILE") comes after them.
TEST_F(ToolCommandsTest, ToolsWriteToTheirOwnStandardOutputAsTheShellDirects) {
  struct Redirection {
    std::string out;
    int flags;           // how the shell opens FILE
    std::string before;  // what FILE holds before
    std::string after;   // what the shell writes after the tool
  };
  const std::vector<Redirection> redirections = {
      {"/dev/stdout", O_WRONLY | O_TRUNC, "", ""},
      {"/dev/fd/1", O_WRONLY | O_APPEND, "notes\n", ""},
      {"/proc/self/fd/1", O_WRONLY | O_TRUNC, "old bytes", "DONE\n"},
  };
  for (const Tool& t : Tools()) {
    const std::string reference = Temp("stdout-reference-" + t.name);
    ASSERT_EQ(RunTool(t.program, WithOut(t.head, reference, t.tail)).status,
              0);
    const std::string expected = ReadBytes(reference);
    for (const Redirection& r : redirections) {
      const std::string file = Temp("stdout-file");
      WriteBytes(file, r.before);
      const int fd = open(file.c_str(), r.flags);
      ASSERT_GE(fd, 0);
      const ToolRun run = RunTool(t.program, WithOut(t.head, r.out, t.tail),
                                  [fd] { dup2(fd, 1); });
      EXPECT_EQ(write(fd, r.after.data(), r.after.size()),
                static_cast<ssize_t>(r.after.size()));
      close(fd);
      const std::string name = t.name + " " + r.out;
      EXPECT_EQ(run.status, 0) << name << ": " << run.err;
      EXPECT_EQ(run.err, "") << name;
      const std::string kept = r.flags & O_APPEND ? r.before : "";
      EXPECT_EQ(ReadBytes(file), kept + expected + r.after) << name;
    }
  }
}

// Why a write failed, after the library's line: the system's reason.
TEST_F(ToolCommandsTest, ToolsTellWhyAWriteFailed) {
  if (!PermissionsCanHold()) GTEST_SKIP() << "root's permissions stay";
  const std::string closed = Folder("closed", 0555);
  const std::string in_closed = closed + "/vad.nnet";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string func;
    std::string error;
    std::string tool_line;
  };
  const std::vector<Case> cases = {
      {KORVALE_MAKE_EXAMPLE_NNETS, {"vad", in_closed}, "Output",
       "Fail to open output file \"" + in_closed + "\"",
       "korvale-make-example-nnets: Permission denied; no network written"},
      {KORVALE_MAKE_PERSONAL_MODEL,
       WithOut({"--resource", resource, "--sensitivity", "0.25"}, "/dev/full",
               takes),
       "Close", "Fail to write output file \"/dev/full\"",
       "korvale-make-personal-model: No space left on device; no model "
       "written"},
      {KORVALE_PACK_RESOURCE, {"/dev/full", Config()}, "Close",
       "Fail to write output file \"/dev/full\"",
       "korvale-pack-resource: No space left on device; nothing written; "
       "\"korvale-pack-resource --help\" lists every option a resource can "
       "set"},
  };
  for (const Case& c : cases) {
    const ToolRun run = RunTool(c.program, c.args, HoldToPermissions);
    EXPECT_EQ(run.status, 1) << c.tool_line;
    EXPECT_EQ(run.out, "");
    ExpectErrorThenLine(run, c.func, "korvale-io.cc", c.error, c.tool_line);
  }
  EXPECT_TRUE(std::filesystem::is_empty(closed));
}

// Any name the folder takes is an OUT, however long: the temporary file
// beside it gets a name that fits.
TEST_F(ToolCommandsTest, ToolsWriteUnderTheLongestNameTheFolderTakes) {
  const std::string folder = Folder("long", 0700);
  const long limit = pathconf(folder.c_str(), _PC_NAME_MAX);
  ASSERT_GT(limit, 0);
  const std::vector<Tool> tools = Tools();
  char letter = 'a';
  for (const Tool& t : tools) {
    const std::string reference = folder + "/" + letter;
    const std::string out =
        folder + "/" + std::string(static_cast<size_t>(limit), letter++);
    ASSERT_EQ(RunTool(t.program, WithOut(t.head, reference, t.tail)).status,
              0);
    for (int round = 0; round < 2; ++round) {  // new, then replaced
      const ToolRun run = RunTool(t.program, WithOut(t.head, out, t.tail));
      EXPECT_EQ(run.status, 0) << t.name << ": " << run.err;
      EXPECT_EQ(ReadBytes(out), ReadBytes(reference)) << t.name;
    }
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            2 * static_cast<long>(tools.size()));
}

// A tool ended by SIGINT, SIGTERM or SIGHUP while it writes removes its
// unfinished file, wherever a link leads and however long the name, and
// ends as the signal ends a process; the old file stays as it was. A
// signal the tool was started with ignored stays ignored.
TEST_F(ToolCommandsTest, ToolsEndedBySignalsLeaveNothingBehind) {
  struct Case {
    int signal_number;
    bool through_link;  // OUT a link to the longest name in another folder
    bool ignored;       // the signal ignored when the tool starts
  };
  const Case cases[] = {
      {SIGINT, false, false},
      {SIGTERM, false, false},
      {SIGHUP, true, false},
      {SIGINT, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = std::to_string(n++);
    const std::string folder = Folder("signal-" + name, 0700);
    const std::string other = Folder("signal-other-" + name, 0700);
    std::string out = folder + "/old.nnet";
    std::string file = out;
    if (c.through_link) {
      const long limit = pathconf(other.c_str(), _PC_NAME_MAX);
      file = other + "/" + std::string(static_cast<size_t>(limit), 'o');
      ASSERT_EQ(symlink(file.c_str(), out.c_str()), 0);
    }
    WriteBytes(file, "the old network\n");
    const pid_t pid = fork();
    if (pid == 0) {
      // The signals act as they do for a tool started from a terminal.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      for (const int s : {SIGINT, SIGTERM, SIGHUP}) std::signal(s, SIG_DFL);
      if (c.ignored) std::signal(c.signal_number, SIG_IGN);
      const int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      alarm(kHangSeconds * 4);
      execl(MAKE_NNET, MAKE_NNET, "--input-dim=2000", out.c_str(),
            "affine:2000", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(pid, 0);
    // Stopped as soon as its unfinished file appears, the tool is caught in
    // the middle of writing it.
    const std::string written = c.through_link ? other : folder;
    const auto unfinished = [&] {
      std::vector<std::string> names;
      for (const auto& e : std::filesystem::directory_iterator(written)) {
        if (e.path().string() != file && e.path().string() != out) {
          names.push_back(e.path().string());
        }
      }
      return names;
    };
    bool writing = false;
    for (int wait_ms = 0; !writing && wait_ms < 120000; ++wait_ms) {
      writing = !unfinished().empty();
      if (writing) {
        kill(pid, SIGSTOP);
      } else {
        usleep(1000);
      }
    }
    int stopped = 0;
    ASSERT_EQ(waitpid(pid, &stopped, WUNTRACED), pid);
    ASSERT_TRUE(writing && WIFSTOPPED(stopped)) << c.signal_number;
    EXPECT_EQ(unfinished().size(), 1u);
    kill(pid, c.signal_number);
    kill(pid, SIGCONT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.ignored) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
      EXPECT_EQ(ReadBytes(file).compare(0, 6, "<Nnet>"), 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal_number)
          << c.signal_number << ": status " << status;
      EXPECT_EQ(ReadBytes(file), "the old network\n") << c.signal_number;
    }
    EXPECT_EQ(unfinished(), std::vector<std::string>{}) << c.signal_number;
  }
}

// Standard output that does not block, as a parent may leave it, is waited
// for: every byte arrives.
TEST_F(ToolCommandsTest, ToolsWaitForAStandardOutputThatDoesNotBlock) {
  const std::string reference = Temp("nonblocking.nnet");
  const std::vector<std::string> head = {"--input-dim=300"};
  const std::vector<std::string> tail = {"affine:300"};
  ASSERT_EQ(RunTool(MAKE_NNET, WithOut(head, reference, tail)).status, 0);
  const std::string expected = ReadBytes(reference);
  // Far more than a pipe holds.
  ASSERT_GT(expected.size(), 1u << 20);
  const auto nonblocking = [] {
    fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
  };
  const ToolRun run =
      RunTool(MAKE_NNET, WithOut(head, "/dev/stdout", tail), nonblocking);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out == expected) << run.out.size() << " bytes";
}

}  // namespace
}  // namespace korvale
