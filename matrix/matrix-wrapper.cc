/*
 * Implements dense row-major float matrices. MatrixBase works on a view given by data, num_rows,
 * num_cols and stride, where row i starts at data + i * stride, and the floats past num_cols in
 * each row are padding that the code here skips. Matrix owns its storage, allocated 16-byte
 * aligned with the stride rounded up to a multiple of four. It adds reshaping, swapping and an
 * assignment that copes with a source inside its own storage, and the Range methods return
 * SubMatrix views into a parent. Bulk arithmetic goes to CBLAS, with empty shapes kept away from
 * it, and Read and Write move matrices through streams as bracketed text rows or as a binary "FM"
 * record.
 */
#include "matrix/matrix-wrapper.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

extern "C" {
#include <cblas-atlas.h>
}

namespace korvale {

namespace {

// Any type other than kNoTranspose maps to CblasTrans.
CBLAS_TRANSPOSE ToCblas(MatrixTransposeType type) {
  return type == kNoTranspose ? CblasNoTrans : CblasTrans;
}

// Nothing is copied for a non-positive count, or when source and destination start at the same
// address, as when a view is copied onto itself.
void CopyFloats(float* dst, const float* src, int64_t n) {
  if (n > 0 && dst != src) std::memcpy(dst, src, static_cast<size_t>(n) * sizeof(float));
}

void ZeroFloats(float* dst, int64_t n) {
  if (n > 0) std::memset(dst, 0, static_cast<size_t>(n) * sizeof(float));
}

// The helpers below report on behalf of the public Read.
#define KORVALE_READ_ERR \
  ::korvale::KorvaleLogMsg(__LINE__, __FILE__, "Read", ::korvale::kLogError, 0).Stream()

// Only space and tab are skipped inside a row; a newline ends the row, so it is not blank here.
bool IsBlank(int c) { return c == ' ' || c == '\t'; }

bool IsSpace(int c) { return c != std::char_traits<char>::eof() && std::isspace(c); }

// Reports once the stream has failed, such as after a number that could not be extracted.
void CheckReadState(std::istream* is) {
  if (is->fail()) KORVALE_READ_ERR << "Fail to read Matrix.";
}

// The text form: rows of numbers between "[" and "]", rows ended by a newline
// or ";". Returns the values in reading order.
std::vector<float> ReadMatrixText(std::istream* is, int32_t* rows, int32_t* cols) {
  // The opening bracket is required. Characters are then classified one at a time by peeking, so
  // row ends are seen before extraction would skip them as whitespace. For "[ 1 2\n3 4 ]" the
  // values are 1 2 3 4, with 2 rows of 2.
  ExpectToken(false, "[", is);
  std::vector<float> values;
  // width is the column count fixed by the first row with values; in_row counts the values in the
  // current row.
  int32_t width = 0, num_rows = 0, in_row = 0;
  bool done = false;
  while (!done) {
    const int c = is->peek();
    bool row_end = false;
    if (IsBlank(c)) {
      is->get();
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // A leading minus sign or digit starts a number; forms such as "+1" or ".5" fall to the
      // error branch below.
      float value = 0.0f;
      *is >> value;
      // A failed extraction shows end of input here, so it is reported as a
      // number without the space after it.
      const int next = is->peek();
      if (!IsSpace(next) && next != ']' && next != ';')
        KORVALE_READ_ERR << "Fail to read Matrix: expecting space after number.";
      values.push_back(value);
      ++in_row;
    } else if (c == '\n' || c == ';') {
      // A newline or semicolon ends a row, so "[ 1 2; 3 4 ]" reads like the same matrix written on
      // two lines.
      is->get();
      row_end = true;
    } else if (c == ']') {
      // The closing bracket ends the last row too, so the values before it on the same line form a
      // row.
      is->get();
      const int after = is->peek();  // a second peek at the end would fail the stream
      // A carriage return is taken together with the character after it, as in a "\r\n" line end;
      // a lone newline is taken alone.
      if (after == '\r') {
        is->get();
        is->get();
      } else if (after == '\n') {
        is->get();
      }
      row_end = true;
      done = true;
    } else if (c == std::char_traits<char>::eof()) {
      // Input that ends before "]" is an error.
      KORVALE_READ_ERR << "Fail to read Matrix: EOF detected while reading.";
    } else {
      // Any other character starts a word that is read only to name it in the error.
      std::string word;
      *is >> word;
      KORVALE_READ_ERR << "Fail to read Matrix: expecting numeric data, got " << word;
    }
    CheckReadState(is);
    if (row_end) {
      // Once a width is set, each row end must match it, an empty row included: "[ 1 2\n3 ]" is an
      // error.
      if (width != 0 && in_row != width)
        KORVALE_READ_ERR << "Fail to read Matrix: matrix has inconsistent number of columns.";
      // Empty rows before the first row with values supply nothing: skipped.
      if (in_row != 0) {
        width = in_row;
        ++num_rows;
      }
      in_row = 0;
    }
  }
  *rows = num_rows;
  *cols = width;
  return values;
}

}  // namespace

// ---------------------------------------------------------------------------
// MatrixBase: element-wise operations

void MatrixBase::Set(float value) {
  // Filled row by row, so the padding between num_cols and stride is left alone.
  for (int32_t i = 0; i < num_rows; ++i) {
    float* row = data + static_cast<int64_t>(i) * stride;
    std::fill(row, row + num_cols, value);
  }
}

// A non-square matrix gets ones only down its leading diagonal, where the row and column indices
// agree.
void MatrixBase::SetUnit() {
  for (int32_t i = 0; i < num_rows; ++i)
    for (int32_t j = 0; j < num_cols; ++j) (*this)(i, j) = (i == j) ? 1.0f : 0.0f;
}

// Each element gets its own call, in row-major order.
void MatrixBase::SetRandomUniform() {
  for (int32_t i = 0; i < num_rows; ++i)
    for (int32_t j = 0; j < num_cols; ++j) (*this)(i, j) = RandomUniform();
}

void MatrixBase::SetRandomGaussian() {
  for (int32_t i = 0; i < num_rows; ++i)
    for (int32_t j = 0; j < num_cols; ++j) (*this)(i, j) = RandomGaussian();
}

// The largest absolute deviation from the identity is compared with tol; an empty matrix has no
// deviation and counts as unit.
bool MatrixBase::IsUnit(float tol) const {
  float bad = 0.0f;
  for (int32_t i = 0; i < num_rows; ++i)
    for (int32_t j = 0; j < num_cols; ++j)
      bad = std::max(bad, std::fabs((*this)(i, j) - (i == j ? 1.0f : 0.0f)));
  return bad <= tol;
}

bool MatrixBase::IsZero(float tol) const {
  float bad = 0.0f;
  for (int32_t i = 0; i < num_rows; ++i)
    for (int32_t j = 0; j < num_cols; ++j) bad = std::max(bad, std::fabs((*this)(i, j)));
  return bad <= tol;
}

// A non-square matrix is never symmetric; otherwise each element above the diagonal is compared
// with its mirror.
bool MatrixBase::IsSymmetric(float tol) const {
  if (num_rows != num_cols) return false;
  float bad = 0.0f;
  for (int32_t i = 0; i < num_rows; ++i)
    for (int32_t j = i + 1; j < num_cols; ++j)
      bad = std::max(bad, std::fabs((*this)(i, j) - (*this)(j, i)));
  return bad <= tol;
}

bool MatrixBase::IsDiagonal(float tol) const {
  float bad = 0.0f;
  for (int32_t i = 0; i < num_rows; ++i)
    for (int32_t j = 0; j < i && j < num_cols; ++j) bad = std::max(bad, std::fabs((*this)(i, j)));
  return bad <= tol;
}

// Shapes must match exactly; the elements are then compared one by one, and the first difference
// above tol ends the search.
bool IsEqual(float tol, const MatrixBase& A, const MatrixBase& B) {
  if (A.NumRows() != B.NumRows() || A.NumCols() != B.NumCols()) return false;
  for (int32_t i = 0; i < A.NumRows(); ++i)
    for (int32_t j = 0; j < A.NumCols(); ++j)
      if (std::fabs(A(i, j) - B(i, j)) > tol) return false;
  return true;
}

// ---------------------------------------------------------------------------
// MatrixBase: copies

void MatrixBase::CopyFromMat(const MatrixBase& M, MatrixTransposeType type) {
  // Copying onto itself, or from a view with the same data and stride, leaves nothing to do.
  if (&M == this) return;
  if (type == kNoTranspose) {
    if (M.data == data && M.stride == stride) return;
    for (int32_t i = 0; i < num_rows; ++i)
      CopyFloats(data + static_cast<int64_t>(i) * stride,
                 M.data + static_cast<int64_t>(i) * M.stride, num_cols);
  } else {
    // The transposed copy reads M(j, i), so this matrix must already have M's shape with rows and
    // columns swapped.
    for (int32_t i = 0; i < num_rows; ++i)
      for (int32_t j = 0; j < num_cols; ++j) (*this)(i, j) = M(j, i);
  }
}

// A vector of rows * cols elements fills the matrix row by row, and one of cols elements is
// repeated in every row. For a 2 x 3 matrix, a 6-element vector puts its elements 3 to 5 in row 1,
// and a 3-element vector fills both rows alike.
void MatrixBase::CopyRowsFromVec(const VectorBase& v) {
  const int64_t size = static_cast<int64_t>(num_rows) * num_cols;
  if (v.Dim() == size) {
    // Without padding the storage is one contiguous run, copied in a single call.
    if (num_cols == stride) {
      CopyFloats(data, v.Data(), size);
    } else {
      for (int32_t i = 0; i < num_rows; ++i)
        CopyFloats(data + static_cast<int64_t>(i) * stride,
                   v.Data() + static_cast<int64_t>(i) * num_cols, num_cols);
    }
  } else if (v.Dim() == num_cols) {
    for (int32_t i = 0; i < num_rows; ++i)
      CopyFloats(data + static_cast<int64_t>(i) * stride, v.Data(), num_cols);
  } else {
    KORVALE_ERR << "Vector size should be NumRows() * NumCols() or NumCols(). "
                << "Vector size is " << v.Dim() << ", Matrix size is " << num_rows
                << "x" << num_cols;
  }
}

// The order is column-major: element (i, j) takes v(j * num_rows + i), so in a 2 x 3 matrix
// element (1, 2) takes v(5). A vector of num_rows elements fills every column alike.
void MatrixBase::CopyColsFromVec(const VectorBase& v) {
  const int64_t size = static_cast<int64_t>(num_rows) * num_cols;
  if (v.Dim() == size) {
    for (int32_t i = 0; i < num_rows; ++i)
      for (int32_t j = 0; j < num_cols; ++j)
        (*this)(i, j) = v(static_cast<int32_t>(static_cast<int64_t>(j) * num_rows + i));
  } else if (v.Dim() == num_rows) {
    for (int32_t i = 0; i < num_rows; ++i)
      for (int32_t j = 0; j < num_cols; ++j) (*this)(i, j) = v(i);
  } else {
    KORVALE_ERR << "Vector size should be NumRows() * NumCols() or NumRows(). "
                << "Vector size is " << v.Dim() << ", Matrix size is " << num_rows
                << "x" << num_cols;
  }
}

// Row r receives the first num_cols elements of v; neither r nor the vector's length is checked
// here.
void MatrixBase::CopyRowFromVec(const VectorBase& v, int32_t r) {
  CopyFloats(data + static_cast<int64_t>(r) * stride, v.Data(), num_cols);
}

void MatrixBase::CopyColFromVec(const VectorBase& v, int32_t c) {
  for (int32_t i = 0; i < num_rows; ++i) (*this)(i, c) = v(i);
}

// Sets the first v.Dim() diagonal elements and leaves all others unchanged.
void MatrixBase::CopyDiagFromVec(const VectorBase& v) {
  for (int32_t i = 0; i < v.Dim(); ++i) (*this)(i, i) = v(i);
}

// Row i takes row indices[i] of M, or zeros when that index is -1; indices needs at least num_rows
// entries.
void MatrixBase::CopyRows(const MatrixBase& M, const std::vector<int32_t>& indices) {
  for (int32_t i = 0; i < num_rows; ++i) {
    float* row = data + static_cast<int64_t>(i) * stride;
    const int32_t index = indices[i];
    if (index == -1)
      ZeroFloats(row, num_cols);
    else
      CopyFloats(row, M.data + static_cast<int64_t>(index) * M.stride, num_cols);
  }
}

// Column j takes column indices[j] of M, or zeros for an index of -1.
void MatrixBase::CopyCols(const MatrixBase& M, const std::vector<int32_t>& indices) {
  for (int32_t i = 0; i < num_rows; ++i)
    for (int32_t j = 0; j < num_cols; ++j) {
      const int32_t index = indices[j];
      (*this)(i, j) = (index == -1) ? 0.0f : M(i, index);
    }
}

// Swaps each element below the diagonal with its mirror above; Matrix::Transpose calls this only
// for square matrices.
void MatrixBase::Transpose() {
  for (int32_t i = 1; i < num_rows; ++i)
    for (int32_t j = 0; j < i; ++j) std::swap((*this)(i, j), (*this)(j, i));
}

// ---------------------------------------------------------------------------
// MatrixBase: arithmetic. Empty operands never reach BLAS: ATLAS aborts the
// process on a zero leading dimension.

void MatrixBase::Scale(float alpha) {
  // A factor of 1 changes nothing, and an empty matrix must not reach BLAS.
  if (alpha == 1.0f || num_rows == 0 || num_cols == 0) return;
  const int64_t size = static_cast<int64_t>(num_rows) * num_cols;
  // cblas_sscal counts in int, so one call covers the whole block only when there is no padding
  // and the count fits. Otherwise there is one call per row: a 3 x 5 matrix with stride 8 takes
  // three calls of 5.
  if (num_cols == stride && size <= std::numeric_limits<int>::max()) {
    cblas_sscal(static_cast<int>(size), alpha, data, 1);
  } else {
    for (int32_t i = 0; i < num_rows; ++i)
      cblas_sscal(num_cols, alpha, data + static_cast<int64_t>(i) * stride, 1);
  }
}

void MatrixBase::AddMat(float alpha, const MatrixBase& M, MatrixTransposeType type) {
  if (num_rows == 0 || num_cols == 0) return;
  // When M shares this storage, every value must be read before it is overwritten.
  if (M.data == data) {
    if (type == kNoTranspose) {
      // this + alpha * this is a single scaling by alpha + 1.
      Scale(alpha + 1.0f);
    } else {
      // Each pair (i, j), (j, i) below the diagonal is read into a and b before either is written,
      // so both updates use the old values. The diagonal is its own mirror and scales by 1 +
      // alpha.
      for (int32_t i = 0; i < num_rows; ++i) {
        for (int32_t j = 0; j < i; ++j) {
          const float a = (*this)(i, j);
          const float b = (*this)(j, i);
          (*this)(i, j) = a + alpha * b;
          (*this)(j, i) = b + alpha * a;
        }
        (*this)(i, i) = (1.0f + alpha) * (*this)(i, i);
      }
    }
    return;
  }
  for (int32_t i = 0; i < num_rows; ++i) {
    float* row = data + static_cast<int64_t>(i) * stride;
    // Untransposed, row i of M is added with unit step; transposed, column i of M is walked with
    // step M.stride, giving M(j, i) for each j.
    if (type == kNoTranspose)
      cblas_saxpy(num_cols, alpha, M.data + static_cast<int64_t>(i) * M.stride, 1, row, 1);
    else
      cblas_saxpy(num_cols, alpha, M.data + i, M.stride, row, 1);
  }
}

void MatrixBase::AddMatMat(float alpha, const MatrixBase& A, MatrixTransposeType typeA,
                           const MatrixBase& B, MatrixTransposeType typeB, float beta) {
  if (num_rows == 0 || num_cols == 0) return;
  // K is the inner dimension of op(A).
  const int32_t K = (typeA == kNoTranspose) ? A.num_cols : A.num_rows;
  // With no terms to sum, the result is beta * this. A beta of 0 sets zeros rather than scaling,
  // so a NaN or infinity already present does not survive as 0 * NaN.
  if (K == 0) {
    // An empty sum: only the beta term remains.
    if (beta == 0.0f)
      Set(0.0f);
    else
      Scale(beta);
    return;
  }
  // Computes this = alpha * op(A) * op(B) + beta * this in row-major form, with each stride as the
  // leading dimension.
  cblas_sgemm(CblasRowMajor, ToCblas(typeA), ToCblas(typeB), num_rows, num_cols, K, alpha,
              A.data, A.stride, B.data, B.stride, beta, data, stride);
}

void MatrixBase::AddVecVec(float alpha, const VectorBase& x, const VectorBase& y) {
  if (x.Dim() == 0 || y.Dim() == 0) return;
  // Rank-one update this += alpha * x * y^T over x.Dim() rows and y.Dim() columns.
  cblas_sger(CblasRowMajor, x.Dim(), y.Dim(), alpha, x.Data(), 1, y.Data(), 1, data, stride);
}

void MatrixBase::AddVecToRows(float alpha, const VectorBase& v) {
  // For wide matrices the sum is a rank-one update with a vector of ones, which adds alpha * v to
  // every row in one BLAS call; narrow matrices use the plain loop.
  if (num_cols > 64) {
    Vector ones(num_rows, kResizeZero);
    ones.Set(1.0f);
    AddVecVec(alpha, ones, v);
  } else {
    for (int32_t i = 0; i < num_rows; ++i)
      for (int32_t j = 0; j < num_cols; ++j) (*this)(i, j) = v(j) * alpha + (*this)(i, j);
  }
}

void MatrixBase::ApplyFloor(float floor) {
  // A select rather than a branch: rectified layers floor about half their
  // values, which no predictor guesses, and the select vectorises.
  for (int32_t i = 0; i < num_rows; ++i) {
    float* row = data + static_cast<int64_t>(i) * stride;
    // A NaN element stays NaN, because floor > NaN is false.
    for (int32_t j = 0; j < num_cols; ++j) row[j] = floor > row[j] ? floor : row[j];
  }
}

void MatrixBase::MulColsVec(const VectorBase& v) {
  for (int32_t i = 0; i < num_rows; ++i)
    for (int32_t j = 0; j < num_cols; ++j) (*this)(i, j) *= v(j);
}

void MatrixBase::MulRowsVec(const VectorBase& v) {
  for (int32_t i = 0; i < num_rows; ++i)
    for (int32_t j = 0; j < num_cols; ++j) (*this)(i, j) *= v(i);
}

// ---------------------------------------------------------------------------
// Views

SubMatrix MatrixBase::Range(int32_t row_offset, int32_t rows, int32_t col_offset,
                            int32_t cols) {
  // Every Range form returns a SubMatrix view that shares this storage; RowRange and ColRange take
  // the full extent of the other dimension.
  return SubMatrix(*this, row_offset, rows, col_offset, cols);
}

const SubMatrix MatrixBase::Range(int32_t row_offset, int32_t rows, int32_t col_offset,
                                  int32_t cols) const {
  return SubMatrix(*this, row_offset, rows, col_offset, cols);
}

SubMatrix MatrixBase::RowRange(int32_t row_offset, int32_t rows) {
  return SubMatrix(*this, row_offset, rows, 0, num_cols);
}

const SubMatrix MatrixBase::RowRange(int32_t row_offset, int32_t rows) const {
  return SubMatrix(*this, row_offset, rows, 0, num_cols);
}

SubMatrix MatrixBase::ColRange(int32_t col_offset, int32_t cols) {
  return SubMatrix(*this, 0, num_rows, col_offset, cols);
}

const SubMatrix MatrixBase::ColRange(int32_t col_offset, int32_t cols) const {
  return SubMatrix(*this, 0, num_rows, col_offset, cols);
}

// Reports a requested block that lies outside the parent, naming both the block and the parent's
// shape.
void SubMatrix::RefuseRange(const MatrixBase& parent, int32_t row_offset,
                            int32_t rows, int32_t col_offset, int32_t cols) {
  KorvaleLogMsg(__LINE__, __FILE__, "SubMatrix", kLogError, 0).Stream()
      << "SubMatrix: " << rows << " rows from row " << row_offset << " and "
      << cols << " columns from column " << col_offset << " lie outside the "
      << parent.NumRows() << " x " << parent.NumCols() << " matrix.";
}

// ---------------------------------------------------------------------------
// Matrix: storage

Matrix::Matrix(int32_t rows, int32_t cols, MatrixResizeType type) : MatrixBase() {
  // Storage comes from Resize, which treats a zero in either dimension as 0 x 0.
  Resize(rows, cols, type);
}

Matrix::Matrix(const Matrix& other) : MatrixBase() {
  // Allocated with undefined contents, because the copy overwrites every element.
  Resize(other.num_rows, other.num_cols, kResizeUndefined);
  CopyFromMat(other, kNoTranspose);
}

Matrix::Matrix(const MatrixBase& other) : MatrixBase() {
  Resize(other.NumRows(), other.NumCols(), kResizeUndefined);
  CopyFromMat(other, kNoTranspose);
}

Matrix::~Matrix() { ReleaseMatrixMemory(); }

Matrix& Matrix::operator=(const Matrix& other) {
  AssignFrom(other);
  return *this;
}

Matrix& Matrix::operator=(const MatrixBase& other) {
  AssignFrom(other);
  return *this;
}

// Checks only whether other's first element lies within this storage, from data to the end of the
// last row's stride.
bool Matrix::Overlaps(const MatrixBase& other) const {
  if (data == nullptr || other.Data() == nullptr) return false;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  const auto end = reinterpret_cast<uintptr_t>(data + static_cast<int64_t>(num_rows) * stride);
  const auto start = reinterpret_cast<uintptr_t>(other.Data());
  return start >= begin && start < end;
}

void Matrix::AssignFrom(const MatrixBase& other) {
  if (&other == this) return;
  const bool same_shape = other.NumRows() == num_rows && other.NumCols() == num_cols;
  // The one overlapping case copied directly is the identical view, where CopyFromMat finds
  // nothing to do. Any other, such as assigning m.RowRange(1, 2) to a 4-row m, goes through a
  // temporary that is then swapped in.
  if (Overlaps(other) && !(same_shape && other.Data() == data && other.Stride() == stride)) {
    // The source lives in the storage a reshape would free.
    Matrix copy(other);
    Swap(&copy);
    return;
  }
  // A target of the same shape keeps its storage; a new shape gets fresh storage whose contents
  // the copy fills.
  if (!same_shape) Resize(other.NumRows(), other.NumCols(), kResizeUndefined);
  CopyFromMat(other, kNoTranspose);
}

void Matrix::AllocateMatrixMemory(int32_t rows, int32_t cols) {
  // A non-positive dimension yields the empty 0 x 0 matrix with no storage.
  if (rows <= 0 || cols <= 0) {
    num_rows = num_cols = stride = 0;
    data = nullptr;
    return;
  }
  // Rows are padded to a multiple of four floats: 5 columns give a stride of 8. With the 16-byte
  // aligned block, every row then starts on a 16-byte boundary.
  const int64_t new_stride = (static_cast<int64_t>(cols) + 3) / 4 * 4;
  // The stride must fit in int32 and the byte count in 64 bits. If either fails, or the allocation
  // fails, bad_alloc is thrown before any field changes.
  if (new_stride > std::numeric_limits<int32_t>::max() ||
      static_cast<uint64_t>(rows) * static_cast<uint64_t>(new_stride) >
          std::numeric_limits<uint64_t>::max() / sizeof(float))
    throw std::bad_alloc();
  const uint64_t bytes =
      static_cast<uint64_t>(rows) * static_cast<uint64_t>(new_stride) * sizeof(float);
  void* block = KorvaleMemalign(16, bytes);
  if (block == nullptr) throw std::bad_alloc();
  data = static_cast<float*>(block);
  num_rows = rows;
  num_cols = cols;
  stride = static_cast<int32_t>(new_stride);
}

// The fields are reset, so afterwards the matrix is a valid empty one.
void Matrix::ReleaseMatrixMemory() {
  KorvaleMemalignFree(data);
  num_rows = num_cols = stride = 0;
  data = nullptr;
}

void Matrix::Resize(int32_t rows, int32_t cols, MatrixResizeType type) {
  // A zero in either dimension makes the result 0 x 0.
  if (rows == 0 || cols == 0) rows = cols = 0;
  // The same shape keeps storage and contents, which are zeroed only for kResizeZero.
  if (rows == num_rows && cols == num_cols) {
    if (type == kResizeZero) Set(0.0f);
    return;
  }
  if (type == kResizeKeepData) {
    if (data != nullptr && num_rows != 0 && num_cols != 0) {
      // The new matrix is zeroed unless it fits inside the old one in both dimensions, since only
      // then is every element copied. Resizing 2 x 3 to 3 x 2 gives the kept 2 x 2 corner with
      // zeros elsewhere.
      const bool fits = rows <= num_rows && cols <= num_cols;
      Matrix kept(rows, cols, fits ? kResizeUndefined : kResizeZero);
      const int32_t keep_rows = std::min(num_rows, rows);
      const int32_t keep_cols = std::min(num_cols, cols);
      for (int32_t i = 0; i < keep_rows; ++i)
        CopyFloats(kept.data + static_cast<int64_t>(i) * kept.stride,
                   data + static_cast<int64_t>(i) * stride, keep_cols);
      // Swapping hands the old storage to kept, whose destructor frees it.
      Swap(&kept);
      return;
    }
    // No data worth keeping: a fresh zeroed matrix.
    type = kResizeZero;
  }
  // If the allocation throws here, the matrix is left empty, since the old storage is already
  // released.
  ReleaseMatrixMemory();
  AllocateMatrixMemory(rows, cols);
  if (type == kResizeZero) Set(0.0f);
}

// Exchanges storage and shape without copying any element.
void Matrix::Swap(Matrix* other) {
  std::swap(num_rows, other->num_rows);
  std::swap(num_cols, other->num_cols);
  std::swap(stride, other->stride);
  std::swap(data, other->data);
}

void Matrix::Transpose() {
  if (num_rows == num_cols) {
    MatrixBase::Transpose();
    return;
  }
  // A non-square transpose needs new storage: a 2 x 3 matrix is copied transposed into a 3 x 2
  // temporary, and this matrix is then reshaped and filled from it.
  Matrix transposed(num_cols, num_rows, kResizeUndefined);
  transposed.CopyFromMat(*this, kTranspose);
  Resize(num_cols, num_rows, kResizeUndefined);
  CopyFromMat(transposed, kNoTranspose);
}

// Rows below i move up one place and keep their order. The storage is not shrunk, only num_rows
// drops, and i must be a valid row.
void Matrix::RemoveRow(int32_t i) {
  for (int32_t r = i + 1; r < num_rows; ++r)
    CopyFloats(data + static_cast<int64_t>(r - 1) * stride,
               data + static_cast<int64_t>(r) * stride, num_cols);
  --num_rows;
}

// ---------------------------------------------------------------------------
// Serialization

void MatrixBase::Write(bool binary, std::ostream* os) const {
  if (!os->good()) KORVALE_ERR << "Fail to write Matrix to stream.";
  if (binary) {
    // Binary layout: the token "FM", then rows and cols as int, then the elements row by row with
    // the padding left out.
    WriteToken(true, "FM", os);
    WriteBasicType<int>(true, num_rows, os);
    WriteBasicType<int>(true, num_cols, os);
    const int64_t size = static_cast<int64_t>(num_rows) * num_cols;
    if (size > 0) {
      // Without padding, one write covers every element.
      if (num_cols == stride) {
        os->write(reinterpret_cast<const char*>(data),
                  static_cast<std::streamsize>(size * sizeof(float)));
      } else {
        for (int32_t i = 0; i < num_rows; ++i)
          os->write(reinterpret_cast<const char*>(data + static_cast<int64_t>(i) * stride),
                    static_cast<std::streamsize>(num_cols * sizeof(float)));
      }
    }
  } else if (num_cols == 0) {
    *os << " [ ]\n";
  } else {
    *os << " [";
    // Text layout: each row sits on its own line inside " [" and "]", and every number is followed
    // by a space, as ReadMatrixText expects. A matrix with no columns is written as " [ ]".
    for (int32_t i = 0; i < num_rows; ++i) {
      *os << "\n  ";
      for (int32_t j = 0; j < num_cols; ++j) *os << static_cast<double>((*this)(i, j)) << " ";
    }
    *os << "]\n";
  }
  if (!os->good()) KORVALE_ERR << "Fail to write Matrix to stream.";
}

void MatrixBase::Read(bool binary, bool add, std::istream* is) {
  // A view cannot change shape, so the record is read into a temporary, which must come out with
  // exactly this shape before it is added or copied.
  Matrix stored(num_rows, num_cols, kResizeZero);
  stored.Read(binary, false, is);
  if (stored.NumRows() != num_rows || stored.NumCols() != num_cols)
    KORVALE_ERR << "Fail to read Matrix: size mismatch " << num_rows << " x " << num_cols
                << " v.s. " << stored.NumRows() << " x " << stored.NumCols();
  if (add)
    AddMat(1.0f, stored, kNoTranspose);
  else
    CopyFromMat(stored, kNoTranspose);
}

// With add, an empty matrix takes the stored shape and starts at zero, so the addition is a plain
// copy; a non-empty one must match the stored shape.
void Matrix::Read(bool binary, bool add, std::istream* is) {
  if (!add) {
    ReadReshaping(binary, is);
    return;
  }
  Matrix stored;
  stored.ReadReshaping(binary, is);
  if (num_rows == 0) {
    Resize(stored.num_rows, stored.num_cols, kResizeZero);
  } else if (stored.num_rows != num_rows || stored.num_cols != num_cols) {
    KORVALE_ERR << "Fail to read Matrix: size mismatch " << num_rows << " x " << num_cols
                << " v.s. " << stored.num_rows << " x " << stored.num_cols;
  }
  AddMat(1.0f, stored, kNoTranspose);
}

void Matrix::ReadReshaping(bool binary, std::istream* is) {
  if (!binary) {
    int32_t rows = 0, cols = 0;
    // The text form gives its shape only once all values are read, so the storage is sized after
    // the parse.
    const std::vector<float> values = ReadMatrixText(is, &rows, &cols);
    Resize(rows, cols, kResizeZero);
    for (int32_t i = 0; i < num_rows; ++i)
      CopyFloats(data + static_cast<int64_t>(i) * stride,
                 values.data() + static_cast<int64_t>(i) * num_cols, num_cols);
    return;
  }
  ExpectToken(true, "FM", is);
  int32_t rows = 0, cols = 0;
  ReadBasicType<int>(true, &rows, is);
  ReadBasicType<int>(true, &cols, is);
  // The stored shape is not trusted: it must fit what the stream still holds
  // before any storage is reserved for it.
  if (rows < 0 || cols < 0)
    KORVALE_READ_ERR << "Fail to read Matrix: negative size " << rows << " x " << cols << ".";
  const int64_t size = static_cast<int64_t>(rows) * cols;
  if (!CheckCountFitsStream(is, size, sizeof(float), "Matrix")) {
    // The stream cannot tell its size: collect the elements as they arrive.
    std::vector<float> values;
    if (!ReadCountedElements(is, size, "Matrix", &values))
      KORVALE_READ_ERR << "Fail to read Matrix.";
    // The elements were collected in row order, so each row's span is copied into place and the
    // padding is skipped.
    if (rows != num_rows || cols != num_cols) Resize(rows, cols, kResizeZero);
    for (int32_t i = 0; i < num_rows; ++i)
      CopyFloats(data + static_cast<int64_t>(i) * stride,
                 values.data() + static_cast<int64_t>(i) * num_cols, num_cols);
    return;
  }
  // The shape is replaced only when it differs; a matrix that already matches is overwritten in
  // place.
  if (rows != num_rows || cols != num_cols) Resize(rows, cols, kResizeZero);
  // A record with zero elements has no element bytes.
  if (size == 0) return;
  // Without padding the elements are read in a single call; otherwise there is one read per row,
  // with the stream checked after each.
  if (num_cols == stride) {
    is->read(reinterpret_cast<char*>(data), static_cast<std::streamsize>(size * sizeof(float)));
    CheckReadState(is);
  } else {
    for (int32_t i = 0; i < num_rows; ++i) {
      is->read(reinterpret_cast<char*>(data + static_cast<int64_t>(i) * stride),
               static_cast<std::streamsize>(num_cols * sizeof(float)));
      CheckReadState(is);
    }
  }
}

}  // namespace korvale
