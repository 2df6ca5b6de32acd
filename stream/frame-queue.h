// A first-in first-out store of frame rows with their records. Each row is
// copied in once and out once however many rows wait, so a stage that hands
// out a long chunk piece by piece costs time in proportion to the chunk.
#ifndef KORVALE_STREAM_FRAME_QUEUE_H_
#define KORVALE_STREAM_FRAME_QUEUE_H_

#include <cstdint>
#include <vector>

#include "matrix/matrix-wrapper.h"
#include "stream/stream-itf.h"

namespace korvale {

class FrameQueue {
 public:
  int32_t NumRows() const { return end - begin; }
  bool Empty() const { return end == begin; }

  // Appends the rows of `rows` (all of one width) with one record each.
  // When the queue is empty it takes the matrix's storage instead of
  // copying, leaving `rows` with storage the queue no longer needs.
  void Append(Matrix* rows, const std::vector<FrameInfo>& infos);

  // The held rows, oldest first; valid until the next change of the queue.
  // Not to be called on an empty queue.
  SubMatrix Rows(int32_t first, int32_t count) const;
  const FrameInfo& Info(int32_t i) const { return infos[begin + i]; }

  // Moves the `count` oldest rows and their records into `out` and
  // `out_infos` (0 x 0 and empty when `count` is 0).
  void PopFront(int32_t count, Matrix* out, std::vector<FrameInfo>* out_infos);
  // Drops the `count` oldest rows.
  void DropFront(int32_t count);

  void Clear();

 private:
  // Makes room for `count` more rows after `end`, moving the held rows to
  // the front or growing the storage geometrically.
  void Reserve(int32_t count, int32_t cols);

  Matrix storage;  // rows [begin, end) are held
  std::vector<FrameInfo> infos;  // one per storage row
  int32_t begin = 0;
  int32_t end = 0;
};

}  // namespace korvale

#endif  // KORVALE_STREAM_FRAME_QUEUE_H_
