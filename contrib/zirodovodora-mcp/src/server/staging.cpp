#include "server/staging.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include <fstream>

#include "platform/arrow/builder.h"
#include "platform/arrow/record_batch.h"
#include "platform/arrow/type.h"
#include "platform/base/error.h"
#include "platform/base/random.h"
#include "platform/engine/catalog/table_provider.h"
#include "platform/engine/common/error.h"
#include "platform/engine/physical/plan.h"

namespace zirodovodora_mcp::server {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLockSuffix = ".lock";

// A JSON array of numbers (and nulls): read as a list of doubles, as JSON reading
// reads vectors.
bool is_number_list(const json::Value& v) {
  if (!v.is_array()) return false;
  for (const auto& item : v.as_array()) {
    if (!item.is_null() && !item.is_number()) return false;
  }
  return true;
}

// This process's directory under one staging root: the lock file stays open and
// locked while the process lives; the directory goes at exit.
class ProcessDir {
 public:
  explicit ProcessDir(const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    base::Rng rng;
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = fmt::format("{}-{:08x}", ::getpid(), static_cast<std::uint32_t>(rng.next_u64()));
      fs::path lock = root / (name + std::string(kLockSuffix));
      int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        throw base::Error::from(base::IoError::from_errno(errno)).add_context("Failed to create the staging lock");
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        continue;
      }
      lock_fd_ = fd;
      lock_ = lock;
      dir_ = root / name;
      fs::create_directory(dir_, ec);
      if (ec) {
        throw base::Error::from(base::IoError::from_errno(ec.value()))
            .add_context("Failed to create the staging directory");
      }
      return;
    }
    throw base::Error("too many staging directories exist");
  }
  ~ProcessDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);  // best effort: the next start removes what stays
    fs::remove(lock_, ec);
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  ProcessDir(const ProcessDir&) = delete;
  ProcessDir& operator=(const ProcessDir&) = delete;

  const fs::path& dir() const { return dir_; }

 private:
  int lock_fd_ = -1;
  fs::path lock_;
  fs::path dir_;
};

std::mutex g_dirs_mu;
std::map<fs::path, std::unique_ptr<ProcessDir>>& process_dirs() {
  static auto* dirs = new std::map<fs::path, std::unique_ptr<ProcessDir>>();
  return *dirs;
}

// Removes the directories at exit; a killed process leaves them to the next start.
struct DirsAtExit {
  ~DirsAtExit() {
    std::lock_guard lock(g_dirs_mu);
    process_dirs().clear();
  }
} g_dirs_at_exit;

const fs::path& process_dir(const std::string& warehouse) {
  fs::path root = staging_root(warehouse);
  std::lock_guard lock(g_dirs_mu);
  auto& dirs = process_dirs();
  auto it = dirs.find(root);
  if (it == dirs.end()) {
    clean_staging(warehouse);
    it = dirs.emplace(root, std::make_unique<ProcessDir>(root)).first;
  }
  return it->second->dir();
}

}  // namespace

fs::path staging_root(const std::string& warehouse) {
  std::error_code ec;
  if (!warehouse.empty() && fs::is_directory(warehouse, ec)) return fs::path(warehouse) / ".staging";
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return tmp / "zirodovodora-mcp-staging";
}

void clean_staging(const std::string& warehouse) {
  fs::path root = staging_root(warehouse);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!name.ends_with(kLockSuffix)) continue;
    int fd = ::open(it->path().c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A lock that can be taken has no owner left (locks go with their process; this
    // process's own locks refuse a second open's lock too).
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code e2;
      fs::remove_all(root / name.substr(0, name.size() - kLockSuffix.size()), e2);
      if (!e2) fs::remove(it->path(), e2);
    }
    ::close(fd);
  }
}

StagingFile::StagingFile(const std::string& warehouse) {
  const fs::path& dir = process_dir(warehouse);
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  base::Rng rng;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = ".tmp";
    for (int i = 0; i < 6; ++i) name += kChars[rng.next_u64() % (sizeof(kChars) - 1)];
    name += ".json";
    fs::path p = dir / name;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      fd_ = fd;
      path_ = p;
      buffer_.reserve(8192);
      return;
    }
    if (errno != EEXIST) throw base::Error::from(base::IoError::from_errno(errno));
  }
  throw base::Error("too many temporary files exist");
}

