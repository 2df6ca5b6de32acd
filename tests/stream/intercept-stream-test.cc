/*
 * Checks InterceptStream as a first-in, first-out source: each SetData call queues a copy of a
 * matrix, its frame records and a signal, and each Read hands back the oldest queued chunk with
 * that signal. When the queue has never been filled, has been drained, or has been cleared by
 * Reset, Read empties both outputs and returns 0x100.
 */
#include "stream/intercept-stream.h"

#include <gtest/gtest.h>

#include "stream/stream-test-util.h"

namespace korvale {
namespace {

using test::MakeMatrix;
using test::ReadOnce;
using test::ReadResult;
using test::RowOf;

TEST(InterceptStreamTest, NeverFilledGivesNoData) {
  InterceptStream intercept;
  Matrix data = MakeMatrix({{1, 2, 3}});
  std::vector<FrameInfo> infos(1);
  // Read must empty the caller's matrix and record vector even though they held data on entry,
  // rather than leave them as they were.
  EXPECT_EQ(intercept.Read(&data, &infos), 0x100);
  EXPECT_EQ(data.NumRows(), 0);
  EXPECT_EQ(data.NumCols(), 0);
  EXPECT_TRUE(infos.empty());
}

TEST(InterceptStreamTest, ChunksComeOutInPushOrderThenNoData) {
  InterceptStream intercept;
  Matrix first = MakeMatrix({{1, 2, 3}, {4, 5, 6}});
  std::vector<FrameInfo> first_infos = {{7, 1}, {8, 0}};
  intercept.SetData(first, first_infos, kSignalChunkEnd);
  // The queued copies must not follow later changes to the caller's objects.
  first(0, 0) = 100;
  first_infos[0].frame_id = 100;
  intercept.SetData(MakeMatrix({{9}}), {{0, 0}},
                    kSignalChunkEnd | kSignalStreamEnd);

  const ReadResult r1 = ReadOnce(&intercept);
  // Each read returns the signal that was pushed with its chunk, so the second read differs from
  // the first only by the stream-end bit.
  EXPECT_EQ(r1.signal, 0x20);
  ASSERT_EQ(r1.data.NumRows(), 2);
  EXPECT_EQ(RowOf(r1.data, 0), (std::vector<float>{1, 2, 3}));
  EXPECT_EQ(RowOf(r1.data, 1), (std::vector<float>{4, 5, 6}));
  ASSERT_EQ(r1.infos.size(), 2u);
  EXPECT_EQ(r1.infos[0].frame_id, 7u);
  EXPECT_EQ(r1.infos[0].flags, 1u);
  EXPECT_EQ(r1.infos[1].frame_id, 8u);

  const ReadResult r2 = ReadOnce(&intercept);
  EXPECT_EQ(r2.signal, 0x30);
  ASSERT_EQ(r2.data.NumRows(), 1);
  EXPECT_EQ(RowOf(r2.data, 0), (std::vector<float>{9}));
  EXPECT_EQ(r2.infos.size(), 1u);

  const ReadResult r3 = ReadOnce(&intercept);
  // Once both chunks are read the queue is empty again, and reads fall back to the no-data result.
  EXPECT_EQ(r3.signal, 0x100);
  EXPECT_EQ(r3.data.NumRows(), 0);
  EXPECT_TRUE(r3.infos.empty());
}

TEST(InterceptStreamTest, ResetDiscardsQueuedChunks) {
  InterceptStream intercept;
  intercept.SetData(MakeMatrix({{1, 2}}), std::vector<FrameInfo>(1),
                    kSignalChunkEnd);
  intercept.SetData(MakeMatrix({{3, 4}}), std::vector<FrameInfo>(1),
                    kSignalChunkEnd);
  // Reset reports success and drops both queued chunks, so the very next read finds nothing.
  EXPECT_TRUE(intercept.Reset());
  EXPECT_EQ(ReadOnce(&intercept).signal, 0x100);
}

TEST(InterceptStreamTest, ReadReusesCallerMatrixOfSameShape) {
  InterceptStream intercept;
  intercept.SetData(MakeMatrix({{1, 2}}), std::vector<FrameInfo>(1),
                    kSignalNormal);
  Matrix data = MakeMatrix({{5, 6}});
  // Read copies into the caller's existing buffer when the shape matches; comparing the data
  // pointer before and after the read shows that nothing was reallocated.
  const float* storage = data.Data();
  std::vector<FrameInfo> infos;
  intercept.Read(&data, &infos);
  EXPECT_EQ(data.Data(), storage);
  EXPECT_EQ(RowOf(data, 0), (std::vector<float>{1, 2}));
}

}  // namespace
}  // namespace korvale
