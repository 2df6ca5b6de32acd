// Dense row-major float matrices over CBLAS.
#ifndef KORVALE_MATRIX_MATRIX_WRAPPER_H_
#define KORVALE_MATRIX_MATRIX_WRAPPER_H_

#include <cstdint>
#include <istream>
#include <ostream>
#include <vector>

namespace korvale {

enum MatrixResizeType : int32_t {
  kResizeZero = 0,
  kResizeUndefined = 1,
  kResizeKeepData = 2
};

// Values equal the CBLAS transposition codes.
enum MatrixTransposeType : int32_t {
  kNoTranspose = 111,
  kTranspose = 112
};

class VectorBase;
class Matrix;
class SubMatrix;

// True when the range [offset, offset + count) lies within [0, size).
inline bool WithinBounds(int32_t offset, int32_t count, int32_t size) {
  return offset >= 0 && count >= 0 &&
         static_cast<int64_t>(offset) + count <= size;
}

// Common interface of owned matrices and views. Owns nothing; element (i, j)
// lies at data[i * stride + j]. Element access and arithmetic check no
// shapes or indices; a view (SubMatrix, SubVector) outside its parent is an
// ERROR.
class MatrixBase {
 public:
  int32_t NumRows() const { return num_rows; }
  int32_t NumCols() const { return num_cols; }
  int32_t Stride() const { return stride; }
  const float* Data() const { return data; }
  float* Data() { return data; }

  float& operator()(int32_t r, int32_t c) { return data[r * static_cast<int64_t>(stride) + c]; }
  const float& operator()(int32_t r, int32_t c) const {
    return data[r * static_cast<int64_t>(stride) + c];
  }

  void Set(float value);
  void SetUnit();
  void SetRandomUniform();
  void SetRandomGaussian();

  bool IsUnit(float tol = 1.0e-05f) const;
  bool IsZero(float tol = 1.0e-05f) const;
  bool IsSymmetric(float tol = 1.0e-05f) const;
  bool IsDiagonal(float tol = 1.0e-05f) const;

  void CopyFromMat(const MatrixBase& M, MatrixTransposeType type = kNoTranspose);
  void CopyRowsFromVec(const VectorBase& v);
  void CopyColsFromVec(const VectorBase& v);
  void CopyRowFromVec(const VectorBase& v, int32_t r);
  void CopyColFromVec(const VectorBase& v, int32_t c);
  void CopyDiagFromVec(const VectorBase& v);
  void CopyRows(const MatrixBase& M, const std::vector<int32_t>& indices);
  void CopyCols(const MatrixBase& M, const std::vector<int32_t>& indices);

  // Square matrices only.
  void Transpose();

  void Scale(float alpha);
  void AddMat(float alpha, const MatrixBase& M, MatrixTransposeType type = kNoTranspose);
  // this := alpha * op(A) * op(B) + beta * this
  void AddMatMat(float alpha, const MatrixBase& A, MatrixTransposeType typeA,
                 const MatrixBase& B, MatrixTransposeType typeB, float beta);
  // this += alpha * x * y^T
  void AddVecVec(float alpha, const VectorBase& x, const VectorBase& y);
  void AddVecToRows(float alpha, const VectorBase& v);
  void ApplyFloor(float floor);
  void MulColsVec(const VectorBase& v);
  void MulRowsVec(const VectorBase& v);

  SubMatrix Range(int32_t row_offset, int32_t rows, int32_t col_offset, int32_t cols);
  const SubMatrix Range(int32_t row_offset, int32_t rows, int32_t col_offset,
                        int32_t cols) const;
  SubMatrix RowRange(int32_t row_offset, int32_t rows);
  const SubMatrix RowRange(int32_t row_offset, int32_t rows) const;
  SubMatrix ColRange(int32_t col_offset, int32_t cols);
  const SubMatrix ColRange(int32_t col_offset, int32_t cols) const;

  void Write(bool binary, std::ostream* os) const;
  // Reads into the present shape; a different stored shape is an error.
  void Read(bool binary, bool add, std::istream* is);
  void Read(bool binary, std::istream* is) { Read(binary, false, is); }

 protected:
  MatrixBase() : num_rows(0), num_cols(0), stride(0), data(nullptr) {}
  MatrixBase(float* d, int32_t r, int32_t c, int32_t s)
      : num_rows(r), num_cols(c), stride(s), data(d) {}
  MatrixBase(const MatrixBase&) = default;
  MatrixBase& operator=(const MatrixBase&) = delete;
  ~MatrixBase() = default;

  int32_t num_rows;
  int32_t num_cols;
  int32_t stride;
  float* data;
};

bool IsEqual(float tol, const MatrixBase& A, const MatrixBase& B);

// Owns 16-byte aligned storage; stride is num_cols rounded up to a multiple
// of 4. Either dimension 0 gives the empty matrix (all fields 0).
class Matrix : public MatrixBase {
 public:
  Matrix() = default;
  Matrix(int32_t rows, int32_t cols, MatrixResizeType type = kResizeZero);
  Matrix(const Matrix& other);
  explicit Matrix(const MatrixBase& other);
  ~Matrix();

  Matrix& operator=(const Matrix& other);
  Matrix& operator=(const MatrixBase& other);

  void Resize(int32_t rows, int32_t cols, MatrixResizeType type = kResizeZero);
  void Swap(Matrix* other);
  void Transpose();
  void RemoveRow(int32_t i);

  void Read(bool binary, bool add, std::istream* is);
  void Read(bool binary, std::istream* is) { Read(binary, false, is); }

 private:
  void AllocateMatrixMemory(int32_t rows, int32_t cols);
  void ReleaseMatrixMemory();
  // Copies other through a temporary when it views this matrix's own storage.
  void AssignFrom(const MatrixBase& other);
  bool Overlaps(const MatrixBase& other) const;
  void ReadReshaping(bool binary, std::istream* is);
};

// A view of part of another matrix; shares its storage and stride. A range
// outside the parent is an ERROR.
class SubMatrix : public MatrixBase {
 public:
  SubMatrix(const MatrixBase& parent, int32_t row_offset, int32_t rows,
            int32_t col_offset, int32_t cols)
      : MatrixBase(Start(parent, row_offset, rows, col_offset, cols), rows,
                   cols, parent.Stride()) {}
  SubMatrix(const SubMatrix& other) = default;
  SubMatrix& operator=(const SubMatrix&) = delete;
  ~SubMatrix() = default;

 private:
  // The view's first element, checked before any address is formed. Inline,
  // so that the check costs a view no call.
  static float* Start(const MatrixBase& parent, int32_t row_offset,
                      int32_t rows, int32_t col_offset, int32_t cols) {
    if (!WithinBounds(row_offset, rows, parent.NumRows()) ||
        !WithinBounds(col_offset, cols, parent.NumCols())) {
      RefuseRange(parent, row_offset, rows, col_offset, cols);
    }
    return const_cast<float*>(parent.Data()) +
           static_cast<int64_t>(row_offset) * parent.Stride() + col_offset;
  }
  // The ERROR, out of line.
  [[gnu::cold, gnu::noinline]] static void RefuseRange(
      const MatrixBase& parent, int32_t row_offset, int32_t rows,
      int32_t col_offset, int32_t cols);
};

}  // namespace korvale

// The vector types are the matrix's companions (rows are viewed as vectors).
#include "matrix/vector-wrapper.h"

#endif  // KORVALE_MATRIX_MATRIX_WRAPPER_H_
