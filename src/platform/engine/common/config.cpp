/*
 * Holds, changes and lists the session's options. A change names its option by a dotted key: the
 * part before the first dot picks either the engine's own fields or an extension set kept in a
 * map, and numbers and booleans are parsed from text on the way in. A trial change runs on a full
 * copy, whose cloned extension sets keep the real ones untouched. Failures go through config_err,
 * which must not return, since the code after those calls relies on the check having held.
 */
#include "platform/engine/common/config.h"

#include <charconv>
#include <thread>

#include <fmt/format.h>

#include "platform/engine/common/error.h"

namespace engine {

namespace {

// Accepts plain decimal digits only. from_chars takes no leading space or sign for an unsigned
// type and reports overflow through ec; the test on p refuses trailing text, so "8k" fails
// although 8 was read.
size_t parse_size(std::string_view key, std::string_view v) {
  size_t out = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || p != v.data() + v.size()) config_err("Error parsing {} as usize for key {}", v, key);
  return out;
}

// Case is ignored, so "TRUE" passes, but "1", "on" and an empty value are errors. The cast to
// unsigned char is needed because std::tolower is undefined for negative char values.
bool parse_bool(std::string_view key, std::string_view v) {
  std::string s(v);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s == "true") return true;
  if (s == "false") return false;
  config_err("Error parsing {} as bool for key {}", v, key);
}

std::string b(bool v) { return v ? "true" : "false"; }

}  // namespace

ConfigOptions::ConfigOptions() {
  // hardware_concurrency() may return 0 when the count is unknown; one partition is used then.
  unsigned n = std::thread::hardware_concurrency();
  execution.target_partitions = n == 0 ? 1 : n;
}

ConfigOptions::ConfigOptions(const ConfigOptions& other)
    : execution(other.execution),
      catalog(other.catalog),
      optimizer(other.optimizer),
      explain(other.explain),
      sql_parser(other.sql_parser) {
  // The map owns its sets through unique_ptr, so each is cloned; a later set() on one
  // configuration does not reach the other's sets.
  for (const auto& [k, v] : other.extensions_) extensions_.emplace(k, v->clone());
}

ConfigOptions& ConfigOptions::operator=(const ConfigOptions& other) {
  if (this != &other) {
    // The copy is made first and then moved in, so a clone() that throws leaves this object as it
    // was.
    ConfigOptions copy(other);
    *this = std::move(copy);
  }
  return *this;
}

ConfigOptions::~ConfigOptions() = default;

void ConfigOptions::set(std::string_view key, std::string_view value) {
  auto dot = key.find('.');
  if (dot == std::string_view::npos) config_err("could not find config namespace for key \"{}\"", key);
  // Only the first dot splits the key: "a.b.c" goes to the extension "a" as the option "b.c".
  std::string_view prefix = key.substr(0, dot);
  std::string_view rest = key.substr(dot + 1);
  if (prefix != "datafusion") {
    auto* ext = extension(prefix);
    if (ext == nullptr) config_err("Could not find config namespace \"{}\"", prefix);
    ext->set(rest, value);
    return;
  }
  if (rest == "execution.target_partitions") {
    size_t cores = std::max(1u, std::thread::hardware_concurrency());
    size_t n = parse_size(key, value);
    // A stream of each partition may hold a worker while it waits for its input, and
    // the pool starts a thread for every worker so held: partitions past a few per
    // core only add threads (100,000 asked for started some 32,000).
    size_t max_partitions = std::max<size_t>(256, 4 * cores);
    if (n > max_partitions) config_err("target_partitions must be at most {}", max_partitions);
    // 0 asks for one partition per core. With 8 cores the limit is max(256, 32) = 256; with 128
    // cores it is 512.
    execution.target_partitions = n == 0 ? cores : n;
  } else if (rest == "execution.batch_size") {
    // Operators count rows of a batch in signed 64-bit integers.
    constexpr size_t max_batch_size = size_t{1} << 31;
    // Both limits are tested before the assignment, so a refused size leaves the earlier one in
    // force.
    size_t n = parse_size(key, value);
    if (n == 0) config_err("batch_size must be greater than 0");
    if (n > max_batch_size) config_err("batch_size must be at most {}", max_batch_size);
    execution.batch_size = n;
  } else if (rest == "execution.coalesce_batches") {
    execution.coalesce_batches = parse_bool(key, value);
  } else if (rest == "execution.query_timeout_secs") {
    execution.query_timeout_secs = parse_size(key, value);
  } else if (rest == "catalog.create_default_catalog_and_schema") {
    catalog.create_default_catalog_and_schema = parse_bool(key, value);
  } else if (rest == "catalog.default_catalog") {
    catalog.default_catalog = std::string(value);
  } else if (rest == "catalog.default_schema") {
    catalog.default_schema = std::string(value);
  } else if (rest == "catalog.information_schema") {
    catalog.information_schema = parse_bool(key, value);
  } else if (rest == "optimizer.skip_failed_rules") {
    optimizer.skip_failed_rules = parse_bool(key, value);
  } else if (rest == "optimizer.max_passes") {
    optimizer.max_passes = parse_size(key, value);
  } else if (rest == "optimizer.filter_null_join_keys") {
    optimizer.filter_null_join_keys = parse_bool(key, value);
  } else if (rest == "optimizer.prefer_hash_join") {
    optimizer.prefer_hash_join = parse_bool(key, value);
  } else if (rest == "explain.logical_plan_only") {
    explain.logical_plan_only = parse_bool(key, value);
  } else if (rest == "explain.physical_plan_only") {
    explain.physical_plan_only = parse_bool(key, value);
  } else if (rest == "explain.format") {
    // The comparison is exact, unlike that of booleans: "Tree" is refused.
    if (value != "indent" && value != "tree") config_err("Invalid explain format: {}", value);
    explain.format = std::string(value);
  } else if (rest == "sql_parser.recursion_limit") {
    sql_parser.recursion_limit = parse_size(key, value);
    if (sql_parser.recursion_limit == 0) config_err("recursion_limit must be greater than 0");
  } else {
    config_err("Config value \"{}\" not found on ConfigOptions", rest);
  }
}

