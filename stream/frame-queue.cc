/*
 * Holds rows in one matrix whose live range is [begin, end), beside a record vector as long as the
 * storage. Append adopts an incoming matrix when empty and otherwise copies after end once Reserve
 * has made room; PopFront copies rows out, or swaps out the whole storage when the live rows fill
 * it, and DropFront only moves begin.
 */
#include "stream/frame-queue.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "utils/korvale-utils.h"

namespace korvale {

namespace {

// memmove, because Reserve copies within one matrix where source and destination rows can overlap;
// only NumCols floats per row move, not the stride padding.
void CopyRows(const MatrixBase& src, int32_t src_row, MatrixBase* dst,
              int32_t dst_row, int32_t count) {
  const size_t bytes = static_cast<size_t>(src.NumCols()) * sizeof(float);
  for (int32_t r = 0; r < count; ++r) {
    std::memmove(dst->Data() + static_cast<int64_t>(dst_row + r) * dst->Stride(),
                 src.Data() + static_cast<int64_t>(src_row + r) * src.Stride(),
                 bytes);
  }
}

}  // namespace

void FrameQueue::Append(Matrix* rows, const std::vector<FrameInfo>& row_infos) {
  const int32_t count = rows->NumRows();
  if (count == 0) return;
  if (Empty()) {
    storage.Swap(rows);
    infos.assign(row_infos.begin(), row_infos.end());
    begin = 0;
    end = count;
    return;
  }
  if (rows->NumCols() != storage.NumCols()) {
    KORVALE_ERR << "FrameQueue: rows of " << rows->NumCols()
                << " values cannot follow rows of " << storage.NumCols()
                << ".";
  }
  Reserve(count, rows->NumCols());
  CopyRows(*rows, 0, &storage, end, count);
  std::copy(row_infos.begin(), row_infos.end(), infos.begin() + end);
  end += count;
}

void FrameQueue::Reserve(int32_t count, int32_t cols) {
  const int32_t capacity = storage.NumRows();
  if (end + count <= capacity) return;
  const int32_t held = NumRows();
  const int64_t needed = static_cast<int64_t>(held) + count;
  // Example: capacity 100, begin 60, end 100 and count 10 give held 40 and needed 50, not above
  // 50, so the rows slide to the front; with held 80, needed 110 grows the storage to max(110,
  // 200) = 200 rows.
  if (needed <= capacity / 2) {
    // Half the storage or more lies before `begin`: moving the held rows
    // down costs no more than the rows that were taken out to free it.
    CopyRows(storage, begin, &storage, 0, held);
    std::copy(infos.begin() + begin, infos.begin() + end, infos.begin());
  } else {
    const int64_t grown = std::max<int64_t>(needed, 2 * int64_t{capacity});
    const int32_t rows = static_cast<int32_t>(
        std::min<int64_t>(grown, std::numeric_limits<int32_t>::max()));
    // Only reached when the clamp to the int32 maximum leaves fewer rows than needed.
    if (rows < needed) {
      KORVALE_ERR << "FrameQueue: " << needed << " rows do not fit in a "
                  << "matrix.";
    }
    Matrix bigger(rows, cols, kResizeUndefined);
    CopyRows(storage, begin, &bigger, 0, held);
    storage.Swap(&bigger);
    std::vector<FrameInfo> more(static_cast<size_t>(rows));
    std::copy(infos.begin() + begin, infos.begin() + end, more.begin());
    infos.swap(more);
  }
  begin = 0;
  end = held;
}

SubMatrix FrameQueue::Rows(int32_t first, int32_t count) const {
  return SubMatrix(storage, begin + first, count, 0, storage.NumCols());
}

void FrameQueue::PopFront(int32_t count, Matrix* out,
                          std::vector<FrameInfo>* out_infos) {
  if (count == 0) {
    out->Resize(0, 0);
    out_infos->clear();
    return;
  }
  // Needs begin at 0 and end at the storage's last row, so no rows are left behind when the matrix
  // is swapped out.
  if (count == NumRows() && begin == 0 && end == storage.NumRows()) {
    // All of the storage goes out: hand it over whole.
    out->Swap(&storage);
    infos.resize(static_cast<size_t>(end));
    out_infos->swap(infos);
    Clear();
    return;
  }
  out->Resize(count, storage.NumCols(), kResizeUndefined);
  out->CopyFromMat(Rows(0, count));
  out_infos->assign(infos.begin() + begin, infos.begin() + begin + count);
  DropFront(count);
}

void FrameQueue::DropFront(int32_t count) {
  begin += count;
  // The storage stays for the rows to come: freeing and allocating it on
  // every pass costs more than the copies it saves.
  if (begin == end) begin = end = 0;
}

void FrameQueue::Clear() {
  storage.Resize(0, 0);
  infos.clear();
  begin = end = 0;
}

}  // namespace korvale
