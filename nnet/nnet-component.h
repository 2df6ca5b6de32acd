// The layers a network is made of, the descriptor of the rows handed between
// them, and the factory that creates a layer from its record in a file.
#ifndef KORVALE_NNET_NNET_COMPONENT_H_
#define KORVALE_NNET_NNET_COMPONENT_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "matrix/vector-wrapper.h"

namespace korvale {

// Limits on what a network file may declare without data to back it. They
// lie far beyond any real network and keep a file of a few hundred bytes
// from making the engine allocate gigabytes.
// The widest a layer may declare when no parameters in the file back the
// width (only affine and cmvn layers carry one value per column).
constexpr int32_t kMaxDeclaredDim = 65536;
// Frames of context on each side, for one splicing offset and for a whole
// network; padding and the splicing history grow with it.
constexpr int32_t kMaxContextFrames = 4096;

// Describes the rows of a matrix by their frame offsets within a chunk.
class ChunkInfo {
 public:
  ChunkInfo() = default;
  // A contiguous range of offsets.
  ChunkInfo(int32_t feature_dim, int32_t chunk_count, int32_t first_offset,
            int32_t last_offset);
  // Ascending offsets; kept as a list only when they are not contiguous.
  ChunkInfo(int32_t feature_dim, int32_t chunk_count,
            const std::vector<int32_t>& offsets);

  // Row index of an offset; for a list, where the offset stands or would
  // stand.
  int32_t GetIndex(int32_t offset) const;
  int32_t GetOffset(int32_t index) const;

  void MakeOffsetsContiguous() { offsets.clear(); }

  int32_t NumCols() const { return feature_dim; }
  int32_t NumChunks() const { return chunk_count; }
  int32_t FirstOffset() const { return first_offset; }
  int32_t LastOffset() const { return last_offset; }
  bool IsContiguous() const { return offsets.empty(); }
  int32_t ChunkSize() const;
  int32_t NumRows() const { return chunk_count * ChunkSize(); }

  // Consistency hooks the layers call before computing; every descriptor and
  // matrix passes.
  void Check() const {}
  void CheckSize(const MatrixBase&) const {}

 private:
  int32_t feature_dim = 0;
  int32_t chunk_count = 0;
  int32_t first_offset = 0;
  int32_t last_offset = 0;
  std::vector<int32_t> offsets;
};

// One layer of a network: maps one input matrix to one output matrix, one
// row per frame.
class Component {
 public:
  Component() = default;
  Component& operator=(const Component&) = delete;

  virtual std::string Type() const = 0;
  virtual int32_t Index() const { return index; }
  virtual void SetIndex(int32_t i) { index = i; }
  virtual int32_t InputDim() const = 0;
  virtual int32_t OutputDim() const = 0;
  // Frame offsets read around each output frame.
  virtual std::vector<int32_t> Context() const { return {0}; }
  virtual bool HasDataRearrangement() const { return false; }
  // `out` arrives shaped as planned and zero-filled.
  virtual void Propagate(const ChunkInfo& in_info, const ChunkInfo& out_info,
                         const MatrixBase& in, MatrixBase* out) const = 0;
  virtual void Read(bool binary, std::istream* is) = 0;
  virtual void Write(bool binary, std::ostream* os) const = 0;
  // A new layer with the same parameters and index -1; the caller owns it.
  virtual Component* Copy() const = 0;
  virtual ~Component() = default;

  // A new empty layer of the named kind, or null for an unknown name.
  static Component* NewComponentOfType(const std::string& type);
  // Reads the type token and the rest of the record; the caller owns it.
  static Component* ReadNew(bool binary, std::istream* is);

 protected:
  // For Copy(): the parameters are copied, the index is not.
  Component(const Component&) : index(-1) {}

  int32_t index = -1;
};

// out = in * W^T + b
class AffineComponent : public Component {
 public:
  std::string Type() const override { return "AffineComponent"; }
  int32_t InputDim() const override { return linear_params.NumCols(); }
  int32_t OutputDim() const override { return linear_params.NumRows(); }
  void Propagate(const ChunkInfo& in_info, const ChunkInfo& out_info,
                 const MatrixBase& in, MatrixBase* out) const override;
  void Read(bool binary, std::istream* is) override;
  void Write(bool binary, std::ostream* os) const override;
  Component* Copy() const override;

