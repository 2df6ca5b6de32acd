#include "stream/frame-queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "stream/stream-test-util.h"

namespace korvale {
namespace {

// `count` rows of width 3 numbered from `first`: the number in the row's
// values (negated in the middle) and in its record.
void MakeRows(uint32_t first, int32_t count, Matrix* rows,
              std::vector<FrameInfo>* infos) {
  rows->Resize(count, 3);
  infos->clear();
  for (int32_t r = 0; r < count; ++r) {
    const float id = static_cast<float>(first + r);
    (*rows)(r, 0) = id;
    (*rows)(r, 1) = -id;
    (*rows)(r, 2) = id;
    infos->push_back({first + static_cast<uint32_t>(r), 0});
  }
}

// A long mixed run of appends, pops and drops against a plain deque of the
// row numbers: every row comes out once, in order, with its record, however
// the storage moved or grew in between.
TEST(FrameQueueTest, HandsRowsOutInOrderThroughGrowthAndCompaction) {
  FrameQueue queue;
  std::deque<uint32_t> reference;
  uint32_t next = 1;
  uint32_t state = 3;
  Matrix rows, out;
  std::vector<FrameInfo> infos, out_infos;
  for (int step = 0; step < 3000; ++step) {
    state = state * 1664525u + 1013904223u;
    const int32_t amount = static_cast<int32_t>((state >> 8) % 40);
    const int action = static_cast<int>(state >> 30);
    if (action <= 1) {
      MakeRows(next, amount, &rows, &infos);
      queue.Append(&rows, infos);
      for (int32_t r = 0; r < amount; ++r) reference.push_back(next++);
    } else {
      const int32_t count =
          std::min<int32_t>(amount, static_cast<int32_t>(reference.size()));
      if (action == 2) {
        queue.PopFront(count, &out, &out_infos);
        ASSERT_EQ(out.NumRows(), count);
        ASSERT_EQ(out_infos.size(), static_cast<size_t>(count));
        for (int32_t r = 0; r < count; ++r) {
          const float id = static_cast<float>(reference[r]);
          ASSERT_EQ(out_infos[r].frame_id, reference[r]);
          ASSERT_EQ(out(r, 0), id);
          ASSERT_EQ(out(r, 1), -id);
          ASSERT_EQ(out(r, 2), id);
        }
      } else {
        queue.DropFront(count);
      }
      reference.erase(reference.begin(), reference.begin() + count);
    }
    ASSERT_EQ(queue.NumRows(), static_cast<int32_t>(reference.size()));
    if (!queue.Empty()) {
      ASSERT_EQ(queue.Info(0).frame_id, reference.front());
      ASSERT_EQ(queue.Rows(0, 1)(0, 1), -static_cast<float>(reference.front()));
    }
  }
}

TEST(FrameQueueTest, RowsOfAnotherWidthAreRefused) {
  FrameQueue queue;
  Matrix rows(2, 3);
  queue.Append(&rows, std::vector<FrameInfo>(2));
  Matrix wider(1, 4);
  const std::string line = test::ErrorLine(
      [&] { queue.Append(&wider, std::vector<FrameInfo>(1)); });
  EXPECT_TRUE(test::IsErrorLine(
      line, "Append", "frame-queue.cc",
      "FrameQueue: rows of 4 values cannot follow rows of 3."))
      << line;
  EXPECT_EQ(queue.NumRows(), 2);
}

}  // namespace
}  // namespace korvale
