// Resource files: a configuration string together with the data files its
// options name, embedded whole so that one file sets up a pipeline.
#ifndef KORVALE_PIPELINE_PIPELINE_LIB_H_
#define KORVALE_PIPELINE_PIPELINE_LIB_H_

#include <string>

namespace korvale {

// Writes `resource_filename` from `config_str`; every file named by a
// "...filename=path" item is embedded and the item refers to it by index.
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
