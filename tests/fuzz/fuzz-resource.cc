// A resource file unpacked into its configuration string; every embedded
// file it names is opened where it points and read as the model or network
// its first token announces, the string is parsed as a pipeline would, and
// both pipelines set up from the resource as their Init would (no model
// needed). run-fuzz gives this target a memory limit that a value a
// resource may set stays far below.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "detect/template-container.h"
#include "detect/universal-detect-stream.h"
#include "fuzz-util.h"
#include "nnet/nnet.h"
#include "pipeline/pipeline-detect.h"
#include "pipeline/pipeline-lib.h"
#include "pipeline/pipeline-vad.h"
#include "stream/raw-nnet-vad-stream.h"
#include "utils/korvale-io.h"
#include "utils/korvale-options.h"
#include "utils/korvale-utils.h"

namespace korvale {
namespace fuzz {
namespace {

void ReadEmbedded(const std::string& name) {
  std::string token;
  bool binary = false;
  if (!Accepts([&] {
        Input ki(name);
        binary = ki.binary;
        ReadToken(binary, &token, ki.Stream());
      })) {
    return;
  }
  if (token == "<PersonalModel>") {
    TemplateContainer container;
    Accepts([&] { container.ReadHotwordModel(name); });
  } else if (token == "<UniversalModel>") {
    UniversalDetectStreamOptions options;
    options.model_str = name;
    Accepts([&] { UniversalDetectStream detector(options); });
  } else {
    Accepts([&] {
      Input ki(name);
      Nnet nnet;
      nnet.Read(ki.binary, ki.Stream());
    });
  }
}

// Reads the resource into a fresh pipeline and builds every stage of its
// main chain (and the detection pipeline's networks and detector options)
// as Init would; a refused value ends in an ERROR.
void SetUp(PipelineItf* pipeline, const std::string& path) {
  Accepts([&] {
    pipeline->SetResource(path);
    pipeline->CheckSetUp();
  });
}

}  // namespace

void FuzzOne(const uint8_t* data, size_t size) {
  static ScratchFile file("resource");
  file.Write(data, size);

  std::string config;
  if (!Accepts([&] { UnpackPipelineResource(file.Path(), &config); })) {
    return;
  }
  std::vector<std::string> items;
  SplitStringToVector(config, " ", &items);
  for (const std::string& item : items) {
    const size_t equals = item.find('=');
    if (equals == std::string::npos ||
        item.find(global_korvale_offset_delimiter) == std::string::npos) {
      continue;
    }
    ReadEmbedded(item.substr(equals + 1));
  }

  RawNnetVadStreamOptions vad;
  UniversalDetectStreamOptions universal;
  ParseOptions po("fuzz");
  vad.Register("detectp.vadr2", &po);
  universal.Register("detectp.udetect", &po);
  FilterConfigString(false, "--detectp", &config);
  if (Accepts([&] { po.ReadConfigString(config); }) &&
      !vad.model_filename.empty()) {
    Accepts([&] { RawNnetVadStream stage(vad); });
  }

  PipelineDetect detect{PipelineDetectOptions()};
  SetUp(&detect, file.Path());
  PipelineVad vad_pipeline{PipelineVadOptions()};
  SetUp(&vad_pipeline, file.Path());
}

}  // namespace fuzz
}  // namespace korvale
