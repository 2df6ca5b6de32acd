// The interface of both pipelines: the two-phase lifecycle (configure, Init,
// run) with its guard warnings, and the reading of a resource file into the
// pipeline's options records under dotted option names.
#ifndef KORVALE_PIPELINE_PIPELINE_ITF_H_
#define KORVALE_PIPELINE_PIPELINE_ITF_H_

#include <cstdint>
#include <string>

#include "utils/korvale-options.h"
#include "utils/korvale-utils.h"

namespace korvale {

class PipelineItf {
 public:
  PipelineItf() = default;
  PipelineItf(const PipelineItf&) = delete;
  PipelineItf& operator=(const PipelineItf&) = delete;

  // Registers every options record under `prefix` (a stage's record under
  // prefix + "." + its sub-prefix), then removes the names the pipeline
  // fills in itself. Before Init only.
  virtual void RegisterOptions(const std::string& prefix,
                               OptionsItf* opts) = 0;

  // Unpacks the resource file and applies the items that contain "--"
  // followed by OptionPrefix(); repeated calls add up, a failing item
  // leaves what came before it applied. Before Init only; the guard lives
  // here so that its warning names this header as its source.
  virtual void SetResource(const std::string& resource_filename) {
    if (initialized) {
      KORVALE_WARN << Name() << ConfiguredText("SetResource");
      return;
    }
    ReadResource(resource_filename);
  }

  virtual int32_t GetPipelineSampleRate() const = 0;

  // Builds and links the stages and releases the options records.
  virtual bool Init() = 0;

  virtual bool Reset() = 0;

  virtual std::string Name() const = 0;

  virtual std::string OptionPrefix() const = 0;

  virtual ~PipelineItf() = default;

 protected:
  // The texts that follow Name() in the guard warnings.
  static std::string ConfiguredText(const std::string& operation);
  static std::string ReinitText();
  static std::string NotInitializedText();

 private:
  void ReadResource(const std::string& resource_filename);

 protected:

  bool initialized = false;
};

}  // namespace korvale

#endif  // KORVALE_PIPELINE_PIPELINE_ITF_H_
