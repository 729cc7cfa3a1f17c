#include "core/reader/scan/stream.h"

#include <roaring/roaring.hh>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/reader/hybrid_reader.h"
#include "core/reader/scan/internal.h"
#include "platform/arrow/compute/selection.h"
#include "platform/base/error.h"
#include "platform/base/log.h"
#include "platform/engine/logical/expr.h"
#include "telemetry/metrics.h"

namespace vedirivire::core::reader::scan {
namespace {

using Clock = std::chrono::steady_clock;

void observe_phase(const char* phase, Clock::time_point since) {
  double seconds = std::chrono::duration<double>(Clock::now() - since).count();
  telemetry::metrics::read_phase_seconds().with_label_value(phase).observe(std::max(seconds, 0.0));
}

// How many of the data file's row groups the statistics ruled out, when any were.
void log_row_group_pruning(std::size_t skipped, std::size_t total) {
  if (skipped == 0 || !base::log::enabled(base::log::Level::Debug)) return;
  const double reduction = static_cast<double>(skipped) / static_cast<double>(total) * 100.0;
  base::log::debug(detail::kTarget, "Row-group pruning: skipped {}/{} row groups ({:.0f}% reduction)", skipped, total,
                   std::nearbyint(reduction));
}

// Runs of consecutive file positions in stream order: (first position, count).
using Runs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

class SegmentScanStream final : public ScanStream {
 public:
  SegmentScanStream(std::unique_ptr<parquet::RecordBatchReader> reader, Runs runs, detail::BatchFinisher finisher,
                    std::function<void()> check)
      : reader_(std::move(reader)), runs_(std::move(runs)), finisher_(std::move(finisher)), check_(std::move(check)) {}

  arrow::SchemaPtr schema() const override {
    return finisher_.out_schema ? finisher_.out_schema : reader_->schema();
  }
  double filter_seconds() const override { return finisher_.filter_seconds; }

  ScanBatch next_with_positions() override { return read(true); }
  // The finisher needs positions only to drop deleted ones.
  arrow::RecordBatchPtr next() override { return read(finisher_.deleted_positions != nullptr).batch; }

 private:
  ScanBatch read(bool with_positions) {
    while (true) {
      arrow::RecordBatchPtr raw = reader_->next();
      if (!raw) return {};
      std::vector<std::uint64_t> taken;
      if (with_positions) {
        taken = take_positions(raw->num_rows());
      } else {
        skip_positions(raw->num_rows());
      }
      auto [batch, positions] = finisher_.finish(raw, std::move(taken));
      if (!batch) {
        // None of its rows passed the filter: the stream reads on without handing
        // out a batch, so the consumer's check between batches does not run.
        if (check_) check_();
        continue;
      }
      return {std::move(batch), std::move(positions)};
    }
  }

  // Moves past the positions of `n` rows.
  void skip_positions(std::int64_t n) {
    auto left = static_cast<std::uint64_t>(n);
    while (left > 0) {
      if (run_ >= runs_.size()) base::fail("The data file yielded more rows than its row selection holds");
      const std::uint64_t take = std::min(runs_[run_].second - offset_, left);
      offset_ += take;
      left -= take;
      if (offset_ == runs_[run_].second) {
        ++run_;
        offset_ = 0;
      }
    }
  }

  std::vector<std::uint64_t> take_positions(std::int64_t n) {
    std::vector<std::uint64_t> out;
    out.reserve(static_cast<std::size_t>(n));
    while (static_cast<std::int64_t>(out.size()) < n) {
      if (run_ >= runs_.size()) base::fail("The data file yielded more rows than its row selection holds");
      auto [first, count] = runs_[run_];
      std::uint64_t take = std::min<std::uint64_t>(count - offset_, static_cast<std::uint64_t>(n) - out.size());
      for (std::uint64_t i = 0; i < take; ++i) out.push_back(first + offset_ + i);
      offset_ += take;
      if (offset_ == count) {
        ++run_;
        offset_ = 0;
      }
    }
    return out;
  }

