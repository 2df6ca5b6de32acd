// A resource's configuration read by the option records of the pipelines
// themselves, each item by the pipeline whose prefix it carries, as the
// pipelines' SetResource reads it.
#ifndef KORVALE_TOOLS_RESOURCE_CONFIG_H_
#define KORVALE_TOOLS_RESOURCE_CONFIG_H_

#include <memory>
#include <string>
#include <vector>

#include "pipeline/pipeline-itf.h"
#include "tools/tool-support.h"
#include "utils/korvale-options.h"

namespace korvale {

class ResourceConfig {
 public:
  // The detection and the voice-activity pipeline, with their options
  // registered and at their defaults.
  ResourceConfig();

  // Refuses an item that carries neither pipeline's prefix, then applies
  // each pipeline's items to its records; a wrong name or value is the
  // parser's ERROR. Once only.
  void Read(const std::string& config_str);

  // Loads every network file that an option names; a file that does not
  // load is the loader's ERROR followed by a ToolError naming the item.
  void CheckFiles() const;

  // Every option, grouped by pipeline, with its help text and default;
  // after Read (of an empty configuration for the defaults alone).
  std::string OptionHelp() const;

 private:
  struct Registered {
    std::string prefix;
    std::unique_ptr<PipelineItf> pipeline;
    std::unique_ptr<ParseOptions> parser;
    std::unique_ptr<OptionCatalog> catalog;
  };
  std::vector<Registered> pipelines;
};

}  // namespace korvale

#endif  // KORVALE_TOOLS_RESOURCE_CONFIG_H_