 private:
  Matrix linear_params;  // OutputDim x InputDim
  Vector bias_params;    // OutputDim
};

// Per-column scale and offset.
class CmvnComponent : public Component {
 public:
  std::string Type() const override { return "CmvnComponent"; }
  int32_t InputDim() const override { return scales.Dim(); }
  int32_t OutputDim() const override { return scales.Dim(); }
  void Propagate(const ChunkInfo& in_info, const ChunkInfo& out_info,
                 const MatrixBase& in, MatrixBase* out) const override;
  void Read(bool binary, std::istream* is) override;
  void Write(bool binary, std::ostream* os) const override;
  Component* Copy() const override;

 private:
  Vector scales;
  Vector offsets;
};

// Divides each row by the root of its mean square.
class NormalizeComponent : public Component {
 public:
  std::string Type() const override { return "NormalizeComponent"; }
  int32_t InputDim() const override { return dim; }
  int32_t OutputDim() const override { return dim; }
  void Propagate(const ChunkInfo& in_info, const ChunkInfo& out_info,
                 const MatrixBase& in, MatrixBase* out) const override;
  void Read(bool binary, std::istream* is) override;
  void Write(bool binary, std::ostream* os) const override;
  Component* Copy() const override;

 private:
  int32_t dim = 0;
  // 2^-66: keeps the scale of an all-zero row finite. Not stored in files.
  float norm_floor = 1.3552527156068805e-20f;
};

// Column k > 0 sums group k - 1 of the input columns; column 0 holds the
// mass no group claims.
class PosteriorMapComponent : public Component {
 public:
  std::string Type() const override { return "PosteriorMapComponent"; }
  int32_t InputDim() const override { return input_dim; }
  int32_t OutputDim() const override { return output_dim; }
  void Propagate(const ChunkInfo& in_info, const ChunkInfo& out_info,
                 const MatrixBase& in, MatrixBase* out) const override;
  void Read(bool binary, std::istream* is) override;
  void Write(bool binary, std::ostream* os) const override;
  Component* Copy() const override;

 private:
  int32_t input_dim = 0;
  int32_t output_dim = 0;
  std::vector<std::vector<int32_t>> indices;  // output_dim - 1 groups
};

class RectifiedLinearComponent : public Component {
 public:
  std::string Type() const override { return "RectifiedLinearComponent"; }
  int32_t InputDim() const override { return dim; }
  int32_t OutputDim() const override { return dim; }
  void Propagate(const ChunkInfo& in_info, const ChunkInfo& out_info,
                 const MatrixBase& in, MatrixBase* out) const override;
  void Read(bool binary, std::istream* is) override;
  void Write(bool binary, std::ostream* os) const override;
  Component* Copy() const override;

 private:
  int32_t dim = 0;
};

class SoftmaxComponent : public Component {
 public:
  std::string Type() const override { return "SoftmaxComponent"; }
  int32_t InputDim() const override { return dim; }
  int32_t OutputDim() const override { return dim; }
  void Propagate(const ChunkInfo& in_info, const ChunkInfo& out_info,
                 const MatrixBase& in, MatrixBase* out) const override;
  void Read(bool binary, std::istream* is) override;
  void Write(bool binary, std::ostream* os) const override;
  Component* Copy() const override;

 private:
  int32_t dim = 0;
};

// Concatenates the leading input_dim - const_component_dim columns of the
// frames at each context offset, then the trailing const_component_dim
// columns once.
class SpliceComponent : public Component {
 public:
  std::string Type() const override { return "SpliceComponent"; }
  int32_t InputDim() const override { return input_dim; }
  int32_t OutputDim() const override;
  std::vector<int32_t> Context() const override { return context; }
  bool HasDataRearrangement() const override { return true; }
  void Propagate(const ChunkInfo& in_info, const ChunkInfo& out_info,
                 const MatrixBase& in, MatrixBase* out) const override;
  void Read(bool binary, std::istream* is) override;
  void Write(bool binary, std::ostream* os) const override;
  Component* Copy() const override;

 private:
  int32_t input_dim = 0;
  int32_t const_component_dim = 0;
  std::vector<int32_t> context;  // ascending
};

}  // namespace korvale

#endif  // KORVALE_NNET_NNET_COMPONENT_H_
