/*
 * Holds the recorded examples of one personal hotword as feature matrices, together with their
 * sensitivity, and moves them to and from a model file. The file holds a <PersonalModel> token,
 * the sensitivity, the template count, and then one <Template> token and matrix per template, read
 * and written in the same order. CombineTemplates replaces the set with one template built from
 * DTW alignments. Pointers from GetTemplate must be fetched again after any change to the set.
 */
#include "detect/template-container.h"

#include <cfloat>
#include <cstdint>

#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// Every template in a file takes at least its token; a count that needs
// more bytes than the file holds is a damaged or lying file.
constexpr size_t kMinTemplateBytes = sizeof("<Template>") - 1;

// The width shared by the non-empty templates, or -1 with the index of the
// first template that differs in `*bad`; 0 when all are empty.
int32_t CommonWidth(const std::vector<Matrix>& templates, size_t* bad) {
  int32_t width = 0;
  for (size_t i = 0; i < templates.size(); ++i) {
    if (templates[i].NumRows() == 0) continue;
    if (width == 0) {
      width = templates[i].NumCols();
    } else if (templates[i].NumCols() != width) {
      *bad = i;
      return -1;
    }
  }
  return width;
}

}  // namespace

// The pointer points into the vector of templates, so AddTemplate, DeleteTemplate,
// ReadHotwordModel and CombineTemplates can invalidate it.
const Matrix* TemplateContainer::GetTemplate(int index) const {
  if (index < 0 || index >= NumTemplates()) {
    KORVALE_WARN << ": template id runs out of range, expecting a value "
                 << "between [0, " << NumTemplates() << "), got " << index
                 << " instead.";
    return nullptr;
  }
  return &templates[index];
}

void TemplateContainer::AddTemplate(const MatrixBase& feature) {
  templates.emplace_back(feature);
}

void TemplateContainer::DeleteTemplate(int index) {
  if (index < 0 || index >= NumTemplates()) {
    KORVALE_WARN << ": template id runs out of range, expecting a value "
                 << "between [0, " << NumTemplates() << "), got " << index
                 << " instead.";
    return;
  }
  templates.erase(templates.begin() + index);
}

void TemplateContainer::ReadHotwordModel(const std::string& filename) {
  Input ki(filename);
  const bool binary = ki.binary;
  std::istream* is = ki.Stream();
  ExpectToken(binary, "<PersonalModel>", is);
  ExpectToken(binary, "<Sensitivity>", is);
  ReadBasicType<float>(binary, &sensitivity, is);
  ExpectToken(binary, "<NumTemplates>", is);
  int32_t count = 0;
  ReadBasicType<int32_t>(binary, &count, is);
  if (count < 0) {
    KORVALE_ERR << "Fail to read personal model \"" << filename
                << "\": negative template count " << count << ".";
  }
  CheckCountFitsStream(is, count, kMinTemplateBytes, "personal model templates");

  // Entries are added as they are read, so a count that the stream could
  // not check reserves nothing ahead of the data.
  if (templates.size() > static_cast<size_t>(count)) templates.resize(count);
  for (int32_t i = 0; i < count; ++i) {
    ExpectToken(binary, "<Template>", is);
    // Matrices already held are read over in place, and one is appended only when the set is
    // shorter than the count, just before its data.
    if (static_cast<size_t>(i) == templates.size()) templates.emplace_back();
    Matrix& feature = templates[i];
    feature.Read(binary, is);
    // A matcher normalises by its template's length and compares template
    // rows with feature rows element by element.
    if (feature.NumRows() == 0) {
      KORVALE_ERR << "Fail to read personal model \"" << filename
                  << "\": template " << i << " has no rows.";
    }
    // For template 0 this compares it with itself, so the first template sets the width the others
    // must match.
    if (feature.NumCols() != templates[0].NumCols()) {
      KORVALE_ERR << "Fail to read personal model \"" << filename
                  << "\": template " << i << " has " << feature.NumCols()
                  << " columns, unlike the templates before it.";
    }
  }
}

void TemplateContainer::WriteHotwordModel(bool binary,
                                          const std::string& filename) const {
  Output ko(filename, binary);
  std::ostream* os = ko.Stream();
  WriteToken(binary, "<PersonalModel>", os);
  WriteToken(binary, "<Sensitivity>", os);
  WriteBasicType<float>(binary, sensitivity, os);
  WriteToken(binary, "<NumTemplates>", os);
  WriteBasicType<int32_t>(binary, NumTemplates(), os);
  for (const Matrix& feature : templates) {
    WriteToken(binary, "<Template>", os);
    feature.Write(binary, os);
  }
  ko.Close();
}

void TemplateContainer::CombineTemplates(DistanceType type) {
  const int n = NumTemplates();
  if (n < 2) return;
  size_t bad = 0;
  if (CommonWidth(templates, &bad) < 0) {
    KORVALE_ERR << "Cannot combine templates of different widths: template "
                << bad << " has " << templates[bad].NumCols() << " columns.";
  }

  float best_cost = FLT_MAX;
  int base = 0;
  // A template's score is the sum of its DtwAlign costs with it as the aligned matrix against each
  // of the others, and the lowest total wins, a tie keeping the earlier index. DtwAlign is not
  // symmetric: it divides by the rows of its first matrix and lets that matrix start and end
  // anywhere in the second.
  for (int i = 0; i < n; ++i) {
    float cost = 0.0f;
    for (int j = 0; j < n; ++j) {
      if (j != i) cost += DtwAlign(type, templates[i], templates[j], nullptr);
    }
    if (cost < best_cost) {
      best_cost = cost;
      base = i;
    }
  }

  Matrix& merged = templates[base];
  // count[r] is how many rows have been averaged into merged row r, starting with the row itself.
  std::vector<int> count(merged.NumRows(), 1);
  std::vector<std::vector<int>> alignment;
  for (int j = 0; j < n; ++j) {
    if (j == base) continue;
    DtwAlign(type, merged, templates[j], &alignment);
    // Each later template aligns against the merged rows as they stand after the previous ones, so
    // template order affects the result. A list is empty only when template j has no rows.
    for (int r = 0; r < merged.NumRows(); ++r) {
      if (alignment[r].empty()) continue;
      SubVector row(merged, r);
      // The mean is turned back into a sum, the aligned rows are added, and the sum is divided by
      // the new count: a row with count 1 aligned with rows x and y becomes (r + x + y) / 3 with
      // count 3.
      row.Scale(static_cast<float>(count[r]));
      for (const int k : alignment[r]) row.AddVec(1.0f, SubVector(templates[j], k));
      count[r] += static_cast<int>(alignment[r].size());
      row.Scale(1.0f / static_cast<float>(count[r]));
    }
  }
  // The merged template ends up alone in slot 0.
  if (base != 0) templates[0] = merged;
  templates.resize(1);
}

}  // namespace korvale
