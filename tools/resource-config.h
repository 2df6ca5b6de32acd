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

  // Applies each item to the records of the pipeline whose prefix it
  // carries, as SetResource does. An item that carries neither, a file
  // item whose file name holds "=" or is followed by a word that is no
  // item (a file name with a blank), or an item that the parser refuses
  // (after its ERROR), is a ToolError naming the item.
  void Read(const std::string& config_str);

  // Loads every network file that an option names; a file that does not
  // load is the loader's ERROR followed by a ToolError naming the item.
  void CheckFiles() const;

  // Makes the set-up checks of every pipeline that an item configured, as
  // its Init would make them (no hotword model needed); a refusal is the
  // pipeline's ERROR followed by a ToolError naming the pipeline's items.
  void CheckSetUp();

  // Every option, grouped by pipeline, with its help text and default.
  std::string OptionHelp() const;

 private:
  struct Registered {
    std::string prefix;
    std::unique_ptr<PipelineItf> pipeline;
    std::unique_ptr<ParseOptions> parser;
    std::unique_ptr<OptionCatalog> catalog;
    // The items the pipeline took, in order.
    std::vector<std::string> items;
  };
  std::vector<Registered> pipelines;
};

}  // namespace korvale

#endif  // KORVALE_TOOLS_RESOURCE_CONFIG_H_
