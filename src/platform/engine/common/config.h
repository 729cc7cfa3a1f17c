#pragma once

// Session configuration: the engine's own options under "datafusion.*" keys and
// typed extension option sets, each under its own key prefix.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

struct ConfigEntry {
  std::string key;
  std::string value;  // empty when unset
  std::string description;
};

// A set of options a program adds to the configuration under a prefix (the part
// before the first "."): keys "<prefix>.<name>" go to its set().
class ConfigExtension {
 public:
  virtual ~ConfigExtension() = default;
  virtual std::string_view prefix() const = 0;
  // Sets one option by its name without the prefix; throws a configuration error for
  // an unknown name or a malformed value.
  virtual void set(std::string_view key, std::string_view value) = 0;
  virtual std::vector<ConfigEntry> entries() const = 0;
  virtual std::unique_ptr<ConfigExtension> clone() const = 0;
};

struct ExecutionOptions {
  size_t target_partitions = 0;  // 0 at construction: replaced by the processor count
  size_t batch_size = 8192;
  bool coalesce_batches = true;
  // Seconds a query may run before it is cancelled; 0: no limit.
  size_t query_timeout_secs = 0;
};

struct CatalogOptions {
  bool create_default_catalog_and_schema = true;
  std::string default_catalog = "datafusion";
  std::string default_schema = "public";
  bool information_schema = false;
};

struct OptimizerOptions {
  bool skip_failed_rules = false;
  size_t max_passes = 3;
  bool filter_null_join_keys = false;
  bool prefer_hash_join = true;
};

struct SqlParserOptions {
  // How deeply a statement may nest before parsing stops with "recursion limit
  // exceeded" (see sql::ParserOptions).
  size_t recursion_limit = 1000;
};

struct ExplainOptions {
  bool logical_plan_only = false;
  bool physical_plan_only = false;
  std::string format = "indent";  // "indent" or "tree"
};

class ConfigOptions {
 public:
  ConfigOptions();
  ConfigOptions(const ConfigOptions& other);
  ConfigOptions& operator=(const ConfigOptions& other);
  ConfigOptions(ConfigOptions&&) noexcept = default;
  ConfigOptions& operator=(ConfigOptions&&) noexcept = default;
  ~ConfigOptions();

  ExecutionOptions execution;
  CatalogOptions catalog;
  OptimizerOptions optimizer;
  ExplainOptions explain;
  SqlParserOptions sql_parser;

  // Sets an option by its full key ("datafusion.execution.batch_size" or an
  // extension's "<prefix>.<name>"); unknown keys and malformed values are errors.
  void set(std::string_view key, std::string_view value);
  // Refuses (with a configuration error) setting `key` to `value` where that lets
  // one query take more than this configuration does: more rows per batch, more
  // partitions, more optimizer passes or deeper statement nesting. Options that
  // cannot widen what a query uses pass; a malformed value fails as set() fails.
  void check_not_wider(std::string_view key, std::string_view value) const;
  // Every option with its current value, the engine's first, sorted by key.
  std::vector<ConfigEntry> entries() const;

  // Adds (or replaces) an extension option set.
  void add_extension(std::unique_ptr<ConfigExtension> ext);
  ConfigExtension* extension(std::string_view prefix) const;
  template <class T>
  T* extension() const {
    return dynamic_cast<T*>(extension(T::kPrefix));
  }

 private:
  std::map<std::string, std::unique_ptr<ConfigExtension>, std::less<>> extensions_;
};

}  // namespace engine