void ConfigOptions::check_not_wider(std::string_view key, std::string_view value) const {
  // set() does the parsing and range checks on a copy, so this configuration stays unchanged and
  // the comparison sees the value that would really take effect. Asking for 0 partitions on 8
  // cores is compared as 8, and is refused when the current value is 4.
  ConfigOptions probe(*this);
  probe.set(key, value);
  struct Bound {
    const char* key;
    size_t asked, most;
    const char* why;
  };
  // All bounds are compared whatever the key was. Those the key did not touch are equal in both
  // configurations and pass, as does setting an option to its current value. An option that must
  // not be raised needs a row here.
  const Bound bounds[] = {
      {"datafusion.execution.batch_size", probe.execution.batch_size, execution.batch_size,
       "a larger batch widens what every operator holds at once"},
      {"datafusion.execution.target_partitions", probe.execution.target_partitions, execution.target_partitions,
       "more partitions hold more batches and threads at once"},
      {"datafusion.optimizer.max_passes", probe.optimizer.max_passes, optimizer.max_passes,
       "more passes lengthen every plan's optimisation"},
      {"datafusion.sql_parser.recursion_limit", probe.sql_parser.recursion_limit, sql_parser.recursion_limit,
       "deeper statements take more of the stack"},
  };
  for (const auto& b : bounds) {
    if (b.asked > b.most) {
      config_err("{} may be set to at most {} here, not {}: it may only be lowered, since {}", b.key, b.most, b.asked,
                 b.why);
    }
  }
}

std::vector<ConfigEntry> ConfigOptions::entries() const {
  // The keys are written out in sorted order by hand, so a new option has to be inserted at its
  // place as well as handled in set().
  std::vector<ConfigEntry> out = {
      {"datafusion.catalog.create_default_catalog_and_schema", b(catalog.create_default_catalog_and_schema),
       "Whether the default catalog and schema are created"},
      {"datafusion.catalog.default_catalog", catalog.default_catalog, "The default catalog name"},
      {"datafusion.catalog.default_schema", catalog.default_schema, "The default schema name"},
      {"datafusion.catalog.information_schema", b(catalog.information_schema),
       "Whether information_schema views are available"},
      {"datafusion.execution.batch_size", std::to_string(execution.batch_size), "Rows per record batch"},
      {"datafusion.execution.coalesce_batches", b(execution.coalesce_batches), "Whether small batches are merged"},
      {"datafusion.execution.query_timeout_secs", std::to_string(execution.query_timeout_secs),
       "Seconds a query may run before it is cancelled (0: no limit)"},
      {"datafusion.execution.target_partitions", std::to_string(execution.target_partitions),
       "Partitions of parallel execution"},
      {"datafusion.explain.format", explain.format, "Display form of EXPLAIN"},
      {"datafusion.explain.logical_plan_only", b(explain.logical_plan_only), "EXPLAIN shows the logical plan only"},
      {"datafusion.explain.physical_plan_only", b(explain.physical_plan_only), "EXPLAIN shows the physical plan only"},
      {"datafusion.optimizer.filter_null_join_keys", b(optimizer.filter_null_join_keys),
       "Filter out null join keys before the join"},
      {"datafusion.optimizer.max_passes", std::to_string(optimizer.max_passes), "Optimizer passes"},
      {"datafusion.optimizer.prefer_hash_join", b(optimizer.prefer_hash_join), "Prefer hash joins"},
      {"datafusion.optimizer.skip_failed_rules", b(optimizer.skip_failed_rules),
       "Whether a failing optimizer rule is skipped"},
      {"datafusion.sql_parser.recursion_limit", std::to_string(sql_parser.recursion_limit),
       "How deeply a statement may nest before parsing stops"},
  };
  // Extension sets follow in prefix order, each in the order its own entries() gives. They report
  // names without the prefix, so it is put back to form the full key that set() takes.
  for (const auto& [k, ext] : extensions_) {
    for (auto e : ext->entries()) {
      e.key = k + "." + e.key;
      out.push_back(std::move(e));
    }
  }
  return out;
}

// Takes ownership of ext, which must not be null. The prefix should hold no dot and differ from
// "datafusion", or set() never routes a key to it. Replacing a set destroys the old one, so
// pointers obtained from extension() for that prefix become invalid.
void ConfigOptions::add_extension(std::unique_ptr<ConfigExtension> ext) {
  std::string p(ext->prefix());
  extensions_[p] = std::move(ext);
}

// Returns a borrowed pointer, null for an unknown prefix. The map's transparent comparison finds a
// string_view without building a string.
ConfigExtension* ConfigOptions::extension(std::string_view prefix) const {
  auto it = extensions_.find(prefix);
  return it == extensions_.end() ? nullptr : it->second.get();
}

}  // namespace engine
