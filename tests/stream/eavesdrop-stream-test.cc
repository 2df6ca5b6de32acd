/*
 * Tests EavesdropStream, which returns what a connected InterceptStream reads and also copies each
 * read's rows, frame records or both into targets owned by the caller. Each test loads one read
 * with SetData and reads through the tap with ReadOnce. Targets are replaced on every read, and an
 * empty read leaves them empty. Building a tap with both targets null logs an error.
 */
#include "stream/eavesdrop-stream.h"

#include <gtest/gtest.h>

#include <regex>

#include "stream/intercept-stream.h"
#include "stream/stream-test-util.h"

namespace korvale {
namespace {

using test::MakeMatrix;
using test::ReadOnce;
using test::ReadResult;
using test::RowOf;

TEST(EavesdropStreamTest, InfoTargetOnlyCopiesRecordsOfEveryRead) {
  InterceptStream intercept;
  // Three stale records show that the target is overwritten, not appended to.
  std::vector<FrameInfo> copied = {{99, 1}, {98, 1}, {97, 1}};
  EavesdropStream tap(nullptr, &copied);
  tap.Connect(&intercept);

  intercept.SetData(MakeMatrix({{1, 2}, {3, 4}}), {{5, 1}, {6, 0}},
                    kSignalChunkEnd);
  const ReadResult r1 = ReadOnce(&tap);
  EXPECT_EQ(r1.signal, 0x20);
  ASSERT_EQ(r1.data.NumRows(), 2);
  EXPECT_EQ(RowOf(r1.data, 1), (std::vector<float>{3, 4}));
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_EQ(copied[0].frame_id, 5u);
  EXPECT_EQ(copied[0].flags, 1u);
  EXPECT_EQ(copied[1].frame_id, 6u);
  EXPECT_EQ(copied[1].flags, 0u);

  // An empty read empties the target as well.
  const ReadResult r2 = ReadOnce(&tap);
  EXPECT_EQ(r2.signal, 0x100);
  EXPECT_TRUE(copied.empty());
}

TEST(EavesdropStreamTest, DataTargetReceivesACopyOfEachRead) {
  InterceptStream intercept;
  // A 1×3 matrix shows that the target takes the read's 2×2 shape.
  Matrix copied = MakeMatrix({{0, 0, 0}});
  EavesdropStream tap(&copied, nullptr);
  tap.Connect(&intercept);

  intercept.SetData(MakeMatrix({{1, 2}, {3, 4}}), std::vector<FrameInfo>(2),
                    kSignalNormal);
  ReadResult r1 = ReadOnce(&tap);
  ASSERT_EQ(copied.NumRows(), 2);
  ASSERT_EQ(copied.NumCols(), 2);
  EXPECT_EQ(RowOf(copied, 0), (std::vector<float>{1, 2}));
  // A copy, not a view of the caller's output.
  r1.data(0, 0) = 50;
  EXPECT_EQ(copied(0, 0), 1);

  // No new data has been set, so this read is empty and the target becomes 0×0.
  ReadOnce(&tap);
  EXPECT_EQ(copied.NumRows(), 0);
  EXPECT_EQ(copied.NumCols(), 0);
}

TEST(EavesdropStreamTest, TwoNullTargetsAreAnError) {
  // The pattern accepts any source line number.
  const std::string line =
      test::ErrorLine([] { EavesdropStream tap(nullptr, nullptr); });
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(R"(ERROR \(EavesdropStream\(\):/eavesdrop-stream\.cc:\d+\) )"
                 R"(EavesdropStream: both data and info pointers are NULL, )"
                 R"(at least one of them should not be NULL\.)")))
      << line;
}

}  // namespace
}  // namespace korvale