  std::unique_ptr<parquet::RecordBatchReader> reader_;
  Runs runs_;
  std::size_t run_ = 0;
  std::uint64_t offset_ = 0;
  detail::BatchFinisher finisher_;
  std::function<void()> check_;
};

// The selected rows of [begin, begin + count): `selection` (all when null) without
// `deleted`, as runs relative to nothing (absolute positions).
void selected_runs(std::uint64_t begin, std::uint64_t count, const ::Roaring* selection, const ::Roaring* deleted,
                   Runs& runs) {
  if (count == 0) return;
  bool has_deletes = deleted && !deleted->isEmpty();
  if (!selection && !has_deletes) {
    runs.emplace_back(begin, count);
    return;
  }
  ::Roaring rows;
  rows.addRange(begin, begin + count);
  if (selection) rows &= *selection;
  if (has_deletes) rows -= *deleted;
  // Short runs are walked row by row; a run longer than that is measured by ranks
  // (the rows in [first, first + n) are all there when n of them are), doubling its
  // length and then halving the step, so a selection of long runs (a partition's
  // range of a file's rows) is not walked row by row.
  constexpr std::uint64_t kWalked = 64;
  auto it = rows.begin();
  while (it != rows.end()) {
    const std::uint64_t first = *it;
    std::uint64_t len = 1;
    ++it;
    while (len < kWalked && it != rows.end() && *it == first + len) {
      ++len;
      ++it;
    }
    if (len == kWalked && it != rows.end() && *it == first + len) {
      const std::uint64_t before = first == 0 ? 0 : rows.rank(static_cast<std::uint32_t>(first - 1));
      const std::uint64_t limit = std::uint64_t{rows.maximum()} + 1 - first;  // no run passes the last row
      auto whole = [&](std::uint64_t n) {
        return n <= limit && rows.rank(static_cast<std::uint32_t>(first + n - 1)) - before == n;
      };
      std::uint64_t step = len;
      while (whole(len + step)) {
        len += step;
        step *= 2;
      }
      for (; step > 0; step /= 2)
        if (whole(len + step)) len += step;
      if (first + len > 0xffffffffULL) {  // the run ends at the last position there is
        runs.emplace_back(first, len);
        break;
      }
      it.equalorlarger(static_cast<std::uint32_t>(first + len));
    }
    runs.emplace_back(first, len);
  }
}

// Rows of a batch: up to `most`, while a batch of the columns read holds about
// kBatchBytes (as the footer counts their bytes: encoded, so dictionary-encoded
// text decodes larger), never fewer than the reader's default.
std::size_t batch_rows(const parquet::ParquetMetaData& meta, const parquet::ProjectionMask* mask, std::size_t most) {
  constexpr std::uint64_t kBatchBytes = 4u << 20;
  std::uint64_t bytes = 0;
  for (int g = 0; g < meta.num_row_groups(); ++g) {
    const auto& chunks = meta.row_group(g).columns;
    for (std::size_t c = 0; c < chunks.size(); ++c) {
      if ((mask && !mask->includes(static_cast<int>(c))) || !chunks[c].meta_data) continue;
      bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(0, chunks[c].meta_data->total_uncompressed_size));
    }
  }
  const auto rows = static_cast<std::uint64_t>(std::max<std::int64_t>(meta.num_rows(), 1));
  const std::uint64_t per_row = std::max<std::uint64_t>(bytes / rows, 1);
  return std::clamp<std::size_t>(kBatchBytes / per_row, parquet::RecordBatchReaderBuilder::kDefaultBatchSize, most);
}

}  // namespace

