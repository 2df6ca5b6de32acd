#include "pipeline/pipeline-itf.h"

#include "pipeline/pipeline-lib.h"

namespace korvale {

std::string PipelineItf::ConfiguredText(const std::string& operation) {
  return ": class has already been initialized, you have to call " +
         operation + "() before calling Init().";
}

std::string PipelineItf::ReinitText() {
  return ": class has already been initialized.";
}

std::string PipelineItf::NotInitializedText() {
  return ": pipeline has not been initialized yet.";
}

void PipelineItf::ReadResource(const std::string& resource_filename) {
  ParseOptions parser("");
  std::string config_str;
  UnpackPipelineResource(resource_filename, &config_str);
  FilterConfigString(false, "--" + OptionPrefix(), &config_str);
  RegisterOptions(OptionPrefix(), &parser);
  parser.ReadConfigString(config_str);
}

}  // namespace korvale
