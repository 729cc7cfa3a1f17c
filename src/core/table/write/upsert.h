#pragma once

// The upsert behind Table::upsert_blocking: under the table's exclusive lock the
// buffered rows are committed, the merge step retires the live rows under the
// incoming keys and writes the incoming rows, and one manifest commit publishes it
// all, on the condition that the rows the merge found under the keys are still live
// and no data file that may hold a key has come in meanwhile (else the merge starts
// again from the newest version). Another writer's deletes of other rows, of the
// same data files too, do not matter.

#include <cstdint>
#include <string>
#include <vector>

#include "core/table/handle/mod.h"

namespace vedirivire::core::table {

class ReadView;

// How many times an upsert starts again when other writers keep changing what it read.
inline constexpr int kUpsertMaxAttempts = 20;

struct UpsertResult {
  std::uint64_t replaced_rows = 0;
  std::uint64_t inserted_rows = 0;
  int attempts = 0;
};

// `retired` holds rows (at least the key columns, of the batches' key types) whose
// keys lose their live rows in the same commit without a replacement. With `read`,
// the rows were computed from the table as it saw it (a MERGE's), `read_rows` being
// the number of keys of the rows it read to replace or retire: when the live rows
// found under the keys are not those (a data file holding one is new or has lost a
// delete file it had then, or fewer rows are found than keys were read), nothing is
// committed and ConcurrentChange (delete_rows.h) is thrown. Changes to other rows do
// not matter.
UpsertResult upsert(const Table& table, std::vector<arrow::RecordBatchPtr> batches, const std::string& key_columns,
                    Table::DeleteMode mode, const std::vector<arrow::RecordBatchPtr>& retired = {},
                    const ReadView* read = nullptr, std::uint64_t read_rows = 0);

// The key column names: the text split at every ",", pieces taken as written.
std::vector<std::string> split_key_columns(const std::string& key_columns);

}  // namespace vedirivire::core::table
