#pragma once

// Selection kernels: take rows by index, filter by a Boolean mask, concatenate.
// They copy the selected values into new buffers; view, list-view and run-end
// encoded inputs are first cast to their plain layouts.

#include <cstdint>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/record_batch.h"

namespace arrow::compute {

// Rows of `values` at `indices` (any integer array; UInt32 and UInt64 are the usual
// ones). A null index gives a null row; an index past the end is an error.
ArrayPtr take(const Array& values, const Array& indices);
RecordBatchPtr take_record_batch(const RecordBatch& batch, const Array& indices);
// Positions as plain integers; -1 marks a null row.
ArrayPtr take_positions(const Array& values, const std::vector<int64_t>& positions);

// Rows at `positions`, which must be increasing and within the batch (the rows a
// filter keeps): runs of consecutive rows are copied at once.
RecordBatchPtr take_rows(const RecordBatch& batch, const std::vector<int64_t>& positions);

// Rows whose mask entry is true; a null mask entry counts as false.
ArrayPtr filter(const Array& values, const BooleanArray& mask);
RecordBatchPtr filter_record_batch(const RecordBatch& batch, const BooleanArray& mask);
// Positions of the true (and non-null) entries of a mask.
std::vector<int64_t> mask_positions(const BooleanArray& mask);

// Arrays of one type into one array.
ArrayPtr concat(const ArrayVector& arrays);
// Batches into one batch under `schema` (every batch must have its field types).
RecordBatchPtr concat_batches(const SchemaPtr& schema, const std::vector<RecordBatchPtr>& batches);

}  // namespace arrow::compute
