#include "telemetry/metrics.h"

#include <cstdlib>

#include "platform/base/error.h"
#include "platform/base/log.h"

namespace vedirivire::telemetry::metrics {
namespace {

std::vector<double> buckets() { return {kLatencyBuckets.begin(), kLatencyBuckets.end()}; }

// The names, help texts and bounds are fixed, so a failure here is a programming
// error: stop at once, as at any broken invariant.
template <class M>
M& create(MetricDesc desc, std::shared_ptr<M> metric) {
  M& ref = *metric;
  try {
    default_registry().register_metric(std::move(desc), std::move(metric));
  } catch (const base::Error& e) {
    base::log::error("telemetry", "Failed to register metric: {}", e.what());
    std::abort();
  }
  return ref;
}

Counter& counter(const char* name, const char* help) {
  return create(MetricDesc{name, help, MetricKind::Counter, std::nullopt, {}}, std::make_shared<Counter>());
}

Gauge& gauge(const char* name, const char* help) {
  return create(MetricDesc{name, help, MetricKind::Gauge, std::nullopt, {}}, std::make_shared<Gauge>());
}

Histogram& histogram(const char* name, const char* help) {
  return create(MetricDesc{name, help, MetricKind::Histogram, std::nullopt, buckets()},
                std::make_shared<Histogram>(buckets()));
}

CounterVec& counter_vec(const char* name, const char* help, const char* label) {
  return create(MetricDesc{name, help, MetricKind::CounterVec, std::string(label), {}},
                std::make_shared<CounterVec>(label));
}

HistogramVec& histogram_vec(const char* name, const char* help, const char* label) {
  return create(MetricDesc{name, help, MetricKind::HistogramVec, std::string(label), buckets()},
                std::make_shared<HistogramVec>(label, buckets()));
}

}  // namespace

Counter& ingest_rows_total() {
  static Counter& m = counter("rozu_ingest_rows_total", "Total number of rows ingested");
  return m;
}

Histogram& compaction_duration_seconds() {
  static Histogram& m = histogram("rozu_compaction_duration_seconds", "Compaction duration in seconds");
  return m;
}

CounterVec& cache_hits_total() {
  static CounterVec& m = counter_vec("rozu_cache_hits_total", "Total number of cache hits", "cache_name");
  return m;
}

CounterVec& cache_misses_total() {
  static CounterVec& m = counter_vec("rozu_cache_misses_total", "Total number of cache misses", "cache_name");
  return m;
}

Counter& io_bytes_read_total() {
  static Counter& m = counter("rozu_io_bytes_read_total", "Total number of bytes read from storage");
  return m;
}

Histogram& search_latency_seconds() {
  static Histogram& m = histogram("rozu_search_latency_seconds", "Search operation latency in seconds");
  return m;
}

Gauge& ingest_rss_bytes() {
  static Gauge& m = gauge("rozu_ingest_rss_bytes", "Resident set size of the process in bytes, sampled during ingest");
  return m;
}

Counter& ingest_backpressure_pauses_total() {
  static Counter& m = counter("rozu_ingest_backpressure_pauses_total",
                              "Number of times ingestion paused on the ingest RAM high-water mark");
  return m;
}

Histogram& ingest_backpressure_pause_seconds() {
  static Histogram& m = histogram("rozu_ingest_backpressure_pause_seconds",
                                  "Duration of each ingest back-pressure pause on the RAM high-water mark, in seconds");
  return m;
}

Histogram& index_build_gate_wait_seconds() {
  static Histogram& m =
      histogram("rozu_index_build_gate_wait_seconds", "Time spent waiting for a segment index-build permit");
  return m;
}

HistogramVec& merged_deletes_phase_seconds() {
  static HistogramVec& m = histogram_vec("rozu_merged_deletes_phase_seconds",
                                         "Wall time of each phase of load_merged_deletes_inner, in seconds", "phase");
  return m;
}

CounterVec& merged_deletes_cache_total() {
  static CounterVec& m =
      counter_vec("rozu_merged_deletes_cache_total", "Merged-deletes cache lookups by outcome", "result");
  return m;
}

CounterVec& delete_file_cache_total() {
  static CounterVec& m =
      counter_vec("rozu_delete_file_cache_total", "Per-file parsed-delete cache lookups by outcome", "result");
  return m;
}

CounterVec& merged_deletes_files_total() {
  static CounterVec& m = counter_vec("rozu_merged_deletes_files_total", "Delete files merged by content kind", "kind");
  return m;
}

Counter& merged_deletes_calls_total() {
  static Counter& m = counter("rozu_merged_deletes_calls_total", "Number of load_merged_deletes invocations");
  return m;
}

HistogramVec& read_phase_seconds() {
  static HistogramVec& m =
      histogram_vec("rozu_read_phase_seconds", "Wall time of each phase of stream_row_groups, in seconds", "phase");
  return m;
}

CounterVec& parquet_meta_cache_total() {
  static CounterVec& m =
      counter_vec("rozu_parquet_meta_cache_total", "Parquet-metadata cache lookups by outcome", "result");
  return m;
}

Histogram& segment_pruning_duration_seconds() {
  static Histogram& m = histogram("rozu_query_segment_pruning_duration_seconds",
                                  "Wall time of each pruning of a read's segment list, in seconds");
  return m;
}

}  // namespace vedirivire::telemetry::metrics
