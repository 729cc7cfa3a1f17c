#include "platform/engine/datasource/copy.h"

#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "platform/arrow/builder.h"
#include "platform/arrow/display.h"
#include "platform/base/uuid.h"
#include "platform/compression/compression.h"
#include "platform/engine/common/error.h"
#include "platform/json/json.h"
#include "platform/parquet/writer.h"

namespace engine::datasource {

namespace fs = std::filesystem;

namespace {

std::string lower(std::string_view s) {
  std::string u(s);
  for (auto& c : u) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return u;
}

bool parse_bool(const std::string& key, const std::string& v) {
  std::string l = lower(v);
  if (l == "true" || l == "1" || l == "yes" || l == "on") return true;
  if (l == "false" || l == "0" || l == "no" || l == "off") return false;
  plan_err("COPY option {} expects true or false, got '{}'", key, v);
}

char single_char(const std::string& key, const std::string& v) {
  if (v.size() != 1) plan_err("COPY option {} expects a single character, got '{}'", key, v);
  return v[0];
}

parquet::CompressionCodec parquet_codec(const std::string& name) {
  std::string l = lower(name);
  if (l == "uncompressed" || l == "none") return parquet::CompressionCodec::Uncompressed;
  if (l == "snappy") return parquet::CompressionCodec::Snappy;
  if (l == "gzip") return parquet::CompressionCodec::Gzip;
  if (l == "brotli") return parquet::CompressionCodec::Brotli;
  if (l == "lz4") return parquet::CompressionCodec::Lz4;
  if (l == "lz4_raw") return parquet::CompressionCodec::Lz4Raw;
  if (l == "zstd") return parquet::CompressionCodec::Zstd;
  plan_err("Unsupported Parquet compression {}", name);
}

void csv_field(std::string& out, std::string_view v, const CsvOptions& o) {
  bool quote = v.empty() || v.find(o.delimiter) != std::string_view::npos || v.find(o.quote) != std::string_view::npos ||
               v.find('\n') != std::string_view::npos || v.find('\r') != std::string_view::npos || v == o.null_text;
  if (!quote) {
    out.append(v);
    return;
  }
  out += o.quote;
  for (char c : v) {
    if (c == o.quote) out += o.quote;
    out += c;
  }
  out += o.quote;
}

std::string to_csv(const std::vector<arrow::RecordBatchPtr>& batches, const arrow::SchemaPtr& schema, const CsvOptions& o) {
  std::string out;
  if (o.has_header) {
    for (int c = 0; c < schema->num_fields(); ++c) {
      if (c) out += o.delimiter;
      csv_field(out, schema->field(c)->name(), o);
    }
    out += '\n';
  }
  std::string cell;
  for (const auto& b : batches) {
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      for (int c = 0; c < b->num_columns(); ++c) {
        if (c) out += o.delimiter;
        const auto& a = *b->column(c);
        if (a.is_null(r)) {
          out += o.null_text;
          continue;
        }
        cell.clear();
        arrow::append_value_text(a, r, cell);
        csv_field(out, cell, o);
      }
      out += '\n';
    }
  }
  return out;
}

std::string to_json_lines(const std::vector<arrow::RecordBatchPtr>& batches, const arrow::SchemaPtr& schema) {
  std::string out;
  std::string cell;
  for (const auto& b : batches) {
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      out += '{';
      for (int c = 0; c < b->num_columns(); ++c) {
        if (c) out += ',';
        json::write_string(out, schema->field(c)->name());
        out += ':';
        const auto& a = *b->column(c);
        if (a.is_null(r)) {
          out += "null";
          continue;
        }
        auto id = a.type_id();
        cell.clear();
        arrow::append_value_text(a, r, cell);
        if (id == arrow::Type::Boolean || arrow::is_integer(id) || arrow::is_decimal(id)) {
          out += cell;
        } else if (arrow::is_floating(id)) {
          auto v = ScalarValue::from_array(a, r).to_double().value_or(0);
          if (std::isfinite(v)) {
            json::write_float64(out, v);
          } else {
            out += "null";  // JSON has no NaN or infinity
          }
        } else {
          json::write_string(out, cell);
        }
      }
      out += "}\n";
    }
  }
  return out;
}

