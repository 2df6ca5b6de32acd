/*
 * Checks the network layer kinds that Component::ReadNew builds from text records. RunLayer drives
 * a layer over a whole chunk as a network would, and its output is compared with the formula each
 * kind computes, bit for bit at the floors. Records are also written and reread in binary and
 * text, created by name through NewComponentOfType, and copied, each time checking that the layer
 * computes the same. Malformed or oversized records must log an ERROR line from the reader that
 * names the fault, captured through FirstErrorLine.
 */
#include "nnet/nnet-component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nnet/nnet-test-util.h"
#include "utils/korvale-io.h"

namespace korvale {
namespace {

using test::FirstErrorLine;
using test::MakeMatrix;

// Parses one text record through the factory and takes ownership of the pointer it returns.
std::unique_ptr<Component> ReadText(const std::string& record) {
  std::istringstream is(record);
  return std::unique_ptr<Component>(Component::ReadNew(false, &is));
}

// Runs a layer the way a network does over a whole chunk: a splicing layer
// with span s turns n rows into n - s rows, output row j starting at input
// row j.
Matrix RunLayer(const Component& layer, const MatrixBase& in) {
  const std::vector<int32_t> context = layer.Context();
  // With context [−1 0 1] the span is 2, so 4 input rows give 2 output rows; a non-splicing layer
  // has context {0} and keeps the row count.
  const int32_t span = context.back() - context.front();
  const int32_t out_rows = in.NumRows() - span;
  // The last two arguments run 0 .. n − 1 for the input and start at −front for the output, so
  // output row j lines up with input rows j .. j + span; for [−1 0 1] and 4 rows the output runs 1
  // .. 2.
  const ChunkInfo in_info(layer.InputDim(), 1, 0, in.NumRows() - 1);
  const ChunkInfo out_info(layer.OutputDim(), 1, -context.front(),
                           -context.front() + out_rows - 1);
  Matrix out(out_rows, layer.OutputDim());
  layer.Propagate(in_info, out_info, in, &out);
  return out;
}

std::string WriteToString(const Component& layer, bool binary) {
  std::ostringstream os;
  // Seven significant digits, which the text round trip relies on.
  os.precision(7);
  layer.Write(binary, &os);
  return os.str();
}

// ---------------------------------------------------------------------------
// Per-kind formulas.

struct FormulaCase {
  const char* name;
  const char* record;
  std::vector<std::vector<float>> input;
  // Expected outputs row by row, in double.
  std::vector<std::vector<double>> expected;
};

void PrintTo(const FormulaCase& c, std::ostream* os) { *os << c.name; }

// e, e² and e³ for the three-way softmax expectations.
const double kE1 = std::exp(1.0), kE2 = std::exp(2.0), kE3 = std::exp(3.0);

// Affine computes W·x + b: row {1, 2} gives 1 + 4 + 0.1 = 5.1. Cmvn computes scale·x + offset: 2·3
// + 1 = 7. Normalize divides by the root of the row's mean square, (9 + 16)/2 = 12.5, leaves an
// all-zero row zero, and floors a mean square of 1e-24 at 2^−66, scaling by 2^33 instead. Softmax
// floors e^−1000 at 1e-20.
const FormulaCase kFormulaCases[] = {
    {"Affine",
     "<AffineComponent> <LinearParams> [ 1 2 \n 3 -1 \n 0.5 0 ] "
     "<BiasParams> [ 0.1 -0.2 0.3 ] </AffineComponent>",
     {{1, 2}, {-1, 0.5}},
     {{5.1, 0.8, 0.8}, {0.1, -3.7, -0.2}}},
    {"Cmvn",
     "<CmvnComponent> <Scales> [ 2 0.5 ] <Offsets> [ 1 -1 ] </CmvnComponent>",
     {{3, 4}, {-1, 0}},
     {{7, 1}, {-1, -1}}},
    {"NormalizeDividesByRootMeanSquare",
     "<NormalizeComponent> <Dim> 2 </NormalizeComponent>",
     {{3, 4}, {0, 0}},
     {{3 / std::sqrt(12.5), 4 / std::sqrt(12.5)}, {0, 0}}},
    {"NormalizeFloorsTheMeanSquareAtTwoToMinus66",
     "<NormalizeComponent> <Dim> 2 </NormalizeComponent>",
     {{1e-12f, -1e-12f}},
     {{1e-12f * std::ldexp(1.0, 33), -1e-12f * std::ldexp(1.0, 33)}}},
    {"RectifiedLinear",
     "<RectifiedLinearComponent> <Dim> 3 </RectifiedLinearComponent>",
     {{-1, 0, 2.5}, {3, -0.001f, -7}},
     {{0, 0, 2.5}, {3, 0, 0}}},
    {"SoftmaxFloorsAt1e-20",
     "<SoftmaxComponent> <Dim> 2 </SoftmaxComponent>",
     {{0, -1000}},
     {{1, 1e-20}}},
    {"Softmax",
     "<SoftmaxComponent> <Dim> 3 </SoftmaxComponent>",
     {{1, 2, 3}},
     {{kE1 / (kE1 + kE2 + kE3), kE2 / (kE1 + kE2 + kE3),
       kE3 / (kE1 + kE2 + kE3)}}},
    {"PosteriorMapFirstColumnIsTheUnclaimedMass",
     "<PosteriorMapComponent> <InputDim> 4 <OutputDim> 3 <Indices> [ 0 1 ] "
     "[ 2 ] </PosteriorMapComponent>",
     {{0.2f, 0.3f, 0.4f, 0.1f}, {0.6f, 0.3f, 0.4f, 0.1f}},
     {{0.1, 0.5, 0.4}, {FLT_MIN, 0.9, 0.4}}},
    {"PosteriorMapEmptyGroupLeavesItsColumnZero",
     "<PosteriorMapComponent> <InputDim> 2 <OutputDim> 3 <Indices> [ ] "
     "[ 1 ] </PosteriorMapComponent>",
     {{0.2f, 0.3f}},
     {{0.7, 0, 0.3}}},
    {"PosteriorMapOfOneColumnIsOne",
     "<PosteriorMapComponent> <InputDim> 2 <OutputDim> 1 <Indices> "
     "</PosteriorMapComponent>",
     {{0.2f, 0.3f}, {5, 6}},
     {{1}, {1}}},
    {"SpliceTailComesFromTheFirstOffset",
     "<SpliceComponent> <InputDim> 3 <Context> [ -1 0 1 ] "
     "<ConstComponentDim> 1 </SpliceComponent>",
     {{1, 2, 3}, {11, 12, 13}, {21, 22, 23}, {31, 32, 33}},
     {{1, 2, 11, 12, 21, 22, 3}, {11, 12, 21, 22, 31, 32, 13}}},
    {"SpliceWithGapsInTheContext",
     "<SpliceComponent> <InputDim> 2 <Context> [ -2 1 ] "
     "<ConstComponentDim> 0 </SpliceComponent>",
     {{1, 2}, {11, 12}, {21, 22}, {31, 32}, {41, 42}},
     {{1, 2, 31, 32}, {11, 12, 41, 42}}},
};

// In the posterior map, column g + 1 sums group g's input columns and column 0 is 1 minus all
// group sums, floored at FLT_MIN: for {0.2, 0.3, 0.4, 0.1} with groups [0 1] and [2] that gives
// 0.1, 0.5, 0.4, while the second row's 1 − 0.9 − 0.4 is negative and gives FLT_MIN. An empty
// group gives 0.
class LayerFormulaTest : public ::testing::TestWithParam<FormulaCase> {};

// Splice joins, per context offset, the first InputDim − ConstComponentDim columns of that row,
// then the last ConstComponentDim columns of the first offset's row: 3·2 + 1 = 7 columns ending in
// 3 from row 0. Context [−2 1] joins rows j and j + 3.
TEST_P(LayerFormulaTest, OutputMatchesTheFormula) {
  const FormulaCase& c = GetParam();
  const std::unique_ptr<Component> layer = ReadText(c.record);
  const Matrix out = RunLayer(*layer, MakeMatrix(c.input));
  ASSERT_EQ(out.NumRows(), static_cast<int32_t>(c.expected.size()));
  ASSERT_EQ(out.NumCols(), static_cast<int32_t>(c.expected[0].size()));
  ASSERT_EQ(layer->OutputDim(), out.NumCols());
  for (int32_t r = 0; r < out.NumRows(); ++r) {
    for (int32_t k = 0; k < out.NumCols(); ++k) {
      const double want = c.expected[r][k];
      // The tolerance is 1e-6 relative for values above 1 and absolute below.
      EXPECT_NEAR(out(r, k), want, 1e-6 * std::max(1.0, std::fabs(want)))
          << "row " << r << " column " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, LayerFormulaTest, ::testing::ValuesIn(kFormulaCases),
    [](const ::testing::TestParamInfo<FormulaCase>& info) {
      // Test names may not contain '-', so SoftmaxFloorsAt1e-20 becomes SoftmaxFloorsAt1e_20.
      std::string name = info.param.name;
      for (char& ch : name) {
        if (ch == '-') ch = '_';
      }
      return name;
    });

TEST(LayerFormulaTest, ExactValuesAtTheFloors) {
  // Bit-exact where the formulas pin the value: the softmax floor, the
  // posterior-map floor, and a NaN that the rectifier keeps.
  const Matrix soft = RunLayer(
      *ReadText("<SoftmaxComponent> <Dim> 2 </SoftmaxComponent>"),
      MakeMatrix({{0, -1000}}));
  EXPECT_EQ(soft(0, 0), 1.0f);
  EXPECT_EQ(soft(0, 1), 1e-20f);

  const Matrix map = RunLayer(
      *ReadText("<PosteriorMapComponent> <InputDim> 2 <OutputDim> 2 "
                "<Indices> [ 0 1 ] </PosteriorMapComponent>"),
      MakeMatrix({{0.6f, 0.6f}}));
  // 0.6 + 0.6 exceeds 1, so column 0 is exactly FLT_MIN.
  EXPECT_EQ(map(0, 0), FLT_MIN);

  const Matrix relu = RunLayer(
      *ReadText("<RectifiedLinearComponent> <Dim> 2 "
                "</RectifiedLinearComponent>"),
      MakeMatrix({{NAN, -2}}));
  EXPECT_TRUE(std::isnan(relu(0, 0)));
  EXPECT_EQ(relu(0, 1), 0.0f);
}

TEST(SpliceComponentTest, DimensionsAndContext) {
  const std::unique_ptr<Component> splice = ReadText(
      "<SpliceComponent> <InputDim> 3 <Context> [ -1 0 1 ] "
      "<ConstComponentDim> 1 </SpliceComponent>");
  // Output width is 3 offsets · (3 − 1) + 1 = 7; splice reports a data rearrangement, while the
  // rectifier has context {0} and reports none.
  EXPECT_EQ(splice->InputDim(), 3);
  EXPECT_EQ(splice->OutputDim(), 7);
  EXPECT_EQ(splice->Context(), (std::vector<int32_t>{-1, 0, 1}));
  EXPECT_TRUE(splice->HasDataRearrangement());
  const std::unique_ptr<Component> relu =
      ReadText("<RectifiedLinearComponent> <Dim> 3 </RectifiedLinearComponent>");
  EXPECT_EQ(relu->Context(), (std::vector<int32_t>{0}));
  EXPECT_FALSE(relu->HasDataRearrangement());
}

TEST(SpliceComponentTest, NoOutputRowsIsAnError) {
  const std::unique_ptr<Component> splice = ReadText(
      "<SpliceComponent> <InputDim> 1 <Context> [ -1 0 1 ] "
      "<ConstComponentDim> 0 </SpliceComponent>");
  // Two input rows against a span of 2 leave no output row; the output range 1 .. 0 is empty.
  const Matrix in = MakeMatrix({{1}, {2}});
  Matrix out;
  EXPECT_THAT(FirstErrorLine([&] {
                splice->Propagate(ChunkInfo(1, 1, 0, 1), ChunkInfo(3, 1, 1, 0),
                                  in, &out);
              }),
              ::testing::MatchesRegex(
                  "ERROR \\(Propagate\\(\\):/nnet-component\\.cc:[0-9]+\\) "
                  "Zero output dimension in SpliceComponent\\."));
}

// ---------------------------------------------------------------------------
// Records: round trips, the factory, copies.

const char* const kRecords[] = {
    "<AffineComponent> <LinearParams> [ 0.1234567 -2.5 \n 3e-7 4 ] "
    "<BiasParams> [ 0.3333333 -1 ] </AffineComponent>",
    "<CmvnComponent> <Scales> [ 1.5 0.25 ] <Offsets> [ -0.75 1e+10 ] "
    "</CmvnComponent>",
    "<NormalizeComponent> <Dim> 2 </NormalizeComponent>",
    "<PosteriorMapComponent> <InputDim> 2 <OutputDim> 3 <Indices> [ 1 ] "
    "[ 0 1 ] </PosteriorMapComponent>",
    "<RectifiedLinearComponent> <Dim> 2 </RectifiedLinearComponent>",
    "<SoftmaxComponent> <Dim> 2 </SoftmaxComponent>",
    "<SpliceComponent> <InputDim> 2 <Context> [ -3 -1 0 2 ] "
    "<ConstComponentDim> 1 </SpliceComponent>",
};

class LayerRecordTest : public ::testing::TestWithParam<const char*> {
 protected:
  // Rows enough for any of the records' contexts.
  Matrix Input() const {
    return MakeMatrix({{0.5f, -1.25f},
                         {2, 0.75f},
                         {-3, 1},
                         {0.1f, 0.2f},
                         {4, -4},
                         {1e-3f, 7},
                         {-0.5f, -0.5f}});
  }
};

TEST_P(LayerRecordTest, BinaryRoundTripIsBitExact) {
  const std::unique_ptr<Component> layer = ReadText(GetParam());
  const std::string bytes = WriteToString(*layer, true);
  std::istringstream is(bytes);
  const std::unique_ptr<Component> again(Component::ReadNew(true, &is));
  EXPECT_EQ(WriteToString(*again, true), bytes);
  // The binary reader must consume the record to its last byte.
  EXPECT_EQ(is.peek(), std::char_traits<char>::eof());
  const Matrix out = RunLayer(*layer, Input());
  // Zero tolerance: the reread parameters must give identical outputs.
  EXPECT_TRUE(IsEqual(0.0f, out, RunLayer(*again, Input())));
}

TEST_P(LayerRecordTest, TextRoundTripKeepsSevenDigits) {
  const std::unique_ptr<Component> layer = ReadText(GetParam());
  // Every value in the records has at most seven significant digits, so text written at precision
  // 7 reproduces them exactly and outputs match with zero tolerance.
  const std::string text = WriteToString(*layer, false);
  const std::unique_ptr<Component> again = ReadText(text);
  EXPECT_EQ(WriteToString(*again, false), text);
  EXPECT_EQ(again->Type(), layer->Type());
  EXPECT_TRUE(IsEqual(0.0f, RunLayer(*layer, Input()),
                      RunLayer(*again, Input())));
}

TEST_P(LayerRecordTest, ReadWithOrWithoutTheTypeTokenGivesTheSameLayer) {
  const std::unique_ptr<Component> by_factory = ReadText(GetParam());
  // NewComponentOfType gives an empty layer of the named kind; Read is then handed the whole
  // record, opening type token included, and must build the same layer as the factory.
  std::unique_ptr<Component> direct(
      Component::NewComponentOfType(by_factory->Type()));
  ASSERT_NE(direct, nullptr);
  std::istringstream is(GetParam());
  direct->Read(false, &is);
  EXPECT_EQ(WriteToString(*direct, true), WriteToString(*by_factory, true));
}

TEST_P(LayerRecordTest, CopyHasNoIndexAndComputesTheSame) {
  const std::unique_ptr<Component> layer = ReadText(GetParam());
  // A layer read from a record starts with index −1; its copy does not inherit the index set on
  // the original, yet matches it in type, bytes and output.
  EXPECT_EQ(layer->Index(), -1);
  layer->SetIndex(4);
  const std::unique_ptr<Component> copy(layer->Copy());
  EXPECT_EQ(layer->Index(), 4);
  EXPECT_EQ(copy->Index(), -1);
  EXPECT_EQ(copy->Type(), layer->Type());
  EXPECT_EQ(WriteToString(*copy, true), WriteToString(*layer, true));
  EXPECT_TRUE(
      IsEqual(0.0f, RunLayer(*layer, Input()), RunLayer(*copy, Input())));
}

INSTANTIATE_TEST_SUITE_P(Kinds, LayerRecordTest, ::testing::ValuesIn(kRecords));

TEST(ComponentFactoryTest, CreatesEveryKindByName) {
  for (const char* type :
       {"SoftmaxComponent", "RectifiedLinearComponent", "NormalizeComponent",
        "AffineComponent", "CmvnComponent", "PosteriorMapComponent",
        "SpliceComponent"}) {
    const std::unique_ptr<Component> layer(Component::NewComponentOfType(type));
    ASSERT_NE(layer, nullptr) << type;
    EXPECT_EQ(layer->Type(), type);
    EXPECT_EQ(layer->Index(), -1);
  }
  // Names are exact: a lowercase first letter or the record token's angle brackets give nullptr.
  EXPECT_EQ(Component::NewComponentOfType("softmaxComponent"), nullptr);
  EXPECT_EQ(Component::NewComponentOfType("<SoftmaxComponent>"), nullptr);
}

TEST(ComponentFactoryTest, UnknownTypeIsAnError) {
  const char* const kHead = "ERROR \\(ReadNew\\(\\):/nnet-component\\.cc:[0-9]+\\) ";
  EXPECT_THAT(FirstErrorLine([] { ReadText("<FooComponent> <Dim> 2"); }),
              ::testing::MatchesRegex(std::string(kHead) +
                                      "Unknown component type FooComponent"));
  // A token too short to hold a name is reported the same way, never as an
  // out-of-range exception.
  EXPECT_THAT(FirstErrorLine([] { ReadText("X <Dim> 2"); }),
              ::testing::MatchesRegex(std::string(kHead) +
                                      "Unknown component type X"));
}

TEST(NormalizeComponentTest, FloorIsNotStoredInTheFile) {
  // Read from a file, a normalising layer has the fixed floor 2^-66: a row
  // whose mean square lies below it is scaled by 2^33.
  const std::unique_ptr<Component> layer =
      ReadText("<NormalizeComponent> <Dim> 1 </NormalizeComponent>");
  // The written record holds only the dimension, with a trailing space.
  EXPECT_EQ(WriteToString(*layer, false),
            "<NormalizeComponent> <Dim> 1 </NormalizeComponent> ");
  const Matrix out = RunLayer(*layer, MakeMatrix({{1e-15f}}));
  // Mean square 1e-30 lies below 2^−66.
  EXPECT_FLOAT_EQ(out(0, 0), 1e-15f * std::ldexp(1.0f, 33));
}

// ---------------------------------------------------------------------------
// Malformed records are outside input: each is a clear ERROR.

struct MalformedCase {
  const char* name;
  const char* record;
  const char* message;  // the text after the head of the ERROR line
};

// Widths are limited to 65536 and context offsets to −4096 .. 4096; the splice output width
// (InputDim − const)·offsets + const is bounded too, (32769 − 1)·2 + 1 = 65537. Posterior map
// indices must lie in 0 .. InputDim − 1, a context must be strictly ascending, and
// ConstComponentDim must lie in 0 .. InputDim.
const MalformedCase kMalformedCases[] = {
    {"AffineWithoutRows",
     "<AffineComponent> <LinearParams> [ ] <BiasParams> [ ] "
     "</AffineComponent>",
     "AffineComponent: the number of rows of the linear parameters is 0, it "
     "must be at least 1."},
    {"AffineBiasMismatch",
     "<AffineComponent> <LinearParams> [ 1 2 \n 3 4 ] <BiasParams> [ 1 2 3 ] "
     "</AffineComponent>",
     "AffineComponent: the bias has dimension 3 but the linear parameters "
     "have 2 rows."},
    {"CmvnEmpty",
     "<CmvnComponent> <Scales> [ ] <Offsets> [ ] </CmvnComponent>",
     "CmvnComponent: the dimension of the scales is 0, it must be at least "
     "1."},
    {"CmvnOffsetsMismatch",
     "<CmvnComponent> <Scales> [ 1 2 ] <Offsets> [ 1 ] </CmvnComponent>",
     "CmvnComponent: the offsets have dimension 1 but the scales have 2."},
    {"NormalizeZeroDim", "<NormalizeComponent> <Dim> 0 </NormalizeComponent>",
     "NormalizeComponent: the dimension is 0, it must be at least 1."},
    {"RectifierNegativeDim",
     "<RectifiedLinearComponent> <Dim> -3 </RectifiedLinearComponent>",
     "RectifiedLinearComponent: the dimension is -3, it must be at least 1."},
    {"SoftmaxZeroDim", "<SoftmaxComponent> <Dim> 0 </SoftmaxComponent>",
     "SoftmaxComponent: the dimension is 0, it must be at least 1."},
    {"PosteriorMapZeroInput",
     "<PosteriorMapComponent> <InputDim> 0 <OutputDim> 1 <Indices> "
     "</PosteriorMapComponent>",
     "PosteriorMapComponent: the input dimension is 0, it must be at least "
     "1."},
    {"PosteriorMapZeroOutput",
     "<PosteriorMapComponent> <InputDim> 2 <OutputDim> 0 <Indices> "
     "</PosteriorMapComponent>",
     "PosteriorMapComponent: the output dimension is 0, it must be at least "
     "1."},
    {"PosteriorMapIndexTooLarge",
     "<PosteriorMapComponent> <InputDim> 2 <OutputDim> 3 <Indices> [ 0 ] "
     "[ 1 2 ] </PosteriorMapComponent>",
     "PosteriorMapComponent: index 2 of group 1 is outside the input "
     "dimension 2."},
    {"PosteriorMapNegativeIndex",
     "<PosteriorMapComponent> <InputDim> 2 <OutputDim> 2 <Indices> [ -1 ] "
     "</PosteriorMapComponent>",
     "PosteriorMapComponent: index -1 of group 0 is outside the input "
     "dimension 2."},
    {"SpliceZeroInput",
     "<SpliceComponent> <InputDim> 0 <Context> [ 0 ] <ConstComponentDim> 0 "
     "</SpliceComponent>",
     "SpliceComponent: the input dimension is 0, it must be at least 1."},
    {"SpliceEmptyContext",
     "<SpliceComponent> <InputDim> 2 <Context> [ ] <ConstComponentDim> 0 "
     "</SpliceComponent>",
     "SpliceComponent: the context is empty."},
    {"SpliceDescendingContext",
     "<SpliceComponent> <InputDim> 2 <Context> [ -1 1 0 ] "
     "<ConstComponentDim> 0 </SpliceComponent>",
     "SpliceComponent: the context is not strictly ascending (1 is followed "
     "by 0)."},
    {"SpliceRepeatedOffset",
     "<SpliceComponent> <InputDim> 2 <Context> [ 0 0 ] <ConstComponentDim> 0 "
     "</SpliceComponent>",
     "SpliceComponent: the context is not strictly ascending (0 is followed "
     "by 0)."},
    {"SpliceConstDimAboveInput",
     "<SpliceComponent> <InputDim> 2 <Context> [ 0 1 ] <ConstComponentDim> 3 "
     "</SpliceComponent>",
     "SpliceComponent: the const component dimension 3 is outside 0 .. 2."},
    {"SpliceNegativeConstDim",
     "<SpliceComponent> <InputDim> 2 <Context> [ 0 1 ] <ConstComponentDim> "
     "-1 </SpliceComponent>",
     "SpliceComponent: the const component dimension -1 is outside 0 .. 2."},
    // Widths that no parameters back, and context, are bounded.
    {"NormalizeTooWide",
     "<NormalizeComponent> <Dim> 65537 </NormalizeComponent>",
     "NormalizeComponent: the dimension is 65537, more than the limit of "
     "65536."},
    {"RectifierTooWide",
     "<RectifiedLinearComponent> <Dim> 134217728 </RectifiedLinearComponent>",
     "RectifiedLinearComponent: the dimension is 134217728, more than the "
     "limit of 65536."},
    {"SoftmaxTooWide",
     "<SoftmaxComponent> <Dim> 2147483647 </SoftmaxComponent>",
     "SoftmaxComponent: the dimension is 2147483647, more than the limit of "
     "65536."},
    {"PosteriorMapInputTooWide",
     "<PosteriorMapComponent> <InputDim> 65537 <OutputDim> 1 <Indices> "
     "</PosteriorMapComponent>",
     "PosteriorMapComponent: the input dimension is 65537, more than the "
     "limit of 65536."},
    {"SpliceInputTooWide",
     "<SpliceComponent> <InputDim> 65537 <Context> [ 0 ] "
     "<ConstComponentDim> 0 </SpliceComponent>",
     "SpliceComponent: the input dimension is 65537, more than the limit of "
     "65536."},
    {"SpliceOutputTooWide",
     "<SpliceComponent> <InputDim> 32769 <Context> [ 0 1 ] "
     "<ConstComponentDim> 1 </SpliceComponent>",
     "SpliceComponent: the output dimension is 65537, more than the limit of "
     "65536."},
    {"SpliceLeftContextTooLarge",
     "<SpliceComponent> <InputDim> 2 <Context> [ -67108864 0 ] "
     "<ConstComponentDim> 0 </SpliceComponent>",
     "SpliceComponent: the context offset -67108864 is outside -4096 .. "
     "4096."},
    {"SpliceRightContextTooLarge",
     "<SpliceComponent> <InputDim> 2 <Context> [ 0 4097 ] "
     "<ConstComponentDim> 0 </SpliceComponent>",
     "SpliceComponent: the context offset 4097 is outside -4096 .. 4096."},
};

void PrintTo(const MalformedCase& c, std::ostream* os) { *os << c.name; }

class MalformedRecordTest : public ::testing::TestWithParam<MalformedCase> {};

TEST_P(MalformedRecordTest, IsAClearError) {
  const MalformedCase& c = GetParam();
  // The head names Read in nnet-component.cc with any line number; the message must fill the rest
  // of the line after the head's closing parenthesis and space.
  const std::string line = FirstErrorLine([&] { ReadText(c.record); });
  EXPECT_THAT(line, ::testing::MatchesRegex(
                        "ERROR \\(Read\\(\\):/nnet-component\\.cc:[0-9]+\\) .*"));
  EXPECT_THAT(line, ::testing::EndsWith(std::string(") ") + c.message));
}

INSTANTIATE_TEST_SUITE_P(
    Records, MalformedRecordTest, ::testing::ValuesIn(kMalformedCases),
    [](const ::testing::TestParamInfo<MalformedCase>& info) {
      return std::string(info.param.name);
    });

// Exactly the limits pass: width 65536, and 32768·2 = 65536 output columns for offsets −4096 and
// 4096.
TEST(MalformedRecordTest, WidthAndContextAtTheLimitsAreKept) {
  const std::unique_ptr<Component> softmax =
      ReadText("<SoftmaxComponent> <Dim> 65536 </SoftmaxComponent>");
  EXPECT_EQ(softmax->OutputDim(), 65536);
  const std::unique_ptr<Component> splice = ReadText(
      "<SpliceComponent> <InputDim> 32768 <Context> [ -4096 4096 ] "
      "<ConstComponentDim> 0 </SpliceComponent>");
  EXPECT_EQ(splice->OutputDim(), 65536);
  EXPECT_EQ(splice->Context(), (std::vector<int32_t>{-4096, 4096}));
}

TEST(MalformedRecordTest, HugeGroupCountFailsInTheReaderWithoutReserving) {
  // A binary posterior map that claims 2^31 - 1 output columns but carries no
  // groups: the read fails at the closing token.
  std::ostringstream os;
  WriteToken(true, "<PosteriorMapComponent>", &os);
  WriteToken(true, "<InputDim>", &os);
  WriteBasicType(true, 2, &os);
  WriteToken(true, "<OutputDim>", &os);
  // 2147483647 output columns, written just before the groups.
  WriteBasicType(true, 2147483647, &os);
  WriteToken(true, "<Indices>", &os);
  // The closing token stands where the first group is expected, so the first error comes from
  // ReadIntegerVector.
  WriteToken(true, "</PosteriorMapComponent>", &os);
  std::istringstream is(os.str());
  EXPECT_THAT(FirstErrorLine([&] { Component::ReadNew(true, &is); }),
              ::testing::StartsWith("ERROR (ReadIntegerVector"));
}

}  // namespace
}  // namespace korvale
