// Packs a resource file from a configuration string: every file that a
// "...filename=PATH" item names is embedded, so that one file sets up a
// pipeline. The configuration is checked first as the pipelines read it
// and set up from it: names, values, the embedded networks and what each
// configured pipeline would refuse at load; a refused configuration, or an
// OUT that is some other kind of file, leaves OUT as it was.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "pipeline/pipeline-lib.h"
#include "tools/resource-config.h"
#include "tools/tool-support.h"
#include "utils/korvale-utils.h"

namespace {

const char kTool[] = "korvale-pack-resource";
const char kUsage[] =
    "usage: korvale-pack-resource [--text] OUT ITEM...\n"
    "Writes the resource file OUT from the configuration items (each\n"
    "--detectp.NAME=VALUE or --vadp.NAME=VALUE; several may come in one\n"
    "quoted argument) and embeds the network files they name. The resource\n"
    "is binary unless --text is given. Nothing is written unless every item\n"
    "is an option of its pipeline with a valid value, every network loads\n"
    "and each pipeline that the items configure sets up from them. OUT is\n"
    "a new file or a resource to replace.\n";

int UsageError(const std::string& problem) {
  return korvale::ReportUsageError(kTool, kUsage, problem);
}

}  // namespace

int main(int argc, char** argv) {
  bool binary = true;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::cout << kUsage << "\n";
      try {
        std::cout << korvale::ResourceConfig().OptionHelp();
      } catch (const std::exception& e) {
        return korvale::ReportFailure(kTool, e);
      }
      return 0;
    }
    if (arg == "--text" && positional.empty()) {
      binary = false;
    } else if (positional.empty() && arg.compare(0, 2, "--") == 0) {
      return UsageError("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() < 2) return UsageError("OUT and an ITEM are needed");
  const std::string out = positional[0];
  // Also keeps every file that an item embeds: none of them is a resource.
  const std::string refused =
      korvale::RefusedOut(out, korvale::kResourceFileToken, "a resource");
  if (!refused.empty()) return UsageError(refused);
  const korvale::RemoveTempOnSignal cleanup(out);
  std::string config;
  for (size_t i = 1; i < positional.size(); ++i) {
    if (!config.empty()) config += " ";
    config += positional[i];
  }
  try {
    korvale::ResourceConfig resource;
    resource.Read(config);
    resource.CheckFiles();
    resource.CheckSetUp();
    korvale::PackPipelineResource(binary, out, config);
  } catch (const std::exception& e) {
    return korvale::ReportFailure(
        kTool, e,
        "nothing written; \"korvale-pack-resource --help\" lists every "
        "option a resource can set");
  }
  return 0;
}