std::string compress_text(const std::string& text, FileCompression c) {
  if (c == FileCompression::None) return text;
  compression::Codec codec = c == FileCompression::Gzip   ? compression::Codec::Gzip
                             : c == FileCompression::Zstd ? compression::Codec::Zstd
                             : c == FileCompression::Xz   ? compression::Codec::Xz
                                                          : compression::Codec::Bzip2;
  auto out = compression::compress(codec, {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return std::string(out.begin(), out.end());
}

}  // namespace

CopyOptions copy_options(std::optional<FileFormat> format, const std::vector<std::pair<std::string, std::string>>& options) {
  CopyOptions o;
  if (format) o.format = *format;
  for (const auto& [k, v] : options) {
    if (lower(k) == "format") o.format = parse_file_format(v);
  }
  for (const auto& [key, v] : options) {
    std::string k = lower(key);
    if (k == "format") continue;
    if (k == "header" && o.format == FileFormat::Csv) {
      o.csv.has_header = parse_bool(k, v);
    } else if ((k == "delimiter" || k == "delim" || k == "sep") && o.format == FileFormat::Csv) {
      o.csv.delimiter = single_char(k, v);
    } else if (k == "quote" && o.format == FileFormat::Csv) {
      o.csv.quote = single_char(k, v);
    } else if ((k == "null" || k == "null_value" || k == "nullstr") && o.format == FileFormat::Csv) {
      o.csv.null_text = v;
    } else if (k == "compression" || k == "codec") {
      if (o.format == FileFormat::Parquet) {
        parquet_codec(v);
        o.parquet_compression = v;
      } else {
        o.compression = parse_compression(v);
      }
    } else {
      plan_err("Unsupported COPY option {} for {}", key,
               o.format == FileFormat::Parquet ? "PARQUET" : o.format == FileFormat::Csv ? "CSV" : "JSON");
    }
  }
  return o;
}

uint64_t write_file(const std::vector<arrow::RecordBatchPtr>& batches, const arrow::SchemaPtr& schema,
                    const std::string& path, const CopyOptions& o) {
  uint64_t rows = 0;
  for (const auto& b : batches) rows += static_cast<uint64_t>(b->num_rows());
  // A column declared NOT NULL that holds nulls (a plan's nullability is not always
  // exact) is written as nullable rather than refused.
  arrow::FieldVector fields = schema->fields();
  bool relaxed = false;
  for (size_t c = 0; c < fields.size(); ++c) {
    if (fields[c]->nullable()) continue;
    for (const auto& b : batches) {
      if (b->column(static_cast<int>(c))->null_count() > 0) {
        fields[c] = fields[c]->with_nullable(true);
        relaxed = true;
        break;
      }
    }
  }
  arrow::SchemaPtr out_schema = relaxed ? arrow::schema(fields, schema->metadata()) : schema;
  std::vector<arrow::RecordBatchPtr> out_batches = batches;
  if (relaxed) {
    for (auto& b : out_batches) b = arrow::RecordBatch::make(out_schema, b->columns(), b->num_rows());
  }
  std::string bytes;
  try {
    switch (o.format) {
      case FileFormat::Parquet: {
        parquet::WriterProperties props;
        props.compression = parquet_codec(o.parquet_compression);
        auto buf = parquet::write_to_buffer(out_batches, out_schema, props);
        bytes.assign(buf.begin(), buf.end());
        break;
      }
      case FileFormat::Csv: bytes = compress_text(to_csv(batches, schema, o.csv), o.compression); break;
      case FileFormat::Json: bytes = compress_text(to_json_lines(batches, schema), o.compression); break;
    }
  } catch (const base::Error& e) {
    rethrow_as_engine_error(e);
    throw;
  }
  fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // Readers never see a half-written file: write beside it, then rename.
  fs::path tmp = target;
  tmp += fmt::format(".{}.tmp", base::uuid_v4());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
      fs::remove(tmp, ec);
      exec_err("Failed to write {}", path);
    }
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    exec_err("Failed to write {}: {}", path, ec.message());
  }
  return rows;
}

