// Packs a resource file from a configuration string: every file that a
// "...filename=PATH" item names is embedded, so that the one file sets up a
// pipeline.
//
//   korvale-pack-resource [--text] OUT CONFIG...
//
// The CONFIG arguments are joined by blanks into one configuration string,
// so the items may come as one quoted argument or as separate ones. The
// resource is written in binary form unless --text is given.
#include <exception>
#include <iostream>
#include <string>

#include "pipeline/pipeline-lib.h"

int main(int argc, char** argv) {
  int first = 1;
  bool binary = true;
  if (first < argc && std::string(argv[first]) == "--text") {
    binary = false;
    ++first;
  }
  if (argc - first < 2) {
    std::cerr << "usage: korvale-pack-resource [--text] OUT CONFIG...\n";
    return 1;
  }
  const std::string out = argv[first];
  std::string config;
  for (int i = first + 1; i < argc; ++i) {
    if (!config.empty()) config += " ";
    config += argv[i];
  }
  try {
    korvale::PackPipelineResource(binary, out, config);
  } catch (const std::exception& e) {
    std::cerr << "korvale-pack-resource: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
