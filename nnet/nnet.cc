/*
 * Runs a stack of layers over a stream of feature frames, one chunk per call, so that each frame's
 * output row uses the left and right context it would get in one long pass. Read loads and checks
 * the layers and sums their contexts. Compute gathers padding or held rows plus the new input in
 * work_buffer, and each pass plans row offsets per layer with ComputeChunkInfo and runs them with
 * Propagate, which carries every layer's last context rows across calls in context_history. Frame
 * records wait in pending_frame_infos until a row for their frame is emitted. FlushOutput emits
 * the rows held back for right context, and ResetComputation starts the next segment.
 */
#include "nnet/nnet.h"

#include <algorithm>
#include <string>
#include <utility>

#include "utils/korvale-io.h"
#include "utils/korvale-utils.h"

namespace korvale {

Nnet::Nnet(bool pad_context) : pad_context(pad_context) {}

Nnet::Nnet(const Nnet& other)
    : pad_context(other.pad_context),
      first_chunk(other.first_chunk),
      has_propagated(other.has_propagated),
      left_infos_dropped(other.left_infos_dropped),
      left_context(other.left_context),
      right_context(other.right_context),
      cached_chunk_size(0),
      pending_frame_infos(other.pending_frame_infos),
      chunk_infos(other.chunk_infos),
      context_history(other.context_history),
      last_frame(other.last_frame),
      leftover_input(other.leftover_input),
      work_buffer(other.work_buffer),
      propagate_output(other.propagate_output) {
  components.reserve(other.components.size());
  // Each layer is cloned with Copy rather than shared, as the unique_ptr ownership requires.
  for (const std::unique_ptr<Component>& component : other.components) {
    components.emplace_back(component->Copy());
  }
}

Nnet::~Nnet() { Destroy(); }

void Nnet::Destroy() {
  while (!components.empty()) components.pop_back();
}

void Nnet::SetIndices() {
  // Each layer learns its position in the stack; Read calls this after installing the checked
  // layers.
  for (size_t i = 0; i < components.size(); ++i) {
    components[i]->SetIndex(static_cast<int32_t>(i));
  }
}

int32_t Nnet::InputDim() const {
  // An empty network reports 0 for both widths.
  return components.empty() ? 0 : components.front()->InputDim();
}

int32_t Nnet::OutputDim() const {
  return components.empty() ? 0 : components.back()->OutputDim();
}

void Nnet::Read(bool binary, std::istream* is) {
  Destroy();
  ExpectToken(binary, "<Nnet>", is);
  ExpectToken(binary, "<NumComponents>", is);
  int32_t num_components = 0;
  ReadBasicType(binary, &num_components, is);
  if (num_components < 1) {
    KORVALE_ERR << "Nnet: the number of components is " << num_components
                << ", it must be at least 1.";
  }
  ExpectToken(binary, "<Components>", is);
  // Layers are kept only once the whole file has been read and checked, and
  // are added one by one so that a count the file cannot back fails in the
  // reader instead of reserving storage for it.
  std::vector<std::unique_ptr<Component>> layers;
  for (int32_t i = 0; i < num_components; ++i) {
    layers.emplace_back(Component::ReadNew(binary, is));
    // Each layer's input width must match its predecessor's output width, checked as soon as the
    // layer is read so the error names the first mismatched pair.
    if (i > 0 && layers[i]->InputDim() != layers[i - 1]->OutputDim()) {
      KORVALE_ERR << "Nnet: component " << i << " (" << layers[i]->Type()
                  << ") has input dimension " << layers[i]->InputDim()
                  << " but component " << i - 1 << " ("
                  << layers[i - 1]->Type() << ") has output dimension "
                  << layers[i - 1]->OutputDim() << ".";
    }
  }
  ExpectToken(binary, "</Components>", is);
  ExpectToken(binary, "</Nnet>", is);

  int64_t left = 0;
  int64_t right = 0;
  // The network's context is the sum of each layer's outermost offsets, the first offset counting
  // as left and the last as right: layers with contexts {-2..2} and {-1,0,1} give a left and a
  // right context of 3 each.
  for (const std::unique_ptr<Component>& layer : layers) {
    const std::vector<int32_t> context = layer->Context();
    left -= context.front();
    right += context.back();
  }
  // A negative total would yield more output rows than frames; a large one
  // makes every segment pad and hold that many frames.
  if (left < 0 || right < 0 || left > kMaxContextFrames ||
      right > kMaxContextFrames) {
    KORVALE_ERR << "Nnet: the components give a left context of " << left
                << " and a right context of " << right
                << "; each must be between 0 and " << kMaxContextFrames
                << ".";
  }

  // A pass holds, at the input of each layer, the context frames that the
  // layers from there on still consume; with a wide layer behind a large
  // context that would be far more than the file holds.
  int64_t remaining = 0;
  // Walking back from the last layer, remaining is the total span that the layers from i on
  // consume; a last layer with context {-1,0,1} and input width 40 holds 2 frames, 80 values, and
  // a layer before it with span 4 raises that to 6 frames times its own width.
  for (size_t i = layers.size(); i-- > 0;) {
    const std::vector<int32_t> context = layers[i]->Context();
    remaining += static_cast<int64_t>(context.back()) - context.front();
    const int64_t values = remaining * layers[i]->InputDim();
    if (values > kMaxContextValues) {
      KORVALE_ERR << "Nnet: component " << i << " (" << layers[i]->Type()
                  << ") would hold " << remaining << " frames of context "
                  << layers[i]->InputDim() << " wide, " << values
                  << " values, more than the limit of " << kMaxContextValues
                  << ".";
    }
  }

  // Only now are the checked layers installed, along with the summed contexts, one empty plan per
  // layer boundary (one more than the layers) and one empty history per layer.
  components.swap(layers);
  SetIndices();
  left_context = static_cast<int32_t>(left);
  right_context = static_cast<int32_t>(right);
  chunk_infos.assign(components.size() + 1, ChunkInfo());
  context_history.clear();
  context_history.resize(components.size());
}

void Nnet::Write(bool binary, std::ostream* os) const {
  // The tokens mirror those Read expects, in the same order, so the output can be read back.
  WriteToken(binary, "<Nnet>", os);
  WriteToken(binary, "<NumComponents>", os);
  WriteBasicType(binary, NumComponents(), os);
  WriteToken(binary, "<Components>", os);
  for (const std::unique_ptr<Component>& component : components) {
    component->Write(binary, os);
  }
  WriteToken(binary, "</Components>", os);
  WriteToken(binary, "</Nnet>", os);
}

void Nnet::ComputeChunkInfo(int32_t input_chunk_size, int32_t num_chunks) {
  const size_t n = components.size();
  chunk_infos.resize(n + 1);
  // The last boundary holds the frames that have full context: a chunk of 10 rows with left and
  // right context 3 gives offsets 3 to 6, four output rows.
  chunk_infos[n] = ChunkInfo(OutputDim(), num_chunks, left_context,
                             input_chunk_size - right_context - 1);
  std::vector<int32_t> offsets;
  // Going backwards, each layer's input offsets are every output offset plus every context value,
  // sorted and de-duplicated; outputs 3..6 under context {-1,0,1} need inputs 2..7.
  for (size_t i = n; i-- > 0;) {
    const std::vector<int32_t> context = components[i]->Context();
    const ChunkInfo& next = chunk_infos[i + 1];
    const int32_t next_size = next.ChunkSize();
    offsets.clear();
    offsets.reserve(static_cast<size_t>(next_size) * context.size());
    for (int32_t j = 0; j < next_size; ++j) {
      const int32_t offset = next.GetOffset(j);
      for (const int32_t c : context) offsets.push_back(offset + c);
    }
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    chunk_infos[i] =
        ChunkInfo(components[i]->InputDim(), num_chunks, offsets);
  }
  // Offsets are made contiguous from the input up to and including the first layer that rearranges
  // data; later plans keep their computed offsets here.
  for (size_t i = 0; i < n; ++i) {
    chunk_infos[i].MakeOffsetsContiguous();
    if (components[i]->HasDataRearrangement()) break;
  }
}

void Nnet::Propagate() {
  const size_t n = components.size();
  for (size_t i = 0; i < n; ++i) {
    const Component& component = *components[i];
    const std::vector<int32_t> context = component.Context();
    int32_t span = 0;
    // A layer with at least two context offsets prepends the last span rows it saw on the previous
    // call, then saves the last span rows of the joined input for the next call; on the first call
    // the history is empty, so nothing is prepended.
    if (context.size() >= 2) {
      span = context.back() - context.front();
      Matrix& history = context_history[i];
      if (history.NumRows() > 0) {
        Matrix joined(history.NumRows() + work_buffer.NumRows(),
                      work_buffer.NumCols(), kResizeUndefined);
        joined.RowRange(0, history.NumRows()).CopyFromMat(history);
        joined.RowRange(history.NumRows(), work_buffer.NumRows())
            .CopyFromMat(work_buffer);
        work_buffer.Swap(&joined);
      }
      // Fewer than span rows are kept when the input is shorter than span.
      const int32_t keep = std::min(span, work_buffer.NumRows());
      history.Resize(keep, component.InputDim(), kResizeUndefined);
      if (keep > 0) {
        history.CopyFromMat(
            work_buffer.RowRange(work_buffer.NumRows() - keep, keep));
      }
    }

    const int32_t rows = work_buffer.NumRows();
    ChunkInfo& in_plan = chunk_infos[i];
    ChunkInfo& out_plan = chunk_infos[i + 1];
    in_plan.MakeOffsetsContiguous();
    out_plan.MakeOffsetsContiguous();
    // The plans are replaced for this pass by ranges ending at the planned last offsets and
    // covering exactly the rows at hand; the output range is span rows shorter, so 12 input rows
    // under span 2 give 10 output rows.
    const int32_t in_last = in_plan.LastOffset();
    const ChunkInfo in_info(in_plan.NumCols(), in_plan.NumChunks(),
                            in_last - rows + 1, in_last);
    const int32_t out_last = out_plan.LastOffset();
    const ChunkInfo out_info(out_plan.NumCols(), out_plan.NumChunks(),
                             out_last + span - rows + 1, out_last);

    propagate_output.Resize(out_plan.NumChunks() * (rows - span),
                            out_plan.NumCols(), kResizeZero);
    component.Propagate(in_info, out_info, work_buffer, &propagate_output);

    // Each layer's output becomes the next layer's input; after the last layer the result stays in
    // propagate_output for the caller and work_buffer is emptied.
    if (i + 1 < n) {
      work_buffer.Swap(&propagate_output);
    } else {
      work_buffer.Resize(0, 0);
    }
  }
  has_propagated = true;
}

void Nnet::RunPass(int32_t chunk_size) {
  // The plan is rebuilt only when the chunk size changes; ResetComputation zeroes the cache, so
  // each new segment plans afresh.
  if (chunk_size != cached_chunk_size) {
    ComputeChunkInfo(chunk_size, 1);
    cached_chunk_size = chunk_size;
  }
  // The last input row is recorded before Propagate replaces work_buffer; FlushOutput repeats it
  // as right padding.
  last_frame = SubVector(work_buffer, work_buffer.NumRows() - 1);
  Propagate();
}

void Nnet::Compute(const MatrixBase& input,
                   const std::vector<FrameInfo>& infos, Matrix* output,
                   std::vector<FrameInfo>* output_infos) {
  const int32_t num_rows = input.NumRows();
  // Empty input returns empty results before any check and leaves the stream state unchanged.
  if (num_rows == 0) {
    output->Resize(0, 0);
    output_infos->clear();
    return;
  }
  if (components.empty()) {
    KORVALE_ERR << "Nnet: the network has no components.";
  }
  if (input.NumCols() != InputDim()) {
    KORVALE_ERR << "Nnet: the input has " << input.NumCols()
                << " columns but the network expects " << InputDim() << ".";
  }
  if (infos.size() != static_cast<size_t>(num_rows)) {
    KORVALE_ERR << "Nnet: " << infos.size() << " frame records were given for "
                << num_rows << " input rows.";
  }

  // The rows to process: padding or held rows first, then the new ones.
  int32_t lead_rows = 0;
  // A segment's first call starts with left_context copies of its first row when padding is on;
  // later calls start with the rows held back while too few for a first pass.
  if (first_chunk) {
    first_chunk = false;
    lead_rows = (pad_context && left_context > 0) ? left_context : 0;
    work_buffer.Resize(lead_rows + num_rows, input.NumCols(),
                       kResizeUndefined);
    const SubVector first_row(input, 0);
    for (int32_t r = 0; r < lead_rows; ++r) {
      work_buffer.CopyRowFromVec(first_row, r);
    }
  } else {
    lead_rows = leftover_input.NumRows();
    work_buffer.Resize(lead_rows + num_rows, input.NumCols(),
                       kResizeUndefined);
    if (lead_rows > 0) {
      work_buffer.RowRange(0, lead_rows).CopyFromMat(leftover_input);
    }
    leftover_input.Resize(0, 0);
  }
  work_buffer.RowRange(lead_rows, num_rows).CopyFromMat(input);

  const int32_t total_context = left_context + right_context;
  // Before a first pass, a pass needs more rows than the total context to yield output: with left
  // and right context 3 and no padding, 5 rows are held, and 4 more make 9 rows, giving 3 output
  // rows.
  if (!has_propagated && work_buffer.NumRows() <= total_context) {
    // Not enough rows for a first pass yet.
    leftover_input.Swap(&work_buffer);
    last_frame = SubVector(leftover_input, leftover_input.NumRows() - 1);
    work_buffer.Resize(0, 0);
    output->Resize(0, 0);
  } else {
    // After a first pass the layer histories supply the context, so the plan is widened by both
    // contexts and each call yields one row per new input row.
    const int32_t chunk_size =
        has_propagated ? left_context + work_buffer.NumRows() + right_context
                       : work_buffer.NumRows();
    RunPass(chunk_size);
    output->Swap(&propagate_output);
    propagate_output.Resize(0, 0);
  }

  // Records queue in arrival order; those of the rows still waiting on right context stay queued
  // across calls.
  pending_frame_infos.insert(pending_frame_infos.end(), infos.begin(),
                             infos.end());
  const int32_t num_out = output->NumRows();
  // This happens once per segment, on its first output.
  if (!pad_context && num_out > 0 && !left_infos_dropped) {
    // Without padding the segment's first left_context frames never get
    // an output row.
    for (int32_t i = 0; i < left_context && !pending_frame_infos.empty();
         ++i) {
      pending_frame_infos.pop_front();
    }
    left_infos_dropped = true;
  }
  output_infos->resize(num_out);
  // Output rows pair with the queue's front records, one each.
  for (int32_t r = 0; r < num_out; ++r) {
    (*output_infos)[r] = pending_frame_infos.front();
    pending_frame_infos.pop_front();
  }
}

void Nnet::FlushOutput(const MatrixBase& input,
                       const std::vector<FrameInfo>& infos, Matrix* output,
                       std::vector<FrameInfo>* output_infos) {
  output->Resize(0, 0);
  output_infos->clear();
  if (input.NumRows() > 0) Compute(input, infos, output, output_infos);

  // Rows in leftover_input are unprocessed only if no pass has run; after one, the histories hold
  // that context instead.
  const int32_t held_rows = has_propagated ? 0 : leftover_input.NumRows();
  // Padding needs a seen frame, and last_frame is empty when the segment had no input.
  const int32_t pad_rows =
      (pad_context && last_frame.Dim() > 0) ? right_context : 0;
  const int32_t total_context = left_context + right_context;
  const int64_t chunk_size = static_cast<int64_t>(held_rows) + pad_rows +
                             (has_propagated ? total_context : 0);
  // A pass runs only if it yields a row: after a first pass with left and right context 3 and
  // padding, chunk_size is 3 + 6 = 9 and three rows come out, one per frame held back; without
  // padding it is 6 and nothing runs.
  if (chunk_size > total_context) {
    work_buffer.Resize(held_rows + pad_rows, InputDim(), kResizeUndefined);
    if (held_rows > 0) {
      work_buffer.RowRange(0, held_rows).CopyFromMat(leftover_input);
    }
    for (int32_t r = 0; r < pad_rows; ++r) {
      work_buffer.CopyRowFromVec(last_frame, held_rows + r);
    }
    if (chunk_size != cached_chunk_size) {
      ComputeChunkInfo(static_cast<int32_t>(chunk_size), 1);
      cached_chunk_size = static_cast<int32_t>(chunk_size);
    }
    Propagate();

    const int32_t appended = propagate_output.NumRows();
    if (output->NumRows() == 0) {
      output->Swap(&propagate_output);
    } else {
      const int32_t old_rows = output->NumRows();
      // The flushed rows follow any rows Compute gave for this input, keeping frame order.
      output->Resize(old_rows + appended, output->NumCols(), kResizeKeepData);
      output->RowRange(old_rows, appended).CopyFromMat(propagate_output);
    }
    // Records beyond the emitted rows, such as those of unpadded right-context frames, are dropped
    // by the reset below.
    for (int32_t r = 0; r < appended && !pending_frame_infos.empty(); ++r) {
      output_infos->push_back(pending_frame_infos.front());
      pending_frame_infos.pop_front();
    }
  }
  // The segment ends whether or not a pass ran.
  ResetComputation();
}

void Nnet::ResetComputation() {
  // All per-segment state is cleared, the plan cache included, while the layers and their contexts
  // are kept.
  first_chunk = true;
  has_propagated = false;
  left_infos_dropped = false;
  for (Matrix& history : context_history) history.Resize(0, 0);
  last_frame.Resize(0);
  leftover_input.Resize(0, 0);
  work_buffer.Resize(0, 0);
  propagate_output.Resize(0, 0);
  pending_frame_infos.clear();
  cached_chunk_size = 0;
}

}  // namespace korvale
