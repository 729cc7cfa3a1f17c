// Opening a segment's predicate indexes into their caches ahead of its first
// filtered read.

#include <set>
#include <string>

#include "core/metadata/index_file.h"
#include "core/reader/filter/filter.h"
#include "core/reader/filter/internal.h"
#include "platform/base/log.h"

namespace vedirivire::core::reader::filter {

void warm_predicate_indexes(const HybridReader& segment) {
  std::set<std::string> columns;
  // A text index for keyword search (recorded with its document lengths): its keys are
  // an analyzer's tokens, so a condition on the column's values is not answered from
  // it, and the keyword search opens it its own way. Tens of megabytes a segment.
  std::set<std::string> texts;
  for (const auto& file : segment.index_files) {
    columns.insert(file.column_name);
    if (file.algorithm == "doclen" || file.algorithm == "bm25") texts.insert(file.column_name);
  }
  for (const auto& column : columns) {
    try {
      const auto found = detail::predicate_indexes(segment, column);
      if (found.inverted) {
        if (texts.contains(column)) continue;
        if (detail::inverted_index_cache_is_full()) continue;
        (void)detail::load_inverted_index(segment, *found.inverted);
      } else if (found.scalar) {
        (void)detail::load_scalar_bitmap(segment, column, found.scalar);
      }
    } catch (const std::exception& e) {
      base::log::debug(detail::kTarget, "Predicate index of {} in segment {} not opened ahead of reads: {}", column,
                       segment.segment_id, e.what());
    }
  }
}

}  // namespace vedirivire::core::reader::filter