std::unique_ptr<ScanStream> stream_row_groups(const HybridReader& reader, ScanOptions options) {
  const auto total_start = Clock::now();
  const bool pruning = options.prune && options.filter;
  // A selection reads only the pages holding its rows, which the offset index names.
  detail::DataFile file =
      detail::open_data_file(reader, /*whole_small_files=*/true, /*page_index=*/pruning || options.selection != nullptr);
  const parquet::ParquetMetaData& meta = *file.entry->meta.metadata();
  const arrow::Schema& file_schema = *file.entry->meta.schema();
  parquet::RecordBatchReaderBuilder builder(file.source, file.entry->meta);
  observe_phase("meta", total_start);

  const auto projection_start = Clock::now();
  const int group_count = meta.num_row_groups();
  std::vector<int> groups;
  if (options.row_groups) {
    groups = *options.row_groups;
    for (int g : groups) {
      if (g < 0 || g >= group_count) {
        base::fail("Row group {} is out of range: the data file of segment {} has {}", g, reader.segment_id,
                   group_count);
      }
    }
  } else {
    groups.resize(static_cast<std::size_t>(group_count));
    for (int g = 0; g < group_count; ++g) groups[static_cast<std::size_t>(g)] = g;
  }
  std::shared_ptr<const ::Roaring> selection = options.selection;
  if (pruning) {
    std::vector<int> kept = detail::prune_with_schema(meta, file_schema, options.filter);
    const std::size_t before = groups.size();
    std::erase_if(groups, [&](int g) { return !std::binary_search(kept.begin(), kept.end(), g); });
    log_row_group_pruning(before - groups.size(), static_cast<std::size_t>(group_count));
    // Pages whose column-index statistics rule the filter out are not decoded.
    if (auto pages = detail::prune_pages_with_schema(meta, file_schema, options.filter, groups)) {
      if (selection) *pages &= *selection;
      selection = std::make_shared<const ::Roaring>(std::move(*pages));
    }
  }

  // Columns to read: the projection's, the filter's and those the equality deletes
  // check; the whole file when there is no projection.
  arrow::SchemaPtr eval_schema;
  if (options.filter) {
    eval_schema = arrow::schema(
        detail::filter_fields(options.filter, options.projection.get(), reader.table_schema.get(), file_schema));
  }
  std::shared_ptr<const SegmentDeletes> deletes;
  const auto deletes_start = Clock::now();
  deletes = detail::segment_deletes(reader);
  auto deletes_elapsed = Clock::now() - deletes_start;
  std::optional<parquet::ProjectionMask> mask;
  if (options.projection) {
    std::vector<int> roots = detail::read_roots(reader, file_schema, *options.projection, eval_schema.get(), *deletes);
    mask = parquet::ProjectionMask::roots(meta.schema(), roots);
    builder.with_projection(*mask);
  }
  observe_phase("projection", projection_start);

  const auto selection_start = Clock::now();
  // Through the cache the reader decodes the rows before their deletes, whose
  // positions are then dropped from the batches.
  std::shared_ptr<parquet::DecodedColumnCache> cache = options.cache_decoded ? detail::decoded_columns() : nullptr;
  std::shared_ptr<const ::Roaring> deleted = deletes->positions;
  if (cache) builder.with_decoded_cache(cache, file.entry->identity);
  const ::Roaring* skipped = cache ? nullptr : deleted.get();
  Runs runs;
  std::vector<parquet::RowSelector> selectors;
  std::vector<std::uint64_t> starts(static_cast<std::size_t>(group_count) + 1, 0);
  for (int g = 0; g < group_count; ++g) {
    starts[static_cast<std::size_t>(g) + 1] =
        starts[static_cast<std::size_t>(g)] + static_cast<std::uint64_t>(meta.row_group(g).num_rows);
  }
  const bool selective = selection || (skipped && !skipped->isEmpty());
  for (int g : groups) {
    std::uint64_t begin = starts[static_cast<std::size_t>(g)];
    std::uint64_t count = starts[static_cast<std::size_t>(g) + 1] - begin;
    std::size_t first_run = runs.size();
    selected_runs(begin, count, selection.get(), skipped, runs);
    if (!selective) continue;
    std::uint64_t at = begin;
    for (std::size_t r = first_run; r < runs.size(); ++r) {
      auto [first, len] = runs[r];
      if (first > at) selectors.push_back(parquet::RowSelector::skip_rows(static_cast<std::int64_t>(first - at)));
      selectors.push_back(parquet::RowSelector::select(static_cast<std::int64_t>(len)));
      at = first + len;
    }
    if (at < begin + count) {
      selectors.push_back(parquet::RowSelector::skip_rows(static_cast<std::int64_t>(begin + count - at)));
    }
  }
  builder.with_row_groups(groups);
  if (options.batch_size > parquet::RecordBatchReaderBuilder::kDefaultBatchSize) {
    builder.with_batch_size(batch_rows(meta, mask ? &*mask : nullptr, options.batch_size));
  }
  if (selective) builder.with_row_selection(parquet::RowSelection(std::move(selectors)));
  telemetry::metrics::read_phase_seconds().with_label_value("deletes").observe(
      std::chrono::duration<double>(deletes_elapsed + (Clock::now() - selection_start)).count());

  const auto build_start = Clock::now();
  auto batches = builder.build();
  observe_phase("build", build_start);
  observe_phase("total", total_start);
  detail::BatchFinisher finisher;
  if (cache && deleted && !deleted->isEmpty()) finisher.deleted_positions = std::move(deleted);
  finisher.deletes = std::move(deletes);
  finisher.filter = options.filter;
  finisher.eval_schema = std::move(eval_schema);
  finisher.out_schema = options.projection;
  return std::make_unique<SegmentScanStream>(std::move(batches), std::move(runs), std::move(finisher),
                                             std::move(options.check));
}

void forget_decoded_columns(const HybridReader& reader) { detail::forget_decoded_columns(reader); }

std::unique_ptr<ScanStream> stream_all(const HybridReader& reader, arrow::SchemaPtr projection) {
  base::log::Span span(detail::kTarget, "stream_all");
  ScanOptions options;
  options.projection = std::move(projection);
  return stream_row_groups(reader, std::move(options));
}

}  // namespace vedirivire::core::reader::scan
