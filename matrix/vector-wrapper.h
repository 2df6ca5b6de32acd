// Dense float vectors over CBLAS, and the process-wide random generators.
#ifndef KORVALE_MATRIX_VECTOR_WRAPPER_H_
#define KORVALE_MATRIX_VECTOR_WRAPPER_H_

#include <cstdint>
#include <istream>
#include <ostream>

#include "matrix/matrix-wrapper.h"

namespace korvale {

class SubVector;

// Process-wide generators, each its own MT19937 seeded 5489 at first use.
// Draws are not synchronised: calls that draw must not overlap.
float RandomUniform();
float RandomGaussian();

namespace internal {
// Fills `out` with the first n Gaussian draws of a fresh generator of its
// own, refilled by the AVX2 code when `wide` and the CPU has AVX2, by the
// baseline code otherwise; returns whether the AVX2 code ran. For tests
// that hold both refills to the plain sequence.
bool DrawFreshGaussianSequence(bool wide, float* out, int64_t n);
}  // namespace internal

// Common interface of owned vectors and views. Owns nothing; element access
// and arithmetic check no sizes or indices; a view outside its parent is an
// ERROR.
class VectorBase {
 public:
  int32_t Dim() const { return dim; }
  const float* Data() const { return data; }
  float* Data() { return data; }

  float& operator()(int32_t i) { return data[i]; }
  const float& operator()(int32_t i) const { return data[i]; }
  float& operator[](int32_t i) { return data[i]; }
  const float& operator[](int32_t i) const { return data[i]; }

  void Set(float value);
  void SetRandomUniform();
  void SetRandomGaussian();
  bool IsZero(float tol = 1.0e-05f) const;

  void CopyFromVec(const VectorBase& v);
  void CopyRowsFromMat(const MatrixBase& M);
  void CopyColsFromMat(const MatrixBase& M);

  float Sum() const;
  void Add(float c);
  // x += alpha * v
  void AddVec(float alpha, const VectorBase& v);
  // x_i += alpha * v_i * v_i
  void AddVec2(float alpha, const VectorBase& v);
  // x_i := alpha * (row or column i of M dotted with itself) + beta * x_i
  void AddDiagMat2(float alpha, const MatrixBase& M, MatrixTransposeType type = kNoTranspose,
                   float beta = 1.0f);
  // x := alpha * op(M) * v + beta * x
  void AddMatVec(float alpha, const MatrixBase& M, MatrixTransposeType type,
                 const VectorBase& v, float beta);
  void Scale(float alpha);
  void MulElements(const VectorBase& v);
  float DotVec(const VectorBase& v) const;

  void ApplyFloor(float floor);
  void ApplyLog();
  void ApplyPow(float p);
  // Returns the log of the sum of the exponentials of the old elements.
  float ApplySoftmax();

  float Max() const;
  float Min() const;
  float Max(int32_t* index) const;
  float Min(int32_t* index) const;
  float Norm(float p) const;
  float EuclideanDistance(const VectorBase& v) const;
  float CosineDistance(const VectorBase& v) const;

  SubVector Range(int32_t offset, int32_t length);
  const SubVector Range(int32_t offset, int32_t length) const;

  void Write(bool binary, std::ostream* os) const;
  // Reads into the present size; a different stored size is an error.
  void Read(bool binary, bool add, std::istream* is);
  void Read(bool binary, std::istream* is) { Read(binary, false, is); }

 protected:
  VectorBase() : dim(0), data(nullptr) {}
  VectorBase(float* d, int32_t n) : dim(n), data(d) {}
  VectorBase(const VectorBase&) = default;
  VectorBase& operator=(const VectorBase&) = delete;
  ~VectorBase() = default;

  int32_t dim;
  float* data;
};

bool IsEqual(float tol, const VectorBase& a, const VectorBase& b);

// Owns a 16-byte aligned block of dim floats; size 0 has no block.
class Vector : public VectorBase {
 public:
  Vector() = default;
  explicit Vector(int32_t n, MatrixResizeType type = kResizeZero);
  Vector(const Vector& other);
  explicit Vector(const VectorBase& other);
  ~Vector();

  Vector& operator=(const Vector& other);
  Vector& operator=(const VectorBase& other);

  void Resize(int32_t n, MatrixResizeType type = kResizeZero);
  void Swap(Vector* other);
  void RemoveElement(int32_t i);

  void Read(bool binary, bool add, std::istream* is);
  void Read(bool binary, std::istream* is) { Read(binary, false, is); }

 private:
  void AllocateVectorMemory(int32_t n);
  void ReleaseVectorMemory();
  // Copies other through a temporary when it views this vector's own block.
  void AssignFrom(const VectorBase& other);
  void ReadReshaping(bool binary, std::istream* is);
};

// A view of a range of a vector, or of one matrix row; a range or row
// outside the parent is an ERROR.
class SubVector : public VectorBase {
 public:
  SubVector(const VectorBase& v, int32_t offset, int32_t length)
      : VectorBase(Start(v, offset, length), length) {}
  SubVector(const MatrixBase& M, int32_t row)
      : VectorBase(RowStart(M, row), M.NumCols()) {}
  SubVector(const SubVector& other) = default;
  SubVector& operator=(const SubVector&) = delete;
  ~SubVector() = default;

 private:
  // The view's first element, checked before any address is formed. Inline,
  // so that the check costs a view no call.
  static float* Start(const VectorBase& v, int32_t offset, int32_t length) {
    if (!WithinBounds(offset, length, v.Dim())) {
      RefuseRange(offset, length, v.Dim());
    }
    return const_cast<float*>(v.Data()) + offset;
  }
  static float* RowStart(const MatrixBase& M, int32_t row) {
    if (row < 0 || row >= M.NumRows()) RefuseRow(row, M.NumRows());
    return const_cast<float*>(M.Data()) +
           static_cast<int64_t>(row) * M.Stride();
  }
  // The ERRORs, out of line.
  [[gnu::cold, gnu::noinline]] static void RefuseRange(int32_t offset,
                                                       int32_t length,
                                                       int32_t dim);
  [[gnu::cold, gnu::noinline]] static void RefuseRow(int32_t row,
                                                     int32_t rows);
};

}  // namespace korvale

#endif  // KORVALE_MATRIX_VECTOR_WRAPPER_H_
