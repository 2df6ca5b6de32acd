/*
 * Implements the network layers: reading each layer's record from a stream, checking it, writing
 * it back, copying it, and mapping an input matrix to an output matrix one row per frame. ReadNew
 * takes the bracketed type token, makes an empty layer of that kind through NewComponentOfType and
 * lets the layer's Read parse the rest. Each Read parses into local temporaries, checks them, and
 * only then moves them into the layer's fields. ChunkInfo tells which frame offset each row holds,
 * either as a contiguous range or as an explicit list. Only SpliceComponent uses it to move rows
 * between frames.
 */
#include "nnet/nnet-component.h"

#include <algorithm>
#include <cfloat>
#include <memory>

#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// Layer records come from files: every dimension must make a usable layer.
// Called from the layers' Read, which the message names.
void CheckDimensionAtLeastOne(const std::string& type, const char* what,
                              int64_t value) {
  // Zero and negative values are both reported. The parameter is 64-bit so that a product such as
  // the splice output dimension arrives here unwrapped.
  if (value < 1) {
    KorvaleLogMsg(__LINE__, __FILE__, "Read", kLogError, 0).Stream()
        << type << ": " << what << " is " << value
        << ", it must be at least 1.";
  }
}

// A width that no parameters back: at least 1 and at most kMaxDeclaredDim.
void CheckDeclaredDimension(const std::string& type, const char* what,
                            int64_t value) {
  CheckDimensionAtLeastOne(type, what, value);
  // The bound is inclusive: 65536 passes, 65537 is reported. Every value first passes the lower
  // check above.
  if (value > kMaxDeclaredDim) {
    KorvaleLogMsg(__LINE__, __FILE__, "Read", kLogError, 0).Stream()
        << type << ": " << what << " is " << value
        << ", more than the limit of " << kMaxDeclaredDim << ".";
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ChunkInfo

ChunkInfo::ChunkInfo(int32_t feature_dim, int32_t chunk_count,
                     int32_t first_offset, int32_t last_offset)
    : feature_dim(feature_dim),
      chunk_count(chunk_count),
      first_offset(first_offset),
      last_offset(last_offset) {}

ChunkInfo::ChunkInfo(int32_t feature_dim, int32_t chunk_count,
                     const std::vector<int32_t>& offsets)
    : feature_dim(feature_dim),
      chunk_count(chunk_count),
      first_offset(offsets.empty() ? 0 : offsets.front()),
      last_offset(offsets.empty() ? -1 : offsets.back()) {
  // Decides whether the list is a gap-free run. {-2,-1,0,1,2} gives 2-(-2)+1 = 5 = size, so no
  // list is kept. {-2,0,2} gives 5 != 3, so the list is kept. An empty list gives first 0 and last
  // -1, so 0 == 0 and ChunkSize is 0. The 64-bit arithmetic keeps extreme offsets from wrapping.
  if (static_cast<int64_t>(last_offset) - first_offset + 1 !=
      static_cast<int64_t>(offsets.size())) {
    this->offsets = offsets;
  }
}

int32_t ChunkInfo::GetIndex(int32_t offset) const {
  // For a range the result can be negative or past the last row, e.g. first_offset -2 and offset 5
  // on a five-row range gives 7; callers must range-check it.
  if (offsets.empty()) return offset - first_offset;
  // lower_bound gives the first position holding a value not below offset. With {-2,0,2}, offset 0
  // gives 1, offset 1 gives 2 and offset 5 gives 3 (the list size).
  return static_cast<int32_t>(
      std::lower_bound(offsets.begin(), offsets.end(), offset) -
      offsets.begin());
}

int32_t ChunkInfo::GetOffset(int32_t index) const {
  if (offsets.empty()) return first_offset + index;
  // The index is not range-checked here.
  return offsets[index];
}

int32_t ChunkInfo::ChunkSize() const {
  // NumRows multiplies this by chunk_count.
  if (!offsets.empty()) return static_cast<int32_t>(offsets.size());
  return last_offset - first_offset + 1;
}

// ---------------------------------------------------------------------------
// Component

Component* Component::NewComponentOfType(const std::string& type) {
  // Names must match exactly and case-sensitively. Any other name falls through to null.
  if (type == "SoftmaxComponent") return new SoftmaxComponent();
  if (type == "RectifiedLinearComponent") return new RectifiedLinearComponent();
  if (type == "NormalizeComponent") return new NormalizeComponent();
  if (type == "AffineComponent") return new AffineComponent();
  if (type == "CmvnComponent") return new CmvnComponent();
  if (type == "PosteriorMapComponent") return new PosteriorMapComponent();
  if (type == "SpliceComponent") return new SpliceComponent();
  return nullptr;
}

Component* Component::ReadNew(bool binary, std::istream* is) {
  std::string token;
  ReadToken(binary, &token, is);
  if (token.size() < 2) {
    // Too short to hold a name between the brackets.
    KORVALE_ERR << "Unknown component type " << token;
  }
  // Strips the first and last characters, e.g. "<AffineComponent>" gives "AffineComponent". The
  // bracket characters themselves are not checked.
  const std::string type = token.substr(1, token.size() - 2);
  // The unique_ptr owns the layer until its Read returns. Ownership passes to the caller only
  // then, through release().
  std::unique_ptr<Component> component(NewComponentOfType(type));
  if (component == nullptr) {
    KORVALE_ERR << "Unknown component type " << type;
  }
  component->Read(binary, is);
  return component.release();
}

// ---------------------------------------------------------------------------
// AffineComponent

void AffineComponent::Propagate(const ChunkInfo& in_info,
                                const ChunkInfo& out_info,
                                const MatrixBase& in, MatrixBase* out) const {
  in_info.CheckSize(in);
  out_info.CheckSize(*out);
  for (int32_t r = 0; r < out->NumRows(); ++r) {
    // Each output row starts as the bias. That is why the product below is added with beta 1
    // rather than assigned.
    out->CopyRowFromVec(bias_params, r);
  }
  // Adds in * W^T, e.g. a 3x4 input with a 2x4 W gives 3x2 rows, each on top of its bias.
  out->AddMatMat(1.0f, in, kNoTranspose, linear_params, kTranspose, 1.0f);
}

void AffineComponent::Read(bool binary, std::istream* is) {
  // ReadNew has already consumed the opening token, so both the opening token and the first field
  // token are passed here.
  ExpectOneOrTwoTokens(binary, "<AffineComponent>", "<LinearParams>", is);
  Matrix linear;
  linear.Read(binary, is);
  ExpectToken(binary, "<BiasParams>", is);
  Vector bias;
  bias.Read(binary, is);
  ExpectToken(binary, "</AffineComponent>", is);

  CheckDimensionAtLeastOne(Type(), "the number of rows of the linear parameters",
                           linear.NumRows());
  CheckDimensionAtLeastOne(Type(),
                           "the number of columns of the linear parameters",
                           linear.NumCols());
  // Each output row needs one bias value, e.g. W of 256x40 needs a bias of dimension 256.
  if (bias.Dim() != linear.NumRows()) {
    KORVALE_ERR << Type() << ": the bias has dimension " << bias.Dim()
                << " but the linear parameters have " << linear.NumRows()
                << " rows.";
  }
  // The swaps come after every check, so the old parameters are replaced only by a record that
  // passed them all.
  linear_params.Swap(&linear);
  bias_params.Swap(&bias);
}

// Writes both the opening token and <LinearParams>, in the same order Read expects.
void AffineComponent::Write(bool binary, std::ostream* os) const {
  WriteToken(binary, "<AffineComponent>", os);
  WriteToken(binary, "<LinearParams>", os);
  linear_params.Write(binary, os);
  WriteToken(binary, "<BiasParams>", os);
  bias_params.Write(binary, os);
  WriteToken(binary, "</AffineComponent>", os);
}

// The base copy constructor sets the index to -1; the matrix and vector members are copied by
// their own copy constructors.
Component* AffineComponent::Copy() const { return new AffineComponent(*this); }

// ---------------------------------------------------------------------------
// CmvnComponent

void CmvnComponent::Propagate(const ChunkInfo& in_info,
                              const ChunkInfo& out_info, const MatrixBase& in,
                              MatrixBase* out) const {
  in_info.CheckSize(in);
  out_info.CheckSize(*out);
  out->CopyFromMat(in);
  // Scales column c by scales(c), then adds offsets(c). With scale 0.5 and offset -1, an input of
  // 4 becomes 1.
  out->MulColsVec(scales);
  out->AddVecToRows(1.0f, offsets);
}

void CmvnComponent::Read(bool binary, std::istream* is) {
  ExpectOneOrTwoTokens(binary, "<CmvnComponent>", "<Scales>", is);
  Vector new_scales;
  new_scales.Read(binary, is);
  ExpectToken(binary, "<Offsets>", is);
  Vector new_offsets;
  new_offsets.Read(binary, is);
  ExpectToken(binary, "</CmvnComponent>", is);

  // Only the scales are checked against 1; the offsets are tied to them by the size check below.
  CheckDimensionAtLeastOne(Type(), "the dimension of the scales",
                           new_scales.Dim());
  if (new_offsets.Dim() != new_scales.Dim()) {
    KORVALE_ERR << Type() << ": the offsets have dimension "
                << new_offsets.Dim() << " but the scales have "
                << new_scales.Dim() << ".";
  }
  scales.Swap(&new_scales);
  offsets.Swap(&new_offsets);
}

void CmvnComponent::Write(bool binary, std::ostream* os) const {
  WriteToken(binary, "<CmvnComponent>", os);
  WriteToken(binary, "<Scales>", os);
  scales.Write(binary, os);
  WriteToken(binary, "<Offsets>", os);
  offsets.Write(binary, os);
  WriteToken(binary, "</CmvnComponent>", os);
}

Component* CmvnComponent::Copy() const { return new CmvnComponent(*this); }

// ---------------------------------------------------------------------------
// Layers whose whole record is one dimension.

namespace {

// Shared by NormalizeComponent, RectifiedLinearComponent and SoftmaxComponent. No parameters back
// their width, so it is held to 1..kMaxDeclaredDim.
int32_t ReadDimRecord(const std::string& type, bool binary, std::istream* is) {
  ExpectOneOrTwoTokens(binary, "<" + type + ">", "<Dim>", is);
  int32_t dim = 0;
  ReadBasicType(binary, &dim, is);
  ExpectToken(binary, "</" + type + ">", is);
  CheckDeclaredDimension(type, "the dimension", dim);
  return dim;
}

void WriteDimRecord(const std::string& type, int32_t dim, bool binary,
                    std::ostream* os) {
  WriteToken(binary, "<" + type + ">", os);
  WriteToken(binary, "<Dim>", os);
  WriteBasicType(binary, dim, os);
  WriteToken(binary, "</" + type + ">", os);
}

}  // namespace

// ---------------------------------------------------------------------------
// NormalizeComponent

void NormalizeComponent::Propagate(const ChunkInfo& in_info,
                                   const ChunkInfo& out_info,
                                   const MatrixBase& in,
                                   MatrixBase* out) const {
  in_info.CheckSize(in);
  out_info.CheckSize(*out);
  out->CopyFromMat(in);
  // Computed in double, then narrowed to float.
  const float scale = static_cast<float>(1.0 / in.NumCols());
  Vector row_scales(in.NumRows());
  // With beta 0, each entry becomes the mean square of its row. Row (3,4) gives (9+16)/2 = 12.5.
  row_scales.AddDiagMat2(scale, in, kNoTranspose, 0.0f);
  row_scales.ApplyFloor(norm_floor);
  // 12.5 becomes about 0.283, so (3,4) maps to about (0.849,1.131). An all-zero row is floored to
  // 2^-66, giving 2^33, and stays zero after scaling.
  row_scales.ApplyPow(-0.5f);
  out->MulRowsVec(row_scales);
}

void NormalizeComponent::Read(bool binary, std::istream* is) {
  dim = ReadDimRecord(Type(), binary, is);
}

void NormalizeComponent::Write(bool binary, std::ostream* os) const {
  WriteDimRecord(Type(), dim, binary, os);
}

Component* NormalizeComponent::Copy() const {
  return new NormalizeComponent(*this);
}

// ---------------------------------------------------------------------------
// PosteriorMapComponent

void PosteriorMapComponent::Propagate(const ChunkInfo& in_info,
                                      const ChunkInfo& out_info,
                                      const MatrixBase& in,
                                      MatrixBase* out) const {
  in_info.CheckSize(in);
  out_info.CheckSize(*out);
  const int32_t num_cols = out->NumCols();
  for (int32_t r = 0; r < in.NumRows(); ++r) {
    // A single output column has no groups, so it is set to 1 whatever the input.
    if (num_cols < 2) {
      (*out)(r, 0) = 1.0f;
      continue;
    }
    float total = 0.0f;
    for (int32_t k = 1; k < num_cols; ++k) {
      float sum = 0.0f;
      for (const int32_t j : indices[k - 1]) {
        sum += in(r, j);
        // total sums every group. An input column listed in two groups is counted twice, and a
        // column in no group is never counted.
        total += in(r, j);
      }
      (*out)(r, k) = sum;
    }
    // With groups {0,2} and {1}, row (0.2,0.3,0.1,0.4) gives columns 1 and 2 each 0.3, so total is
    // 0.6 and column 0 is 0.4. A total of 1 or more sets column 0 to FLT_MIN, so column 0 stays
    // strictly positive.
    const float rest = 1.0f - total;
    (*out)(r, 0) = rest > 0.0f ? rest : FLT_MIN;
  }
}

void PosteriorMapComponent::Read(bool binary, std::istream* is) {
  ExpectOneOrTwoTokens(binary, "<PosteriorMapComponent>", "<InputDim>", is);
  int32_t new_input_dim = 0;
  ReadBasicType(binary, &new_input_dim, is);
  ExpectToken(binary, "<OutputDim>", is);
  int32_t new_output_dim = 0;
  ReadBasicType(binary, &new_output_dim, is);
  // The input width has no parameters of its own behind it, so it gets the upper limit as well.
  CheckDeclaredDimension(Type(), "the input dimension", new_input_dim);
  // Each output column but the first is backed by its group in the file.
  CheckDimensionAtLeastOne(Type(), "the output dimension", new_output_dim);
  ExpectToken(binary, "<Indices>", is);
  // Lists are added as they are read, so a count that the file cannot back
  // ends in a read error rather than a huge allocation.
  std::vector<std::vector<int32_t>> new_indices;
  // Reads output_dim - 1 groups, none when output_dim is 1. An empty group is accepted and yields
  // a column of zeros.
  for (int32_t k = 0; k + 1 < new_output_dim; ++k) {
    std::vector<int32_t> group;
    ReadIntegerVector(binary, &group, is);
    for (const int32_t j : group) {
      // Every index must be a valid input column, because Propagate reads in(r, j) unchecked.
      if (j < 0 || j >= new_input_dim) {
        KORVALE_ERR << Type() << ": index " << j << " of group " << k
                    << " is outside the input dimension " << new_input_dim
                    << ".";
      }
    }
    new_indices.push_back(std::move(group));
  }
  ExpectToken(binary, "</PosteriorMapComponent>", is);
  // The fields are assigned only after the closing token and every index check.
  input_dim = new_input_dim;
  output_dim = new_output_dim;
  indices.swap(new_indices);
}

void PosteriorMapComponent::Write(bool binary, std::ostream* os) const {
  WriteToken(binary, "<PosteriorMapComponent>", os);
  WriteToken(binary, "<InputDim>", os);
  WriteBasicType(binary, input_dim, os);
  WriteToken(binary, "<OutputDim>", os);
  WriteBasicType(binary, output_dim, os);
  WriteToken(binary, "<Indices>", os);
  // No group count is written; Read derives it from <OutputDim>.
  for (const std::vector<int32_t>& group : indices) {
    WriteIntegerVector(binary, group, os);
  }
  WriteToken(binary, "</PosteriorMapComponent>", os);
}

Component* PosteriorMapComponent::Copy() const {
  return new PosteriorMapComponent(*this);
}

// ---------------------------------------------------------------------------
// RectifiedLinearComponent

void RectifiedLinearComponent::Propagate(const ChunkInfo& in_info,
                                         const ChunkInfo& out_info,
                                         const MatrixBase& in,
                                         MatrixBase* out) const {
  in_info.CheckSize(in);
  out_info.CheckSize(*out);
  out->CopyFromMat(in);
  // Keeps max(x, 0), so -1.5 becomes 0 and 2 stays 2.
  out->ApplyFloor(0.0f);
}

void RectifiedLinearComponent::Read(bool binary, std::istream* is) {
  dim = ReadDimRecord(Type(), binary, is);
}

void RectifiedLinearComponent::Write(bool binary, std::ostream* os) const {
  WriteDimRecord(Type(), dim, binary, os);
}

Component* RectifiedLinearComponent::Copy() const {
  return new RectifiedLinearComponent(*this);
}

// ---------------------------------------------------------------------------
// SoftmaxComponent

void SoftmaxComponent::Propagate(const ChunkInfo& in_info,
                                 const ChunkInfo& out_info,
                                 const MatrixBase& in, MatrixBase* out) const {
  in_info.CheckSize(in);
  out_info.CheckSize(*out);
  out->CopyFromMat(in);
  for (int32_t r = 0; r < out->NumRows(); ++r) {
    SubVector row(*out, r);
    // The log-sum-exp that ApplySoftmax returns is not needed and is dropped.
    row.ApplySoftmax();
  }
  // Later layers and searches take logarithms of these.
  out->ApplyFloor(1e-20f);
}

void SoftmaxComponent::Read(bool binary, std::istream* is) {
  dim = ReadDimRecord(Type(), binary, is);
}

void SoftmaxComponent::Write(bool binary, std::ostream* os) const {
  WriteDimRecord(Type(), dim, binary, os);
}

Component* SoftmaxComponent::Copy() const {
  return new SoftmaxComponent(*this);
}

// ---------------------------------------------------------------------------
// SpliceComponent

int32_t SpliceComponent::OutputDim() const {
  // With input 43, const 3 and five offsets, this gives 3 + 5 * 40 = 203.
  return const_component_dim +
         static_cast<int32_t>(context.size()) *
             (input_dim - const_component_dim);
}

void SpliceComponent::Propagate(const ChunkInfo& in_info,
                                const ChunkInfo& out_info,
                                const MatrixBase& in, MatrixBase* out) const {
  in_info.Check();
  out_info.Check();
  // The row count comes from the descriptor, i.e. chunks times chunk size.
  const int32_t out_rows = out_info.NumRows();
  if (out_rows <= 0) {
    KORVALE_ERR << "Zero output dimension in SpliceComponent.";
  }
  const int32_t part_dim = input_dim - const_component_dim;
  const int32_t num_offsets = static_cast<int32_t>(context.size());
  std::vector<int32_t> source_rows(out_rows);
  if (part_dim > 0) {
    const SubMatrix part = in.ColRange(0, part_dim);
    for (int32_t m = 0; m < num_offsets; ++m) {
      for (int32_t j = 0; j < out_rows; ++j) {
        // Maps the output row's frame plus the context offset to an input row. Output offsets
        // starting at 0, input offsets starting at -2 and context -1 send output row 0 to input
        // row 1.
        const int32_t s = in_info.GetIndex(out_info.GetOffset(j) + context[m]);
        // -1 marks a frame with no input row.
        source_rows[j] = (s >= 0 && s < in.NumRows()) ? s : -1;
      }
      // Offset m fills columns m*part_dim onward, e.g. with part_dim 40, m = 2 fills columns
      // 80..119.
      out->ColRange(m * part_dim, part_dim).CopyRows(part, source_rows);
    }
  }
  if (const_component_dim > 0) {
    // The constant tail comes from input row j, which is the row at the
    // first context offset of output row j, not its centre.
    for (int32_t j = 0; j < out_rows; ++j) {
      // The same buffer is reused; output rows past the input's row count get -1.
      source_rows[j] = j < in.NumRows() ? j : -1;
    }
    out->ColRange(num_offsets * part_dim, const_component_dim)
        .CopyRows(in.ColRange(part_dim, const_component_dim), source_rows);
  }
}

void SpliceComponent::Read(bool binary, std::istream* is) {
  ExpectOneOrTwoTokens(binary, "<SpliceComponent>", "<InputDim>", is);
  int32_t new_input_dim = 0;
  ReadBasicType(binary, &new_input_dim, is);
  ExpectToken(binary, "<Context>", is);
  std::vector<int32_t> new_context;
  ReadIntegerVector(binary, &new_context, is);
  ExpectToken(binary, "<ConstComponentDim>", is);
  int32_t new_const_dim = 0;
  ReadBasicType(binary, &new_const_dim, is);
  ExpectToken(binary, "</SpliceComponent>", is);

  // The input width is bounded because no parameters back it.
  CheckDeclaredDimension(Type(), "the input dimension", new_input_dim);
  if (new_context.empty()) {
    KORVALE_ERR << Type() << ": the context is empty.";
  }
  // Strictly ascending, so duplicate offsets are rejected.
  for (size_t m = 1; m < new_context.size(); ++m) {
    if (new_context[m] <= new_context[m - 1]) {
      KORVALE_ERR << Type() << ": the context is not strictly ascending ("
                  << new_context[m - 1] << " is followed by " << new_context[m]
                  << ").";
    }
  }
  // Only the ends are tested, since ascending order puts every inner offset between them.
  for (const int32_t offset : {new_context.front(), new_context.back()}) {
    if (offset < -kMaxContextFrames || offset > kMaxContextFrames) {
      KORVALE_ERR << Type() << ": the context offset " << offset
                  << " is outside -" << kMaxContextFrames << " .. "
                  << kMaxContextFrames << ".";
    }
  }
  // 0 means there is no constant tail; input_dim means every column is constant and no context
  // copy is made.
  if (new_const_dim < 0 || new_const_dim > new_input_dim) {
    KORVALE_ERR << Type() << ": the const component dimension "
                << new_const_dim << " is outside 0 .. " << new_input_dim << ".";
  }
  // Computed in 64 bits: input 65536 with nine offsets and const 0 gives 589824, which is rejected
  // instead of wrapping in 32 bits.
  CheckDeclaredDimension(
      Type(), "the output dimension",
      new_const_dim + static_cast<int64_t>(new_context.size()) *
                          (new_input_dim - new_const_dim));
  // Assigned only once all checks have run.
  input_dim = new_input_dim;
  const_component_dim = new_const_dim;
  context.swap(new_context);
}

// Field order matches Read exactly.
void SpliceComponent::Write(bool binary, std::ostream* os) const {
  WriteToken(binary, "<SpliceComponent>", os);
  WriteToken(binary, "<InputDim>", os);
  WriteBasicType(binary, input_dim, os);
  WriteToken(binary, "<Context>", os);
  WriteIntegerVector(binary, context, os);
  WriteToken(binary, "<ConstComponentDim>", os);
  WriteBasicType(binary, const_component_dim, os);
  WriteToken(binary, "</SpliceComponent>", os);
}

// Copies the context and both widths; the index becomes -1.
Component* SpliceComponent::Copy() const { return new SpliceComponent(*this); }

}  // namespace korvale