namespace {

// Writes the input's rows to a Parquet file as they come, a row group at most
// every 64 MiB of values, so the copy holds about that much rather than all rows.
// Gives nothing (and leaves no file) when a column declared NOT NULL holds nulls:
// that file is written from all rows by write_file, which declares it nullable.
std::optional<uint64_t> write_parquet_streamed(const ExecutionPlan& input, const TaskContextPtr& ctx,
                                               const std::string& path, const CopyOptions& o) {
  constexpr int64_t kRowGroupBytes = int64_t{64} << 20;
  arrow::SchemaPtr schema = input.schema();
  std::vector<int> required;
  for (int c = 0; c < schema->num_fields(); ++c) {
    if (!schema->field(c)->nullable()) required.push_back(c);
  }
  fs::path target(path);
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  // Readers never see a half-written file: write beside it, then rename.
  fs::path tmp = target;
  tmp += fmt::format(".{}.tmp", base::uuid_v4());
  uint64_t rows = 0;
  bool nulls_in_required = false;
  try {
    parquet::WriterProperties props;
    props.compression = parquet_codec(o.parquet_compression);
    parquet::FileWriter w(std::make_shared<parquet::FileOutputStream>(tmp.string()), schema, props);
    auto stream = execute_stream(input.shared_from_this(), ctx);
    int64_t pending = 0;
    while (auto b = stream->next()) {
      if (b->num_rows() == 0) continue;
      for (int c : required) nulls_in_required = nulls_in_required || b->column(c)->null_count() > 0;
      if (nulls_in_required) break;
      w.write(*b);
      rows += static_cast<uint64_t>(b->num_rows());
      pending += b->memory_size();
      if (pending >= kRowGroupBytes) {
        w.flush();
        pending = 0;
      }
    }
    if (!nulls_in_required) w.close();
  } catch (const base::Error& e) {
    fs::remove(tmp, ec);
    rethrow_as_engine_error(e);
    throw;
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
  if (nulls_in_required) {
    fs::remove(tmp, ec);
    return std::nullopt;
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    exec_err("Failed to write {}: {}", path, ec.message());
  }
  return rows;
}

}  // namespace

FileSinkExec::FileSinkExec(ExecutionPlanPtr input, std::string path, CopyOptions options)
    : input_(std::move(input)), path_(std::move(path)), options_(std::move(options)) {
  schema_ = arrow::schema({arrow::field("count", arrow::uint64(), false)});
  props_ = PlanProperties(EquivalenceProperties(schema_), Partitioning::unknown(1), EmissionType::Final, Boundedness::Bounded);
}

ExecutionPlanPtr FileSinkExec::with_new_children(std::vector<ExecutionPlanPtr> children) const {
  if (children.size() != 1) internal_err("DataSinkExec takes one input, got {}", children.size());
  return std::make_shared<FileSinkExec>(children[0], path_, options_);
}

std::string FileSinkExec::fmt_as(DisplayFormatType t) const {
  const char* f = options_.format == FileFormat::Parquet ? "parquet" : options_.format == FileFormat::Csv ? "csv" : "json";
  if (t == DisplayFormatType::TreeRender) return fmt::format("format={}\nfile={}", f, path_);
  return fmt::format("DataSinkExec: file={}, format={}", path_, f);
}

SendableRecordBatchStream FileSinkExec::execute(size_t partition, const TaskContextPtr& context) const {
  if (partition != 0) internal_err("DataSinkExec has one partition, asked for {}", partition);
  auto self = std::static_pointer_cast<const FileSinkExec>(shared_from_this());
  auto done = std::make_shared<bool>(false);
  return make_stream(schema_, [self, context, done]() -> arrow::RecordBatchPtr {
    if (*done) return nullptr;
    *done = true;
    std::optional<uint64_t> streamed;
    if (self->options_.format == FileFormat::Parquet) {
      streamed = write_parquet_streamed(*self->input_, context, self->path_, self->options_);
    }
    uint64_t n = streamed ? *streamed
                          : write_file(collect(self->input_, context), self->input_->schema(), self->path_, self->options_);
    arrow::UInt64Builder b;
    b.append(n);
    return arrow::RecordBatch::make(self->schema_, {b.finish()});
  });
}

}  // namespace engine::datasource
