// One personal hotword model: a few recorded examples of the keyword as
// feature matrices, and the sensitivity that decides how close live speech
// must come to them.
#ifndef KORVALE_DETECT_TEMPLATE_CONTAINER_H_
#define KORVALE_DETECT_TEMPLATE_CONTAINER_H_

#include <string>
#include <vector>

#include "detect/dtw-lib.h"
#include "matrix/matrix-wrapper.h"

namespace korvale {

class TemplateContainer {
 public:
  TemplateContainer() : sensitivity(0.4f) {}
  explicit TemplateContainer(float sensitivity) : sensitivity(sensitivity) {}
  virtual ~TemplateContainer() = default;

  int NumTemplates() const { return static_cast<int>(templates.size()); }

  // Null (with a WARNING) for an index out of range.
  const Matrix* GetTemplate(int index) const;

  void AddTemplate(const MatrixBase& feature);

  // Later templates move up by one; an index out of range changes nothing.
  void DeleteTemplate(int index);

  // Removes the templates; the sensitivity stays.
  void Clear() { templates.clear(); }

  // The file may be in binary or text form; its name may carry an embedded
  // byte offset. On a failure part way, what was read so far is kept.
  void ReadHotwordModel(const std::string& filename);

  // Replaces the file only once it has been written completely.
  void WriteHotwordModel(bool binary, const std::string& filename) const;

  // Merges all templates into one: the template that aligns best with all
  // others becomes the base, and each of its rows the mean of itself and the
  // rows of the other templates aligned with it.
  void CombineTemplates(DistanceType type);

  // The detection threshold of the model's normalised warping distances.
  float sensitivity;

 private:
  std::vector<Matrix> templates;
};

}  // namespace korvale

#endif  // KORVALE_DETECT_TEMPLATE_CONTAINER_H_
