// A personal model file read by the template container and by the detector
// stage, written back and read again, its templates combined, then run over
// a few chunks of detection.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "detect/template-container.h"
#include "detect/template-detect-stream.h"
#include "fuzz-util.h"

namespace korvale {
namespace fuzz {

void FuzzOne(const uint8_t* data, size_t size) {
  static ScratchFile file("personal");
  static ScratchFile written("personal-written");
  file.Write(data, size);
  const uint32_t seed = Fingerprint(data, size);

  TemplateContainer container;
  if (!Accepts([&] { container.ReadHotwordModel(file.Path()); })) return;

  // What the container writes in binary form it must read back unchanged
  // (the text form has no words for infinity and not-a-number).
  container.WriteHotwordModel(true, written.Path());
  TemplateContainer again;
  Require(Accepts([&] { again.ReadHotwordModel(written.Path()); }),
          "a written model reads");
  Require(again.NumTemplates() == container.NumTemplates(),
          "template count round trip");
  Require(again.sensitivity == container.sensitivity ||
              container.sensitivity != container.sensitivity,
          "sensitivity round trip");
  for (int i = 0; i < container.NumTemplates(); ++i) {
    Require(IsEqual(0.0f, *again.GetTemplate(i), *container.GetTemplate(i)),
            "template round trip");
  }
  container.WriteHotwordModel(false, written.Path());
  Accepts([&] { TemplateContainer().ReadHotwordModel(written.Path()); });

  int32_t dim = 0;
  for (int i = 0; i < container.NumTemplates(); ++i) {
    dim = std::max(dim, container.GetTemplate(i)->NumCols());
  }

  TemplateDetectStreamOptions options;
  options.model_str = file.Path();
  options.slide_step = 1 + static_cast<int32_t>(seed % 3);
  options.dtw_options.distance_metric = (seed & 4) ? "cosine" : "euclidean";
  std::unique_ptr<TemplateDetectStream> detector;
  if (!Accepts([&] {
        detector = std::make_unique<TemplateDetectStream>(options);
      })) {
    return;
  }
  if (dim >= 1 && dim <= kMaxFeatureDim) {
    detector->SetSensitivity("0.9");
    DriveStage(detector.get(), dim, seed, 4, 32);
  }

  Accepts([&] {
    container.CombineTemplates((seed & 8) ? kCosine : kEuclidean);
  });
}

}  // namespace fuzz
}  // namespace korvale