StagingFile::~StagingFile() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  fs::remove(path_, ec);  // best effort: the directory goes at exit or at the next start
}

void StagingFile::append(const json::Value& row) {
  if (row.is_object()) {
    for (const auto& [name, value] : row.as_object()) {
      auto [it, added] = kinds_.try_emplace(name);
      if (added) order_.push_back(name);
      if (value.is_null()) continue;
      Kind k = value.is_bool()         ? Kind::Bool
               : value.is_integer()    ? Kind::Int
               : value.is_float()      ? Kind::Float
               : is_number_list(value) ? Kind::NumberList
                                       : Kind::Text;
      if (!it->second || *it->second == k) {
        it->second = k;
      } else {
        bool numbers = (k == Kind::Int || k == Kind::Float) && (*it->second == Kind::Int || *it->second == Kind::Float);
        it->second = numbers ? Kind::Float : Kind::Text;
      }
    }
  } else if (first_non_object_ == 0) {
    first_non_object_ = count_ + 1;
  }
  buffer_ += json::to_compact(row);
  buffer_ += '\n';
  ++count_;
  if (buffer_.size() >= 8192) {
    write_all(buffer_);
    buffer_.clear();
  }
}

void StagingFile::finish() {
  write_all(buffer_);
  buffer_.clear();
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != EROFS) {
    throw base::Error::from(base::IoError::from_errno(errno));
  }
}

