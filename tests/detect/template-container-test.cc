/*
 * Checks TemplateContainer, which holds a sensitivity and a list of template matrices, writes them
 * to a model file in text or binary form, reads such a file back, and edits or merges the list.
 * Most tests write a model, read it into a container that already holds different values, and
 * compare the result. Error tests feed deliberately bad files. Some of those are built as text,
 * others by writing a real binary model and then overwriting chosen bytes. Each error test checks
 * the one error line the reader prints. Merge tests use one-column templates so the expected DTW
 * means can be worked out by hand.
 */
#include "detect/template-container.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "detect/template-test-util.h"
#include "utils/korvale-utils.h"

namespace korvale {
namespace {

using test::ErrorLine;
using test::FillPseudoRandom;
using test::IsError;
using test::IsWarning;
using test::MakeMatrix;
using test::Printed;
using test::Rows;
using test::TempPath;

// Row counts 3, 7 and 1 differ but all have 5 columns, since the reader refuses templates of mixed
// width. Seeds 40, 41 and 42 make each template's values differ.
std::vector<Matrix> ThreeTemplates() {
  std::vector<Matrix> templates = {Matrix(3, 5), Matrix(7, 5), Matrix(1, 5)};
  for (size_t i = 0; i < templates.size(); ++i) {
    FillPseudoRandom(&templates[i], 40 + i);
  }
  return templates;
}

// Gives a container whose sensitivity and templates differ from what a read should produce, so a
// read that fails to replace them shows up.
TemplateContainer Filled(float sensitivity, const std::vector<Matrix>& templates) {
  TemplateContainer container(sensitivity);
  for (const Matrix& feature : templates) container.AddTemplate(feature);
  return container;
}

// The templates as written, bit for bit.
void ExpectSameBits(const TemplateContainer& container,
                    const std::vector<Matrix>& templates) {
  // ASSERT ends the helper before GetTemplate could be called with an index past the container's
  // end.
  ASSERT_EQ(container.NumTemplates(), static_cast<int>(templates.size()));
  for (size_t i = 0; i < templates.size(); ++i) {
    const Matrix& read = *container.GetTemplate(static_cast<int>(i));
    ASSERT_EQ(read.NumRows(), templates[i].NumRows()) << "template " << i;
    ASSERT_EQ(read.NumCols(), templates[i].NumCols()) << "template " << i;
    for (int r = 0; r < read.NumRows(); ++r) {
      // Compares each row as NumCols floats of raw bytes starting at column 0. This is stricter
      // than float ==, which would treat -0 and 0 as equal and NaN as unequal.
      EXPECT_EQ(std::memcmp(&read(r, 0), &templates[i](r, 0),
                            sizeof(float) * read.NumCols()),
                0)
          << "template " << i << " row " << r;
    }
  }
}

TEST(TemplateContainerTest, DefaultContainerFile) {
  const TemplateContainer empty;
  // An empty container defaults to sensitivity 0.4 with no templates.
  EXPECT_EQ(empty.sensitivity, 0.4f);
  EXPECT_EQ(empty.NumTemplates(), 0);

  TempPath text("default.txt"), binary("default.bin");
  empty.WriteHotwordModel(false, text.path);
  // The text form is tokens separated by single spaces, including a trailing one after the count.
  EXPECT_EQ(text.Read(), "<PersonalModel> <Sensitivity> 0.4 <NumTemplates> 0 ");
  empty.WriteHotwordModel(true, binary.path);
  // A binary model starts with the two bytes \0 and B, which set it apart from the text form.
  EXPECT_EQ(binary.Read().substr(0, 2), std::string("\0B", 2));

  // Both formats must reset a filled container (0.9, three templates) to the file's 0.4 and zero
  // templates.
  for (const TempPath* file : {&text, &binary}) {
    TemplateContainer read = Filled(0.9f, ThreeTemplates());
    read.ReadHotwordModel(file->path);
    EXPECT_EQ(read.sensitivity, 0.4f);
    EXPECT_EQ(read.NumTemplates(), 0);
  }
}

TEST(TemplateContainerTest, BinaryRoundTripIsBitIdentical) {
  const std::vector<Matrix> templates = ThreeTemplates();
  TempPath file("three.bin");
  // 0.3172 has no exact float form, so only a bit-exact binary write gives it back unchanged.
  Filled(0.3172f, templates).WriteHotwordModel(true, file.path);
  TemplateContainer read;
  read.ReadHotwordModel(file.path);
  EXPECT_EQ(read.sensitivity, 0.3172f);
  ExpectSameBits(read, templates);
}

TEST(TemplateContainerTest, TextRoundTripKeepsStructure) {
  const std::vector<Matrix> templates = ThreeTemplates();
  TempPath file("three.txt");
  Filled(0.3172f, templates).WriteHotwordModel(false, file.path);
  TemplateContainer read(0.9f);
  read.ReadHotwordModel(file.path);
  EXPECT_EQ(read.sensitivity, 0.3172f);
  ASSERT_EQ(read.NumTemplates(), 3);
  for (int i = 0; i < 3; ++i) {
    const Matrix& t = *read.GetTemplate(i);
    ASSERT_EQ(t.NumRows(), templates[i].NumRows());
    ASSERT_EQ(t.NumCols(), templates[i].NumCols());
    for (int r = 0; r < t.NumRows(); ++r) {
      for (int c = 0; c < t.NumCols(); ++c) {
        EXPECT_NEAR(t(r, c), templates[i](r, c), 1e-6f);  // 7 digits in text
      }
    }
  }
}

// A file written by hand, read from inside another file at an offset; the
// templates already held are replaced and the surplus dropped.
TEST(TemplateContainerTest, ReadsHandWrittenFileAtOffset) {
  TempPath file("embedded.txt");
  file.Write(
      "junk! <PersonalModel> <Sensitivity> 0.25 <NumTemplates> 2\n"
      "<Template> [\n 1 2\n 3 4 ]\n<Template> [ 5 6 ]\n");
  TemplateContainer read = Filled(0.9f, ThreeTemplates());
  // "junk! " is 6 characters, so offset 6 starts the read at <PersonalModel>.
  read.ReadHotwordModel(file.path + global_korvale_offset_delimiter + "6");
  EXPECT_EQ(read.sensitivity, 0.25f);
  ASSERT_EQ(read.NumTemplates(), 2);
  // Newlines inside the brackets split rows, so "[\n 1 2\n 3 4 ]" reads as a 2 x 2 matrix.
  EXPECT_EQ(Rows(*read.GetTemplate(0)),
            (std::vector<std::vector<float>>{{1, 2}, {3, 4}}));
  EXPECT_EQ(Rows(*read.GetTemplate(1)), (std::vector<std::vector<float>>{{5, 6}}));
}

TEST(TemplateContainerTest, RewritingReplacesTheFile) {
  TempPath file("rewrite.bin");
  Filled(0.5f, ThreeTemplates()).WriteHotwordModel(true, file.path);
  const std::vector<Matrix> one = {MakeMatrix({{7, 8}})};
  // A second, smaller model written to the same path; the read must see only its sensitivity and
  // single template.
  Filled(0.125f, one).WriteHotwordModel(true, file.path);
  TemplateContainer read;
  read.ReadHotwordModel(file.path);
  EXPECT_EQ(read.sensitivity, 0.125f);
  ExpectSameBits(read, one);
}

TEST(TemplateContainerTest, AddFetchDeleteClear) {
  const Matrix a = MakeMatrix({{1, 1}}), b = MakeMatrix({{2, 2}, {2, 2}}),
               c = MakeMatrix({{3, 3}});
  TemplateContainer container(0.7f);
  Matrix source = a;
  container.AddTemplate(source);
  source(0, 0) = 99;  // the container keeps its own copy
  container.AddTemplate(b);
  container.AddTemplate(c);
  ASSERT_EQ(container.NumTemplates(), 3);
  EXPECT_EQ(Rows(*container.GetTemplate(0)), Rows(a));

  // The two ends just outside [0, 3): the count itself and -1.
  const struct {
    int index;
    const char* text;
  } out_of_range[] = {
      {3, ": template id runs out of range, expecting a value between [0, 3), got 3 instead."},
      {-1, ": template id runs out of range, expecting a value between [0, 3), got -1 instead."},
  };
  for (const auto& e : out_of_range) {
    // Starts non-null so the check below proves GetTemplate returned nullptr rather than leaving
    // the pointer alone.
    const Matrix* fetched = &a;
    std::string line = Printed([&] { fetched = container.GetTemplate(e.index); });
    EXPECT_EQ(fetched, nullptr);
    // The warning must have been printed before its last character (the line end) is cut off for
    // comparison.
    ASSERT_FALSE(line.empty());
    EXPECT_TRUE(IsWarning(line.substr(0, line.size() - 1), "GetTemplate",
                          "template-container.cc", e.text));
    line = Printed([&] { container.DeleteTemplate(e.index); });
    ASSERT_FALSE(line.empty());
    EXPECT_TRUE(IsWarning(line.substr(0, line.size() - 1), "DeleteTemplate",
                          "template-container.cc", e.text));
    // Neither failed call may change the list.
    EXPECT_EQ(container.NumTemplates(), 3);
  }

  // Deleting index 0 shifts the later templates down by one.
  container.DeleteTemplate(0);
  ASSERT_EQ(container.NumTemplates(), 2);
  EXPECT_EQ(Rows(*container.GetTemplate(0)), Rows(b));
  EXPECT_EQ(Rows(*container.GetTemplate(1)), Rows(c));

  container.Clear();
  EXPECT_EQ(container.NumTemplates(), 0);
  // Clear drops only the templates; the sensitivity stays.
  EXPECT_EQ(container.sensitivity, 0.7f);
}

// ---------------------------------------------------------------------------
// Reader errors

struct ReadErrorCase {
  const char* name;
  std::string contents;
  // Function and source file expected in the error line.
  const char* func;
  const char* file;
  // Expected message; "{file}" stands for the temp file's path.
  std::string text;
};

// Names a case by its name, so gtest never prints the binary contents.
void PrintTo(const ReadErrorCase& c, std::ostream* os) { *os << c.name; }

class ReadErrorTest : public ::testing::TestWithParam<ReadErrorCase> {};

TEST_P(ReadErrorTest, EndsTheReadWithItsError) {
  const ReadErrorCase& c = GetParam();
  TempPath file("bad-model");
  file.Write(c.contents);
  TemplateContainer container;
  // Messages about the model itself name its file.
  std::string text = c.text;
  const size_t at = text.find("{file}");
  // 6 is the length of "{file}".
  if (at != std::string::npos) text.replace(at, 6, file.path);
  EXPECT_TRUE(IsError(ErrorLine([&] { container.ReadHotwordModel(file.path); }),
                      c.func, c.file, text));
}

// Ends with a space so a count can be appended directly.
const char kHead[] = "<PersonalModel> <Sensitivity> 0.5 <NumTemplates> ";

// A binary model without templates whose count field is replaced.
std::string BinaryWithCount(int32_t count) {
  TempPath file("count.bin");
  // With no templates after it, the count is the file's last 4 bytes, overwritten below in native
  // byte order.
  TemplateContainer().WriteHotwordModel(true, file.path);
  std::string bytes = file.Read();
  std::memcpy(&bytes[bytes.size() - 4], &count, 4);
  return bytes;
}

// A binary model holding `templates`.
std::string BinaryWith(const std::vector<Matrix>& templates) {
  TempPath file("templates.bin");
  test::WriteModel(file.path, 0.5f, templates, true);
  return file.Read();
}

// A binary model with one 2 x 3 template whose stored row count is replaced.
std::string BinaryWithTemplateRows(int32_t rows) {
  TempPath file("rows.bin");
  const std::vector<Matrix> one = {Matrix(2, 3)};
  test::WriteModel(file.path, 0.5f, one, true);
  // The file ends with the row count, the column count (each a size byte
  // and 4 bytes) and the 24 bytes of the values.
  std::string bytes = file.Read();
  // 24 + 5 + 4 = 33 bytes from the end lands on the 4 value bytes of the row count, past its size
  // byte.
  std::memcpy(&bytes[bytes.size() - 24 - 5 - 4], &rows, 4);
  return bytes;
}

// In LyingCount the 18 bytes left are " <Template> [ 1 ]\n", since the reader has consumed the
// count. For HugeBinaryTemplate, 0x7fffffff rows times 3 columns gives 6442450941 floats, and
// times 4 gives 25769803764 bytes. Only the 24 value bytes remain.
INSTANTIATE_TEST_SUITE_P(
    Files, ReadErrorTest,
    ::testing::Values(
        ReadErrorCase{"Universal", "<UniversalModel> <Sensitivity> 0.5 ",
                      "ExpectToken", "korvale-io.cc",
                      "Expected token \"<PersonalModel>\", got instead \"<UniversalModel>\"."},
        ReadErrorCase{"NoSensitivityToken", "<PersonalModel> <NumTemplates> 0 ",
                      "ExpectToken", "korvale-io.cc",
                      "Expected token \"<Sensitivity>\", got instead \"<NumTemplates>\"."},
        ReadErrorCase{"BadSensitivity", "<PersonalModel> <Sensitivity> high ",
                      "ReadBasicType", "korvale-io.cc",
                      "Fail to read <float> type in ReadBasicType(), file position is -1"},
        ReadErrorCase{"NoCountToken", "<PersonalModel> <Sensitivity> 0.5 <Count> 0 ",
                      "ExpectToken", "korvale-io.cc",
                      "Expected token \"<NumTemplates>\", got instead \"<Count>\"."},
        ReadErrorCase{"NegativeCount", std::string(kHead) + "-2 ", "ReadHotwordModel",
                      "template-container.cc",
                      "Fail to read personal model \"{file}\": negative template count -2."},
        ReadErrorCase{"NegativeBinaryCount", BinaryWithCount(-5), "ReadHotwordModel",
                      "template-container.cc",
                      "Fail to read personal model \"{file}\": negative template count -5."},
        ReadErrorCase{"LyingCount", std::string(kHead) + "1000000 <Template> [ 1 ]\n",
                      "CheckCountFitsStream", "korvale-io.cc",
                      "Fail to read personal model templates: 1000000 elements of 10 "
                      "bytes need 10000000 bytes, but only 18 bytes are left in the stream."},
        ReadErrorCase{"LyingBinaryCount", BinaryWithCount(2000000000),
                      "CheckCountFitsStream", "korvale-io.cc",
                      "Fail to read personal model templates: 2000000000 elements of 10 "
                      "bytes need 20000000000 bytes, but only 0 bytes are left in the stream."},
        ReadErrorCase{"MissingTemplate",
                      std::string(kHead) + "3 <Template> [ 1 2 ]\n<Template> [ 3 4 ]\n",
                      "ExpectToken", "korvale-io.cc",
                      "Fail to read token in ExpectToken(), expecting token <Template>"},
        ReadErrorCase{"WrongTemplateToken", std::string(kHead) + "1 <Matrix> [ 1 2 ]\n",
                      "ExpectToken", "korvale-io.cc",
                      "Expected token \"<Template>\", got instead \"<Matrix>\"."},
        ReadErrorCase{"BadMatrix", std::string(kHead) + "1 <Template> [ 1 x ]\n", "Read",
                      "matrix-wrapper.cc", "Fail to read Matrix: expecting numeric data, got x"},
        ReadErrorCase{"HugeBinaryTemplate", BinaryWithTemplateRows(0x7fffffff),
                      "CheckCountFitsStream", "korvale-io.cc",
                      "Fail to read Matrix: 6442450941 elements of 4 bytes need "
                      "25769803764 bytes, but only 24 bytes are left in the stream."},
        ReadErrorCase{"MixedWidths",
                      std::string(kHead) + "3 <Template> [ 1 2 ]\n<Template> [ 3 4 ]\n"
                                           "<Template> [ 1 2 3 ]\n",
                      "ReadHotwordModel", "template-container.cc",
                      "Fail to read personal model \"{file}\": template 2 has 3 columns, "
                      "unlike the templates before it."},
        ReadErrorCase{"MixedBinaryWidths", BinaryWith({Matrix(2, 3), Matrix(1, 4)}),
                      "ReadHotwordModel", "template-container.cc",
                      "Fail to read personal model \"{file}\": template 1 has 4 columns, "
                      "unlike the templates before it."},
        // A template without rows could never be matched: its length
        // normalises every distance.
        ReadErrorCase{"EmptyTemplate",
                      std::string(kHead) + "2 <Template> [ 1 2 ]\n<Template> [ ]\n",
                      "ReadHotwordModel", "template-container.cc",
                      "Fail to read personal model \"{file}\": template 1 has no rows."},
        ReadErrorCase{"EmptyBinaryTemplate", BinaryWith({Matrix(), Matrix(2, 3)}),
                      "ReadHotwordModel", "template-container.cc",
                      "Fail to read personal model \"{file}\": template 0 has no rows."}),
    [](const ::testing::TestParamInfo<ReadErrorCase>& info) { return info.param.name; });

TEST(TemplateContainerTest, MissingFile) {
  TemplateContainer container;
  // A path inside a missing directory makes both opening for reading and opening for writing fail.
  const std::string path = "/nonexistent-korvale-dir/model.pmdl";
  EXPECT_TRUE(IsError(ErrorLine([&] { container.ReadHotwordModel(path); }), "Input",
                      "korvale-io.cc", "Fail to open input file \"" + path + "\""));
  EXPECT_TRUE(IsError(ErrorLine([&] { container.WriteHotwordModel(true, path); }), "Output",
                      "korvale-io.cc", "Fail to open output file \"" + path + "\""));
}

// What was read before the failure stays; the surplus is already dropped.
TEST(TemplateContainerTest, FailedReadKeepsWhatWasRead) {
  TempPath file("partial.txt");
  // The first template reads; the second fails on x.
  file.Write(std::string(kHead) + "2 <Template> [ 1 2 ]\n<Template> [ 1 x ]\n");
  TemplateContainer container = Filled(0.9f, ThreeTemplates());
  ErrorLine([&] { container.ReadHotwordModel(file.path); });
  // The file's sensitivity and the shrink to its count of 2 are applied before the failing
  // template. The third old template is gone.
  EXPECT_EQ(container.sensitivity, 0.5f);
  ASSERT_EQ(container.NumTemplates(), 2);
  EXPECT_EQ(Rows(*container.GetTemplate(0)), (std::vector<std::vector<float>>{{1, 2}}));
}

// ---------------------------------------------------------------------------
// Combining

Matrix Column(const std::vector<float>& values) {
  // An n x 1 matrix; an empty vector gives a matrix with no rows, as used by WithEmpty.
  Matrix m(static_cast<int32_t>(values.size()), 1);
  for (size_t i = 0; i < values.size(); ++i) m(static_cast<int32_t>(i), 0) = values[i];
  return m;
}

struct CombineCase {
  const char* name;
  std::vector<std::vector<float>> templates;  // one column each
  // Rows of the single merged column.
  std::vector<float> expected;
};

void PrintTo(const CombineCase& c, std::ostream* os) { *os << c.name; }

class CombineTest : public ::testing::TestWithParam<CombineCase> {};

// Expected means worked out by hand from the alignments of the templates.
TEST_P(CombineTest, MergesIntoOneTemplate) {
  const CombineCase& c = GetParam();
  TemplateContainer container(0.6f);
  for (const std::vector<float>& values : c.templates) container.AddTemplate(Column(values));
  // Merging keeps the sensitivity and leaves one template.
  container.CombineTemplates(kEuclidean);
  ASSERT_EQ(container.NumTemplates(), 1);
  EXPECT_EQ(container.sensitivity, 0.6f);
  const Matrix& merged = *container.GetTemplate(0);
  ASSERT_EQ(merged.NumRows(), static_cast<int32_t>(c.expected.size()));
  for (int r = 0; r < merged.NumRows(); ++r) {
    EXPECT_FLOAT_EQ(merged(r, 0), c.expected[r]) << "row " << r;
  }
}

// In TieKeepsLowerIndex, base rows 0, 2 and 4 are averaged with aligned rows 1, 1 and 3, giving
// 0.5, 1.5 and 3.5. RunningMean then folds in a third template weighted by the two already merged.
// Row 0 becomes (0.5 * 2 + 0) / 3 = 1/3, and row 2 becomes (3.5 * 2 + 4) / 3 = 11/3.
INSTANTIATE_TEST_SUITE_P(
    Templates, CombineTest,
    ::testing::Values(
        CombineCase{"One", {{3, 1, 2}}, {3, 1, 2}},
        CombineCase{"TwoIdentical", {{0, 2, 4, 4}, {0, 2, 4, 4}}, {0, 2, 4, 4}},
        // Equal costs: the lower index is the base (the other way round the
        // result would be 0.5, 2.5, 4.5).
        CombineCase{"TieKeepsLowerIndex", {{0, 2, 4}, {1, 3, 5}}, {0.5f, 1.5f, 3.5f}},
        CombineCase{"RunningMean", {{0, 2, 4}, {1, 3, 5}, {0, 2, 4}},
                    {1.0f / 3, 5.0f / 3, 11.0f / 3}},
        // The base is template 1; its merge ends up as the only template.
        CombineCase{"BaseNotFirst", {{10, 20, 30}, {0, 2, 4}, {0, 2, 4}},
                    {14.0f / 3, 16.0f / 3, 6.0f}},
        // An empty template aligns with nothing and changes nothing.
        CombineCase{"WithEmpty", {{0, 2, 4}, {}, {0, 2, 4}}, {0, 2, 4}}),
    [](const ::testing::TestParamInfo<CombineCase>& info) { return info.param.name; });

TEST(TemplateContainerTest, CombineWithCosine) {
  TemplateContainer container;
  const Matrix a = MakeMatrix({{1, 0}, {0, 1}, {1, 1}});
  container.AddTemplate(a);
  container.AddTemplate(a);
  // Merging two identical templates under the cosine metric returns them unchanged.
  container.CombineTemplates(kCosine);
  ASSERT_EQ(container.NumTemplates(), 1);
  EXPECT_EQ(Rows(*container.GetTemplate(0)), Rows(a));
}

TEST(TemplateContainerTest, CombineErrors) {
  TemplateContainer container;
  container.AddTemplate(MakeMatrix({{1, 2}, {3, 4}}));
  container.AddTemplate(MakeMatrix({{1, 2}}));
  // 9 is cast into DistanceType without being one of its named values; DtwAlign reports it.
  EXPECT_TRUE(IsError(ErrorLine([&] { container.CombineTemplates(static_cast<DistanceType>(9)); }),
                      "DtwAlign", "dtw-lib.cc", "Unknown distance type: 9"));
  // The 3-column third template differs from the 2-column ones already held.
  container.AddTemplate(MakeMatrix({{1, 2, 3}}));
  EXPECT_TRUE(IsError(ErrorLine([&] { container.CombineTemplates(kEuclidean); }),
                      "CombineTemplates", "template-container.cc",
                      "Cannot combine templates of different widths: template 2 has 3 columns."));
  // A failed merge leaves all three templates in place.
  EXPECT_EQ(container.NumTemplates(), 3);
}

}  // namespace
}  // namespace korvale
