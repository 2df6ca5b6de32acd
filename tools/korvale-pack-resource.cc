// Packs a resource file from a configuration string: every file that a
// "...filename=PATH" item names is embedded, so that the one file sets up a
// pipeline. The configuration is checked first as the pipelines read it:
// names, values and the embedded networks; a refused configuration leaves
// OUT as it was.
#include <sys/stat.h>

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
    "is an option of its pipeline with a valid value and every network\n"
    "loads.\n";

int UsageError(const std::string& problem) {
  return korvale::ReportUsageError(kTool, kUsage, problem);
}

// True when `a` and `b` name one existing file.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa;
  struct stat sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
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
  std::string config;
  for (size_t i = 1; i < positional.size(); ++i) {
    if (!config.empty()) config += " ";
    config += positional[i];
  }
  try {
    korvale::ResourceConfig resource;
    resource.Read(config);
    resource.CheckFiles();
    std::vector<std::string> items;
    korvale::SplitStringToVector(config, korvale::global_korvale_whitespace_set,
                                 &items);
    for (const std::string& item : items) {
      const size_t eq = item.find('=');
      if (eq != std::string::npos && SameFile(out, item.substr(eq + 1))) {
        throw korvale::ToolError("OUT " + out + " is a file that " + item +
                                 " embeds; choose another OUT");
      }
    }
    korvale::PackPipelineResource(binary, out, config);
  } catch (const std::exception& e) {
    return korvale::ReportFailure(
        kTool, e,
        "nothing written; \"korvale-pack-resource --help\" lists every "
        "option a resource can set");
  }
  return 0;
}
