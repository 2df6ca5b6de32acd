/*
 * Checks a resource configuration against the detection and VAD pipelines before anything is
 * written. Each registered pipeline has its own parser and option catalog bound to its options.
 * Read gives each item to every pipeline whose prefix filter keeps it and records which pipeline
 * took what. CheckFiles and CheckSetUp use the values Read left behind, so they run after it.
 * Every refusal is a ToolError meant to be shown to the user.
 */
#include "tools/resource-config.h"

#include <sstream>

#include "nnet/nnet.h"
#include "pipeline/pipeline-detect.h"
#include "pipeline/pipeline-vad.h"
#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The packer embeds the file of an item whose name holds "filename".
bool IsFileItem(const std::string& item) {
  const size_t eq = item.find('=');
  return eq != std::string::npos &&
         item.substr(0, eq).find("filename") != std::string::npos;
}

const char kFileNameRule[] =
    "file names in items cannot hold a blank or \"=\" (the configuration "
    "splits at white space, and an item at \"=\"); nothing written";

}  // namespace

// The order of pipelines here is the order in which items are offered and options are listed in
// help.
ResourceConfig::ResourceConfig() {
  std::vector<std::unique_ptr<PipelineItf>> made;
  made.push_back(std::make_unique<PipelineDetect>(PipelineDetectOptions()));
  made.push_back(std::make_unique<PipelineVad>(PipelineVadOptions()));
  for (std::unique_ptr<PipelineItf>& pipeline : made) {
    Registered r;
    r.prefix = pipeline->OptionPrefix();
    r.pipeline = std::move(pipeline);
    r.parser = std::make_unique<ParseOptions>("");
    r.catalog = std::make_unique<OptionCatalog>(r.parser.get());
    // Registers the records; the items come one by one in Read.
    r.pipeline->ReadConfig("", r.catalog.get(), r.parser.get());
    pipelines.push_back(std::move(r));
  }
}

void ResourceConfig::Read(const std::string& config_str) {
  std::vector<std::string> items;
  SplitStringToVector(config_str, global_korvale_whitespace_set, &items);
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& item = items[i];
    std::vector<Registered*> takers;
    std::vector<std::string> kept_items;
    for (Registered& r : pipelines) {
      // The pipeline's own test of which items are its own.
      std::string kept = item;
      // An item belongs to a pipeline when the filter leaves anything but white space, so one item
      // may go to more than one pipeline.
      FilterConfigString(false, "--" + r.prefix, &kept);
      if (kept.find_first_not_of(global_korvale_whitespace_set) !=
          std::string::npos) {
        takers.push_back(&r);
        kept_items.push_back(kept);
      }
    }
    // A file name split at a blank arrives as a stray item right after the file item, so the
    // message names both.
    if (takers.empty() && i > 0 && IsFileItem(items[i - 1])) {
      throw ToolError("\"" + item + "\" is no item of a resource, nor part "
                      "of the file name in \"" + items[i - 1] +
                      "\" before it: " + kFileNameRule);
    }
    if (takers.empty()) {
      throw ToolError("\"" + item +
                      "\" is no item of a resource: each item is "
                      "--detectp.NAME=VALUE or --vadp.NAME=VALUE; nothing "
                      "written");
    }
    // A second "=" in a file item, as in "...-filename=a=b.nnet", is refused as well.
    if (IsFileItem(item) &&
        item.find('=', item.find('=') + 1) != std::string::npos) {
      throw ToolError("\"" + item + "\": " + kFileNameRule);
    }
    for (size_t t = 0; t < takers.size(); ++t) {
      Registered& r = *takers[t];
      try {
        // A parser failure stops Read at this item, and items parsed before it stay set.
        r.parser->ReadConfigString(kept_items[t]);
      } catch (const std::exception&) {
        throw ToolError(item + ": refused by the " + r.pipeline->Name() +
                        " pipeline; nothing written (\"--help\" lists every "
                        "option a resource can set)");
      }
      r.items.push_back(item);
    }
  }
}

// An empty path means the option was not set. A ToolError from opening the file passes through
// unchanged, and any other failure while loading is reported against the option.
void ResourceConfig::CheckFiles() const {
  for (const Registered& r : pipelines) {
    for (const OptionCatalog::Entry& entry : r.catalog->Entries()) {
      // Every file option of the pipelines names a network.
      if (entry.info.type_code != OptionInfo::kString ||
          !EndsWith(entry.name, ".model-filename")) {
        continue;
      }
      const std::string& path =
          *static_cast<const std::string*>(entry.info.target);
      if (path.empty()) continue;
      try {
        Input input(path);
        Nnet nnet;
        nnet.Read(input.binary, input.Stream());
      } catch (const ToolError&) {
        throw;
      } catch (const std::exception&) {
        throw ToolError("--" + entry.name + "=" + path +
                        ": the file does not load as a neural network; "
                        "nothing written");
      }
    }
  }
}

// Only pipelines that received items are set up, so a resource for one pipeline is not refused
// over the other's defaults; a failure lists all of that pipeline's items, joined by blanks.
void ResourceConfig::CheckSetUp() {
  for (Registered& r : pipelines) {
    if (r.items.empty()) continue;
    try {
      r.pipeline->CheckSetUp();
    } catch (const std::exception&) {
      std::string items;
      for (const std::string& item : r.items) {
        items += (items.empty() ? "" : " ") + item;
      }
      throw ToolError(items + ": refused by the " + r.pipeline->Name() +
                      " pipeline when it sets up; nothing written");
    }
  }
}

std::string ResourceConfig::OptionHelp() const {
  std::ostringstream os;
  for (const Registered& r : pipelines) {
    os << "Options of the " << r.pipeline->Name() << " pipeline:\n";
    for (const OptionCatalog::Entry& entry : r.catalog->Entries()) {
      os << "  --" << entry.name << "\n      "
         << entry.info.GetDefaultMessage() << "\n";
    }
  }
  return os.str();
}

}  // namespace korvale
