/*
 * Checks the Matrix, SubMatrix and SubVector operations: storage shape, stride and alignment, the
 * resize rules, views and their bounds checks, copies and assignment, and predicates with their
 * tolerances. It also checks element operations and BLAS-backed products, both against
 * double-precision sums and against the exact calls recorded by BlasSpy, and that empty operands
 * never reach BLAS. It ends with random fills, binary and text reading and writing, and reading
 * with add or into a fixed shape. Most suites are parameterized by case structs whose name,
 * printed by PrintTo and the name generators, becomes the test name. Refused calls are caught with
 * ErrorLine and matched by IsError.
 */
#include "matrix/matrix-wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "blas-spy.h"
#include "matrix/vector-wrapper.h"
#include "matrix-test-util.h"
#include "utils/korvale-io.h"

namespace korvale {
namespace {

using test::BlasCall;
using test::BlasSpy;
using test::ErrorLine;
using test::FillPseudoRandom;
using test::IsError;
using test::MakeMatrix;
using test::MakeVector;
using test::Rows;

using Grid = std::vector<std::vector<float>>;

// The source file name expected in the ERROR prefix of matrix operations; view and vector errors
// name vector-wrapper.cc instead.
const char kFile[] = "matrix-wrapper.cc";

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// ---------------------------------------------------------------------------
// Storage

struct ShapeCase {
  int32_t rows, cols;
  int32_t want_rows, want_cols, want_stride;
};

void PrintTo(const ShapeCase& c, std::ostream* os) { *os << c.rows << "x" << c.cols; }

class MatrixShapeTest : public testing::TestWithParam<ShapeCase> {};

// The stride is the column count rounded up to a multiple of 4 floats: 1 gives 4, 5 gives 8 and 9
// gives 12. A zero in either dimension collapses the matrix to 0 x 0 with stride 0 and no block.
TEST_P(MatrixShapeTest, StrideAndEmptyRule) {
  const ShapeCase& c = GetParam();
  Matrix m(c.rows, c.cols);
  EXPECT_EQ(m.NumRows(), c.want_rows);
  EXPECT_EQ(m.NumCols(), c.want_cols);
  EXPECT_EQ(m.Stride(), c.want_stride);
  if (c.want_rows == 0) {
    EXPECT_EQ(m.Data(), nullptr);
  } else {
    // The block starts on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m.Data()) % 16, 0u);
    // A new matrix is zero-filled.
    EXPECT_TRUE(m.IsZero(0.0f));
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, MatrixShapeTest,
                         testing::Values(ShapeCase{1, 1, 1, 1, 4}, ShapeCase{3, 4, 3, 4, 4},
                                         ShapeCase{2, 5, 2, 5, 8}, ShapeCase{7, 9, 7, 9, 12},
                                         ShapeCase{5, 0, 0, 0, 0}, ShapeCase{0, 7, 0, 0, 0},
                                         ShapeCase{0, 0, 0, 0, 0}));

// ---------------------------------------------------------------------------
// Resize. Start contents: element (i, j) = 10 * i + j + 1.

struct ResizeCase {
  const char* name;
  int32_t rows, cols;
  int32_t removed_rows;  // RemoveRow(0) this many times before resizing
  int32_t new_rows, new_cols;
  MatrixResizeType type;
  bool defined;  // false: only the shape is specified
  Grid want;
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class MatrixResizeTest : public testing::TestWithParam<ResizeCase> {};

// Each case sets the start contents, optionally removes leading rows, resizes, then checks the
// shape and, where defined, the contents.
TEST_P(MatrixResizeTest, Rule) {
  const ResizeCase& c = GetParam();
  Matrix m(c.rows, c.cols);
  // Every element starts nonzero (10 * i + j + 1), so any 0 in the result comes from zero-filling.
  for (int32_t i = 0; i < m.NumRows(); ++i)
    for (int32_t j = 0; j < m.NumCols(); ++j) m(i, j) = static_cast<float>(10 * i + j + 1);
  // Removing rows first leaves a matrix with fewer rows than its block, which keep-data must still
  // handle.
  for (int32_t k = 0; k < c.removed_rows; ++k) m.RemoveRow(0);
  const float* old_data = m.Data();
  m.Resize(c.new_rows, c.new_cols, c.type);
  const int32_t want_rows = static_cast<int32_t>(c.want.size());
  // The expected shape is read off want; an empty want means 0 x 0.
  const int32_t want_cols = want_rows == 0 ? 0 : static_cast<int32_t>(c.want[0].size());
  EXPECT_EQ(m.NumRows(), want_rows);
  EXPECT_EQ(m.NumCols(), want_cols);
  if (c.defined) {
    EXPECT_EQ(Rows(m), c.want);
  }
  // Only an unchanged shape on an untouched matrix promises the same block.
  if (c.rows == c.new_rows && c.cols == c.new_cols && c.removed_rows == 0) {
    EXPECT_EQ(m.Data(), old_data) << "same shape keeps the block";
  }
}

// Keep-data copies the overlap of the old and new shapes and zero-fills the rest: 2 x 3 to 3 x 2
// keeps {1,2},{11,12} and adds a zero row. A 1 x 3 matrix with its one row removed has nothing to
// copy, so 2 x 2 comes out all zero. Undefined keeps the values when the shape does not change. A
// new shape with a zero dimension gives 0 x 0.
INSTANTIATE_TEST_SUITE_P(
    Rules, MatrixResizeTest,
    testing::Values(
        ResizeCase{"SameShapeZero", 2, 2, 0, 2, 2, kResizeZero, true, {{0, 0}, {0, 0}}},
        ResizeCase{"SameShapeUndefinedKeeps", 2, 2, 0, 2, 2, kResizeUndefined, true,
                   {{1, 2}, {11, 12}}},
        ResizeCase{"SameShapeKeepData", 2, 2, 0, 2, 2, kResizeKeepData, true, {{1, 2}, {11, 12}}},
        ResizeCase{"KeepData2x3To3x2", 2, 3, 0, 3, 2, kResizeKeepData, true,
                   {{1, 2}, {11, 12}, {0, 0}}},
        ResizeCase{"KeepData3x3To2x2", 3, 3, 0, 2, 2, kResizeKeepData, true, {{1, 2}, {11, 12}}},
        ResizeCase{"KeepDataGrowBoth", 1, 2, 0, 2, 3, kResizeKeepData, true,
                   {{1, 2, 0}, {0, 0, 0}}},
        ResizeCase{"KeepDataFromEmpty", 0, 0, 0, 2, 1, kResizeKeepData, true, {{0}, {0}}},
        ResizeCase{"KeepDataNoRowsLeft", 1, 3, 1, 2, 2, kResizeKeepData, true, {{0, 0}, {0, 0}}},
        ResizeCase{"KeepDataToEmpty", 2, 2, 0, 0, 3, kResizeKeepData, true, {}},
        ResizeCase{"ZeroNewShape", 2, 2, 0, 1, 3, kResizeZero, true, {{0, 0, 0}}},
        ResizeCase{"UndefinedNewShape", 2, 2, 0, 3, 5, kResizeUndefined, false,
                   {{0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, {0, 0, 0, 0, 0}}},
        ResizeCase{"ColumnsZero", 2, 2, 0, 5, 0, kResizeZero, true, {}},
        ResizeCase{"RowsZero", 2, 2, 0, 0, 7, kResizeUndefined, true, {}}),
    [](const testing::TestParamInfo<ResizeCase>& info) { return info.param.name; });

// RemoveRow keeps the width, the stride and the block even at 0 rows, unlike construction, where a
// zero dimension collapses the shape.
TEST(MatrixTest, RemoveRowKeepsStorageAndWidth) {
  Matrix m = MakeMatrix({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  const float* block = m.Data();
  m.RemoveRow(1);
  EXPECT_EQ(Rows(m), (Grid{{1, 2, 3}, {7, 8, 9}}));
  m.RemoveRow(1);
  m.RemoveRow(0);
  EXPECT_EQ(m.NumRows(), 0);
  EXPECT_EQ(m.NumCols(), 3);
  EXPECT_EQ(m.Stride(), 4);
  EXPECT_EQ(m.Data(), block);
}

// Only the pointers and shapes change hands; no element is copied.
TEST(MatrixTest, SwapExchangesFieldsOnly) {
  Matrix a = MakeMatrix({{1, 2, 3}});
  Matrix b = MakeMatrix({{4}, {5}});
  const float* pa = a.Data();
  const float* pb = b.Data();
  a.Swap(&b);
  EXPECT_EQ(a.Data(), pb);
  EXPECT_EQ(b.Data(), pa);
  EXPECT_EQ(Rows(a), (Grid{{4}, {5}}));
  EXPECT_EQ(Rows(b), (Grid{{1, 2, 3}}));
}

// The 2 x 3 matrix becomes 3 x 2, and its stride becomes 4, the 2 columns rounded up.
TEST(MatrixTest, TransposeSquareAndRectangular) {
  Matrix square = MakeMatrix({{1, 2}, {3, 4}});
  square.Transpose();
  EXPECT_EQ(Rows(square), (Grid{{1, 3}, {2, 4}}));
  Matrix wide = MakeMatrix({{1, 2, 3}, {4, 5, 6}});
  wide.Transpose();
  EXPECT_EQ(Rows(wide), (Grid{{1, 4}, {2, 5}, {3, 6}}));
  EXPECT_EQ(wide.Stride(), 4);
}

// ---------------------------------------------------------------------------
// Views

TEST(MatrixViewTest, ViewsShareStorageAndStride) {
  // parent(i, j) = 10 * i + j, so any view element can be traced back: range(2, 1) is parent(3, 3)
  // = 33.
  Matrix parent(5, 6);
  for (int32_t i = 0; i < 5; ++i)
    for (int32_t j = 0; j < 6; ++j) parent(i, j) = static_cast<float>(10 * i + j);

  // The arguments are row offset, row count, column offset and column count: rows 1 to 3 and
  // columns 2 to 4.
  SubMatrix range = parent.Range(1, 3, 2, 3);
  EXPECT_EQ(range.NumRows(), 3);
  EXPECT_EQ(range.NumCols(), 3);
  EXPECT_EQ(range.Stride(), parent.Stride());
  EXPECT_EQ(range.Data(), parent.Data() + 1 * parent.Stride() + 2);
  EXPECT_EQ(range(2, 1), 33.0f);

  // A write through the view lands in the parent, because the view has no block of its own.
  range(0, 0) = -1.0f;
  EXPECT_EQ(parent(1, 2), -1.0f);

  SubMatrix rows = parent.RowRange(3, 2);
  EXPECT_EQ(rows.NumCols(), 6);
  EXPECT_EQ(rows.Data(), parent.Data() + 3 * parent.Stride());

  SubMatrix cols = parent.ColRange(4, 2);
  EXPECT_EQ(cols.NumRows(), 5);
  EXPECT_EQ(cols.Data(), parent.Data() + 4);
  EXPECT_EQ(cols.Stride(), parent.Stride());

  // A view of a view, and a copied view, still point into the parent.
  SubMatrix inner = range.Range(1, 1, 1, 1);
  // inner is (1, 1) of range, which is parent(2, 3); copying the SubMatrix copies the pointer, not
  // the elements.
  SubMatrix copy(inner);
  copy(0, 0) = 99.0f;
  EXPECT_EQ(parent(2, 3), 99.0f);

  // A row of the parent taken as a vector starts at row * stride.
  SubVector row(parent, 4);
  EXPECT_EQ(row.Dim(), 6);
  EXPECT_EQ(row.Data(), parent.Data() + 4 * parent.Stride());

  const Matrix& const_parent = parent;
  // A const parent still gives a view over the same block.
  const SubMatrix const_view = const_parent.Range(0, 1, 0, 1);
  EXPECT_EQ(const_view.Data(), parent.Data());
}

// Views reaching outside their parent are refused before any address is
// formed; ranges that end exactly at the edge, empty ones included, are
// views like any other.
struct ViewBoundsCase {
  const char* name;
  std::function<void(Matrix*, Vector*)> view;
  const char* file;
  const char* func;
  std::string text;  // empty: a valid view
};

void PrintTo(const ViewBoundsCase& c, std::ostream* os) { *os << c.name; }

class ViewBoundsTest : public testing::TestWithParam<ViewBoundsCase> {};

// A valid view must print no ERROR line at all.
TEST_P(ViewBoundsTest, OutsideTheParentIsAnError) {
  Matrix parent(4, 6);
  Vector vector(5);
  const ViewBoundsCase& c = GetParam();
  if (c.text.empty()) {
    EXPECT_EQ(test::FirstErrorLine([&] { c.view(&parent, &vector); }), "");
  } else {
    EXPECT_TRUE(IsError(ErrorLine([&] { c.view(&parent, &vector); }), c.func,
                        c.file, c.text));
  }
}

// An offset equal to the size with a count of 0 is accepted. A 4 x 6 parent has stride 8, but
// columns 6 and 7 are still refused because 5 + 2 > 6. 2 + 2147483647 overflows int32 and is
// refused rather than wrapping. A view of a view is checked against the view's own 2 x 2 shape,
// not its parent's. The valid cases leave func and text empty.
INSTANTIATE_TEST_SUITE_P(
    Ranges, ViewBoundsTest,
    testing::Values(
        ViewBoundsCase{"WholeMatrix", [](Matrix* m, Vector*) { m->Range(0, 4, 0, 6); },
                       kFile, "", ""},
        ViewBoundsCase{"EmptyAtTheEnds",
                       [](Matrix* m, Vector*) {
                         m->RowRange(4, 0);
                         m->ColRange(6, 0);
                       },
                       kFile, "", ""},
        ViewBoundsCase{"RowsPastTheEnd", [](Matrix* m, Vector*) { m->RowRange(2, 3); },
                       kFile, "SubMatrix",
                       "SubMatrix: 3 rows from row 2 and 6 columns from column 0 lie "
                       "outside the 4 x 6 matrix."},
        ViewBoundsCase{"NegativeRowOffset", [](Matrix* m, Vector*) { m->RowRange(-1, 1); },
                       kFile, "SubMatrix",
                       "SubMatrix: 1 rows from row -1 and 6 columns from column 0 lie "
                       "outside the 4 x 6 matrix."},
        ViewBoundsCase{"ColumnsIntoThePadding",
                       [](Matrix* m, Vector*) { m->ColRange(5, 2); }, kFile, "SubMatrix",
                       "SubMatrix: 4 rows from row 0 and 2 columns from column 5 lie "
                       "outside the 4 x 6 matrix."},
        ViewBoundsCase{"NegativeCount", [](Matrix* m, Vector*) { m->Range(1, -1, 0, 1); },
                       kFile, "SubMatrix",
                       "SubMatrix: -1 rows from row 1 and 1 columns from column 0 lie "
                       "outside the 4 x 6 matrix."},
        ViewBoundsCase{"SumBeyond32Bits",
                       [](Matrix* m, Vector*) { m->RowRange(2, 2147483647); }, kFile,
                       "SubMatrix",
                       "SubMatrix: 2147483647 rows from row 2 and 6 columns from column "
                       "0 lie outside the 4 x 6 matrix."},
        ViewBoundsCase{"RangeOfAView",
                       [](Matrix* m, Vector*) { m->Range(1, 2, 1, 2).RowRange(1, 2); },
                       kFile, "SubMatrix",
                       "SubMatrix: 2 rows from row 1 and 2 columns from column 0 lie "
                       "outside the 2 x 2 matrix."},
        ViewBoundsCase{"LastRow", [](Matrix* m, Vector*) { SubVector(*m, 3); },
                       "vector-wrapper.cc", "", ""},
        ViewBoundsCase{"RowPastTheEnd", [](Matrix* m, Vector*) { SubVector(*m, 4); },
                       "vector-wrapper.cc", "SubVector",
                       "SubVector: row 4 lies outside the matrix of 4 rows."},
        ViewBoundsCase{"RowOfAnEmptyMatrix",
                       [](Matrix*, Vector*) { SubVector(Matrix(), 0); },
                       "vector-wrapper.cc", "SubVector",
                       "SubVector: row 0 lies outside the matrix of 0 rows."},
        ViewBoundsCase{"VectorTail",
                       [](Matrix*, Vector* v) {
                         // Range(5, 0) is the empty tail, and Range(2, 3) ends exactly at
                         // dimension 5.
                         v->Range(5, 0);
                         v->Range(2, 3);
                       },
                       "vector-wrapper.cc", "", ""},
        ViewBoundsCase{"VectorPastTheEnd", [](Matrix*, Vector* v) { v->Range(3, 3); },
                       "vector-wrapper.cc", "SubVector",
                       "SubVector: 3 elements from element 3 lie outside the vector of "
                       "dimension 5."},
        ViewBoundsCase{"VectorNegativeOffset",
                       [](Matrix*, Vector* v) { SubVector(*v, -2, 1); },
                       "vector-wrapper.cc", "SubVector",
                       "SubVector: 1 elements from element -2 lie outside the vector of "
                       "dimension 5."}),
    [](const testing::TestParamInfo<ViewBoundsCase>& info) { return info.param.name; });

// The view covers rows 1 to 2 and columns 1 to 3. Its elements go from 5 to 10 by the scale and to
// 20 by the floor; every parent element outside the view must keep 5.
TEST(MatrixViewTest, OperationsOnViewLeavePaddingAndNeighboursAlone) {
  Matrix parent(4, 7);
  parent.Set(5.0f);
  SubMatrix view = parent.Range(1, 2, 1, 3);
  view.Scale(2.0f);
  view.ApplyFloor(20.0f);
  Grid want(4, std::vector<float>(7, 5.0f));
  for (int i = 1; i < 3; ++i)
    for (int j = 1; j < 4; ++j) want[i][j] = 20.0f;
  EXPECT_EQ(Rows(parent), want);
}

// ---------------------------------------------------------------------------
// Copy and assignment

TEST(MatrixCopyTest, CopiesOwnTheirStorage) {
  Matrix a = MakeMatrix({{1, 2, 3}, {4, 5, 6}});
  // A copy gets its own block with equal contents.
  Matrix b(a);
  EXPECT_NE(b.Data(), a.Data());
  EXPECT_EQ(Rows(b), Rows(a));

  Matrix c(1, 1);
  // Assigning a 2 x 2 view reshapes the 1 x 1 target, whose stride becomes 4.
  c = a.ColRange(1, 2);
  EXPECT_EQ(Rows(c), (Grid{{2, 3}, {5, 6}}));
  EXPECT_EQ(c.Stride(), 4);

  Matrix d = MakeMatrix({{7, 8, 9}, {1, 1, 1}});
  const float* block = d.Data();
  d = a;  // same shape: the block stays
  EXPECT_EQ(d.Data(), block);
  EXPECT_EQ(Rows(d), Rows(a));
}

struct SelfAssignCase {
  const char* name;
  std::function<void(Matrix*)> assign;
  Grid want;
};

void PrintTo(const SelfAssignCase& c, std::ostream* os) { *os << c.name; }

class MatrixSelfAssignTest : public testing::TestWithParam<SelfAssignCase> {};

// Run under the sanitizer build: a reshape must not free the source first.
TEST_P(MatrixSelfAssignTest, CopiesThroughTemporary) {
  Matrix m = MakeMatrix({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  // The source is a view into m's own block, or m itself, so assignment has to read it before
  // replacing the block.
  GetParam().assign(&m);
  EXPECT_EQ(Rows(m), GetParam().want);
}

// Each case's want is the selected range of the 3 x 3 start.
INSTANTIATE_TEST_SUITE_P(
    Views, MatrixSelfAssignTest,
    testing::Values(
        SelfAssignCase{"RowRange", [](Matrix* m) { *m = m->RowRange(1, 2); },
                       {{4, 5, 6}, {7, 8, 9}}},
        SelfAssignCase{"Range", [](Matrix* m) { *m = m->Range(1, 2, 1, 2); }, {{5, 6}, {8, 9}}},
        SelfAssignCase{"ColRange", [](Matrix* m) { *m = m->ColRange(2, 1); }, {{3}, {6}, {9}}},
        SelfAssignCase{"WholeView", [](Matrix* m) { *m = m->Range(0, 3, 0, 3); },
                       {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}},
        SelfAssignCase{"Itself",
                       [](Matrix* m) {
                         Matrix& same = *m;
                         *m = same;
                       },
                       {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}}),
    [](const testing::TestParamInfo<SelfAssignCase>& info) { return info.param.name; });

TEST(MatrixCopyTest, CopyFromMatTransposed) {
  Matrix a = MakeMatrix({{1, 2, 3}, {4, 5, 6}});
  Matrix t(3, 2);
  // The target is already 3 x 2, the transposed shape of a.
  t.CopyFromMat(a, kTranspose);
  EXPECT_EQ(Rows(t), (Grid{{1, 4}, {2, 5}, {3, 6}}));
}

TEST(MatrixCopyTest, RowsAndColumnsFromVector) {
  Matrix m(2, 3);
  // Six values fill the matrix row by row; three, equal to NumCols, are copied into every row.
  m.CopyRowsFromVec(MakeVector({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Rows(m), (Grid{{1, 2, 3}, {4, 5, 6}}));
  m.CopyRowsFromVec(MakeVector({7, 8, 9}));
  EXPECT_EQ(Rows(m), (Grid{{7, 8, 9}, {7, 8, 9}}));
  // Six values fill it column by column, giving {1,3,5},{2,4,6}; two, equal to NumRows, are copied
  // into every column.
  m.CopyColsFromVec(MakeVector({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(Rows(m), (Grid{{1, 3, 5}, {2, 4, 6}}));
  m.CopyColsFromVec(MakeVector({-1, -2}));
  EXPECT_EQ(Rows(m), (Grid{{-1, -1, -1}, {-2, -2, -2}}));

  // 1 x 4 from 4 values is the whole-matrix branch; 3 values fit neither.
  Matrix row(1, 4);
  row.CopyRowsFromVec(MakeVector({1, 2, 3, 4}));
  EXPECT_EQ(Rows(row), (Grid{{1, 2, 3, 4}}));
  EXPECT_TRUE(IsError(ErrorLine([&] { row.CopyRowsFromVec(MakeVector({1, 2, 3})); }),
                      "CopyRowsFromVec", kFile,
                      "Vector size should be NumRows() * NumCols() or NumCols(). "
                      "Vector size is 3, Matrix size is 1x4"));
  // Only the prefix of this message is checked, not its text.
  EXPECT_NE(ErrorLine([&] { m.CopyColsFromVec(MakeVector({1, 2, 3})); }).find(
                "ERROR (CopyColsFromVec():/matrix-wrapper.cc:"),
            std::string::npos);
}

TEST(MatrixCopyTest, SelectedRowsAndColumns) {
  Matrix src = MakeMatrix({{1, 2, 3}, {4, 5, 6}});
  Matrix rows(3, 3);
  // Index -1 gives a row of zeros, and an index may repeat, as with column 2 below.
  rows.CopyRows(src, {1, -1, 0});
  EXPECT_EQ(Rows(rows), (Grid{{4, 5, 6}, {0, 0, 0}, {1, 2, 3}}));
  Matrix cols(2, 4);
  cols.CopyCols(src, {2, 2, -1, 0});
  EXPECT_EQ(Rows(cols), (Grid{{3, 3, 0, 1}, {6, 6, 0, 4}}));

  Matrix m(3, 2);
  m.CopyRowFromVec(MakeVector({8, 9}), 2);
  m.CopyColFromVec(MakeVector({1, 2, 3}), 0);
  EXPECT_EQ(Rows(m), (Grid{{1, 0}, {2, 0}, {3, 9}}));
  // On a 3 x 2 matrix, the diagonal has min(3, 2) = 2 elements, so only (0,0) and (1,1) change.
  m.CopyDiagFromVec(MakeVector({-5, -6}));
  EXPECT_EQ(Rows(m), (Grid{{-5, 0}, {2, -6}, {3, 9}}));
}

// ---------------------------------------------------------------------------
// Tests of structure

TEST(MatrixPredicateTest, UnitZeroSymmetricDiagonal) {
  Matrix m(2, 3);
  // SetUnit puts 1 at each (i, i) of a non-square matrix and 0 elsewhere.
  m.SetUnit();
  EXPECT_EQ(Rows(m), (Grid{{1, 0, 0}, {0, 1, 0}}));
  EXPECT_TRUE(m.IsUnit(0.0f));
  EXPECT_FALSE(m.IsSymmetric(1.0f));  // not square

  Matrix upper = MakeMatrix({{1, 5, 7}, {0, 2, 9}, {0, 0, 3}});
  EXPECT_TRUE(upper.IsDiagonal(0.0f));  // only below the diagonal is examined
  EXPECT_FALSE(upper.IsSymmetric(0.0f));
  upper.Transpose();
  // After the transpose, the largest element below the diagonal is 9, so a cutoff of 8.9 fails and
  // 9.0 passes: the cutoff is inclusive.
  EXPECT_FALSE(upper.IsDiagonal(8.9f));
  EXPECT_TRUE(upper.IsDiagonal(9.0f));

  Matrix sym = MakeMatrix({{1, 2.5f}, {2.5f, 1}});
  EXPECT_TRUE(sym.IsSymmetric(0.0f));
  sym(0, 1) = 2.75f;
  // The two off-diagonal elements now differ by 0.25, so 0.2 fails and 0.25 passes.
  EXPECT_FALSE(sym.IsSymmetric(0.2f));
  EXPECT_TRUE(sym.IsSymmetric(0.25f));

  // The largest magnitude is 2e-6, which is accepted at cutoff 2e-6 and refused at 1e-6.
  Matrix small = MakeMatrix({{1e-6f, -2e-6f}});
  EXPECT_TRUE(small.IsZero(2e-6f));
  EXPECT_FALSE(small.IsZero(1e-6f));

  EXPECT_TRUE(IsEqual(0.0f, small, small));
  // Different shapes are unequal whatever the tolerance.
  EXPECT_FALSE(IsEqual(1.0f, small, MakeMatrix({{0}, {0}})));
  EXPECT_TRUE(IsEqual(1e-5f, small, MakeMatrix({{0, 0}})));
}

TEST(MatrixElementTest, FloorScaleAndVectorProducts) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  Matrix m = MakeMatrix({{-1, 2, nan}, {0.5f, -3, 4}});
  // The NaN comes through the floor unchanged, while -1 and -3 are raised to 0.
  m.ApplyFloor(0.0f);
  EXPECT_EQ(m(0, 0), 0.0f);
  EXPECT_EQ(m(1, 1), 0.0f);
  EXPECT_TRUE(std::isnan(m(0, 2)));
  m(0, 2) = 1.0f;
  // Column j is multiplied by v(j): row 0 {0,2,1} becomes {0,6,4}. MulRowsVec below multiplies row
  // i by v(i).
  m.MulColsVec(MakeVector({2, 3, 4}));
  EXPECT_EQ(Rows(m), (Grid{{0, 6, 4}, {1, 0, 16}}));
  m.MulRowsVec(MakeVector({-1, 0.5f}));
  EXPECT_EQ(Rows(m), (Grid{{0, -6, -4}, {0.5f, 0, 8}}));
  m.Scale(0.5f);
  EXPECT_EQ(Rows(m), (Grid{{0, -3, -2}, {0.25f, 0, 4}}));
}

// ---------------------------------------------------------------------------
// Products, against double-precision sums worked out here.

double Op(const MatrixBase& m, MatrixTransposeType t, int32_t i, int32_t j) {
  return t == kNoTranspose ? m(i, j) : m(j, i);
}

struct TransposeCase {
  MatrixTransposeType a, b;
};

void PrintTo(const TransposeCase& c, std::ostream* os) { *os << c.a << "," << c.b; }

class MatrixAddMatMatTest : public testing::TestWithParam<TransposeCase> {};

// Each operand is a view at its own offset in a parent of a different width. The strides are 12,
// 16 and 12, so lda, ldb and ldc all differ from the operand widths. A transposed A is stored as K
// x M, and a transposed B as N x K.
TEST_P(MatrixAddMatMatTest, ViewsWithOddShapes) {
  const TransposeCase& c = GetParam();
  const int32_t M = 5, N = 3, K = 7;
  const float alpha = 0.75f, beta = -1.5f;
  Matrix pa(11, 10), pb(9, 13), pc(8, 9);
  FillPseudoRandom(&pa, 1);
  FillPseudoRandom(&pb, 2);
  FillPseudoRandom(&pc, 3);
  const SubMatrix A = c.a == kNoTranspose ? pa.Range(2, M, 1, K) : pa.Range(3, K, 2, M);
  const SubMatrix B = c.b == kNoTranspose ? pb.Range(1, K, 3, N) : pb.Range(2, N, 5, K);
  const Matrix before(pc);
  SubMatrix C = pc.Range(2, M, 3, N);
  C.AddMatMat(alpha, A, c.a, B, c.b, beta);
  for (int32_t i = 0; i < pc.NumRows(); ++i) {
    for (int32_t j = 0; j < pc.NumCols(); ++j) {
      const bool inside = i >= 2 && i < 2 + M && j >= 3 && j < 3 + N;
      if (!inside) {
        // Elements outside C must be bit-for-bit unchanged.
        EXPECT_EQ(pc(i, j), before(i, j)) << "outside the view at " << i << "," << j;
        continue;
      }
      double sum = 0.0;
      for (int32_t k = 0; k < K; ++k) sum += Op(A, c.a, i - 2, k) * Op(B, c.b, k, j - 3);
      // C = alpha * op(A) * op(B) + beta * C_old, summed in double.
      const double want = alpha * sum + beta * before(i, j);
      // The tolerance grows with the magnitude of the expected value.
      EXPECT_NEAR(pc(i, j), want, 1e-5 * (1.0 + std::fabs(want))) << i << "," << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllTransposes, MatrixAddMatMatTest,
                         testing::Values(TransposeCase{kNoTranspose, kNoTranspose},
                                         TransposeCase{kNoTranspose, kTranspose},
                                         TransposeCase{kTranspose, kNoTranspose},
                                         TransposeCase{kTranspose, kTranspose}));

class MatrixAddMatTest : public testing::TestWithParam<MatrixTransposeType> {};

TEST_P(MatrixAddMatTest, OtherMatrixAndItself) {
  const MatrixTransposeType t = GetParam();
  Matrix pm(7, 9), pthis(6, 6);
  FillPseudoRandom(&pm, 4);
  FillPseudoRandom(&pthis, 5);
  // The range is chosen so that op(M) is always 3 x 5, matching self.
  const SubMatrix M = t == kNoTranspose ? pm.Range(1, 3, 2, 5) : pm.Range(2, 5, 1, 3);
  SubMatrix self = pthis.Range(1, 3, 0, 5);
  const Matrix before(self);
  self.AddMat(-0.5f, M, t);
  for (int32_t i = 0; i < 3; ++i)
    for (int32_t j = 0; j < 5; ++j)
      EXPECT_NEAR(self(i, j), before(i, j) - 0.5 * Op(M, t, i, j), 1e-6);

  // With itself: old values on both sides.
  Matrix sq = MakeMatrix({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  // Without transpose, m + 2m = 3m. With transpose, every element reads old values: (0,1) = 2 + 2
  // * 4 = 10, and (0,2) = 3 + 2 * 7 = 17.
  sq.AddMat(2.0f, sq, t);
  if (t == kNoTranspose) {
    EXPECT_EQ(Rows(sq), (Grid{{3, 6, 9}, {12, 15, 18}, {21, 24, 27}}));
  } else {
    EXPECT_EQ(Rows(sq), (Grid{{3, 10, 17}, {8, 15, 22}, {13, 20, 27}}));
  }
}

INSTANTIATE_TEST_SUITE_P(BothTypes, MatrixAddMatTest, testing::Values(kNoTranspose, kTranspose));

TEST(MatrixProductTest, RankOneUpdate) {
  Matrix parent(6, 7);
  FillPseudoRandom(&parent, 6);
  SubMatrix m = parent.Range(1, 4, 2, 5);
  const Matrix before(m);
  Vector x(4), y(5);
  FillPseudoRandom(&x, 7);
  FillPseudoRandom(&y, 8);
  // m += 1.25 * x * y^T on a 4 x 5 view.
  m.AddVecVec(1.25f, x, y);
  for (int32_t i = 0; i < 4; ++i)
    for (int32_t j = 0; j < 5; ++j)
      EXPECT_NEAR(m(i, j), before(i, j) + 1.25 * x(i) * y(j), 1e-5);
}

// Up to 64 columns a loop adds the vector; from 65 a rank-one BLAS update.
class MatrixAddVecToRowsTest : public testing::TestWithParam<int32_t> {};

TEST_P(MatrixAddVecToRowsTest, SameSumsByBothRoutes) {
  const int32_t cols = GetParam();
  Matrix parent(4, cols + 3);
  FillPseudoRandom(&parent, 9);
  // The view covers rows 1 to 3 and columns 2 to cols + 1, leaving untouched columns on both
  // sides.
  SubMatrix m = parent.Range(1, 3, 2, cols);
  const Matrix before(parent);
  Vector v(cols);
  FillPseudoRandom(&v, 10);
  m.AddVecToRows(-2.0f, v);
  for (int32_t i = 0; i < parent.NumRows(); ++i)
    for (int32_t j = 0; j < parent.NumCols(); ++j) {
      const bool inside = i >= 1 && j >= 2 && j < 2 + cols;
      const double want = before(i, j) - (inside ? 2.0 * v(j - 2) : 0.0);
      EXPECT_NEAR(parent(i, j), want, 1e-5) << i << "," << j;
    }
}

// 63 and 64 take the loop; 65 and 130 take the BLAS route.
INSTANTIATE_TEST_SUITE_P(AroundTheSwitch, MatrixAddVecToRowsTest, testing::Values(1, 63, 64, 65, 130));

// The exact BLAS calls: row-major 101, transposition codes 111 and 112.

std::vector<BlasCall> Spied(const std::function<void()>& fn) {
  // The spy lives only while fn runs, so calls made while building operands are not recorded. The
  // list is copied into the return value before the destructor clears it.
  BlasSpy spy;
  fn();
  return spy.Calls();
}

// The first element of row i, using the matrix's stride.
const float* Row(const MatrixBase& m, int32_t i) { return m.Data() + i * m.Stride(); }

struct BlasCase {
  const char* name;
  // Runs the operation on its own operands; returns the calls it must make
  // and the calls it made.
  std::function<std::pair<std::vector<BlasCall>, std::vector<BlasCall>>()> run;
};

void PrintTo(const BlasCase& c, std::ostream* os) { *os << c.name; }

class MatrixBlasCallTest : public testing::TestWithParam<BlasCase> {};

// The comparison uses BlasCall::operator==, which ignores sizes, so the expected calls leave sizes
// empty.
TEST_P(MatrixBlasCallTest, ExactCalls) {
  const auto calls = GetParam().run();
  EXPECT_EQ(calls.second, calls.first);
}

// CBLAS codes: 101 is row-major, 111 no transpose and 112 transpose. A contiguous 3 x 4 matrix is
// one sscal over 12 elements; a view of width 3 in stride 8 needs one sscal per row. AddMat
// transposed reads column i of M into row i, with incX 8, the stride of pm. m + 2m is a single
// sscal by 3. In the gemm case, lda is 8 and ldb and ldc are 12, the parents' strides. Above 64
// columns, ger adds a vector of ones times v, with lda 72.
INSTANTIATE_TEST_SUITE_P(
    Operations, MatrixBlasCallTest,
    testing::Values(
        BlasCase{"ScaleContiguousOnce",
                 [] {
                   Matrix m(3, 4);
                   return std::make_pair(
                       std::vector<BlasCall>{{"cblas_sscal", {12, 1}, {2.5f}, {m.Data()}, {}}},
                       Spied([&] { m.Scale(2.5f); }));
                 }},
        BlasCase{"ScaleViewPerRow",
                 [] {
                   Matrix parent(3, 8);
                   SubMatrix m = parent.Range(1, 2, 2, 3);
                   return std::make_pair(
                       std::vector<BlasCall>{{"cblas_sscal", {3, 1}, {-1.0f}, {Row(m, 0)}, {}},
                                             {"cblas_sscal", {3, 1}, {-1.0f}, {Row(m, 1)}, {}}},
                       Spied([&] { m.Scale(-1.0f); }));
                 }},
        BlasCase{"ScaleByOneCallsNothing",
                 [] {
                   Matrix m(2, 4);
                   return std::make_pair(std::vector<BlasCall>{},
                                         Spied([&] { m.Scale(1.0f); }));
                 }},
        BlasCase{"AddMatPerRow",
                 [] {
                   Matrix pm(4, 9), pthis(3, 6);
                   const SubMatrix M = pm.Range(1, 2, 3, 5);
                   SubMatrix m = pthis.Range(1, 2, 1, 5);
                   return std::make_pair(
                       std::vector<BlasCall>{
                           {"cblas_saxpy", {5, 1, 1}, {0.5f}, {Row(M, 0), Row(m, 0)}, {}},
                           {"cblas_saxpy", {5, 1, 1}, {0.5f}, {Row(M, 1), Row(m, 1)}, {}}},
                       Spied([&] { m.AddMat(0.5f, M, kNoTranspose); }));
                 }},
        BlasCase{"AddMatTransposedReadsColumns",
                 [] {
                   Matrix pm(6, 7), pthis(3, 6);
                   const SubMatrix M = pm.Range(1, 5, 2, 2);  // 5 x 2
                   SubMatrix m = pthis.Range(0, 2, 1, 5);     // 2 x 5
                   return std::make_pair(
                       std::vector<BlasCall>{
                           {"cblas_saxpy", {5, 8, 1}, {-2.0f}, {M.Data(), Row(m, 0)}, {}},
                           {"cblas_saxpy", {5, 8, 1}, {-2.0f}, {M.Data() + 1, Row(m, 1)}, {}}},
                       Spied([&] { m.AddMat(-2.0f, M, kTranspose); }));
                 }},
        BlasCase{"AddMatItselfScales",
                 [] {
                   Matrix m(2, 4);
                   return std::make_pair(
                       std::vector<BlasCall>{{"cblas_sscal", {8, 1}, {3.0f}, {m.Data()}, {}}},
                       Spied([&] { m.AddMat(2.0f, m, kNoTranspose); }));
                 }},
        BlasCase{"AddMatItselfTransposedLoops",
                 [] {
                   Matrix m(3, 3);
                   return std::make_pair(std::vector<BlasCall>{},
                                         Spied([&] { m.AddMat(2.0f, m, kTranspose); }));
                 }},
        BlasCase{"AddMatMatOneGemm",
                 [] {
                   Matrix pa(9, 6), pb(7, 10), pc(5, 9);
                   const SubMatrix A = pa.Range(1, 7, 1, 3);  // transposed: 3 x 7
                   const SubMatrix B = pb.Range(0, 7, 2, 5);  // 7 x 5
                   SubMatrix C = pc.Range(1, 3, 2, 5);
                   return std::make_pair(
                       std::vector<BlasCall>{{"cblas_sgemm",
                                              {101, 112, 111, 3, 5, 7, 8, 12, 12},
                                              {0.25f, 2.0f},
                                              {A.Data(), B.Data(), C.Data()},
                                              {}}},
                       Spied([&] { C.AddMatMat(0.25f, A, kTranspose, B, kNoTranspose, 2.0f); }));
                 }},
        BlasCase{"AddVecVecOneGer",
                 [] {
                   Matrix parent(4, 7);
                   SubMatrix m = parent.Range(1, 3, 1, 5);
                   Vector x(3), y(5);
                   return std::make_pair(
                       std::vector<BlasCall>{{"cblas_sger",
                                              {101, 3, 5, 1, 1, 8},
                                              {1.5f},
                                              {x.Data(), y.Data(), m.Data()},
                                              {}}},
                       Spied([&] { m.AddVecVec(1.5f, x, y); }));
                 }},
        BlasCase{"AddVecToRows64Loops",
                 [] {
                   Matrix m(3, 64);
                   Vector v(64);
                   return std::make_pair(std::vector<BlasCall>{},
                                         Spied([&] { m.AddVecToRows(1.0f, v); }));
                 }},
        BlasCase{"AddVecToRows65OneGerOfOnes",
                 [] {
                   Matrix parent(4, 70);
                   SubMatrix m = parent.Range(1, 3, 2, 65);
                   Vector v(65);
                   // The ones vector's address is taken from the recorded call; if there is not
                   // exactly one call, nullptr makes the comparison fail.
                   std::vector<BlasCall> calls = Spied([&] { m.AddVecToRows(-0.5f, v); });
                   // The ones vector is a temporary: take its address as made.
                   const float* ones = calls.size() == 1 && !calls[0].ptrs.empty()
                                           ? calls[0].ptrs[0]
                                           : nullptr;
                   return std::make_pair(
                       std::vector<BlasCall>{{"cblas_sger",
                                              {101, 3, 65, 1, 1, 72},
                                              {-0.5f},
                                              {ones, v.Data(), m.Data()},
                                              {}}},
                       calls);
                 }}),
    [](const testing::TestParamInfo<BlasCase>& info) { return info.param.name; });

// ATLAS ends the process on empty operands; none of these may reach it.
struct EmptyCase {
  const char* name;
  std::function<void(Matrix*)> op;
  Grid want;  // the 2 x 2 target afterwards; empty when the target is empty
  bool target_empty;
};

void PrintTo(const EmptyCase& c, std::ostream* os) { *os << c.name; }

class MatrixEmptyOperandTest : public testing::TestWithParam<EmptyCase> {};

// The target starts as {1,2},{3,4}, or 0 x 0 when target_empty is set; the resize happens before
// the spy, so it is not recorded.
TEST_P(MatrixEmptyOperandTest, ProcessSurvivesAndMathHolds) {
  Matrix target = MakeMatrix({{1, 2}, {3, 4}});
  if (GetParam().target_empty) target.Resize(0, 0);
  BlasSpy spy;
  GetParam().op(&target);
  // No recorded call may have a dimension of 0 or below.
  EXPECT_FALSE(spy.AnyEmptyOperand());
  EXPECT_EQ(Rows(target), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixEmptyOperandTest,
    testing::Values(
        EmptyCase{"InnerZeroScalesByBeta",
                  [](Matrix* t) {
                    Matrix a(2, 5), b(5, 2);
                    // The inner dimension is 0, so the product adds nothing and the target is only
                    // scaled by beta: 0.5 * {1,2,3,4}.
                    t->AddMatMat(1.0f, a.ColRange(0, 0), kNoTranspose, b.RowRange(0, 0),
                                 kNoTranspose, 0.5f);
                  },
                  {{0.5f, 1}, {1.5f, 2}},
                  false},
        EmptyCase{"InnerZeroBetaZeroClears",
                  [](Matrix* t) {
                    Matrix a, b;
                    // With beta 0, the target becomes all zeros even though nothing is multiplied.
                    t->AddMatMat(1.0f, a.RowRange(0, 0), kTranspose, b, kNoTranspose, 0.0f);
                  },
                  {{0, 0}, {0, 0}},
                  false},
        EmptyCase{"EmptyResult",
                  [](Matrix* t) {
                    Matrix a(3, 4), b(4, 2);
                    // The target is 0 x 0, so there is nothing to compute and nothing reaches
                    // BLAS.
                    t->AddMatMat(1.0f, a, kNoTranspose, b, kNoTranspose, 0.0f);
                  },
                  {},
                  true},
        EmptyCase{"RankOneEmpty",
                  [](Matrix* t) {
                    Vector x, y(2);
                    // Neither rank-one update reaches sger with a zero dimension, and the target
                    // keeps its values.
                    t->RowRange(0, 0).AddVecVec(1.0f, x, y);
                    t->AddVecVec(1.0f, y, x);
                  },
                  {{1, 2}, {3, 4}},
                  false},
        EmptyCase{"AddEmptyMatrix",
                  [](Matrix* t) {
                    Matrix e;
                    e.AddMat(1.0f, *t, kTranspose);
                    t->ColRange(0, 0).AddMat(1.0f, e, kNoTranspose);
                  },
                  {{1, 2}, {3, 4}},
                  false},
        EmptyCase{"ScaleEmpty", [](Matrix* t) { t->Scale(3.0f); }, {}, true},
        EmptyCase{"AddVecToRowsEmpty",
                  [](Matrix* t) {
                    Matrix wide(2, 70);
                    // 70 columns would take the ger route, but with 0 rows nothing may reach BLAS.
                    wide.RowRange(0, 0).AddVecToRows(1.0f, Vector(70));
                    t->RowRange(0, 0).AddVecToRows(1.0f, Vector(2));
                  },
                  {{1, 2}, {3, 4}},
                  false}),
    [](const testing::TestParamInfo<EmptyCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Random fills: row by row, one draw per element, nothing for the padding.

class MatrixRandomTest : public testing::TestWithParam<bool> {};

TEST_P(MatrixRandomTest, FillsRowByRowFromTheSequence) {
  const bool gaussian = GetParam();
  Matrix parent(3, 7);
  // The view covers columns 1 to 5 of every row: 15 draws taken row by row.
  SubMatrix m = parent.Range(0, 3, 1, 5);
  if (gaussian)
    m.SetRandomGaussian();
  else
    m.SetRandomUniform();
  std::vector<float> filled;
  for (int32_t i = 0; i < 3; ++i)
    for (int32_t j = 0; j < 5; ++j) filled.push_back(m(i, j));
  // The process-wide generator may already have advanced in earlier tests, so the 15 values are
  // searched for as one run within the first 20000 of the reference sequence.
  EXPECT_TRUE(test::IsRunOfSequence(filled, gaussian, 20000));
  // Elements outside the view stay at the constructor's zeros.
  EXPECT_EQ(parent(0, 0), 0.0f);
  EXPECT_EQ(parent(2, 6), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Generators, MatrixRandomTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Gaussian" : "Uniform";
                         });

// ---------------------------------------------------------------------------
// Binary form

std::string FmToken() {
  std::string token = "FM";
  // The token passes through EncryptToken before being framed by the two leading bytes and a
  // trailing space.
  EncryptToken(&token);
  return std::string("\0E", 2) + token + " ";
}

TEST(MatrixBinaryTest, BytesOfAMatrixWhoseStrideDiffersFromItsWidth) {
  Matrix m = MakeMatrix({{1, 2, -1.5f}, {0.5f, 3, -2}});
  ASSERT_EQ(m.Stride(), 4);
  std::ostringstream os;
  m.Write(true, &os);
  // After the token, each dimension is a size byte 4 and four bytes of int32: 2 rows, then 3
  // columns. Then come the 6 floats, row by row. The padding column of the stride-4 storage is not
  // written.
  const std::string want =
      FmToken() + Bytes({0x04, 2, 0, 0, 0, 0x04, 3, 0, 0, 0,                     //
                         0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0xC0, 0xBF,  //
                         0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x00, 0xC0});
  EXPECT_EQ(os.str(), want);

  // A column view writes only its own columns.
  std::ostringstream view_os;
  // The view is 2 x 1 and holds 2 and 3, so only those two floats follow its header.
  m.ColRange(1, 1).Write(true, &view_os);
  EXPECT_EQ(view_os.str(), FmToken() + Bytes({0x04, 2, 0, 0, 0, 0x04, 1, 0, 0, 0, 0x00, 0x00,
                                              0x00, 0x40, 0x00, 0x00, 0x40, 0x40}));

  std::istringstream is(os.str());
  Matrix back;
  back.Read(true, &is);
  EXPECT_EQ(Rows(back), Rows(m));
}

TEST(MatrixBinaryTest, EmptyMatrixAndReadIntoSameShape) {
  std::ostringstream os;
  // An empty matrix writes only its token and a 0 x 0 header.
  Matrix().Write(true, &os);
  EXPECT_EQ(os.str(), FmToken() + Bytes({0x04, 0, 0, 0, 0, 0x04, 0, 0, 0, 0}));

  std::ostringstream two;
  MakeMatrix({{1, 2}}).Write(true, &two);
  Matrix same = MakeMatrix({{7, 8}});
  const float* block = same.Data();
  std::istringstream is(two.str());
  same.Read(true, &is);
  // Reading into a matrix of the same shape keeps its block.
  EXPECT_EQ(same.Data(), block);
  EXPECT_EQ(Rows(same), (Grid{{1, 2}}));
}

// A stream that cannot seek, as a pipe.
class PipeBuf : public std::streambuf {
 public:
  // No seek is overridden, so the default streambuf seek reports failure, and a reader cannot
  // learn how many bytes remain.
  explicit PipeBuf(const std::string& bytes) : bytes_(bytes) {
    char* p = &bytes_[0];
    setg(p, p, p + bytes_.size());
  }

 private:
  // Owns the bytes, so the get area set above stays valid for the buffer's life.
  std::string bytes_;
};

// The size byte 4, then the int in the machine's byte order, as the binary header holds it.
std::string Int32(int32_t v) {
  std::string s(1, '\x04');
  s.append(reinterpret_cast<const char*>(&v), 4);
  return s;
}

struct DamagedCase {
  const char* name;
  std::string bytes;
  bool pipe;
  std::string func, file, text;
};

void PrintTo(const DamagedCase& c, std::ostream* os) { *os << c.name; }

class MatrixDamagedTest : public testing::TestWithParam<DamagedCase> {};

TEST_P(MatrixDamagedTest, IsAnErrorNotAHugeAllocation) {
  const DamagedCase& c = GetParam();
  PipeBuf pipe(c.bytes);
  std::istringstream seekable(c.bytes);
  std::istream pipe_stream(&pipe);
  // Through the seekable stream, the reader can compare the claimed count with the bytes left;
  // through the pipe it can only fail on the short read.
  std::istream* is = c.pipe ? &pipe_stream : static_cast<std::istream*>(&seekable);
  Matrix m;
  EXPECT_TRUE(IsError(ErrorLine([&] { m.Read(true, is); }), c.func, c.file, c.text));
}

// 100000 * 100000 = 10^10 elements need 4 * 10^10 bytes against 16 left. 2147483647^2 =
// 4611686014132420609 elements is refused as too large before any comparison. Through a pipe,
// 30000^2 elements over 64 bytes, or 2 x 3 = 24 bytes over 12, fail only at the short read, with
// the plain message.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixDamagedTest,
    testing::Values(
        DamagedCase{"NegativeRows", FmToken() + Int32(-2) + Int32(3), false, "Read", kFile,
                    "Fail to read Matrix: negative size -2 x 3."},
        DamagedCase{"BothNegative", FmToken() + Int32(-2) + Int32(-3), false, "Read", kFile,
                    "Fail to read Matrix: negative size -2 x -3."},
        DamagedCase{"MoreThanTheStreamHolds", FmToken() + Int32(100000) + Int32(100000) +
                        std::string(16, '\0'),
                    false, "CheckCountFitsStream", "korvale-io.cc",
                    "Fail to read Matrix: 10000000000 elements of 4 bytes need 40000000000 "
                    "bytes, but only 16 bytes are left in the stream."},
        DamagedCase{"LargestShape", FmToken() + Int32(2147483647) + Int32(2147483647), false,
                    "CheckCountFitsStream", "korvale-io.cc",
                    "Fail to read Matrix: element count 4611686014132420609 of 4-byte "
                    "elements is too large."},
        DamagedCase{"LyingCountThroughPipe",
                    FmToken() + Int32(30000) + Int32(30000) + std::string(64, '\0'), true,
                    "Read", kFile, "Fail to read Matrix."},
        DamagedCase{"TruncatedRows", FmToken() + Int32(2) + Int32(3) + std::string(12, '\0'),
                    true, "Read", kFile, "Fail to read Matrix."}),
    [](const testing::TestParamInfo<DamagedCase>& info) { return info.param.name; });

TEST(MatrixBinaryTest, ReadThroughPipe) {
  std::ostringstream os;
  const Matrix m = MakeMatrix({{1, 2, 3}, {4, 5, 6}});
  m.Write(true, &os);
  PipeBuf pipe(os.str());
  std::istream is(&pipe);
  // back starts as 1 x 1, so the pipe read also resizes it.
  Matrix back(1, 1);
  back.Read(true, &is);
  EXPECT_EQ(Rows(back), Rows(m));
}

// ---------------------------------------------------------------------------
// Text form

TEST(MatrixTextTest, WrittenForms) {
  std::ostringstream os;
  MakeMatrix({{1, 2.5f, -3}, {0.1f, 1e-7f, 123456.7f}}).Write(false, &os);
  // The default precision of 6 gives 123457 and 1e-07. Each row starts with two spaces and ends
  // with a space, and the last row is closed by "]".
  EXPECT_EQ(os.str(), " [\n  1 2.5 -3 \n  0.1 1e-07 123457 ]\n");
  std::ostringstream precise;
  precise.precision(7);
  MakeMatrix({{123456.7f}}).Write(false, &precise);
  EXPECT_EQ(precise.str(), " [\n  123456.7 ]\n");
  std::ostringstream empty;
  // 5 x 0 collapses to empty and is written as " [ ]".
  Matrix(5, 0).Write(false, &empty);
  EXPECT_EQ(empty.str(), " [ ]\n");
}

TEST(MatrixTextTest, WriteToFailedStream) {
  std::ostringstream os;
  // The stream is failed beforehand, so the write must report an error rather than return
  // silently.
  os.setstate(std::ios::failbit);
  EXPECT_TRUE(IsError(ErrorLine([&] { Matrix(1, 1).Write(false, &os); }), "Write", kFile,
                      "Fail to write Matrix to stream."));
}

struct TextCase {
  const char* name;
  std::string input;
  std::string error;  // empty: the read succeeds
  Grid want;
  int next;  // the next character of the stream after a good read (-1: end)
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class MatrixTextReadTest : public testing::TestWithParam<TextCase> {};

TEST_P(MatrixTextReadTest, Reads) {
  const TextCase& c = GetParam();
  std::istringstream is(c.input);
  // m starts as {{42}} so that a failed read can be shown to leave it as it was.
  Matrix m = MakeMatrix({{42}});
  if (!c.error.empty()) {
    EXPECT_TRUE(IsError(ErrorLine([&] { m.Read(false, &is); }), "Read", kFile, c.error));
    EXPECT_EQ(Rows(m), (Grid{{42}})) << "a failed text read leaves the matrix alone";
    return;
  }
  m.Read(false, &is);
  EXPECT_EQ(Rows(m), c.want);
  // peek shows what the read consumed after "]": the newline, or "\r\n", but not the X.
  EXPECT_EQ(is.peek(), c.next);
}

const char kInconsistent[] = "Fail to read Matrix: matrix has inconsistent number of columns.";

// A semicolon ends a row, and an empty row before any values is skipped. A newline before "]", or
// ";;", makes an empty last row, which is reported as inconsistent. Numbers may not start with "+"
// or ".". A lone "\r" after "]" is refused, though "\r\n" is accepted.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatrixTextReadTest,
    testing::Values(
        TextCase{"Empty", " [ ]\n", "", {}, -1},
        TextCase{"OneRow", " [\n  1 2 3 ]\n", "", {{1, 2, 3}}, -1},
        TextCase{"TwoRows", " [\n  1 -2.5 3e2 \n  4 5 6 ]\nX", "", {{1, -2.5f, 300}, {4, 5, 6}},
                 'X'},
        TextCase{"SemicolonRows", "[ 1 2;3 4 ]", "", {{1, 2}, {3, 4}}, -1},
        TextCase{"TabsAndCrLfAfterBracket", "[\t1\t2 ]\r\nX", "", {{1, 2}}, 'X'},
        TextCase{"EmptyRowBeforeValuesSkipped", "[ ; 1 2 ]", "", {{1, 2}}, -1},
        TextCase{"ShortLastRow", "[ 1 2 3\n 4 5 ]", kInconsistent, {}, 0},
        TextCase{"BracketOnItsOwnLine", "[ 1 2\n 3 4\n ]", kInconsistent, {}, 0},
        TextCase{"DoubleSemicolon", "[ 1 2 ;; 3 4 ]", kInconsistent, {}, 0},
        TextCase{"CarriageReturnInside", "[ 1 2\r\n 3 4 ]",
                 "Fail to read Matrix: expecting numeric data, got 3", {}, 0},
        TextCase{"PlusSign", "[ +1 ]", "Fail to read Matrix: expecting numeric data, got +1", {},
                 0},
        TextCase{"LeadingDot", "[ .5 ]", "Fail to read Matrix: expecting numeric data, got .5",
                 {}, 0},
        TextCase{"Comma", "[ 1,2 ]", "Fail to read Matrix: expecting space after number.", {},
                 0},
        TextCase{"EndAfterNumber", "[ 1 2", "Fail to read Matrix: expecting space after number.",
                 {}, 0},
        TextCase{"EndOfInput", "[ 1 2 ", "Fail to read Matrix: EOF detected while reading.", {},
                 0},
        TextCase{"LoneMinus", "[ - ]", "Fail to read Matrix: expecting space after number.", {},
                 0},
        TextCase{"ExponentWithoutDigits", "[ 1e ]",
                 "Fail to read Matrix: expecting space after number.", {}, 0},
        TextCase{"CarriageReturnAtEnd", "[ 1 ]\r", "Fail to read Matrix.", {}, 0}),
    [](const testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(MatrixTextTest, RoundTrip) {
  Matrix m(3, 5);
  FillPseudoRandom(&m, 11);
  std::ostringstream os;
  // Nine significant digits are enough to print a float so that it reads back to the same value.
  os.precision(9);
  m.Write(false, &os);
  std::istringstream is(os.str());
  Matrix back;
  back.Read(false, &is);
  EXPECT_EQ(Rows(back), Rows(m));
}

// ---------------------------------------------------------------------------
// Reading with add, and reading into a fixed shape

TEST(MatrixReadModesTest, AddAndFixedShape) {
  std::ostringstream os;
  MakeMatrix({{1, 2}, {3, 4}}).Write(true, &os);
  const std::string bytes = os.str();

  Matrix empty;
  std::istringstream is1(bytes);
  // The second true asks Read to add: into an empty matrix that acts as a plain read, and into a
  // matrix of the same shape it sums element by element.
  empty.Read(true, true, &is1);
  EXPECT_EQ(Rows(empty), (Grid{{1, 2}, {3, 4}}));

  Matrix sum = MakeMatrix({{10, 20}, {30, 40}});
  std::istringstream is2(bytes);
  sum.Read(true, true, &is2);
  EXPECT_EQ(Rows(sum), (Grid{{11, 22}, {33, 44}}));

  Matrix other = MakeMatrix({{1, 2, 3}});
  std::istringstream is3(bytes);
  EXPECT_TRUE(IsError(ErrorLine([&] { other.Read(true, true, &is3); }), "Read", kFile,
                      "Fail to read Matrix: size mismatch 1 x 3 v.s. 2 x 2"));

  // A view keeps its shape: copy, add, or a mismatch error.
  Matrix parent(3, 3);
  // The view keeps its 2 x 2 shape: the first read copies 1, 2, 3, 4, and the added read doubles
  // them to 2, 4, 6, 8.
  SubMatrix view = parent.Range(1, 2, 1, 2);
  std::istringstream is4(bytes);
  view.Read(true, &is4);
  std::istringstream is5(bytes);
  view.Read(true, true, &is5);
  EXPECT_EQ(Rows(parent), (Grid{{0, 0, 0}, {0, 2, 4}, {0, 6, 8}}));
  SubMatrix narrow = parent.Range(0, 2, 0, 1);
  std::istringstream is6(bytes);
  // A 2 x 1 view cannot take the 2 x 2 data and must not be reshaped, so the read is refused.
  EXPECT_TRUE(IsError(ErrorLine([&] { narrow.Read(true, &is6); }), "Read", kFile,
                      "Fail to read Matrix: size mismatch 2 x 1 v.s. 2 x 2"));
}

}  // namespace
}  // namespace korvale