void StagingFile::write_all(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::Error::from(base::IoError::from_errno(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

namespace {

// Reads a staging file a batch of lines at a time into the columns of `schema`.
class StagedScanExec final : public engine::ExecutionPlan {
 public:
  StagedScanExec(fs::path path, arrow::SchemaPtr file_schema, std::vector<int> projection,
                 std::optional<std::size_t> limit)
      : path_(std::move(path)),
        file_schema_(std::move(file_schema)),
        projection_(std::move(projection)),
        limit_(limit) {
    schema_ = file_schema_->project(projection_);
    props_ = engine::PlanProperties(engine::EquivalenceProperties(schema_), engine::Partitioning::unknown(1),
                                    engine::EmissionType::Incremental, engine::Boundedness::Bounded);
  }
  std::string_view name() const override { return "StagedJsonExec"; }
  arrow::SchemaPtr schema() const override { return schema_; }
  const engine::PlanProperties& properties() const override { return props_; }
  std::vector<engine::ExecutionPlanPtr> children() const override { return {}; }
  engine::ExecutionPlanPtr with_new_children(std::vector<engine::ExecutionPlanPtr>) const override {
    return std::make_shared<StagedScanExec>(*this);
  }
  std::string fmt_as(engine::DisplayFormatType t) const override {
    if (t == engine::DisplayFormatType::TreeRender) return "file=" + path_.string();
    return "StagedJsonExec: file=" + path_.string();
  }

  engine::SendableRecordBatchStream execute(std::size_t partition,
                                            const engine::TaskContextPtr& context) const override {
    if (partition != 0) engine::internal_err("StagedJsonExec has 1 partition, asked for {}", partition);
    auto in = std::make_shared<std::ifstream>(path_, std::ios::binary);
    if (!*in) engine::exec_err("cannot open the staging file {}", path_.string());
    std::size_t batch_size = std::max<std::size_t>(context ? context->batch_size() : 8192, 1);
    auto line_no = std::make_shared<std::size_t>(0);
    auto rows = std::make_shared<std::size_t>(0);
    auto schema = schema_;
    auto limit = limit_;
    return engine::make_stream(
        schema_, [in, line_no, rows, schema, limit, batch_size, context]() -> arrow::RecordBatchPtr {
          if (context) context->check_cancelled();
          std::size_t want = batch_size;
          if (limit) {
            if (*rows >= *limit) return nullptr;
            want = std::min(want, *limit - *rows);
          }
          std::vector<std::unique_ptr<arrow::ArrayBuilder>> builders;
          for (const auto& f : schema->fields()) builders.push_back(arrow::make_builder(f->type()));
          std::size_t n = 0;
          std::string line;
          while (n < want && std::getline(*in, line)) {
            ++*line_no;
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            json::Value row;
            try {
              row = json::parse(line);
            } catch (const base::Error& e) {
              engine::exec_err("JSON: line {} is not valid JSON: {}", *line_no, e.what());
            }
            if (!row.is_object()) engine::exec_err("JSON: line {} is not an object", *line_no);
            for (std::size_t c = 0; c < builders.size(); ++c) {
              const auto& f = schema->field(static_cast<int>(c));
              const json::Value* v = row.find(f->name());
              if (v == nullptr || v->is_null()) {
                builders[c]->append_null();
                continue;
              }
              switch (f->type()->id()) {
                case arrow::Type::Boolean:
                  if (!v->is_bool())
                    engine::exec_err("JSON: member {} is not a Boolean in line {}", f->name(), *line_no);
                  static_cast<arrow::BooleanBuilder&>(*builders[c]).append(v->as_bool());
                  break;
                case arrow::Type::Int64: {
                  std::int64_t x = 0;
                  if (!v->get_int64(&x)) {
                    engine::exec_err("JSON: member {} is not a 64-bit integer in line {}", f->name(), *line_no);
                  }
                  static_cast<arrow::Int64Builder&>(*builders[c]).append(x);
                  break;
                }
                case arrow::Type::Float64:
                  if (!v->is_number())
                    engine::exec_err("JSON: member {} is not a number in line {}", f->name(), *line_no);
                  static_cast<arrow::Float64Builder&>(*builders[c]).append(v->as_double());
                  break;
                case arrow::Type::List: {
                  if (!is_number_list(*v)) {
                    engine::exec_err("JSON: member {} is not an array of numbers in line {}", f->name(), *line_no);
                  }
                  auto& list = static_cast<arrow::ListBuilder&>(*builders[c]);
                  list.append();
                  auto& items = static_cast<arrow::Float64Builder&>(*list.value_builder());
                  for (const auto& item : v->as_array()) {
                    if (item.is_null()) {
                      items.append_null();
                    } else {
                      items.append(item.as_double());
                    }
                  }
                  break;
                }
                default:
                  static_cast<arrow::StringBuilder&>(*builders[c])
                      .append(v->is_string() ? v->as_string() : json::to_compact(*v));
                  break;
              }
            }
            ++n;
          }
          if (in->bad()) engine::exec_err("cannot read the staging file");
          if (n == 0) return nullptr;
          *rows += n;
          arrow::ArrayVector columns;
          for (auto& b : builders) columns.push_back(b->finish());
          return arrow::RecordBatch::make(schema, columns, static_cast<std::int64_t>(n));
        });
  }

 private:
  fs::path path_;
  arrow::SchemaPtr file_schema_;
  std::vector<int> projection_;
  std::optional<std::size_t> limit_;
  arrow::SchemaPtr schema_;
  engine::PlanProperties props_;
};

class StagedTable final : public engine::TableProvider {
 public:
  StagedTable(fs::path path, arrow::SchemaPtr schema) : path_(std::move(path)), schema_(std::move(schema)) {}
  arrow::SchemaPtr schema() const override { return schema_; }
  engine::TableType table_type() const override { return engine::TableType::Temporary; }
  engine::ExecutionPlanPtr scan(const engine::Session&, const std::optional<std::vector<int>>& projection,
                                const std::vector<engine::ExprPtr>&, std::optional<std::size_t> limit) const override {
    std::vector<int> columns;
    if (projection) {
      columns = *projection;
    } else {
      for (int i = 0; i < schema_->num_fields(); ++i) columns.push_back(i);
    }
    return std::make_shared<StagedScanExec>(path_, schema_, std::move(columns), limit);
  }

 private:
  fs::path path_;
  arrow::SchemaPtr schema_;
};

}  // namespace

std::shared_ptr<engine::TableProvider> StagingFile::table() const {
  if (first_non_object_ != 0) base::fail("JSON: line {} is not an object", first_non_object_);
  arrow::FieldVector fields;
  for (const auto& name : order_) {
    const auto& kind = kinds_.at(name);
    arrow::DataTypePtr type = arrow::utf8();
    if (kind == Kind::Bool) type = arrow::boolean();
    if (kind == Kind::Int) type = arrow::int64();
    if (kind == Kind::Float) type = arrow::float64();
    if (kind == Kind::NumberList) type = arrow::list(arrow::field("item", arrow::float64(), true));
    fields.push_back(arrow::field(name, type));
  }
  return std::make_shared<StagedTable>(path_, arrow::schema(std::move(fields)));
}

}  // namespace zirodovodora_mcp::server
