// Resource files: a configuration string together with the data files its
// options name, embedded whole so that one file sets up a pipeline.
#ifndef KORVALE_PIPELINE_PIPELINE_LIB_H_
#define KORVALE_PIPELINE_PIPELINE_LIB_H_

#include <cstdint>
#include <string>
#include <vector>

namespace korvale {

// The first token of every resource file, binary or text: it tells a
// resource from other files.
constexpr char kResourceFileToken[] = "<ResourceFileOffsets>";

// Where the parts of a resource file land: the first embedded byte at
// `data_start`, embedded file k at `data_start` + `offsets[k]`.
struct PipelineResourceLayout {
  int64_t data_start = 0;
  std::vector<int64_t> offsets;
};

// The layout of a resource holding the configuration `items` (file items
// already naming their index) and embedded files of `file_sizes` bytes.
// A layout that the unpacker could not address (a file starting at 2 GB or
// beyond) raises the too-large ERROR.
PipelineResourceLayout LayOutPipelineResource(
    bool binary, const std::vector<std::string>& items,
    const std::vector<int64_t>& file_sizes);

// Writes `resource_filename` from `config_str`; every file named by a
// "...filename=path" item is embedded and the item refers to it by index.
// Every file is measured and the layout checked before anything is
// written, so a refused resource leaves an existing file as it was.
void PackPipelineResource(bool binary, const std::string& resource_filename,
                          const std::string& config_str);
void PackPipelineResource(const std::string& resource_filename,
                          const std::string& config_str);

// Replaces `config_str` by the stored configuration, each embedded file
// named as resource path, offset delimiter and byte offset, which Input
// opens in place. Every item is followed by one space.
void UnpackPipelineResource(const std::string& resource_filename,
                            std::string* config_str);

}  // namespace korvale

#endif  // KORVALE_PIPELINE_PIPELINE_LIB_H_
