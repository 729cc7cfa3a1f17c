#pragma once

#include <array>

#include "telemetry/registry.h"

// The database's process-wide metrics. Each accessor creates and registers its
// metric in the default registry on first use (once, even when threads race) and
// returns the same metric afterwards.
namespace vedirivire::telemetry::metrics {

// The bucket bounds of every histogram, in seconds.
inline constexpr std::array<double, 16> kLatencyBuckets = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                           0.05,   0.1,     0.25,   0.5,   1.0,    2.5,   5.0,  10.0};

// rozu_ingest_rows_total
Counter& ingest_rows_total();
// rozu_compaction_duration_seconds
Histogram& compaction_duration_seconds();
// rozu_cache_hits_total{cache_name}
CounterVec& cache_hits_total();
// rozu_cache_misses_total{cache_name}
CounterVec& cache_misses_total();
// rozu_io_bytes_read_total
Counter& io_bytes_read_total();
// rozu_search_latency_seconds
Histogram& search_latency_seconds();
// rozu_ingest_rss_bytes
Gauge& ingest_rss_bytes();
// rozu_ingest_backpressure_pauses_total
Counter& ingest_backpressure_pauses_total();
// rozu_ingest_backpressure_pause_seconds
Histogram& ingest_backpressure_pause_seconds();
// rozu_index_build_gate_wait_seconds
Histogram& index_build_gate_wait_seconds();
// rozu_merged_deletes_phase_seconds{phase}
HistogramVec& merged_deletes_phase_seconds();
// rozu_merged_deletes_cache_total{result}
CounterVec& merged_deletes_cache_total();
// rozu_delete_file_cache_total{result}
CounterVec& delete_file_cache_total();
// rozu_merged_deletes_files_total{kind}
CounterVec& merged_deletes_files_total();
// rozu_merged_deletes_calls_total
Counter& merged_deletes_calls_total();
// rozu_read_phase_seconds{phase}
HistogramVec& read_phase_seconds();
// rozu_parquet_meta_cache_total{result}
CounterVec& parquet_meta_cache_total();
// rozu_query_segment_pruning_duration_seconds
Histogram& segment_pruning_duration_seconds();

}  // namespace vedirivire::telemetry::metrics
